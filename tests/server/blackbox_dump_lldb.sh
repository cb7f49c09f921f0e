#!/usr/bin/env bash
# Opens the dumps that server_blackbox_dump_test listed in C:\bb31\lldb with lldb-19 on the
# host, as the guide's "Opening a dump" does: the stop reason names the exception, and the
# faulting thread's frames hold the driver's frame at the offset that its report named (the
# frame's address less the driver's load address in "image list"). Takes the Wine prefix; the
# listed dumps are removed at the end, so that each run reads its own.
set -uo pipefail
folder=${1:?the Wine prefix}/drive_c/bb31/lldb
manifest=$folder/manifest.txt
trap 'rm -rf "$folder"' EXIT
[ -s "$manifest" ] || { echo "no dumps listed in $manifest" >&2; exit 1; }
failures=0 count=0
while read -r name code module offset; do
  count=$((count + 1))
  out=$(timeout 60 lldb-19 -b -c "$folder/$name" -o "thread list" -o bt -o "image list" 2>&1)
  fail() { echo "FAIL $name ($code in $module+0x$offset): $*" >&2; failures=$((failures + 1)); }
  grep -q "stop reason = Exception 0x${code#"${code%%[!0]*}"} encountered at address 0x" <<<"$out" ||
    { fail "no stop reason naming exception 0x$code"; echo "$out" | head -20 >&2; continue; }
  base=$(grep -i "[\\/]$module *\$" <<<"$out" | grep -o '0x[0-9a-f]\+' | tail -n1)
  [ -n "$base" ] || { fail "the driver is not in image list"; continue; }
  found=
  while read -r address; do
    (( address - base == 16#$offset )) && found=1
  done < <(grep -i "frame #[0-9]*: 0x[0-9a-f]* $module\$" <<<"$out" | grep -o '0x[0-9a-f]\+')
  [ -n "$found" ] || { fail "no frame of $module at its load address $base + 0x$offset (the stop reason's address: $(grep -o "encountered at address 0x[0-9a-f]*" <<<"$out" | head -n1))"; echo "$out" | head -20 >&2; }
done <"$manifest"
echo "$count dumps opened, $failures failures"
[ "$failures" = 0 ]
