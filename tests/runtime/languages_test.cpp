/*
 * Pins down how locale names become language tags and how a list of such names becomes the ordered
 * languages for pages. The first test covers single names, where an empty tag means that the name
 * gives no language. The second covers whole lists, including the fallback used when no language
 * can be taken from them and the languages appended at the end.
 */
#include "kelto/runtime/languages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelto::runtime {
namespace {

TEST(LanguageTag, LocaleNamesBecomeTags) {
  struct Row {
    const char* name;
    const char* tag;
  };
  // The codeset after the dot is dropped, and a modifier counts when it names a script:
  // sr_RS@latin gives sr-Latn-RS, but de_DE@euro gives plain de-DE. A part of the wrong shape
  // voids the whole name, so fa_IRAN gives nothing rather than fa.
  const Row rows[] = {
      {"fa_IR.UTF-8", "fa-IR"}, {"fa_IR", "fa-IR"},       {"fa", "fa"},
      {"en_GB.utf8", "en-GB"},  {"de_DE@euro", "de-DE"},  {"sr_RS@latin", "sr-Latn-RS"},
      {"sr@cyrillic", "sr-Cyrl"}, {"EN_us", "en-US"},     {"es_419", "es-419"},
      {"ast_ES", "ast-ES"},     {"C", ""},                {"C.UTF-8", ""},
      {"C.utf8", ""},           {"POSIX", ""},            {"", ""},
      {"x_Y", ""},              {"english", ""},          {"fa_IRAN", ""},
      {"f1_IR", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(language_tag(row.name), row.tag) << row.name;
}

TEST(PreferredLanguages, TheUsersLanguagesOrTheFallbackThenEnglish) {
  const std::vector<std::string> fallback = {"fa-IR", "en"};
  const std::vector<std::string> english = {"en-US", "en"};
  struct Row {
    const char* name;
    const char* message_locale;
    std::vector<std::string> names;  // as GLib lists them
    std::vector<std::string> then;
    std::vector<std::string> expected;
  };
  // The expected list is the tags of `names` without repeats, followed by `then` unless English is
  // already present: en_GB and en give en-GB, en and no en-US. The fallback stands in for `names`
  // when the message locale is C or POSIX, or when no name gives a tag.
  const std::vector<Row> rows = {
      {"C locale", "C", {"C"}, english, fallback},
      {"POSIX locale", "POSIX", {"POSIX", "C"}, english, fallback},
      // gettext shows English there whatever LANGUAGE says, so pages get the
      // same answer as for no language at all.
      {"C locale with LANGUAGE", "C", {"de", "C"}, english, fallback},
      {"C.UTF-8 alone", "C.UTF-8", {"C.UTF-8", "C"}, english, fallback},
      {"LANGUAGE=fa", "fa_IR.UTF-8", {"fa", "C"}, english, {"fa", "en-US", "en"}},
      {"Persian locale", "fa_IR.UTF-8", {"fa_IR.UTF-8", "fa_IR", "fa.UTF-8", "fa", "C"}, english,
       {"fa-IR", "fa", "en-US", "en"}},
      {"nothing after", "fa_IR.UTF-8", {"fa", "C"}, {}, {"fa"}},
      {"LANGUAGE list with English", "C.UTF-8", {"de_AT", "de", "en_GB", "en", "C"}, english,
       {"de-AT", "de", "en-GB", "en"}},
      {"English locale, codesets collapse", "en_US.UTF-8", {"en_US.UTF-8", "en_US.ISO-8859-1", "en_US", "en", "C"}, english,
       {"en-US", "en"}},
      {"British English keeps its place", "en_GB.UTF-8", {"en_GB.UTF-8", "en_GB", "en.UTF-8", "en", "C"}, english,
       {"en-GB", "en"}},
      {"English after the other languages", "fa_IR.UTF-8", {"fa", "de", "C"}, english, {"fa", "de", "en-US", "en"}},
      // Languages are compared whole: "eng" is not "en".
      {"a language that begins like English", "C.UTF-8", {"eng", "C"}, english, {"eng", "en-US", "en"}},
      {"script modifier", "sr_RS.UTF-8@latin",
       {"sr_RS.UTF-8@latin", "sr_RS@latin", "sr@latin", "sr_RS.UTF-8", "sr_RS", "sr", "C"}, english,
       {"sr-Latn-RS", "sr-Latn", "sr-RS", "sr", "en-US", "en"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(preferred_languages(row.message_locale, row.names, fallback, row.then), row.expected) << row.name;
  }
  // The fallback in the table contains en, so `then` adds nothing to it there. This one has no
  // English, so en-US and en must follow fa-IR.
  const std::vector<std::string> persian = {"fa-IR"};
  EXPECT_EQ(preferred_languages("C", std::vector<std::string>{"C"}, persian, english),
            (std::vector<std::string>{"fa-IR", "en-US", "en"}))
      << "a fallback without English";
}

}  // namespace
}  // namespace kelto::runtime
