# The desktop bridge page script, with the product domain and the command
# names (commands/commands.cmake) filled in at build time and embedded as a
# resource.
set(KELTO_BRIDGE_GEN ${CMAKE_CURRENT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/desktop-bridge.js ${KELTO_BRIDGE_GEN}/desktop-bridge.js @ONLY)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/resources.xml ${KELTO_BRIDGE_GEN}/resources.xml @ONLY)

add_library(kelto_bridge_script STATIC src/desktop_bridge.cpp)
target_include_directories(kelto_bridge_script PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(kelto_bridge_script PRIVATE kelto_gobject kelto_resource_paths)
kelto_warnings(kelto_bridge_script)

set(bridge_res ${CMAKE_CURRENT_BINARY_DIR}/kelto_bridge-resources.c)
add_custom_command(
  OUTPUT ${bridge_res}
  COMMAND ${GLIB_COMPILE_RESOURCES} --generate-source --c-name=kelto_bridge
          --sourcedir=${KELTO_BRIDGE_GEN} --target=${bridge_res} ${KELTO_BRIDGE_GEN}/resources.xml
  DEPENDS ${KELTO_BRIDGE_GEN}/resources.xml ${KELTO_BRIDGE_GEN}/desktop-bridge.js
  COMMENT "Compiling the desktop bridge resource")
target_sources(kelto_bridge_script PRIVATE ${bridge_res})
set_source_files_properties(${bridge_res} PROPERTIES COMPILE_OPTIONS "-w")
