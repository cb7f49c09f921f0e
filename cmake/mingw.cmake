# Cross-compiles for Windows with Debian's mingw-w64, for the processor that the including
# toolchain file names in xeda_mingw_processor (i686 or x86_64). The -posix variants carry
# std::mutex and std::thread, which Google Test needs; everything links statically.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${xeda_mingw_processor})
set(CMAKE_C_COMPILER ${xeda_mingw_processor}-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER ${xeda_mingw_processor}-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER ${xeda_mingw_processor}-w64-mingw32-windres)
set(CMAKE_MC_COMPILER ${xeda_mingw_processor}-w64-mingw32-windmc)
set(CMAKE_DLLTOOL ${xeda_mingw_processor}-w64-mingw32-dlltool)
set(CMAKE_FIND_ROOT_PATH /usr/${xeda_mingw_processor}-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
