#!/usr/bin/env bash
# Reads the import table of the built Sweepkit.exe: it imports only DLLs that every supported
# Windows version (Vista on) lists among its known DLLs, which the loader takes from the system
# folder alone. Any other DLL would be looked for in Sweepkit's own folder first, and Sweepkit
# runs from installers' folders, downloads folders among them. (Wine keeps no such list to read.)
# Usage: known_dll_imports.sh <objdump> <bin folder>
set -euo pipefail
objdump=$1
bin_dir=$2
known="advapi32.dll gdi32.dll kernel32.dll msvcrt.dll user32.dll"

dlls=$("$objdump" -p "$bin_dir/Sweepkit.exe" | awk '/^\tDLL Name: / { print tolower($3) }' | sort -u)
echo "Sweepkit.exe imports from:" $dlls
[ -n "$dlls" ] || { echo "FAILED: no import table read" >&2; exit 1; }
failed=0
for dll in $dlls; do
  [[ " $known " == *" $dll "* ]] || { echo "FAILED: $dll is not a known DLL" >&2; failed=1; }
done
exit $failed
