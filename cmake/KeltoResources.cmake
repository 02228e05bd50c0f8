# Where the embedded files live: the application's under its identifier with
# dots as slashes, the runtime's under a path of its own. C++ code takes them
# from "kelto/resource_paths.h" (target kelto_resource_paths), a bundle's XML
# file as @KELTO_RESOURCE_PREFIX@ and @KELTO_RUNTIME_RESOURCE_PREFIX@.
if(NOT KELTO_IDENTIFIER)
  message(FATAL_ERROR "KELTO_IDENTIFIER must be set before cmake/KeltoResources.cmake is included")
endif()
string(REPLACE "." "/" KELTO_RESOURCE_PREFIX "/${KELTO_IDENTIFIER}")
set(KELTO_RUNTIME_RESOURCE_PREFIX "/io/kelto/runtime")
set(_kelto_resource_paths_dir ${CMAKE_BINARY_DIR}/generated/resource-include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/resource_paths.h.in ${_kelto_resource_paths_dir}/kelto/resource_paths.h
               @ONLY)
add_library(kelto_resource_paths INTERFACE)
target_include_directories(kelto_resource_paths INTERFACE ${_kelto_resource_paths_dir})

# Compiles a GResource bundle into C source that is linked into `target`.
# The XML file is configured first (its prefixes above). The dependency list
# comes from glib-compile-resources itself, so editing an embedded file
# rebuilds the bundle.
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

function(kelto_add_resources target name xml)
  set(options)
  set(one_value SOURCEDIR)
  cmake_parse_arguments(ARG "${options}" "${one_value}" "" ${ARGN})
  if(NOT ARG_SOURCEDIR)
    set(ARG_SOURCEDIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(xml_path ${CMAKE_CURRENT_BINARY_DIR}/${name}-resources.xml)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/${xml} ${xml_path} @ONLY)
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
