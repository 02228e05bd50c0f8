// The pure rules behind tts_speak: rate, language code, cutting, blank check.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>

#include "kelto/speech/speech.h"

namespace kelto::speech {
namespace {

// Counts pieces, not bytes: repeating a two-byte character 400 times gives 800 bytes but 400
// characters, which is what the cutting tests rely on.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SpdRate, MapsPageRatesToSpdSayRates) {
  struct Row {
    const char* name;
    float rate;
    const char* expected;
  };
  const Row rows[] = {
      {"normal", 1.0f, "0"},
      {"faster", 1.2f, "20"},
      {"slower", 0.8f, "-20"},
      {"half", 0.5f, "-50"},
      {"one and a half", 1.5f, "50"},
      {"upper bound", 2.0f, "100"},
      {"lower bound", 0.1f, "-90"},
      {"below lower bound", 0.05f, "-90"},
      {"far below lower bound", 0.01f, "-90"},
      {"above upper bound", 3.0f, "100"},
      {"between bounds and 3", 2.5f, "100"},
      // As floats these sit just below 1.005 and 1.015, so they scale to just
      // under 0.5 and 1.5.
      {"single precision 1.005", 1.005f, "0"},
      {"single precision 1.015", 1.015f, "1"},
      {"zero", 0.0f, "-90"},
      {"negative", -1.0f, "-90"},
      {"infinity", INFINITY, "100"},
      {"minus infinity", -INFINITY, "-90"},
      {"not a number", NAN, "0"},
  };
  for (const auto& row : rows) EXPECT_EQ(spd_rate(row.rate), row.expected) << row.name;
}

// Either separator ends the code, whichever comes first: in zh_Hant-TW a search for the hyphen
// alone would leave zh_Hant. A leading separator leaves an empty code rather than the text after
// it.
TEST(LanguageCode, TakesThePartBeforeTheFirstSeparator) {
  struct Row {
    const char* name;
    const char* lang;
    const char* expected;
  };
  const Row rows[] = {
      {"hyphen", "fa-IR", "fa"},
      {"underscore", "en_US", "en"},
      {"bare code", "fa", "fa"},
      {"empty", "", ""},
      {"leading hyphen", "-x", ""},
      {"leading underscore", "_x", ""},
      {"first separator wins", "zh_Hant-TW", "zh"},
  };
  for (const auto& row : rows) EXPECT_EQ(language_code(row.lang), row.expected) << row.name;
}

TEST(CutText, KeepsTheFirstScalarValues) {
  const std::string astral = "\U0001F600";  // four bytes, one scalar value
  const std::string persian = "\u0633";     // two bytes
  struct Row {
    const char* name;
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // In the row with an astral character at the cut, 399 letters and one emoji make 400 scalar
  // values but 403 bytes. Counting bytes would split the emoji, and counting UTF-16 units would
  // drop it.
  const Row rows[] = {
      {"short text unchanged", "hello", 400, "hello"},
      {"empty", "", 400, ""},
      {"exactly the limit", repeat("a", 400), 400, repeat("a", 400)},
      {"ascii over the limit", repeat("a", 1000), 400, repeat("a", 400)},
      {"two-byte characters", repeat(persian, 401), 400, repeat(persian, 400)},
      {"astral characters count as one", repeat(astral, 401), 400, repeat(astral, 400)},
      {"astral character at the cut", repeat("a", 399) + astral + "b", 400, repeat("a", 399) + astral},
      {"limit zero", "abc", 0, ""},
      {"white space is not trimmed", "  a  ", 400, "  a  "},
  };
  for (const auto& row : rows) EXPECT_EQ(cut_text(row.text, row.max), row.expected) << row.name;
}

TEST(CutText, DefaultsToFourHundred) {
  // The limit is left out here: 500 emoji of four bytes each, 2000 bytes, come back as 400 emoji,
  // 1600 bytes.
  EXPECT_EQ(cut_text(repeat("\U0001F600", 500)), repeat("\U0001F600", 400));
}

// One character outside the property makes the whole text not blank, and empty text is blank.
// U+200B, U+180E and U+FEFF show nothing on screen but lack the property, so they count as text.
// The lone byte C2 starts a two-byte sequence that never ends, and such malformed input counts as
// text too.
TEST(IsBlank, UsesTheUnicodeWhiteSpaceProperty) {
  struct Row {
    const char* name;
    std::string text;
    bool blank;
  };
  const Row rows[] = {
      {"empty", "", true},
      {"spaces", "   ", true},
      {"line breaks and tabs", "\n\r\n\t\v\f", true},
      {"next line U+0085", "\u0085", true},
      {"no-break space", " \u00A0 ", true},
      {"ideographic space", "\u3000", true},
      {"ogham space mark", "\u1680", true},
      {"en quad to hair space", "\u2000\u2005\u200A", true},
      {"line and paragraph separators", "\u2028\u2029", true},
      {"narrow no-break and math spaces", "\u202F\u205F", true},
      {"letter", "a", false},
      {"letter between blanks", " \u00A0a\u3000 ", false},
      {"zero width space is not white space", "\u200B", false},
      {"mongolian vowel separator is not white space", "\u180E", false},
      {"byte order mark is not white space", "\uFEFF", false},
      {"astral letter", "\U0001F600", false},
      {"malformed bytes", "\xC2", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_blank(row.text), row.blank) << row.name;
}

}  // namespace
}  // namespace kelto::speech
