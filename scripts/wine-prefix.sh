#!/usr/bin/env bash
# Makes the build's Wine prefix once and keeps its wine server running. Several callers may
# start at once (CTest runs tests in parallel), so the first one builds it under a lock.
set -euo pipefail

build_dir=${XEDA_BUILD_DIR:?XEDA_BUILD_DIR names the build tree}
export WINEPREFIX=${WINEPREFIX:-$build_dir/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-winemenubuilder.exe=d;winedbg.exe=d;mscoree=d;mshtml=d}

mkdir -p "$build_dir"
exec 9>"$build_dir/wineprefix.lock"
flock 9

# The first Wine process of a server's life starts the service manager, whose Unix standard
# error then takes the event-log reports of every service: they go to wine-logs/services.log.
services_log=$build_dir/wine-logs/services.log
mkdir -p "$build_dir/wine-logs"
new_server=0
wineserver -p </dev/null >/dev/null 2>&1 9>&- && new_server=1 # 2: it runs already

if [ ! -f "$WINEPREFIX/.xeda-ready" ]; then
  echo "wine-prefix: creating $WINEPREFIX" >&2
  rm -rf "$WINEPREFIX"
  WINEDEBUG=-all,err+eventlog wineboot -i </dev/null >/dev/null 2>>"$services_log" 9>&-
  # Windows without a window manager: Wine draws captions and frames itself.
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1 9>&-
  # The dialog font of the Chinese dialog, drawn with a CJK font of Debian's.
  for face in '宋体' SimSun 'MS Shell Dlg' 'MS Shell Dlg 2'; do
    wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$face" /t REG_SZ /d 'WenQuanYi Zen Hei' /f >/dev/null 2>&1 9>&-
  done
  # A crash ends the program at once instead of waiting for a debugger.
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ /d 0 /f >/dev/null 2>&1 9>&-
  wine reg add 'HKLM\Software\Wow6432Node\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ /d 0 /f >/dev/null 2>&1 9>&-
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 9>&-
  touch "$WINEPREFIX/.xeda-ready"
  # The server that made the prefix goes, with every process of it: a prefix's first start can
  # leave two service managers, each answering some clients. The start below is then a start
  # like every later one.
  wineserver -k </dev/null >/dev/null 2>&1 9>&- || true
  wineserver -w </dev/null >/dev/null 2>&1 9>&- || true
  wineserver -p </dev/null >/dev/null 2>&1 9>&- && new_server=1
fi
if [ $new_server = 1 ]; then
  WINEDEBUG=-all,err+eventlog wine wineboot </dev/null >/dev/null 2>>"$services_log" 9>&-
fi

# A persistent wine server saves its start-up for every program; scripts/test.sh ends it.
# It must not hold on to our callers' output pipes, or they would wait for it to end.
wineserver -p </dev/null >/dev/null 2>&1 9>&- || true  # 2: it runs already
