#!/usr/bin/env bash
# The dumps that a test made, opened with LLVM's debugger on the host: each shows the fault's
# exception code as the stop reason (for a hung call's dump, the hang's own code on the serving
# thread), and a frame of its selected thread's backtrace stands in the driver's module, at the
# address that the server's second report or the call's error text named ("any" where none is
# named). The test left one "lldb.expect" line per dump: "<dump file> <code> <frame address> <module>".
# Usage: dump_with_lldb.sh <Wine prefix> [<folder of drive C> <dumps expected at least>]
# (the server's folder xd and 8 dumps by default).
set -uo pipefail
root=$1/drive_c/${2:-xd}
least=${3:-8}
failures=0
checked=0
for expect in "$root"/*/lldb.expect; do
  [ -f "$expect" ] || continue
  read -r dump code address module < <(tr -d '\r' <"$expect")
  [ "$address" != any ] || address="0x[0-9a-f]+"
  folder=$(dirname "$expect")
  output=$(timeout 120 lldb-19 -b -c "$folder/$dump" -o "thread list" -o bt 2>&1)
  case_name=$(basename "$folder")
  if ! grep -q "stop reason = Exception $code encountered" <<<"$output"; then
    echo "FAIL $case_name: no stop reason with exception $code" >&2
    failures=$((failures + 1))
  elif ! grep -Eq "frame #[0-9]+: $address $module" <<<"$output"; then
    echo "FAIL $case_name: no frame at $address in $module" >&2
    failures=$((failures + 1))
  else
    echo "ok   $case_name: exception $code, frame at $address in $module"
  fi
  [ "$failures" = 0 ] || echo "$output" >&2
  checked=$((checked + 1))
done
# The server's: both driver builds, an illegal instruction, a C++ exception, a hung call and a
# service's stop bound each, wherever the suite runs; the validator's: the hangs of both builds.
if [ "$checked" -lt "$least" ]; then
  echo "FAIL: $checked dumps to open, at least $least expected under $root" >&2
  exit 1
fi
exit $((failures > 0))
