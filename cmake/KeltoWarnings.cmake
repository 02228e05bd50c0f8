# Warnings are on for all of our own targets and must stay clean; CI builds
# with KELTO_WERROR, so a new warning fails it rather than scrolling past.
set(KELTO_CXX_WARNINGS
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Wunused -Woverloaded-virtual -Wconversion -Wsign-conversion
  -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
# The few C programs (test and benchmark helpers) get the ones C has.
set(KELTO_C_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wimplicit-fallthrough)
if(KELTO_WERROR)
  list(APPEND KELTO_CXX_WARNINGS -Werror)
  list(APPEND KELTO_C_WARNINGS -Werror)
endif()

function(kelto_warnings target)
  target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${KELTO_CXX_WARNINGS}>"
                                           "$<$<COMPILE_LANGUAGE:C>:${KELTO_C_WARNINGS}>")
endfunction()
