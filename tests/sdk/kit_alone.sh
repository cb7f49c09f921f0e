#!/usr/bin/env bash
# The kit as a driver author receives it: installed from the build, then copied to an empty
# folder, it holds exactly the headers, the template, the guide and the validator with the plus
# library. The template builds there with the cross compiler and Wine alone, and its build runs
# the copied validator on the driver it has built: the unchanged template passes; a copy with a
# result on the stack fails its build, until its config file allows that check.
# Usage: kit_alone.sh <build folder> <C++ cross compiler>
set -euo pipefail
build_dir=$1
cxx=$2
scripts=$(cd "$(dirname "$0")/../../scripts" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --component kit --prefix "$work/installed" >/dev/null
mkdir "$work/empty"
cp -r "$work/installed" "$work/empty/kit"
kit=$work/empty/kit

expected='README.md
bin/xeda_plus14.dll
bin/xedacheck.exe
include/xedaclient.h
include/xedadrv.h
include/xedaproto.h
template/CMakeLists.txt
template/README.md
template/template_driver.cpp
template/template_driver.def
template/xedacheck.cfg'
actual=$(cd "$kit" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "FAILED: the kit holds other files than expected:" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi

# The build's Wine prefix, as an author's own would be; wine itself from the PATH.
XEDA_BUILD_DIR=$build_dir "$scripts/wine-prefix.sh"
export WINEPREFIX=$build_dir/wineprefix WINEDEBUG=-all
export WINEDLLOVERRIDES='winemenubuilder.exe=d;winedbg.exe=d;mscoree=d;mshtml=d'

# Configures and builds a template folder as its README says, with further options for CMake
# after the folder; its status, with the output in $work/build.log.
build_template() {
  local folder=$1
  shift
  (cd "$folder" &&
    cmake -S . -B build -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_CXX_COMPILER="$cxx" "$@" &&
    cmake --build build) >"$work/build.log" 2>&1
}

# Copies of the unchanged template: one in the kit beside it, one moved out of the kit.
cp -r "$kit/template" "$kit/broken"
cp -r "$kit/template" "$work/moved"

# The unchanged template builds, and its build's check passes it.
if ! build_template "$kit/template"; then
  cat "$work/build.log"
  echo "FAILED: the template did not build" >&2
  exit 1
fi
cat "$work/build.log"
[ -f "$kit/template/build/XEDA_Template.dll" ] || { echo "FAILED: no XEDA_Template.dll" >&2; exit 1; }
grep -q '^xedacheck: PASS' "$work/build.log" || { echo "FAILED: the build did not run the kit's xedacheck" >&2; exit 1; }

# A copy that hands back a copy of its result in the frame of XEDADRV_Call: the build's check
# fails the build, and the next build checks again rather than taking the driver for built.
broken=$kit/broken
sed -i 's|^    return g_nLastError == c_nErrNone ? 0 : -1;|    char szCopy[XEDADRV_MAX_RESULT + 1];\n    snprintf(szCopy, sizeof szCopy, "%s", *ppszResult);\n    *ppszResult = szCopy;\n&|' \
  "$broken/template_driver.cpp"
grep -q '^    \*ppszResult = szCopy;' "$broken/template_driver.cpp" ||
  { echo "FAILED: the template's XEDADRV_Call has changed: mend this test's change to it" >&2; exit 1; }
for attempt in first second; do
  if build_template "$broken"; then
    cat "$work/build.log"
    echo "FAILED: the $attempt build of a template with its result on the stack passed" >&2
    exit 1
  fi
  grep -q '^error   XC-RESULT-ON-STACK: ' "$work/build.log" ||
    { cat "$work/build.log"; echo "FAILED: the $attempt failed build did not report XC-RESULT-ON-STACK" >&2; exit 1; }
done

# The project's config file beside the template's CMakeLists.txt is the check's: with the check
# allowed there, the same driver builds.
echo '--allow XC-RESULT-ON-STACK=known: kit_alone.sh puts it there' >>"$broken/xedacheck.cfg"
if ! build_template "$broken"; then
  cat "$work/build.log"
  echo "FAILED: the check did not take the allowed check from xedacheck.cfg" >&2
  exit 1
fi
grep -q '^allowed XC-RESULT-ON-STACK: known: kit_alone.sh puts it there (it would have failed)' "$work/build.log" ||
  { cat "$work/build.log"; echo "FAILED: the report does not show the allowed check" >&2; exit 1; }
# Moved out of the kit, the template finds no validator: configuring fails and says how to
# point at it or to switch the check off; switched off, the template builds without it.
if build_template "$work/moved" -DXEDADRV_INCLUDE_DIR="$kit/include"; then
  echo "FAILED: a template without the validator at ../bin configured" >&2
  exit 1
fi
for hint in XEDACHECK_EXECUTABLE XEDA_CHECK_AFTER_BUILD=OFF; do
  grep -q "$hint" "$work/build.log" || { cat "$work/build.log"; echo "FAILED: the message does not name $hint" >&2; exit 1; }
done
if ! build_template "$work/moved" -DXEDADRV_INCLUDE_DIR="$kit/include" -DXEDA_CHECK_AFTER_BUILD=OFF; then
  cat "$work/build.log"
  echo "FAILED: the template with the check switched off did not build" >&2
  exit 1
fi
if grep -q 'xedacheck: ' "$work/build.log"; then
  cat "$work/build.log"
  echo "FAILED: the check ran although it was switched off" >&2
  exit 1
fi
echo "the kit's template builds, and its build's check passes it, fails a broken copy, and reads xedacheck.cfg"
