# The commands pages may call, in one table. The access rules (config/: an
# allow- and a deny- permission for each, in this order), the routes
# (bridge/src/dispatch.cpp) and the desktop bridge script all take the names
# from here: C++ code as kelto::commands::k<Key in camel case> from the
# generated "kelto/commands.h" (target kelto_commands), the script as
# @KELTO_COMMAND_<KEY>@. Including this file only sets variables.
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
