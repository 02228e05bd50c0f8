#include "kelto/runtime/window_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kelto/shell/main_window.h"
#include "kelto/testing/settings.h"

namespace kelto::runtime {
namespace {

using std::chrono::seconds;

// The main window's own values: its zoom levels and browser schemes.
const WindowBehaviour& product() {
  static const WindowBehaviour behaviour = shell::main_window_behaviour();
  return behaviour;
}
double zoom_in(double level) { return runtime::zoom_in(product().zoom.levels, level); }
double zoom_out(double level) { return runtime::zoom_out(product().zoom.levels, level); }
bool opens_in_browser(const char* uri) { return has_scheme_in(product().links.schemes, uri); }

TEST(ReloadBudget, AllowsThreeReloadsInAnyMinute) {
  struct Row {
    const char* name;
    std::vector<std::pair<int, bool>> attempts;  // second of the attempt, whether it may reload
  };
  const std::vector<Row> rows = {
      {"the fourth within a minute is refused", {{0, true}, {1, true}, {2, true}, {3, false}}},
      {"a reload a minute old no longer counts", {{0, true}, {1, true}, {2, true}, {60, true}, {60, false}}},
      {"one second short of the minute still counts", {{0, true}, {1, true}, {2, true}, {59, false}}},
      {"refused attempts are not counted", {{0, true}, {1, true}, {2, true}, {10, false}, {20, false},
                                            {60, true}, {61, true}, {62, true}, {63, false}}},
      {"spread-out crashes always reload", {{0, true}, {30, true}, {60, true}, {90, true}, {120, true}}},
  };
  for (const auto& row : rows) {
    ReloadBudget budget;
    const ReloadBudget::Clock::time_point start{};
    for (const auto& [second, expected] : row.attempts) {
      EXPECT_EQ(budget.take(start + seconds(second)), expected) << row.name << ", at second " << second;
    }
  }
}

TEST(Zoom, StepsStayBetweenHalfAndThreeTimes) {
  struct Row {
    const char* name;
    double start;
    bool in;
    double expected;
  };
  const std::vector<Row> rows = {
      {"in from the default", 1.0, true, 1.1},
      {"out from the default", 1.0, false, 0.9},
      {"in at the top stays", 3.0, true, 3.0},
      {"out at the bottom stays", 0.5, false, 0.5},
      {"in from between steps", 1.15, true, 1.25},
      {"out from between steps", 1.15, false, 1.1},
      {"in from a level a hair above a step", 1.1000001, true, 1.25},
      {"out from above the range", 5.0, false, 3.0},
      {"in from below the range", 0.1, true, 0.5},
  };
  for (const auto& row : rows) {
    EXPECT_DOUBLE_EQ(row.in ? zoom_in(row.start) : zoom_out(row.start), row.expected) << row.name;
  }
}

TEST(Zoom, RepeatedStepsReachTheLimitsAndComeBackToTheDefault) {
  const double default_level = product().zoom.default_level;
  double level = default_level;
  for (int i = 0; i < 30; ++i) level = zoom_in(level);
  EXPECT_DOUBLE_EQ(level, product().zoom.levels.back());
  for (int i = 0; i < 30 && level > default_level; ++i) level = zoom_out(level);
  EXPECT_DOUBLE_EQ(level, default_level);
  for (int i = 0; i < 30; ++i) level = zoom_out(level);
  EXPECT_DOUBLE_EQ(level, product().zoom.levels.front());
}

TEST(Addresses, OnlyWebAddressesGoToTheBrowser) {
  struct Row {
    const char* uri;
    bool browser;
    bool file;
  };
  const std::vector<Row> rows = {
      {"https://example.org/a?b=1", true, false},
      {"http://example.org", true, false},
      {"HTTPS://EXAMPLE.ORG/", true, false},
      {"httpx://example.org", false, false},
      {"file:///etc/hostname", false, true},
      {"FILE:///etc/hostname", false, true},
      {"javascript:alert(1)", false, false},
      {"mailto:someone@example.org", false, false},
      {"about:blank", false, false},
      {"kelto-app://localhost/index.html", false, false},
      {"/relative/path", false, false},
      {"", false, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(opens_in_browser(row.uri), row.browser) << row.uri;
    EXPECT_EQ(is_file_uri(row.uri), row.file) << row.uri;
  }
}

TEST(CrashPage, TheAddressIsEscapedWherePlaced) {
  struct Row {
    const char* name;
    const char* page;
    std::string address;
    std::string expected;
  };
  const std::string panel = kelto::testing::settings::kPanelPage;
  const std::vector<Row> rows = {
      {"plain address", "<p>{{address}}</p>", panel, "<p>" + panel + "</p>"},
      {"markup in the address", "<p>{{address}}</p>", "https://x/?a=1&b=<script>'\"",
       "<p>https://x/?a=1&amp;b=&lt;script&gt;&apos;&quot;</p>"},
      {"every place is filled", "<a title=\"{{address}}\">{{address}}</a>", "a\"b",
       "<a title=\"a&quot;b\">a&quot;b</a>"},
      {"a place inside the address is not expanded", "[{{address}}]", "{{address}}", "[{{address}}]"},
      {"no place", "<p>stopped</p>", "https://x/", "<p>stopped</p>"},
      {"a broken place stays", "{{address}", "x", "{{address}"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(render_local_page(row.page, row.address), row.expected) << row.name;
  }
}

}  // namespace
}  // namespace kelto::runtime
