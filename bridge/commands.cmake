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

# "TTS_AVAILABLE" -> "kTtsAvailable"
function(_kelto_command_constant key out_var)
  string(TOLOWER "${key}" lower)
  string(REPLACE "_" ";" words "${lower}")
  set(constant "k")
  foreach(word IN LISTS words)
    string(SUBSTRING "${word}" 0 1 first)
    string(TOUPPER "${first}" first)
    string(SUBSTRING "${word}" 1 -1 rest)
    string(APPEND constant "${first}${rest}")
  endforeach()
  set(${out_var} "${constant}" PARENT_SCOPE)
endfunction()

set(KELTO_COMMAND_CONSTANTS "")
set(KELTO_COMMAND_LIST "")
list(LENGTH KELTO_COMMANDS _kelto_cells)
math(EXPR _kelto_last "${_kelto_cells} - 1")
foreach(index RANGE 0 ${_kelto_last} 2)
  math(EXPR name_index "${index} + 1")
  list(GET KELTO_COMMANDS ${index} key)
  list(GET KELTO_COMMANDS ${name_index} name)
  _kelto_command_constant(${key} constant)
  set(KELTO_COMMAND_${key} ${name})
  string(APPEND KELTO_COMMAND_CONSTANTS "inline constexpr std::string_view ${constant} = \"${name}\";\n")
  string(APPEND KELTO_COMMAND_LIST "    ${constant},\n")
endforeach()
math(EXPR KELTO_COMMAND_COUNT "${_kelto_cells} / 2")

# kelto_commands: the generated header, for every target that names a command.
set(_kelto_commands_dir ${CMAKE_CURRENT_BINARY_DIR}/commands-include)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/commands.h.in ${_kelto_commands_dir}/kelto/bridge/commands.h @ONLY)
add_library(kelto_commands INTERFACE)
target_include_directories(kelto_commands INTERFACE ${_kelto_commands_dir})
