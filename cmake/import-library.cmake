# xeda_add_import_library(<target> <.def file> <library file>)
# Makes an import library for our compiler from a .def file with dlltool, built by <target>.
# The .def file may map the names that g++ gives to other names that the DLL exports.
function(xeda_add_import_library target def library)
  get_filename_component(def ${def} ABSOLUTE)
  get_filename_component(library_name ${library} NAME)
  add_custom_command(
    OUTPUT ${library}
    COMMAND ${CMAKE_DLLTOOL} -d ${def} -l ${library}
    DEPENDS ${def}
    COMMENT "Making the import library ${library_name}")
  add_custom_target(${target} DEPENDS ${library})
endfunction()
