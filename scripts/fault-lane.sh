#!/usr/bin/env bash
# The fault lane: the tests that need a faithful 32-bit processor, run in a whole emulated
# machine. Where 32-bit code runs only under qemu's user-mode emulator, processor faults
# arrive wrong or not at all (a page fault without its trap number, no division trap, a stack
# overflow that ends the process); a guest kernel under qemu-system-x86_64 delivers each with
# its real trap number.
#
#   fault-lane.sh wanted            exits 0 when this machine needs the lane, or XEDA_FAULT_LANE=1
#                                   asks for it (XEDA_FAULT_LANE=0 turns it off)
#   fault-lane.sh run               builds the guest or reuses it from the cache, boots it once and
#                                   runs the lane's tests there; their output goes to build/fault-lane/
#   fault-lane.sh owns <program> <arguments...>    exits 0 when CTest's command is a lane test
#   fault-lane.sh result <program> <arguments...>  prints that test's output from the guest and
#                                                   exits with its exit code
#
# The guest: a Debian 12 root with 32-bit Wine and its prefix, packed into an ext4 image and
# booted with an init of ours that runs the job on a 9p share; cached under a key of its recipe.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/as-root.sh
. "$root/scripts/as-root.sh"
build_dir=${XEDA_BUILD_DIR:-$root/build}
lane_dir=$build_dir/fault-lane
cache_root=${XEDA_FAULT_LANE_CACHE:-/var/cache/xeda-fault-lane}
guest_prefix=/var/lib/xeda-lane/wineprefix

# The lane's tests: a test program of the build and a Google Test filter.
lane_tests=(
  "server_driver_test.exe Faults/*"
  "xedacheck_test.exe ProcessorFaults/*"
  "server_dump_test.exe ProcessorFaults/*"
  "server_blackbox_dump_test.exe ProcessorFaults/*"
)
# And the fuzzer's run with the stack faults, whose arguments the build writes beside it.
lane_fuzz_option=--stack-faults
lane_fuzz_arguments=xedafuzz-stack-faults.args

say() { echo "fault-lane: $*" >&2; }
fail() { say "$*"; exit 1; }

# The Google Test name that CTest's command asks for, when its program is one of the lane's.
lane_test_name() {
  local program=${1##*/} arg name=
  shift
  if [ "$program" = xedafuzz.exe ]; then
    for arg in "$@"; do
      [ "$arg" = "$lane_fuzz_option" ] && { echo "xedafuzz.exe$lane_fuzz_option"; return 0; }
    done
    return 1
  fi
  for arg in "$@"; do
    case $arg in --gtest_filter=*) name=${arg#--gtest_filter=} ;; esac
  done
  [ -n "$name" ] || return 1
  local entry
  for entry in "${lane_tests[@]}"; do
    # shellcheck disable=SC2053 # the filter is a pattern
    [ "${entry%% *}" = "$program" ] && [[ $name == ${entry#* } ]] && { echo "$program-$name"; return 0; }
  done
  return 1
}

# A test's result files in the share: its program and name with every other character made "_".
result_base() { echo "$lane_dir/share/out/${1//[^A-Za-z0-9_.-]/_}"; }

wanted() {
  case ${XEDA_FAULT_LANE:-} in
    1) return 0 ;;
    0) return 1 ;;
  esac
  # The same sign as scripts/wine-run.sh's: setup.sh registered the user-mode emulator.
  grep -qs '^enabled' /proc/sys/fs/binfmt_misc/xeda-i386-02
}

# The guest's init, run by the kernel as process 1.
write_init() {
  cat >"$1" <<'EOF'
#!/bin/sh
# Mounts the host's share, runs its job.sh with the output in job.log and the exit code in
# job.rc, and powers off.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
modprobe 9pnet_virtio && modprobe 9p
mkdir -p /mnt/share
if mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 xeda /mnt/share; then
  echo "xeda-lane: running the job"
  /bin/bash /mnt/share/job.sh >/mnt/share/job.log 2>&1
  echo $? >/mnt/share/job.rc
  echo "xeda-lane: job ended with $(cat /mnt/share/job.rc)"
  umount /mnt/share
else
  echo "xeda-lane: the share did not mount"
fi
sync
mount -o remount,ro / 2>/dev/null
echo o >/proc/sysrq-trigger
sleep 60
EOF
  chmod 755 "$1"
}

# How qemu runs the guest: KVM where /dev/kvm can run a stock kernel, software emulation
# otherwise. (A KVM that is itself a PVM host, kvm_pvm, runs only kernels built as PVM guests:
# Debian's kernel hangs there before its first message.) XEDA_FAULT_LANE_ACCEL=kvm or tcg chooses.
choose_accel() {
  local choice=${XEDA_FAULT_LANE_ACCEL:-}
  if [ -z "$choice" ]; then
    choice=tcg
    if [ -r /dev/kvm ] && [ -w /dev/kvm ] && [ ! -d /sys/module/kvm_pvm ]; then
      choice=kvm
    fi
  fi
  case $choice in
    kvm) accel=(-accel kvm -cpu host) ;;
    tcg) accel=(-accel tcg -cpu max) ;;
    *) fail "XEDA_FAULT_LANE_ACCEL is kvm or tcg, not $choice" ;;
  esac
}

# Boots the guest with the share and job in $lane_dir/share, for at most $4 minutes; the
# console goes to $2. A guest whose init has not started after ten minutes is stopped.
boot() {
  local image_dir=$1 console=$2 snapshot=$3 minutes=$4
  rm -f "$lane_dir/share/job.rc" "$lane_dir/share/job.log" "$console" "$console.qemu"
  say "booting the guest (${accel[1]}), console in $console"
  timeout "${minutes}m" qemu-system-x86_64 -nodefaults -no-reboot -nographic -monitor none \
    "${accel[@]}" -smp 2 -m 2048 \
    -kernel "$image_dir/vmlinuz" -initrd "$image_dir/initrd.img" \
    -append "root=/dev/vda rw console=ttyS0 panic=-1 init=/usr/local/sbin/xeda-lane-init" \
    -drive "file=$image_dir/rootfs.ext4,format=raw,if=virtio,snapshot=$snapshot" \
    -virtfs "local,path=$lane_dir/share,mount_tag=xeda,security_model=none,id=xeda" \
    -serial "file:$console" </dev/null >"$console.qemu" 2>&1 &
  local qemu_pid=$! deadline=$((SECONDS + 600))
  until grep -qs '^xeda-lane: ' "$console" || ! kill -0 $qemu_pid 2>/dev/null; do
    if [ $SECONDS -ge $deadline ]; then
      say "the guest's init has not started after ten minutes; stopping it"
      kill $qemu_pid
      break
    fi
    sleep 2
  done
  wait $qemu_pid || true
  [ -f "$lane_dir/share/job.rc" ] || fail "the guest ended without finishing its job; see $console and $console.qemu"
}

# Builds the guest image into $1: root file system with the Wine prefix, kernel, initramfs.
build_image() {
  local image_dir=$1 started=$SECONDS
  local work=$image_dir/root
  command -v mmdebstrap >/dev/null || fail "mmdebstrap is missing (scripts/setup.sh installs it)"
  local archive
  archive=$("$root/scripts/apt-source.sh" bookworm) || fail "no archive for the guest's packages"
  rm -rf "$work"
  local init
  init=$(mktemp)
  write_init "$init"
  say "building the guest root with mmdebstrap (some minutes)"
  mmdebstrap --quiet --mode=root --variant=minbase --architectures=amd64,i386 \
    --include=linux-image-amd64,initramfs-tools,kmod,udev,procps,wine,wine64,wine32:i386 \
    --customize-hook="install -m 755 '$init' \"\$1/usr/local/sbin/xeda-lane-init\"" \
    --customize-hook='rm -rf "$1"/var/cache/apt/archives/*.deb "$1"/var/lib/apt/lists/*' \
    bookworm "$work" "$archive" >"$lane_dir/mmdebstrap.log" 2>&1 ||
    { rm -f "$init"; fail "mmdebstrap failed; see $lane_dir/mmdebstrap.log"; }
  rm -f "$init"
  make_prefix "$work"
  install -m 644 "$work"/boot/vmlinuz-* "$image_dir/vmlinuz"
  install -m 644 "$work"/boot/initrd.img-* "$image_dir/initrd.img"
  truncate -s 6G "$image_dir/rootfs.ext4"
  mke2fs -F -q -t ext4 -L xeda-lane -d "$work" "$image_dir/rootfs.ext4" ||
    fail "mke2fs could not pack the guest root"
  rm -rf "$work"
  say "guest image built in $((SECONDS - started)) s"
}

# The guest's Wine prefix, made here with this machine's Wine (the guest's package) into its root:
# made in the guest under emulation, its set-up can outlast the five minutes Wine's loader waits.
make_prefix() {
  local guest_root=$1 started=$SECONDS
  local prefix_build=$guest_root.prefix-build
  rm -rf "$prefix_build"
  mkdir -p "$guest_root${guest_prefix%/*}"
  XEDA_BUILD_DIR=$prefix_build WINEPREFIX=$guest_root$guest_prefix "$root/scripts/wine-prefix.sh" ||
    fail "Wine could not make the guest's prefix; see $prefix_build/wine-logs/"
  WINEPREFIX=$guest_root$guest_prefix wineserver -k 2>/dev/null || true
  WINEPREFIX=$guest_root$guest_prefix wineserver -w 2>/dev/null || true
  rm -rf "$prefix_build"
  say "guest Wine prefix made in $((SECONDS - started)) s"
}

# The programs of the build and our scripts, at their own paths, as one archive in the share
# (one file crosses 9p much faster than many).
share_tree() {
  mkdir -p "$lane_dir/share"
  tar -cf "$lane_dir/share/tree.tar" -C / "${build_dir#/}/bin" "${root#/}/scripts"
}

# The cached guest for this recipe: built by root, since mmdebstrap's root mode and the cache
# under /var/cache need it; the test boots that follow run as the caller.
guest_image() {
  local key
  # Everything that goes into the image: the functions that build it and the prefix script.
  key=$({ declare -f write_init build_image make_prefix; echo "$guest_prefix"; cat "$root/scripts/wine-prefix.sh"; } |
    sha256sum | cut -c1-16)
  image_dir=$cache_root/$key
  [ -f "$image_dir/ready" ] && return
  if [ "$(id -u)" != 0 ]; then
    as_root env XEDA_BUILD_DIR="$build_dir" XEDA_FAULT_LANE_CACHE="$cache_root" "$0" image ||
      fail "building the guest needs root (mmdebstrap --mode=root, $cache_root): run as root or with sudo at hand"
    return
  fi
  mkdir -p "$cache_root"
  (
    flock 9
    if [ ! -f "$image_dir/ready" ]; then
      say "no cached guest for key $key: building it in $image_dir"
      mkdir -p "$image_dir.part"
      build_image "$image_dir.part"
      touch "$image_dir.part/ready"
      rm -rf "$image_dir"
      mv "$image_dir.part" "$image_dir"
    fi
  ) 9>"$cache_root/lock"
}

run() {
  mkdir -p "$lane_dir"
  rm -rf "$lane_dir/share/out"
  choose_accel
  command -v qemu-system-x86_64 >/dev/null || fail "qemu-system-x86_64 is missing (scripts/setup.sh installs it)"
  local image_dir
  guest_image
  say "guest $image_dir"

  local started=$SECONDS entry
  share_tree
  {
    echo "build_dir='$build_dir' wine_run='$root/scripts/wine-run.sh'"
    echo "export XEDA_BUILD_DIR=\$build_dir WINEPREFIX=$guest_prefix"
    cat <<'EOF'
set -u
tar -xf /mnt/share/tree.tar -C /
mkdir -p /mnt/share/out
status=0

# Runs each test that the filter selects in a process of its own: its output in out/<name>.log
# and its exit code in out/<name>.rc. A test counts as passed only when Google Test says so.
run_tests() {
  local program=$1 filter=$2 suite= line name base count=0
  "$wine_run" "$build_dir/bin/$program" --gtest_list_tests "--gtest_filter=$filter" 2>/dev/null |
    tr -d '\r' >/tmp/tests.txt
  while IFS= read -r line; do
    case $line in
      "  "*) name=$suite${line#  } ;;
      *.) suite=$line; continue ;;
      *) continue ;;
    esac
    name=${name%%  #*}
    base=/mnt/share/out/$(echo "$program-$name" | sed 's/[^A-Za-z0-9_.-]/_/g')
    echo "$program $name"
    "$wine_run" "$build_dir/bin/$program" "--gtest_filter=$name" >"$base.log" 2>&1
    rc=$?
    if [ $rc = 0 ] && ! tr -d '\r' <"$base.log" | grep -qx '\[  PASSED  \] 1 test\.'; then
      echo "fault-lane: the test did not run" >>"$base.log"
      rc=1
    fi
    echo $rc >"$base.rc"
    [ $rc = 0 ] || status=1
    count=$((count + 1))
  done </tmp/tests.txt
  if [ $count = 0 ]; then
    echo "no test of $program matches $filter"
    status=1
  fi
}
EOF
    for entry in "${lane_tests[@]}"; do
      echo "run_tests '${entry%% *}' '${entry#* }'"
    done
    cat <<EOF
# The fuzzer with the stack faults: passed when it ends with 0 and finds no failure.
base=/mnt/share/out/xedafuzz.exe$lane_fuzz_option
echo "xedafuzz.exe \$(cat "\$build_dir/bin/$lane_fuzz_arguments")"
mkdir -p /tmp/lane-fuzz-out
"\$wine_run" "\$build_dir/bin/xedafuzz.exe" \$(cat "\$build_dir/bin/$lane_fuzz_arguments") --out 'Z:\\tmp\\lane-fuzz-out' >"\$base.log" 2>&1
rc=\$?
if [ \$rc = 0 ] && ! tr -d '\r' <"\$base.log" | grep -qx '0 failures'; then
  echo "fault-lane: the fuzzer did not finish its run" >>"\$base.log"
  rc=1
fi
echo \$rc >"\$base.rc"
[ \$rc = 0 ] || status=1
EOF
    echo "wineserver -k || true"
    echo 'exit $status'
  } >"$lane_dir/share/job.sh"
  boot "$image_dir" "$lane_dir/console-tests.log" on 90
  say "tests ran in the guest in $((SECONDS - started)) s (exit code $(cat "$lane_dir/share/job.rc")); output in $lane_dir/share"
}

case ${1:-} in
  wanted) wanted ;;
  run) run ;;
  image) mkdir -p "$lane_dir"; guest_image ;;
  owns) shift; lane_test_name "$@" >/dev/null ;;
  result)
    shift
    name=$(lane_test_name "$@") || fail "not a test of the fault lane: $*"
    base=$(result_base "$name")
    if [ ! -f "$base.rc" ]; then
      fail "no result from the guest for $name; see $lane_dir/ (the lane's consoles and share/job.log)"
    fi
    echo "fault-lane: run in the emulated machine; output from $base.log"
    cat "$base.log"
    exit "$(cat "$base.rc")"
    ;;
  *) sed -n '8,14p' "$0" >&2; exit 2 ;;
esac
