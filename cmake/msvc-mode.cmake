# Builds DLLs the way the platform vendor's compiler builds the plus library and the drivers in
# the field: clang in MSVC mode (clang-cl for i686-pc-windows-msvc, linked by lld-link), with
# that compiler's name decoration, thiscall member functions, vtable layout and C++ exceptions,
# but none of its headers or libraries. The Windows and C declarations come from mingw-w64's
# headers; the functions come from the system's DLLs through import libraries made from .def
# files (standins/msvc_runtime). CMake drives one C++ compiler per project, so these modules
# are built by custom commands.

find_program(XEDA_CLANG_CL NAMES clang-cl-19 clang-cl REQUIRED)
find_program(XEDA_LLD_LINK NAMES lld-link-19 lld-link REQUIRED)
find_program(XEDA_LLVM_DLLTOOL NAMES llvm-dlltool-19 llvm-dlltool REQUIRED)

set(XEDA_MSVC_COMPILE_OPTIONS
  --target=i686-pc-windows-msvc /nologo /std:c++17 /W4 /WX
  /EHsc                 # C++ exceptions of the platform compiler's kind
  /GS-                  # no security cookie: no C runtime library provides one
  /arch:IA32            # x87 floating point, the default of the plus library's era (with SSE2, a
                        # floating-point fault arrives under another exception code)
  /Zc:sizedDealloc-     # operator delete(void*), which msvcrt.dll exports
  /Zc:threadSafeInit-   # static locals without the C runtime library's guards
  # mingw-w64's headers expect GCC's predefined macros; their stdio then declares msvcrt's.
  -fgnuc-version=4.2.1 /D_X86_=1 /D__USE_MINGW_ANSI_STDIO=0
  -imsvc ${CMAKE_FIND_ROOT_PATH}/include)

set(xeda_msvc_runtime_dir ${PROJECT_SOURCE_DIR}/standins/msvc_runtime)
set(xeda_msvc_runtime_bin ${CMAKE_BINARY_DIR}/standins/msvc_runtime)
file(MAKE_DIRECTORY ${xeda_msvc_runtime_bin})
set(XEDA_MSVC_RUNTIME_FILES ${xeda_msvc_runtime_bin}/msvc_runtime.obj)
foreach(dll msvcrt kernel32)
  add_custom_command(
    OUTPUT ${xeda_msvc_runtime_bin}/${dll}.lib
    COMMAND ${XEDA_LLVM_DLLTOOL} -m i386 -k -d ${xeda_msvc_runtime_dir}/${dll}.def -l ${xeda_msvc_runtime_bin}/${dll}.lib
    DEPENDS ${xeda_msvc_runtime_dir}/${dll}.def
    COMMENT "Making the MSVC-mode import library of ${dll}.dll")
  list(APPEND XEDA_MSVC_RUNTIME_FILES ${xeda_msvc_runtime_bin}/${dll}.lib)
endforeach()
add_custom_command(
  OUTPUT ${xeda_msvc_runtime_bin}/msvc_runtime.obj
  COMMAND ${XEDA_CLANG_CL} ${XEDA_MSVC_COMPILE_OPTIONS} /O2 /c /Fo${xeda_msvc_runtime_bin}/msvc_runtime.obj
          -- ${xeda_msvc_runtime_dir}/msvc_runtime.cpp
  DEPENDS ${xeda_msvc_runtime_dir}/msvc_runtime.cpp
  COMMENT "Compiling msvc_runtime in MSVC mode")
add_custom_target(xeda_msvc_runtime DEPENDS ${XEDA_MSVC_RUNTIME_FILES})

# xeda_add_msvc_library(<name> SOURCES <files...> [DEF <file>] [ENTRY <function>]
#                       [OPTIONS <compile options...>] [INCLUDES <dirs...>] [LIBRARIES <targets...>])
# Builds bin/<name>.dll and its import library, which LIBRARIES of another such DLL may name.
# Without ENTRY the DLL has no entry point.
function(xeda_add_msvc_library name)
  cmake_parse_arguments(ARG "" "DEF;ENTRY" "SOURCES;OPTIONS;INCLUDES;LIBRARIES" ${ARGN})
  set(include_options)
  foreach(dir ${ARG_INCLUDES})
    list(APPEND include_options -I${dir})
  endforeach()

  set(objects)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir)
  foreach(source ${ARG_SOURCES})
    get_filename_component(source ${source} ABSOLUTE)
    get_filename_component(stem ${source} NAME_WE)
    set(object ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir/${stem}.obj)
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${XEDA_CLANG_CL} ${XEDA_MSVC_COMPILE_OPTIONS} ${ARG_OPTIONS} ${include_options}
              /clang:-MD /clang:-MF${object}.d /clang:-MT${object} /c /Fo${object} -- ${source}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "Compiling ${stem} in MSVC mode")
    list(APPEND objects ${object})
  endforeach()

  # lld-link keeps the platform linker's 512-byte file alignment, as the libraries in the field have.
  set(link_options /nologo /dll /machine:x86 /nodefaultlib)
  if(ARG_ENTRY)
    list(APPEND link_options /entry:${ARG_ENTRY})
  else()
    list(APPEND link_options /noentry)
  endif()
  set(def)
  if(ARG_DEF)
    get_filename_component(def ${ARG_DEF} ABSOLUTE)
    list(APPEND link_options /def:${def})
  endif()
  set(libraries)
  foreach(library ${ARG_LIBRARIES})
    get_target_property(import_library ${library} XEDA_IMPORT_LIBRARY)
    list(APPEND libraries ${import_library})
  endforeach()

  set(dll ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name}.dll)
  set(import_library ${CMAKE_CURRENT_BINARY_DIR}/${name}.lib)
  add_custom_command(
    OUTPUT ${dll} ${import_library}
    COMMAND ${XEDA_LLD_LINK} ${link_options} /out:${dll} /implib:${import_library}
            ${objects} ${XEDA_MSVC_RUNTIME_FILES} ${libraries}
    DEPENDS ${objects} ${def} ${XEDA_MSVC_RUNTIME_FILES} ${libraries}
    COMMENT "Linking ${name}.dll in MSVC mode")
  add_custom_target(${name} ALL DEPENDS ${dll})
  add_dependencies(${name} xeda_msvc_runtime ${ARG_LIBRARIES})
  set_target_properties(${name} PROPERTIES XEDA_IMPORT_LIBRARY ${import_library})
endfunction()
