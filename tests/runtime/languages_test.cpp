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

TEST(PreferredLanguages, FollowTheLocaleOrFallBackWhenItNamesNone) {
  const std::vector<std::string> fallback = {"fa-IR", "en"};
  struct Row {
    const char* name;
    const char* message_locale;
    std::vector<std::string> names;  // as GLib lists them
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"C locale", "C", {"C"}, fallback},
      {"POSIX locale", "POSIX", {"POSIX", "C"}, fallback},
      // gettext shows English there whatever LANGUAGE says, so pages get the
      // same answer as for no language at all.
      {"C locale with LANGUAGE", "C", {"de", "C"}, fallback},
      {"C.UTF-8 alone", "C.UTF-8", {"C.UTF-8", "C"}, fallback},
      {"Persian locale", "fa_IR.UTF-8", {"fa_IR.UTF-8", "fa_IR", "fa.UTF-8", "fa", "C"}, {"fa-IR", "fa"}},
      {"LANGUAGE list", "C.UTF-8", {"de_AT", "de", "en_GB", "en", "C"}, {"de-AT", "de", "en-GB", "en"}},
      {"codesets collapse", "en_US.UTF-8", {"en_US.UTF-8", "en_US.ISO-8859-1", "en_US", "en", "C"},
       {"en-US", "en"}},
      {"script modifier", "sr_RS.UTF-8@latin",
       {"sr_RS.UTF-8@latin", "sr_RS@latin", "sr@latin", "sr_RS.UTF-8", "sr_RS", "sr", "C"},
       {"sr-Latn-RS", "sr-Latn", "sr-RS", "sr"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(preferred_languages(row.message_locale, row.names, fallback), row.expected) << row.name;
  }
}

}  // namespace
}  // namespace kelto::runtime
