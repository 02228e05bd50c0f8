#include "kelto/i18n/numbers.h"

#include <glib/gi18n-lib.h>

#include <array>

namespace kelto::i18n {
namespace {

// The length of the UTF-8 character that starts with `lead`, 0 for a byte
// that starts none.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// The ten glyphs of `digits`, or nothing when there are not ten.
bool split_digits(std::string_view digits, std::array<std::string_view, 10>& glyphs) {
  std::size_t count = 0;
  while (!digits.empty()) {
    const std::size_t length = utf8_length(static_cast<unsigned char>(digits.front()));
    if (length == 0 || length > digits.size() || count == glyphs.size()) return false;
    glyphs[count++] = digits.substr(0, length);
    digits.remove_prefix(length);
  }
  return count == glyphs.size();
}

}  // namespace

std::string with_digits(std::string_view text, std::string_view digits) {
  std::array<std::string_view, 10> glyphs;
  if (!split_digits(digits, glyphs)) return std::string(text);
  std::string out;
  out.reserve(text.size() * 2);
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      out += glyphs[static_cast<std::size_t>(c - '0')];
    } else {
      out += c;
    }
  }
  return out;
}

std::string number_text(unsigned long long number) {
  // TRANSLATORS: the ten digits, from zero to nine, as numbers are written in your language (e.g.
  // "۰۱۲۳۴۵۶۷۸۹" in Persian). Keep "0123456789" where numbers are written in these digits.
  return with_digits(std::to_string(number), C_("digits", "0123456789"));
}

}  // namespace kelto::i18n
