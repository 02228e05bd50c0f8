// Numbers in the digits of the texts' language: the glyphs put in for the
// ASCII digits, and the find bar's texts in Persian and in English.

#include "kelto/i18n/numbers.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

#include "kelto/shell/main_window.h"

namespace kelto::i18n {
namespace {

// Ten glyphs for 0 to 9 in order, each two bytes long in UTF-8. The Persian and Arabic 0 to 3 look
// alike but are different code points, so a mix-up of the two sets fails the comparison.
constexpr char kPersian[] = "۰۱۲۳۴۵۶۷۸۹";
constexpr char kArabic[] = "٠١٢٣٤٥٦٧٨٩";

TEST(WithDigits, PutsEachGlyphForItsDigitAndLeavesTheRest) {
  struct Row {
    const char* name;
    const char* text;
    const char* digits;
    const char* expected;
  };
  // A digit string that is not exactly ten whole glyphs leaves the text as it was. The cut row has
  // nine glyphs and then 0xDB, the first byte of a two-byte character whose second byte is absent.
  const Row rows[] = {
      {"every digit", "0123456789", kPersian, kPersian},
      {"a year", "1404", kPersian, "۱۴۰۴"},
      {"words and signs around the numbers", "2 of 14, 3.5%", kArabic, "٢ of ١٤, ٣.٥%"},
      {"text without digits", "کتاب", kPersian, "کتاب"},
      {"ASCII digits", "2 of 4", "0123456789", "2 of 4"},
      {"nine glyphs", "2 of 4", "۰۱۲۳۴۵۶۷۸", "2 of 4"},
      {"eleven glyphs", "2 of 4", "۰۱۲۳۴۵۶۷۸۹۰", "2 of 4"},
      {"a cut glyph", "2 of 4", "۰۱۲۳۴۵۶۷۸\xDB", "2 of 4"},
      {"no glyphs", "2 of 4", "", "2 of 4"},
      {"no text", "", kPersian, ""},
  };
  for (const Row& row : rows) EXPECT_EQ(with_digits(row.text, row.digits), row.expected) << row.name;
}

// LANGUAGE for one test, under a UTF-8 locale that is always there; the
// old values back at the end.
class Language {
 public:
  // Both old values are read in the initialisers, before the body overwrites them.
  explicit Language(const char* language) : language_(saved("LANGUAGE")), all_(saved("LC_ALL")) {
    setenv("LANGUAGE", language, 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    // An empty name makes setlocale read the environment, so it has to follow both setenv calls.
    std::setlocale(LC_ALL, "");
  }
  ~Language() {
    restore("LANGUAGE", language_);
    restore("LC_ALL", all_);
    std::setlocale(LC_ALL, "");
  }
  Language(const Language&) = delete;
  Language& operator=(const Language&) = delete;

 private:
  // Copies the value at once, because a later setenv may invalidate getenv's pointer. An unset
  // variable gives nullopt, which restore tells apart from an empty one.
  static std::optional<std::string> saved(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  std::optional<std::string> language_;
  std::optional<std::string> all_;
};

TEST(FindBarTexts, CountInTheDigitsOfTheirLanguage) {
  struct Row {
    const char* language;
    std::string number;
    std::string position;
    std::string count;
  };
  const Row rows[] = {
      {"fa", "۱۴۰۴", "۲ از ۴", "۱۲ مورد"},
      {"en", "1404", "2 of 4", "12 matches"},
  };
  for (const Row& row : rows) {
    // Lives for one pass of the loop, so the next row starts from the restored environment. It
    // comes before the texts are fetched, so that they are made under the row's language.
    Language language(row.language);
    const auto texts = *shell::main_window_behaviour().find;
    EXPECT_EQ(texts.position(2, 4), row.position) << row.language;
    EXPECT_EQ(texts.count(12), row.count) << row.language;
    EXPECT_EQ(number_text(1404), row.number) << row.language;
  }
}

}  // namespace
}  // namespace kelto::i18n
