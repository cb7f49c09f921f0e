#!/usr/bin/env bash
# The kit as a driver author receives it: installed from the build, then copied to an empty
# folder, it holds exactly the headers, the template, the guide and the validator with the plus
# library; the template builds there with the cross compiler alone, and the copied validator
# passes the built template.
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
template/template_driver.def'
actual=$(cd "$kit" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "FAILED: the kit holds other files than expected:" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi

# As the template's README builds it.
(cd "$kit/template" &&
  cmake -S . -B build -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_CXX_COMPILER="$cxx" >/dev/null &&
  cmake --build build >/dev/null)
[ -f "$kit/template/build/XEDA_Template.dll" ] || { echo "FAILED: the template did not build" >&2; exit 1; }

# The validator from the kit's bin folder, in the build's Wine prefix; nothing else of the tree.
set +e
output=$(cd "$kit/template" && XEDA_BUILD_DIR=$build_dir "$scripts/wine-run.sh" ../bin/xedacheck.exe --quick --strict \
  build/XEDA_Template.dll 2>&1)
status=$?
set -e
echo "$output"
[ "$status" = 0 ] || { echo "FAILED: the kit's xedacheck exited with $status" >&2; exit 1; }
grep -q 'PASS' <<<"$output" || { echo "FAILED: the kit's xedacheck did not say PASS" >&2; exit 1; }
