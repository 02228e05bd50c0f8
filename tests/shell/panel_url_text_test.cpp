// The panel address reaches the program through a generated header, so any
// text builds and arrives byte for byte. This target's header was written
// from the address in tests/shell/CMakeLists.txt; the same text is spelled
// out here in C++.

#include <gtest/gtest.h>

#include <string_view>

#include "kelto_panel_url.h"

namespace {

// A semicolon (CMake's list separator), a quote and a backslash (a -D flag's
// enemies), a tab, a question mark after which "?=" would be a trigraph, and
// Persian letters, one followed by a hex digit, which a \x escape would
// swallow.
constexpr std::string_view kExpected =
    "https://app.example.org/a;b\"c\\d/\tنوشتنa?\?=x&y=${HOME}@KELTO_PANEL_URL_C@";

TEST(PanelUrlHeader, CarriesEveryByteOfTheConfiguredAddress) {
  EXPECT_EQ(kelto::build_settings::kPanelUrl, kExpected);
  EXPECT_EQ(kelto::build_settings::kPanelUrl.size(), kExpected.size());
}

}  // namespace
