# Shared by the terminal tests: the build's Wine prefix, failure counting, and waits with the
# run's deadline. The sourcing script sets $deadline (in $SECONDS), $case_name, and $work, where
# each pane's shell writes its program's exit status.

build_dir=${XEDA_BUILD_DIR:?XEDA_BUILD_DIR names the build tree}
root=$(cd "$(dirname "$0")/../.." && pwd)
export WINEPREFIX=$build_dir/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-winemenubuilder.exe=d;winedbg.exe=d;mscoree=d;mshtml=d}
"$root/scripts/wine-prefix.sh"

failures=0
fail() {
  echo "FAIL [$case_name] $*" >&2
  failures=$((failures + 1))
}

# Polls a condition until it holds or the run's deadline passes.
wait_until() {
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# The pane's shell writes the program's exit status to a file of its own (tmux's own record of
# a dead pane's status is sometimes missing).
exited() { [ -s "$work/$1.status" ]; }
