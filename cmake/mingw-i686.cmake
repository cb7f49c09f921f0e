# Cross-compiles for 32-bit Windows: the server, the tools, the tests and everything else.
set(xeda_mingw_processor i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
