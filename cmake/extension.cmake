# zaq_add_extension(name sources...): a CPython extension module on the cipher core, exporting
# PyInit_<name> alone and installed at the top of the wheel.

# Hidden visibility still leaves weak C++ library symbols (inline functions, template
# instances) exported on ELF and Mach-O, so each linker is given the one symbol to keep.
function(zaq_restrict_exports target)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(APPLE)
    # ld64 takes a list of symbols, with C names in their underscored form.
    set(list "${CMAKE_CURRENT_BINARY_DIR}/${target}.exports")
    file(GENERATE OUTPUT "${list}" CONTENT "_PyInit_${name}\n")
    target_link_options(${target} PRIVATE "LINKER:-exported_symbols_list,${list}")
  elseif(WIN32)
    # A DLL exports only what is marked dllexport, which pybind11 does for PyInit_<name> alone.
    return()
  else()
    # GNU ld, gold, lld and mold all read a version script.
    set(list "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
    file(GENERATE OUTPUT "${list}" CONTENT "{\n  global: PyInit_${name};\n  local: *;\n};\n")
    target_link_options(${target} PRIVATE "LINKER:--version-script=${list}")
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${list}")
endfunction()

function(zaq_add_extension name)
  pybind11_add_module(${name} MODULE ${ARGN})
  target_link_libraries(${name} PRIVATE zaq_cipher)
  zaq_restrict_exports(${name})
  install(TARGETS ${name} LIBRARY DESTINATION .)
endfunction()
