#!/usr/bin/env bash
# Reads the import table of the built XEDASVR.exe: the program binds to the plus library as a
# program of the platform's compiler does, importing c_XEDAPlus_Callback::m_pCallback under
# that compiler's decorated name from xeda_plus14.dll, and it needs no runtime DLL of our
# compiler. The plus library beside it exports that name.
# Usage: plus_library_binding.sh <objdump> <bin folder>
set -euo pipefail
objdump=$1
bin_dir=$2
member='?m_pCallback@c_XEDAPlus_Callback@@2PAVc_XEDASVR_Callback@@A'

# "<dll in lower case> <imported name>" for every import by name.
imports() {
  "$objdump" -p "$1" | awk '
    /^The Export Tables/ { done = 1 }
    done { next }
    /^\tDLL Name: / { dll = tolower($3); next }
    /^$/ { dll = "" }
    dll != "" && /^\t[0-9a-f]+\t/ { print dll, $3 }'
}

exports() {
  "$objdump" -p "$1" | awk '
    /^\[Ordinal\/Name Pointer\] Table/ { table = 1; next }
    /^$/ { table = 0 }
    table { print $NF }'
}

failed=0
fail() { echo "FAILED: $*" >&2; failed=1; }

server_imports=$(imports "$bin_dir/XEDASVR.exe")
echo "XEDASVR.exe imports from:" $(awk '{ print $1 }' <<<"$server_imports" | sort -u)

plus_imports=$(awk '$1 == "xeda_plus14.dll" { print $2 }' <<<"$server_imports")
[ "$plus_imports" = "$member" ] ||
  fail "XEDASVR.exe should import exactly $member from xeda_plus14.dll; it imports: ${plus_imports:-nothing}"

runtime_dlls=$(awk '$1 ~ /^(libgcc|libstdc\+\+|libwinpthread)/ { print $1 }' <<<"$server_imports" | sort -u)
[ -z "$runtime_dlls" ] || fail "XEDASVR.exe needs runtime DLLs of our compiler:" $runtime_dlls

plus_exports=$(exports "$bin_dir/xeda_plus14.dll")
grep -qxF "$member" <<<"$plus_exports" || fail "xeda_plus14.dll does not export $member; it exports:" $plus_exports

exit $failed
