#include <algorithm>

#include "fixture.h"
#include "ui_helpers.h"

namespace kelto::testing {
namespace {

constexpr char kPage[] = "<!doctype html><p>panel</p><script>window.__marker = 'old document';</script>";
constexpr char kCrashPage[] = "kelto-app://localhost/panel-stopped";

class WebProcessEnds : public ShellTest {
 protected:
  void start() {
    start_shell(kPage, address_);
    ASSERT_TRUE(wait_for_load());
    expect_web_process_exits();
  }

  // Ends the web process and waits for the document that replaces the panel.
  void crash(const std::function<void()>& end_process) {
    const int before = loads_finished();
    run_js("window.__marker = 'before the crash'; return null;");
    end_process();
    ASSERT_TRUE(wait_until([&] { return loads_finished() > before; }, 20000)) << "nothing was loaded";
  }

  void expect_panel_with_bridge() {
    EXPECT_EQ(webkit_web_view_get_uri(view()), address_);
    EXPECT_EQ(run_js("return window.__marker;"), "old document") << "the panel was not loaded again";
    EXPECT_EQ(run_js("return typeof window.__KELTO_DESKTOP_BRIDGE_INSTALLED__;"), "boolean");
    EXPECT_EQ(run_js("return await window.__KELTO__.app.getName();"), settings::kProductName);
  }

  // The program's last log line about an end of the web process.
  static std::string last_end_logged() {
    const std::vector<std::string> log = program_log_messages();
    const auto found = std::find_if(log.rbegin(), log.rend(), [](const std::string& message) {
      return message.starts_with("the web process ended");
    });
    return found == log.rend() ? "" : *found;
  }

  std::string address_ = kPanelUri;
};

TEST_F(WebProcessEnds, TheFirstThreeCrashesReloadThePanelAndTheFourthShowsTheLocalPage) {
  struct Row {
    const char* name;
    std::function<void(WebKitWebView*)> end_process;
    const char* logged;  // the program's log line for the end
  };
  const std::vector<Row> rows = {
      {"killed", [](WebKitWebView*) { kill_web_processes(); }, "the web process ended: it crashed"},
      {"killed again", [](WebKitWebView*) { kill_web_processes(); }, "the web process ended: it crashed"},
      {"ended by the engine", [](WebKitWebView* v) { webkit_web_view_terminate_web_process(v); },
       "the web process ended: the program ended it"},
  };
  start();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    crash([&] { row.end_process(view()); });
    expect_panel_with_bridge();
    EXPECT_EQ(last_end_logged(), row.logged);
  }

  crash([&] { kill_web_processes(); });
  EXPECT_STREQ(webkit_web_view_get_uri(view()), kCrashPage);
  EXPECT_NE(run_js("return document.body.innerText;").get<std::string>().find("stopped working"),
            std::string::npos);
  EXPECT_EQ(run_js("return document.getElementById('address').textContent;"), address_);

  // Its Reload button brings the panel back.
  const int before = loads_finished();
  run_js("document.getElementById('reload').click(); return null;");
  ASSERT_TRUE(wait_until([&] { return loads_finished() > before; }));
  expect_panel_with_bridge();
}

TEST_F(WebProcessEnds, TheLocalPageShowsAnAddressAsText) {
  address_ = std::string(kPanelUri) + "&q=%3Cb%3E#<img src=x onerror=alert(1)>";
  start();
  for (int i = 0; i < 4; ++i) crash([&] { webkit_web_view_terminate_web_process(view()); });
  ASSERT_STREQ(webkit_web_view_get_uri(view()), kCrashPage);
  EXPECT_EQ(run_js("return document.getElementById('address').textContent;"), address_);
  EXPECT_EQ(run_js("return document.querySelectorAll('img, script').length;"), 0);
}

}  // namespace
}  // namespace kelto::testing
