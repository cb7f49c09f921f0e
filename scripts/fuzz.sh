#!/usr/bin/env bash
# Sets up the machine, builds, and runs the fuzzer (build/bin/xedafuzz.exe) against XEDASVR in
# local mode with the test driver:
#   scripts/fuzz.sh [SEED [MESSAGES]] [xedafuzz options]
# SEED: any number (default: one taken from the clock, printed first); MESSAGES: the budget
# (default 100000). Further options go to xedafuzz, for instance --keep-going or
# --stack-faults. The shortest sequence of each failure is written to build/fuzz-out/.
# Exit code: 0 when nothing was found, 1 when a failure was, 2 for a bad command line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export XEDA_BUILD_DIR=${XEDA_BUILD_DIR:-$root/build}

args=()
if [ $# -gt 0 ] && [[ $1 != -* ]]; then args+=(--seed "$1"); shift; fi
messages=100000
if [ $# -gt 0 ] && [[ $1 != -* ]]; then messages=$1; shift; fi
args+=(--messages "$messages")

"$root/scripts/setup.sh"
"$root/scripts/build.sh"
cleanup() { WINEPREFIX="$XEDA_BUILD_DIR/wineprefix" wineserver -k 2>/dev/null || true; }
trap cleanup EXIT
"$root/scripts/wine-prefix.sh"

out=$XEDA_BUILD_DIR/fuzz-out
mkdir -p "$out"
# The servers' event-log reports are not needed here; a replay shows them (tests/README.md).
WINEDEBUG=-all "$root/scripts/wine-run.sh" "$XEDA_BUILD_DIR/bin/xedafuzz.exe" "${args[@]}" \
  --out "Z:${out//\//\\}" "$@"
