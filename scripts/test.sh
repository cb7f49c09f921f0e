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
if [ -z "${DISPLAY:-}" ]; then
  display=:$((90 + RANDOM % 9))
  Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=$display
fi

"$root/scripts/wine-prefix.sh"
ctest --test-dir "$XEDA_BUILD_DIR" --output-on-failure -j2 "$@"
