#!/usr/bin/env bash
# Runs one Windows program of the build under Wine, in the build's own Wine prefix.
# CTest uses it as the cross-compiling emulator; the demo uses it too.
#
# Wine writes event-log reports only as "err:eventlog:ReportEventW" lines on the Unix standard
# error of the whole Wine process tree (children inherit it). So the program's Unix standard
# error goes to a file of its own, whose Windows path is handed over in XEDA_WINE_STDERR; a
# test reads the reports there. The file is copied to our own standard error at the end.
set -uo pipefail

build_dir=${XEDA_BUILD_DIR:?XEDA_BUILD_DIR names the build tree}
export WINEPREFIX=${WINEPREFIX:-$build_dir/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all,err+eventlog}
# No crash debugger, no desktop integration, no Mono or Gecko installer prompts.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-winemenubuilder.exe=d;winedbg.exe=d;mscoree=d;mshtml=d}

# Where scripts/test.sh has run the fault lane, a test of the lane takes its result from the
# emulated machine (scripts/fault-lane.sh) instead of running here.
if [ -n "${XEDA_FAULT_LANE_RESULTS:-}" ] && "$(dirname "$0")/fault-lane.sh" owns "$@"; then
  exec "$(dirname "$0")/fault-lane.sh" result "$@"
fi

"$(dirname "$0")/wine-prefix.sh" >&2 || exit 1

# Tests that need a processor's own fault behaviour learn whether the 32-bit processor is
# emulated (scripts/setup.sh registers qemu where none runs natively).
if grep -qs '^enabled' /proc/sys/fs/binfmt_misc/xeda-i386-02; then
  export XEDA_EMULATED_CPU=1
fi

log_dir=$build_dir/wine-logs
mkdir -p "$log_dir"
log=$(mktemp "$log_dir/run-XXXXXX.log")
export XEDA_WINE_STDERR="Z:${log//\//\\}"

wine "$@" 2>"$log"
rc=$?
cat "$log" >&2
rm -f "$log"
exit $rc
