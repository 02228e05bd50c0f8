# Reads a command table: a list of key/name pairs, e.g.
#   set(TABLE  TTS_SPEAK  tts_speak  TTS_STOP  tts_stop)
# kelto_command_table(TABLE PREFIX) then sets, in the caller's scope:
#   <PREFIX>_<KEY>        the name, for scripts filled in with configure_file;
#   <PREFIX>_CONSTANTS    C++ lines "inline constexpr std::string_view k<Key> = "<name>";";
#   <PREFIX>_LIST         the constants' names, one per line, for an array;
#   <PREFIX>_COUNT        the number of commands.
# Keys become constants in camel case: "TTS_SPEAK" -> "kTtsSpeak".
function(kelto_command_table table prefix)
  set(constants "")
  set(list "")
  list(LENGTH ${table} cells)
  math(EXPR last "${cells} - 1")
  foreach(index RANGE 0 ${last} 2)
    math(EXPR name_index "${index} + 1")
    list(GET ${table} ${index} key)
    list(GET ${table} ${name_index} name)
    string(TOLOWER "${key}" lower)
    string(REPLACE "_" ";" words "${lower}")
    set(constant "k")
    foreach(word IN LISTS words)
      string(SUBSTRING "${word}" 0 1 first)
      string(TOUPPER "${first}" first)
      string(SUBSTRING "${word}" 1 -1 rest)
      string(APPEND constant "${first}${rest}")
    endforeach()
    set(${prefix}_${key} ${name} PARENT_SCOPE)
    string(APPEND constants "inline constexpr std::string_view ${constant} = \"${name}\";\n")
    string(APPEND list "    ${constant},\n")
  endforeach()
  math(EXPR count "${cells} / 2")
  set(${prefix}_CONSTANTS "${constants}" PARENT_SCOPE)
  set(${prefix}_LIST "${list}" PARENT_SCOPE)
  set(${prefix}_COUNT ${count} PARENT_SCOPE)
endfunction()
