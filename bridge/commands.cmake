# The commands pages may call, in one table. The access rules (config/: an
# allow- and a deny- permission for each, in this order), the routes
# (bridge/src/dispatch.cpp) and the desktop bridge script all take the names
# from here: C++ code as kelto::bridge::commands::k<Key in camel case> from
# the generated "kelto/bridge/commands.h", the script as @KELTO_COMMAND_<KEY>@.
#
#   key                    name the page calls
set(KELTO_COMMANDS
  UPDATE_BEGIN             kelto_update_begin
  UPDATE_CHUNK             kelto_update_chunk
  UPDATE_INSTALL           kelto_update_install
  TTS_AVAILABLE            tts_available
  TTS_SPEAK                tts_speak
  TTS_STOP                 tts_stop)

kelto_command_table(KELTO_COMMANDS KELTO_COMMAND)

# kelto_commands: the generated header, for every target that names a command.
set(_kelto_commands_dir ${CMAKE_CURRENT_BINARY_DIR}/commands-include)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/commands.h.in ${_kelto_commands_dir}/kelto/bridge/commands.h @ONLY)
add_library(kelto_commands INTERFACE)
target_include_directories(kelto_commands INTERFACE ${_kelto_commands_dir})
