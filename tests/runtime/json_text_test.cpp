#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kelto/runtime/json_text.h"

namespace kelto::runtime {
namespace {

TEST(LoneSurrogates, AreReplacedAndEverythingElseKept) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"lone high", R"({"t":"a\uD83D.zip"})", R"({"t":"a\ufffd.zip"})"},
      {"lone low", R"({"t":"\uDE00"})", R"({"t":"\ufffd"})"},
      {"high at the end", R"(["\uD83D"])", R"(["\ufffd"])"},
      {"high then high", R"(["\uD83D\uD83D\uDE00"])", R"(["\ufffd\uD83D\uDE00"])"},
      {"pair kept", R"(["\uD83D\uDE00"])", R"(["\uD83D\uDE00"])"},
      {"escaped backslash before u", R"(["\\uD83D"])", R"(["\\uD83D"])"},
      {"other escapes", R"(["\"\n\u00e9"])", R"(["\"\n\u00e9"])"},
      {"outside strings untouched", R"({"a":1})", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    const std::string fixed = replace_lone_surrogate_escapes(c.in);
    EXPECT_EQ(fixed, c.out) << c.name;
    EXPECT_FALSE(nlohmann::json::parse(fixed, nullptr, false).is_discarded()) << c.name;
  }
}

TEST(NestingDepth, CountsBracketsOutsideStringsOnly) {
  struct Case {
    const char* name;
    std::string text;
    bool deeper_than_two;
  };
  // The limit is exceeded from the third level on. The texts need not be valid JSON: for ]]]][[[
  // the count stays at zero through the closers and then reaches three, where a plain sum would
  // end at minus one.
  const Case cases[] = {
      {"flat object", R"({"a":1,"b":[1,2]})", false},
      {"two levels", R"({"a":{"b":1}})", false},
      {"three levels", R"({"a":{"b":[1]}})", true},
      {"siblings do not add up", R"([[1],[2],[3],{"x":1}])", false},
      {"brackets inside strings", R"({"a":"[[[[{{{{"})", false},
      {"escaped quote keeps the string open", R"({"a":"\"[[[["})", false},
      {"escaped backslash closes it", R"({"a":"\\"}, [[[1]]])", true},
      {"stray closers do not go below zero", R"(]]]][[[)", true},
      {"a hundred thousand levels", std::string(100000, '[') + std::string(100000, ']'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(nests_deeper_than(c.text, 2), c.deeper_than_two) << c.name;
}

}  // namespace
}  // namespace kelto::runtime
