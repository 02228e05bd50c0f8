/*
 * Maps a copy byte by byte, so the length stays the same and non-ASCII UTF-8 bytes pass through
 * unchanged.
 */
#include "kelto/runtime/ascii_text.h"

#include <glib.h>

namespace kelto::runtime {

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = g_ascii_toupper(c);
  return out;
}

}  // namespace kelto::runtime
