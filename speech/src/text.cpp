// Text rules of the speech commands: cutting by scalar values and the blank
// check by the Unicode White_Space property.

#include <glib.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "kelto/speech/speech.h"

namespace kelto::speech {
namespace {

// The Unicode White_Space property. g_unichar_isspace is a different set
// (it leaves out U+000B and U+0085), so the property is written out here.
bool is_white_space(gunichar c) {
  return (c >= 0x0009 && c <= 0x000D) || c == 0x0020 || c == 0x0085 || c == 0x00A0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U; }

}  // namespace

std::string cut_text(std::string_view utf8, std::size_t max_scalars) {
  // Each scalar value starts at a byte that is not a continuation byte, so
  // the cut falls just before the (max_scalars + 1)-th such byte.
  std::size_t scalars = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if (is_continuation_byte(utf8[i])) continue;
    if (scalars == max_scalars) return std::string(utf8.substr(0, i));
    ++scalars;
  }
  return std::string(utf8);
}

bool is_blank(std::string_view utf8) {
  const char* p = utf8.data();
  const char* end = p + utf8.size();
  while (p < end) {
    const gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(end - p));
    // A malformed sequence is not white space, so such text is never blank.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return false;
    if (!is_white_space(c)) return false;
    p = g_utf8_next_char(p);
  }
  return true;
}

}  // namespace kelto::speech
