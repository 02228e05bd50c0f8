#include "kelto/runtime/spelling.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelto::runtime {
namespace {

using Names = std::vector<std::string>;

TEST(SpellingLanguages, TheLocaleFirstThenTheExtraOnesEachDictionaryOnce) {
  const Names extra = {"fa_IR", "en_US"};
  struct Row {
    const char* name;
    Names locale_names;
    Names expected;
  };
  const Row rows[] = {
      {"C locale", {"C"}, {"fa_IR", "en_US"}},
      {"POSIX with a codeset", {"POSIX.UTF-8", "C"}, {"fa_IR", "en_US"}},
      {"Persian locale", {"fa_IR.UTF-8", "fa_IR", "fa.UTF-8", "fa", "C"}, {"fa_IR", "en_US"}},
      {"German locale", {"de_DE.UTF-8", "de_DE", "de.UTF-8", "de", "C"}, {"de_DE", "fa_IR", "en_US"}},
      {"bare language kept without a region", {"nl", "C"}, {"nl", "fa_IR", "en_US"}},
      {"English elsewhere", {"en_GB.UTF-8", "en_GB", "en", "C"}, {"en_GB", "fa_IR", "en_US"}},
      {"modifier", {"sr_RS@latin", "sr@latin", "C"}, {"sr_Latn_RS", "sr_Latn", "fa_IR", "en_US"}},
      {"LANGUAGE with several", {"fa_AF", "fa", "en_US", "en", "C"}, {"fa_AF", "en_US", "fa_IR"}},
  };
  for (const auto& row : rows) EXPECT_EQ(spelling_languages(row.locale_names, extra), row.expected) << row.name;
}

TEST(SpellingLanguages, NothingExtraMeansOnlyTheLocale) {
  EXPECT_EQ(spelling_languages(Names{"C"}, {}), Names{});
  EXPECT_EQ(spelling_languages(Names{"de_DE"}, {}), Names{"de_DE"});
}

TEST(SpellingLanguages, PersianIsWrittenWithTheJoiner) {
  EXPECT_TRUE(writes_words_with_joiner("fa_IR"));
  EXPECT_TRUE(writes_words_with_joiner("fa"));
  EXPECT_FALSE(writes_words_with_joiner("en_US"));
  EXPECT_FALSE(writes_words_with_joiner("fr"));
}

TEST(AffixesIgnoringJoiner, AddsTheJoinerToWhatHunspellIgnores) {
  const std::string joiner = "\u200c";
  struct Row {
    const char* name;
    std::string affixes;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"encoding only, as the Persian dictionary", "SET UTF-8\n", "SET UTF-8\nIGNORE " + joiner + "\n"},
      {"no final newline", "SET UTF-8", "SET UTF-8\nIGNORE " + joiner + "\n"},
      {"lower-case encoding, CRLF", "SET utf-8\r\nTRY abc\r\n", "SET utf-8\r\nTRY abc\r\nIGNORE " + joiner + "\n"},
      {"existing IGNORE line is extended",
       "SET UTF-8\nIGNORE \u064b\u064c  \r\nTRY x\n",
       "SET UTF-8\nIGNORE \u064b\u064c" + joiner + "  \r\nTRY x\n"},
      {"already ignored", "SET UTF-8\nIGNORE " + joiner + "\n", "SET UTF-8\nIGNORE " + joiner + "\n"},
      {"not UTF-8", "SET ISO8859-1\nTRY abc\n", std::nullopt},
      {"no encoding is ISO 8859-1 to hunspell", "TRY abc\n", std::nullopt},
      {"a word starting with SET is no encoding", "SETTING UTF-8\n", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(affixes_ignoring_joiner(row.affixes), row.expected) << row.name;
}

}  // namespace
}  // namespace kelto::runtime
