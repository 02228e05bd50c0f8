# Compiles a GResource bundle into C source that is linked into `target`.
# The dependency list comes from glib-compile-resources itself, so editing an
# embedded file rebuilds the bundle.
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

function(kelto_add_resources target name xml)
  set(options)
  set(one_value SOURCEDIR)
  cmake_parse_arguments(ARG "${options}" "${one_value}" "" ${ARGN})
  if(NOT ARG_SOURCEDIR)
    set(ARG_SOURCEDIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(xml_path ${CMAKE_CURRENT_SOURCE_DIR}/${xml})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}-resources.c)
  execute_process(
    COMMAND ${GLIB_COMPILE_RESOURCES} --generate-dependencies
            --sourcedir=${ARG_SOURCEDIR} ${xml_path}
    OUTPUT_VARIABLE deps OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" deps "${deps}")
  list(TRANSFORM deps PREPEND "${ARG_SOURCEDIR}/" REGEX "^[^/]")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${GLIB_COMPILE_RESOURCES} --generate-source --c-name=${name}
            --sourcedir=${ARG_SOURCEDIR} --target=${out} ${xml_path}
    DEPENDS ${xml_path} ${deps}
    COMMENT "Compiling resources ${name}")
  target_sources(${target} PRIVATE ${out})
  set_source_files_properties(${out} PROPERTIES COMPILE_OPTIONS "-w")
endfunction()
