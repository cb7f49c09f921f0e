#!/usr/bin/env bash
# Sets up the machine, builds, and runs the benchmark under Wine: prints its table and writes
# the same figures as JSON (build/bench-results.json unless --json names another file).
#   --quick       a tiny count, to see that the benchmark works (no figure means anything)
#   --no-build    neither set up nor build, and leave the wine server running (for CTest)
#   --json FILE   where the JSON goes
# Other options go to xedabench: --rounds N --requests N --starts N --soak N --calls N
# --faults N (guarded faults of each server per round, with a dump and without)
# (--starts: the local-mode starts of each program, and the rounds of the service figures);
# service instances side by side: --instances 1,8,32 --instance-rounds N --instance-requests N
# (round trips of each client per figure and round) --instance-soak N (requests of each
# instance before its second memory sample).
#   --stop-trace N   instead of the benchmark: N stops of the trace builds of XEDASVR and of the
#                    minimal service, each step of the stop path timed from the stop control
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export XEDA_BUILD_DIR=${XEDA_BUILD_DIR:-$root/build}

build=1
json=$XEDA_BUILD_DIR/bench-results.json
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --no-build) build= ;;
    --quick) json=$XEDA_BUILD_DIR/bench-quick.json; args+=(--quick) ;;
    --json) json=$2; shift ;;
    *) args+=("$1") ;;
  esac
  shift
done

if [ -n "$build" ]; then
  "$root/scripts/setup.sh"
  "$root/scripts/build.sh"
  cleanup() { WINEPREFIX="$XEDA_BUILD_DIR/wineprefix" wineserver -k 2>/dev/null || true; }
  trap cleanup EXIT
fi
"$root/scripts/wine-prefix.sh"

# The server's event-log reports (one per refused request) go to a log of their own.
mkdir -p "$(dirname "$json")"
json=$(cd "$(dirname "$json")" && pwd)/$(basename "$json")
wine_log=$XEDA_BUILD_DIR/bench-wine.log
# Other work on the machine moves the figures: the load is shown with them.
echo "load average (1, 5, 15 min) at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
if ! "$root/scripts/wine-run.sh" "$XEDA_BUILD_DIR/bin/xedabench.exe" "${args[@]}" --json "Z:${json//\//\\}" \
    2>"$wine_log"; then
  grep -v 'err:eventlog' "$wine_log" | tail -20 >&2
  exit 1
fi
echo
echo "load average (1, 5, 15 min) at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "JSON: $json"
