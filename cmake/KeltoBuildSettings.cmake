# Build settings that reach C++ sources as generated headers rather than -D
# flags: a compiler command line cannot carry every byte of a setting (a `;`
# splits CMake's list, a `"` ends the definition), a header written here can.

# Writes `value` to `out_var` as the inside of a C string literal. Printable
# ASCII stays as it is; a quote, a backslash and a question mark (no
# trigraphs) get their own escapes; every other byte, UTF-8 included, becomes
# a three-digit octal escape, which ends after three digits, so a digit that
# follows it can never become part of it (as it would after a \x escape).
function(kelto_c_string_escape value out_var)
  string(HEX "${value}" hex)
  string(LENGTH "${hex}" hex_length)
  set(escaped "")
  set(index 0)
  while(index LESS hex_length)
    string(SUBSTRING "${hex}" ${index} 2 byte_hex)
    math(EXPR byte "0x${byte_hex}")
    if(byte EQUAL 34)
      string(APPEND escaped "\\\"")
    elseif(byte EQUAL 92)
      string(APPEND escaped "\\\\")
    elseif(byte EQUAL 63)
      string(APPEND escaped "\\?")
    elseif(byte GREATER_EQUAL 32 AND byte LESS 127)
      string(ASCII ${byte} character)
      string(APPEND escaped "${character}")
    else()
      math(EXPR high "${byte} / 64")
      math(EXPR middle "(${byte} / 8) % 8")
      math(EXPR low "${byte} % 8")
      string(APPEND escaped "\\${high}${middle}${low}")
    endif()
    math(EXPR index "${index} + 2")
  endwhile()
  set(${out_var} "${escaped}" PARENT_SCOPE)
endfunction()

# Gives `target` (privately) the header "kelto_panel_url.h", which holds
# `url` as kelto::build_settings::kPanelUrl. Each target has a header of its
# own, so a test build of the shell can carry another address.
function(kelto_panel_url_header target url)
  kelto_c_string_escape("${url}" KELTO_PANEL_URL_C)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-settings)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kelto_panel_url.h.in ${dir}/kelto_panel_url.h @ONLY)
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
