#!/usr/bin/env bash
# Sets up the machine, builds, and shows XEDASVR at work: xedaclient starts it in local mode
# with the sample driver and sends Init, two Invokes (one of which asks the client a question
# through a callback, answered here), GetVersion and Shutdown, printing every message.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export XEDA_BUILD_DIR=${XEDA_BUILD_DIR:-$root/build}

"$root/scripts/setup.sh"
# Only what the session runs: the server, the plus library, the sample driver and the client.
"$root/scripts/build.sh" xedaclient

cleanup() { WINEPREFIX="$XEDA_BUILD_DIR/wineprefix" wineserver -k 2>/dev/null || true; }
trap cleanup EXIT

"$root/scripts/wine-prefix.sh"

# Wine sees the Unix file system as drive Z:.
bin_dir="Z:${XEDA_BUILD_DIR//\//\\}\\bin"
"$root/scripts/wine-run.sh" "$XEDA_BUILD_DIR/bin/xedaclient.exe" \
  --driver XEDA_Sample --driver-dir "$bin_dir" --server-version 14 \
  --answer "Ada Lovelace" \
  init \
  invoke '<Hello/>' \
  invoke '<Ask question="What is your name?"/>' \
  version \
  shutdown
