#pragma once

// Numbers in the digits of the language the texts are shown in: Persian
// texts count in Persian digits, as the people reading them write them.

#include <string>
#include <string_view>

namespace kelto::i18n {

// `text` with each ASCII digit replaced by its glyph in `digits`, the ten
// glyphs from zero to nine in UTF-8. `digits` that are not ten characters
// leave `text` as it is.
std::string with_digits(std::string_view text, std::string_view digits);

// `number` in the digits of the catalog's language (ASCII where no
// translation names others).
std::string number_text(unsigned long long number);

}  // namespace kelto::i18n
