#!/usr/bin/env bash
# The dumps that blackbox_dump_test left in C:\xeda-blackbox-dumps\lldb of the Wine prefix,
# opened with lldb-19 on the host as the guide's "Opening a dump" does: each dump's stop reason
# is its exception's code at the address that its finding places it, and a frame of the
# selected thread lies in the driver. Each <case>.expect beside the dumps holds one line,
# "<dump>|<code>|<address>|<driver module or ->", written by the case from its finding.
#
#   blackbox_dump_lldb.sh <wine prefix> <least number of dumps>
# (The cases of the fault lane write their dumps in its guest, so fewer may be here.)
set -uo pipefail

prefix=$1
least=$2
folder=$prefix/drive_c/xeda-blackbox-dumps/lldb
failures=0
checked=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

shopt -s nullglob
for expect in "$folder"/*.expect; do
  IFS='|' read -r dump code address driver <"$expect"
  # C:\a\b -> <prefix>/drive_c/a/b
  file=$prefix/drive_c/$(printf '%s' "${dump#[Cc]:\\}" | tr '\\' '/')
  if [ ! -f "$file" ]; then
    fail "$expect names $file, which is no file"
    continue
  fi
  checked=$((checked + 1))
  out=$(timeout 120 lldb-19 -b -c "$file" -o "thread list" -o bt -o "image list" 2>&1)
  rc=$?
  [ $rc = 0 ] || { fail "lldb-19 ended with $rc on $file: $out"; continue; }
  # "* thread #1: ..., stop reason = Exception 0xc000001d encountered at address 0x69f016a7"
  stop=$(printf '%s\n' "$out" | grep -m1 -E '^\* thread #[0-9]+.*stop reason = Exception 0x' || true)
  stop_code=$(printf '%s' "$stop" | sed -nE 's/.*Exception 0x([0-9a-fA-F]+) encountered.*/\1/p')
  stop_address=$(printf '%s' "$stop" | sed -nE 's/.*encountered at address 0x([0-9a-fA-F]+).*/\1/p')
  if [ -z "$stop_code" ]; then
    fail "$file: no selected thread stopped by an exception in:"$'\n'"$out"
    continue
  fi
  [ $((16#$stop_code)) = $((16#$code)) ] || fail "$file: lldb stops at exception 0x$stop_code, the dump's is 0x$code"
  [ $((16#$stop_address)) = $((16#$address)) ] ||
    fail "$file: lldb stops at 0x$stop_address, the finding places the fault at 0x$address"
  if [ "$driver" != - ]; then
    # bt shows the selected thread's frames: "frame #1: 0x69f01532 MyDriver.dll".
    frames=$(printf '%s\n' "$out" | sed -n '/^(lldb) bt/,/^(lldb) image list/p')
    printf '%s\n' "$frames" | grep -qiE "frame #[0-9]+: 0x[0-9a-f]+ $driver\$" ||
      fail "$file: no frame of the selected thread in $driver:"$'\n'"$frames"
    printf '%s\n' "$out" | grep -qiE "^\[ *[0-9]+\] .*0x[0-9a-f]+ .*\\\\$driver *\$" ||
      fail "$file: image list shows no $driver"
  fi
done

[ $checked -ge "$least" ] || fail "$checked dumps checked, at least $least expected in $folder"
echo "$checked dumps opened in lldb-19, $failures failures"
[ $failures = 0 ]
