#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fake_desktop_handlers.h"
#include "fixture.h"
#include "ui_helpers.h"

namespace kelto::testing {
namespace {

constexpr char kTarget[] = "https://elsewhere.invalid/article?id=7&lang=fa";

// The whole page is one link or button, so a click anywhere lands on it.
std::string page_with(const std::string& element) {
  return "<!doctype html><style>html,body{margin:0;height:100%}"
         "#it{position:fixed;inset:0;display:block}</style>" +
         element + "<script>window.__marker = 'still here';</script>";
}

class NewWindows : public ShellTest {
 protected:
  // The browser and the mail program are recording handlers.
  void SetUp() override { use_desktop({{{kWebSchemes, log()}, {{"mailto"}, dir_.file("handled")}}, {}, {}}); }
  void use_desktop(const FakeDesktopHandlers& handlers) { use_fake_desktop_handlers(dir_, handlers); }
  std::string log() const { return dir_.file("opened"); }
  bool opened_something() const { return has_line(log()); }

  void expect_panel_in_place() {
    EXPECT_STREQ(webkit_web_view_get_uri(view()), kPanelUri);
    EXPECT_EQ(run_js("return window.__marker;"), "still here");
    GList* toplevels = gtk_window_list_toplevels();
    int windows = 0;
    for (GList* t = toplevels; t; t = t->next) {
      if (gtk_widget_get_visible(GTK_WIDGET(t->data)) && !GTK_IS_DIALOG(t->data)) ++windows;
    }
    g_list_free(toplevels);
    EXPECT_EQ(windows, 1) << "another window was opened";
  }

  TempDir dir_;
};

TEST_F(NewWindows, ClickedLinksOpenInTheBrowser) {
  struct Row {
    const char* name;
    std::string element;
  };
  const std::vector<Row> rows = {
      {"a link to a new window", std::string("<a id=it target=_blank href='") + kTarget + "'>link</a>"},
      {"window.open from a click",
       std::string("<button id=it onclick=\"window.open('") + kTarget + "')\">open</button>"},
      {"window.open of a named window from a click",
       std::string("<button id=it onclick=\"window.open('") + kTarget + "', 'side', 'popup')\">open</button>"},
  };
  start_shell(page_with(rows[0].element));
  ASSERT_TRUE(wait_for_load());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::remove(log().c_str());
    load_html(page_with(row.element), kPanelUri);
    click_at(view(), 40, 40);
    ASSERT_TRUE(wait_until([&] { return opened_something(); })) << "the browser was not asked";
    EXPECT_EQ(read_file(log()), std::string(kTarget) + "\n");
    expect_panel_in_place();
  }
}

TEST_F(NewWindows, ScriptsWithoutAClickOpenNothing) {
  // The page's own script, as it loads. (Scripts that the test runs through
  // the engine count as user gestures, so the attempts are made here.)
  start_shell(page_with(R"(<a id=it target=_blank href='https://elsewhere.invalid/clicked'>link</a>
    <script>
      window.__opened = window.open('https://elsewhere.invalid/unasked');
      const link = Object.assign(document.createElement('a'),
                                 {href: 'https://elsewhere.invalid/unasked-link', target: '_blank'});
      document.body.append(link);
      link.click();
    </script>)"));
  ASSERT_TRUE(wait_for_load());
  EXPECT_EQ(run_js("return window.__opened === null;"), true);
  // The user's click comes after the script's attempts; once it reaches the
  // browser, anything the script had started would have reached it first.
  click_at(view(), 40, 40);
  ASSERT_TRUE(wait_until([&] { return opened_something(); }));
  EXPECT_EQ(read_file(log()), "https://elsewhere.invalid/clicked\n");
  expect_panel_in_place();
}

TEST_F(NewWindows, OnlyWebAddressesLeaveTheShell) {
  start_shell(page_with(
      "<a id=it target=_blank href='mailto:someone@elsewhere.invalid'>mail</a>"
      "<a id=web target=_blank href='https://elsewhere.invalid/web' style='position:fixed;left:0;top:300px'>web</a>"));
  ASSERT_TRUE(wait_for_load());
  click_at(view(), 40, 40);
  const auto web = run_js(
      "const r = document.getElementById('web').getBoundingClientRect(); return [r.x + 5, r.y + 5];");
  click_at(view(), web[0].get<int>(), web[1].get<int>());
  ASSERT_TRUE(wait_until([&] { return opened_something(); }));
  EXPECT_EQ(read_file(log()), "https://elsewhere.invalid/web\n");
  // The mail address went to the mail program instead.
  ASSERT_TRUE(wait_until([&] { return has_line(dir_.file("handled")); }));
  EXPECT_EQ(read_file(dir_.file("handled")), "mailto:someone@elsewhere.invalid\n");
  expect_panel_in_place();
}

// When the browser's program cannot start, or no application takes web
// addresses at all. GIO reads the desktop's handlers once, so each case
// has a process, and with it a desktop, of its own.
class NoBrowser : public NewWindows, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    FakeDesktopHandlers handlers;
    (GetParam() ? handlers.broken : handlers.unhandled) = kWebSchemes;
    use_desktop(handlers);
  }
};

TEST_P(NoBrowser, TheUserSeesTheAddress) {
  start_shell(page_with(std::string("<a id=it target=_blank href='") + kTarget + "'>link</a>"));
  ASSERT_TRUE(wait_for_load());
  click_at(view(), 40, 40);
  GtkDialog* dialog = wait_for_dialog();
  ASSERT_TRUE(dialog) << "the user was not told";
  const auto labels = dialog_labels(dialog);
  EXPECT_NE(std::find(labels.begin(), labels.end(), kTarget), labels.end()) << "the address is not shown";
  gtk_dialog_response(dialog, GTK_RESPONSE_CLOSE);
  expect_panel_in_place();
}

std::string no_browser_case_name(const ::testing::TestParamInfo<bool>& param) {
  return param.param ? "BrowserCannotStart" : "NoBrowserInstalled";
}

INSTANTIATE_TEST_SUITE_P(Desktop, NoBrowser, ::testing::Bool(), no_browser_case_name);

// Counts the engine's navigation decisions for file addresses, whoever
// answers them.
gboolean count_file_decisions(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
  if (count < 3 || g_value_get_enum(&values[2]) != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return TRUE;
  auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (g_str_has_prefix(uri, "file:")) ++*static_cast<int*>(data);
  return TRUE;
}

TEST_F(NewWindows, FileAddressesNeverReplaceThePanel) {
  start_shell(page_with("<p id=it>panel</p>"));
  ASSERT_TRUE(wait_for_load());
  int decisions = 0;
  bool started = false;
  const guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  const gulong hook = g_signal_add_emission_hook(signal, 0, count_file_decisions, &decisions, nullptr);
  auto on_load = +[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_STARTED) *static_cast<bool*>(data) = true;
  };
  const gulong handler = g_signal_connect(view(), "load-changed", G_CALLBACK(on_load), &started);

  // What a file dropped onto the window asks of the engine: a load of the
  // file as the top document.
  webkit_web_view_load_uri(view(), "file:///etc/hostname");
  ASSERT_TRUE(wait_until([&] { return decisions > 0; })) << "the engine asked nothing";
  // A load that was let through starts at once; give it a moment to show.
  EXPECT_FALSE(wait_until([&] { return started; }, 1000)) << "the file load started";
  g_signal_handler_disconnect(view(), handler);
  g_signal_remove_emission_hook(signal, hook);
  expect_panel_in_place();
}

}  // namespace
}  // namespace kelto::testing
