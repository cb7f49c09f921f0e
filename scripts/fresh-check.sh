#!/usr/bin/env bash
# Tries the README's two commands as a new user would, on a clean Debian 12 root: a minbase
# root made by mmdebstrap with none of the project's packages, the committed tree copied in with
# git archive, then scripts/run.sh (which must show the whole session) and scripts/test.sh on a
# subset that touches every outside tool the suite uses, both with the fault lane off (its guest
# is a root of its own). A package that scripts/setup.sh forgets to install fails here,
# whatever the machine running the check has installed by hand.
#
#   fresh-check.sh [<ctest -R pattern>]    the log goes to build/fresh-check/log
#
# The root's mounts live in a mount namespace of their own, so they end with the check on every
# path; the root itself is removed on every path. The minbase root, which holds nothing of the
# project, is cached as a tarball under /var/cache/xeda-fresh-check, and so are the packages
# that set-up downloads inside it (they are still installed inside the root every time).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/as-root.sh
. "$root/scripts/as-root.sh"
build_dir=${XEDA_BUILD_DIR:-$root/build}
if [ "$(id -u)" != 0 ]; then
  as_root env XEDA_BUILD_DIR="$build_dir" "$0" "$@"
  exit
fi
check_dir=$build_dir/fresh-check
cache_dir=${XEDA_FRESH_CHECK_CACHE:-/var/cache/xeda-fresh-check}
log=$check_dir/log
# The tests inside the root: the window and MSI tests (Xvfb, wixl, msiexec), the terminal tests
# (tmux), the service manager, the import-table check (objdump), drivers built by both
# compilers (the g++ and the MSVC-mode builds of the test driver), and the 64-bit programs of the
# 64-bit compiler under Wine's 64-bit loader. A parameterised test's CTest
# name goes on after a space with its parameter.
subset_tests=(
  'Sweepkit/SweepkitUninstall\.RemovesEachInstalledProductAsTheBarAdvances/one'
  'ConsoleDebug\.InTerminal'
  'ServiceControl\.PauseContinueAndInterrogateLeaveTheClientServed'
  'ServerBinary\.BindsToThePlusLibraryByItsDecoratedName'
  'Builds/DriverTest\.InvokeRepliesCarryTheResultWithItsTerminator/gxx'
  'Builds/DriverTest\.InvokeRepliesCarryTheResultWithItsTerminator/msvc'
  'ClientExamples\.EveryBuildRunsTheSameSessionToTheSameBytes'
)
if [ $# -gt 0 ]; then
  subset=$1 subset_count=
else
  subset="^($(IFS='|'; echo "${subset_tests[*]}"))( |\$)" subset_count=${#subset_tests[@]}
fi

say() { echo "fresh-check: $*" | tee -a "$log" >&2; }
fail() { say "FAILED: $*"; exit 1; }

mkdir -p "$check_dir" "$cache_dir"
: >"$log"
work=$(mktemp -d "$check_dir/root.XXXXXX")

# Ends every process still running in the root (a wine server, an X server), then removes it.
cleanup() {
  local rc=$? proc
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/root" 2>/dev/null)" = "$work" ] && kill -9 "${proc#/proc/}" 2>/dev/null
  done
  sleep 1
  rm -rf --one-file-system "$work"
  [ $rc = 0 ] || say "see $log"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$root/scripts/setup.sh" >>"$log" 2>&1 || fail "the set-up of this machine failed"
archive=$("$root/scripts/apt-source.sh" bookworm)

started=$SECONDS
base=$cache_dir/bookworm-minbase-$(echo "$archive" | sha256sum | cut -c1-12).tar
(
  flock 9
  if [ ! -f "$base" ]; then
    say "making a minbase Debian 12 root"
    rm -rf "$base.part"
    mmdebstrap --quiet --mode=root --variant=minbase --format=tar bookworm "$base.part" "$archive" >>"$log" 2>&1 ||
      fail "mmdebstrap failed"
    mv "$base.part" "$base"
  fi
) 9>"$cache_dir/lock"
tar -xf "$base" -C "$work"
cp /etc/resolv.conf /etc/hosts "$work/etc/"
mkdir -p "$work/xeda" "$cache_dir/archives/partial"
git -C "$root" archive HEAD | tar -x -C "$work/xeda"
say "root ready in $((SECONDS - started)) s: $(git -C "$root" log -1 --format='%h %s' | cut -c1-70)"

# Runs a command in the root as root, with the machine's environment left outside.
in_root() {
  unshare --mount --propagation private -- bash -ec '
    work=$1 archives=$2; shift 2
    mount -t proc proc "$work/proc"
    for dir in sys dev; do mount --rbind "/$dir" "$work/$dir"; done
    mount --bind "$archives" "$work/var/cache/apt/archives"
    # The emulator registration (binfmt_misc) of a machine that runs no 32-bit code natively.
    if [ -e /proc/sys/fs/binfmt_misc/register ]; then
      mount -t binfmt_misc binfmt_misc "$work/proc/sys/fs/binfmt_misc"
    fi
    exec chroot "$work" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=xterm \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "cd /xeda && $*"
  ' fresh-check "$work" "$cache_dir/archives" "$@"
}

started=$SECONDS
say "scripts/run.sh in the root (output in $check_dir/run.log)"
rc=0
in_root XEDA_FAULT_LANE=0 scripts/run.sh >"$check_dir/run.log" 2>&1 </dev/null &
wait $! || rc=$?
cat "$check_dir/run.log" >>"$log"
[ $rc = 0 ] || fail "scripts/run.sh exited with $rc"
# The session, in order: every request and its reply, the question asked through a callback,
# its answer in the driver's result, and the server's end.
expected=(
  '-> XEDA_Driver / Init' '<- XEDA_Driver / Init'
  '<stringVal val="Hello, World" name="result"/>'
  '<- callback XEDA_Callback / Ask' '-> answer XEDA_Callback / Ask'
  '<stringVal val="Ada Lovelace" name="answer"/>'
  '-> XEDA_Server / GetVersion' 'version: 14'
  '-> XEDA_Server / Shutdown' 'ended with exit code -1'
)
after=0
for line in "${expected[@]}"; do
  at=$(tail -n +$((after + 1)) "$check_dir/run.log" | grep -nF -m1 -- "$line" | cut -d: -f1) ||
    fail "the session did not show \"$line\" after line $after of $check_dir/run.log"
  after=$((after + at))
done
say "scripts/run.sh showed the whole session in $((SECONDS - started)) s"

started=$SECONDS
say "scripts/test.sh on the subset in the root (output in $check_dir/test.log)"
rc=0
in_root XEDA_FAULT_LANE=0 scripts/test.sh --no-tests=error -R "'$subset'" >"$check_dir/test.log" 2>&1 </dev/null &
wait $! || rc=$?
cat "$check_dir/test.log" >>"$log"
[ $rc = 0 ] || fail "scripts/test.sh exited with $rc"
grep -q "^100% tests passed, 0 tests failed out of ${subset_count:-[0-9]*}\$" "$check_dir/test.log" ||
  fail "the subset did not pass whole${subset_count:+ (all $subset_count of its tests)}"
! grep -q '(Skipped)' "$check_dir/test.log" || fail "a test of the subset was skipped"
summary=$(grep -E '^100% tests passed' "$check_dir/test.log")
say "scripts/test.sh passed in $((SECONDS - started)) s: $summary"
