#!/usr/bin/env bash
# Installs what the build, the demo and the tests need on a Debian 12 machine.
# Safe to run again: it installs only what is missing and changes nothing that is in place.
set -euo pipefail

packages=(
  cmake make
  g++-mingw-w64-i686 binutils-mingw-w64-i686 mingw-w64-i686-dev googletest
  clang-19 lld-19 llvm-19  # clang-cl, lld-link and llvm-dlltool: the stand-ins built in MSVC mode
  wine wine32:i386 wine64
  xvfb x11-utils imagemagick xdotool fonts-wqy-zenhei
  wixl tmux
)

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

apt_updated=
apt_update() { [ -n "$apt_updated" ] || { as_root apt-get update -q; apt_updated=1; }; }
apt_install() {
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "$@"
}

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  as_root dpkg --add-architecture i386
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt_updated=  # a new architecture needs a fresh package list
  apt_update
  apt_install "${missing[@]}"
fi

add_backports() {
  if ! grep -rqs bookworm-backports /etc/apt/sources.list /etc/apt/sources.list.d/; then
    as_root tee /etc/apt/sources.list.d/bookworm-backports.sources >/dev/null <<'EOF'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    apt_updated=
  fi
  apt_update
}

# Some virtual machines run no 32-bit x86 code natively (their kernel offers no 32-bit code
# segment), so Wine's 32-bit loader fails with "Exec format error". There the 32-bit Linux
# programs of Wine run under qemu's user-mode emulator instead, registered with binfmt_misc.
# qemu 7.2 from bookworm needs about a minute to start each Wine process (it scans the whole
# guest address space on every mmap); the version from bookworm-backports needs a fraction
# of a second.
if ! /lib/ld-linux.so.2 --version >/dev/null 2>&1; then
  if ! dpkg --compare-versions "$(dpkg-query -W -f='${Version}' qemu-user-static 2>/dev/null || echo 0)" ge 1:8; then
    echo "setup: this machine runs no 32-bit code natively; installing qemu-user-static from bookworm-backports"
    add_backports
    apt_install -t bookworm-backports qemu-user-static
  fi
  binfmt=/proc/sys/fs/binfmt_misc
  [ -e "$binfmt/register" ] || as_root mount -t binfmt_misc binfmt_misc "$binfmt"
  qemu=$(readlink -f /usr/bin/qemu-i386-static)
  elf_mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  for kind in 02 03; do  # executables and shared objects (the dynamic loader itself)
    name=xeda-i386-$kind
    if [ -e "$binfmt/$name" ] && ! grep -qx "interpreter $qemu" "$binfmt/$name"; then
      echo -1 | as_root tee "$binfmt/$name" >/dev/null
    fi
    if [ ! -e "$binfmt/$name" ]; then
      magic="\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x$kind\\x00\\x03\\x00"
      printf ':%s:M::%s:%s:%s:F\n' "$name" "$magic" "$elf_mask" "$qemu" | as_root tee "$binfmt/register" >/dev/null
    fi
  done
  /lib/ld-linux.so.2 --version >/dev/null 2>&1 || { echo "setup: 32-bit programs still do not run" >&2; exit 1; }
fi

# The fault lane (scripts/fault-lane.sh) runs the tests that need a faithful processor in a
# whole emulated machine: on a machine whose 32-bit code runs under the user-mode emulator, or
# wherever XEDA_FAULT_LANE=1 asks for it. It builds its guest with mmdebstrap and boots it with
# qemu-system-x86_64 10.x from bookworm-backports.
if "$(dirname "$0")/fault-lane.sh" wanted; then
  lane_missing=()
  for p in mmdebstrap e2fsprogs; do installed "$p" || lane_missing+=("$p"); done
  if [ ${#lane_missing[@]} -gt 0 ]; then
    echo "setup: installing ${lane_missing[*]} for the fault lane"
    apt_update
    apt_install "${lane_missing[@]}"
  fi
  if ! dpkg --compare-versions "$(dpkg-query -W -f='${Version}' qemu-system-x86 2>/dev/null || echo 0)" ge 1:10; then
    echo "setup: installing qemu-system-x86 from bookworm-backports for the fault lane"
    add_backports
    apt_install -t bookworm-backports qemu-system-x86
  fi
fi
