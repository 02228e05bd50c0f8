# The runtime's own commands, in one table: the application's identity and
# page events. They are the default permission set (config/), their bodies
# are rows of src/builtin_commands.cpp, and the page-side API (js/) calls
# them; all take the names from here: C++ code as
# kelto::runtime::builtin::k<Key in camel case> from the generated
# "kelto/runtime/builtin_commands.h", the script as @KELTO_BUILTIN_<KEY>@.
# The names contain a dot, so they never collide with an application's
# command names.
#
#   key                    name the page calls
set(KELTO_BUILTINS
  APP_NAME                 app.name
  APP_VERSION              app.version
  APP_IDENTIFIER           app.identifier
  APP_RUNTIME_VERSION      app.runtime_version
  EVENT_LISTEN             event.listen
  EVENT_UNLISTEN           event.unlisten
  EVENT_EMIT               event.emit)

kelto_command_table(KELTO_BUILTINS KELTO_BUILTIN)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/builtin_commands.h.in
               ${CMAKE_CURRENT_BINARY_DIR}/include/kelto/runtime/builtin_commands.h @ONLY)
# The page-side API, with the names filled in.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/js/kelto-api.js ${CMAKE_CURRENT_BINARY_DIR}/generated/js/kelto-api.js @ONLY)
