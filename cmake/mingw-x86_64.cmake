# Cross-compiles for 64-bit Windows: the client library and the programs that use it as a
# 64-bit application does (scripts/build.sh drives it through the main build).
set(xeda_mingw_processor x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
