#!/usr/bin/env bash
# Sets up the machine, builds, and runs the whole test suite under Wine (with Xvfb for windows).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export XEDA_BUILD_DIR=${XEDA_BUILD_DIR:-$root/build}

"$root/scripts/setup.sh"
"$root/scripts/build.sh"

cleanup() {
  WINEPREFIX="$XEDA_BUILD_DIR/wineprefix" wineserver -k 2>/dev/null || true
  [ -z "${xvfb_pid:-}" ] || kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

# Windows need an X display: a virtual one of our own unless one is given.
# Xvfb picks a free display number itself, so several checkouts can test side by side.
if [ -z "${DISPLAY:-}" ]; then
  display_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
  [ -s "$display_file" ] || { echo "test: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=:$(head -n1 "$display_file")
  rm -f "$display_file"
fi

# Where 32-bit code runs only under qemu's user-mode emulator, the tests that need a faithful
# processor run in a whole emulated machine first; CTest then shows their results with the rest.
lane_failed=
if "$root/scripts/fault-lane.sh" wanted; then
  export XEDA_FAULT_LANE_RESULTS=1
  "$root/scripts/fault-lane.sh" run || lane_failed=1
fi

"$root/scripts/wine-prefix.sh"
rc=0
ctest --test-dir "$XEDA_BUILD_DIR" --output-on-failure -j2 "$@" || rc=$?
if [ -n "$lane_failed" ]; then
  echo "test: the fault lane could not run its tests (see above and $XEDA_BUILD_DIR/fault-lane/)" >&2
  exit 1
fi
exit $rc
