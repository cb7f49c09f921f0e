#!/usr/bin/env bash
# Installs what the build, the demo, the tests, the fault lane and the benchmark need on a
# Debian 12 machine, then checks that every program they call is there.
# Safe to run again: it installs only what is missing and changes nothing that is in place.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/as-root.sh
. "$scripts/as-root.sh"

# "package: the programs (or files) of it that the project calls"
requirements=(
  "cmake: cmake"
  "make: make"
  "g++-mingw-w64-i686: i686-w64-mingw32-gcc-posix i686-w64-mingw32-g++-posix"
  "binutils-mingw-w64-i686: i686-w64-mingw32-windres i686-w64-mingw32-windmc i686-w64-mingw32-dlltool i686-w64-mingw32-objdump"
  "mingw-w64-i686-dev: /usr/i686-w64-mingw32/include/windows.h"
  # The 64-bit client library and the 64-bit test clients (cmake/mingw-x86_64.cmake).
  "g++-mingw-w64-x86-64-posix: x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-g++-posix"
  "binutils-mingw-w64-x86-64: x86_64-w64-mingw32-dlltool"
  "mingw-w64-x86-64-dev: /usr/x86_64-w64-mingw32/include/windows.h"
  "googletest: /usr/src/googletest/CMakeLists.txt"
  # The stand-ins built in the platform compiler's ABI: clang-cl, lld-link and llvm-dlltool.
  "clang-19: clang-19"
  "clang-tools-19: clang-cl-19"
  "lld-19: lld-link-19"
  "llvm-19: llvm-dlltool-19"
  # The dump tests open the server's dumps with LLVM's debugger.
  "lldb-19: lldb-19"
  "wine: wine wineserver wineboot"
  "wine32:i386: /usr/lib/wine/wine"
  "wine64: /usr/lib/wine/wine64"
  "xvfb: Xvfb"
  "x11-utils: xwininfo"
  "imagemagick: import"
  "xdotool: xdotool"
  "fonts-wqy-zenhei: /usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"
  "wixl: wixl"
  "tmux: tmux"
  "util-linux: flock unshare"
  "coreutils: timeout chroot sha256sum"
  # scripts/fresh-check.sh makes a clean Debian root with it; the fault lane builds its guest so.
  "mmdebstrap: mmdebstrap"
)

apt_updated=
apt_update() { [ -n "$apt_updated" ] || { as_root apt-get update -q; apt_updated=1; }; }
apt_install() {
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "$@"
}
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }
install_missing() {
  local p missing=()
  for p in "$@"; do installed "$p" || missing+=("$p"); done
  [ ${#missing[@]} = 0 ] && return
  echo "setup: installing ${missing[*]}"
  apt_update
  apt_install "${missing[@]}"
}

# Fails naming each program of the requirements given that is still missing, with its package.
check_programs() {
  local entry item absent=()
  for entry in "$@"; do
    for item in ${entry#*: }; do
      case $item in
        /*) [ -e "$item" ] ;;
        *) command -v "$item" >/dev/null ;;
      esac || absent+=("$item (package ${entry%%:*})")
    done
  done
  [ ${#absent[@]} = 0 ] && return
  printf 'setup: missing after the install: %s\n' "${absent[@]}" >&2
  exit 1
}

# The backports suite, from the archive that the machine's own apt configuration names.
add_backports() {
  if ! grep -rqs bookworm-backports /etc/apt/sources.list /etc/apt/sources.list.d/; then
    local archive
    archive=$("$scripts/apt-source.sh" bookworm)
    printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\nSigned-By: %s\n' \
      "$archive" /usr/share/keyrings/debian-archive-keyring.gpg |
      as_root tee /etc/apt/sources.list.d/bookworm-backports.sources >/dev/null
    apt_updated=
  fi
  apt_update
}

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  as_root dpkg --add-architecture i386
  apt_updated=  # a new architecture needs a fresh package list
fi

packages=()
for entry in "${requirements[@]}"; do packages+=("${entry%%:*}"); done
install_missing "${packages[@]}"

# Where the kernel runs no 32-bit code ("Exec format error"), Wine's 32-bit programs run under
# qemu's user-mode emulator from bookworm-backports (bookworm's 7.2 takes a minute per process).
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

# The fault lane (scripts/fault-lane.sh), where it is wanted: mke2fs packs its guest and
# qemu-system-x86_64 10.x from bookworm-backports boots it.
if "$scripts/fault-lane.sh" wanted; then
  install_missing e2fsprogs
  if ! dpkg --compare-versions "$(dpkg-query -W -f='${Version}' qemu-system-x86 2>/dev/null || echo 0)" ge 1:10; then
    echo "setup: installing qemu-system-x86 from bookworm-backports for the fault lane"
    add_backports
    apt_install -t bookworm-backports qemu-system-x86
  fi
  requirements+=("e2fsprogs: mke2fs" "qemu-system-x86: qemu-system-x86_64")
fi

check_programs "${requirements[@]}"
