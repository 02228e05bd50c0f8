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

}  // namespace
}  // namespace kelto::runtime
