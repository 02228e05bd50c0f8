// Addresses for other programs and navigations of the top document, by who
// asks for them: the panel's own document, or a frame of another site in it.
// The desktop's handlers (the browser, a mail program, a program for an
// unknown scheme and one for network shares) are recording scripts
// registered for the test's own desktop data.

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fake_desktop_handlers.h"
#include "fixture.h"
#include "kelto/runtime/navigation_rules.h"
#include "kelto/runtime/window_rules.h"
#include "kelto/shell/shell.h"
#include "local_https.h"
#include "ui_helpers.h"

namespace kelto::testing {
namespace {

const runtime::WindowBehaviour& product() {
  static const runtime::WindowBehaviour behaviour = shell::main_window_behaviour();
  return behaviour;
}

std::string without_mnemonic(std::string label) {
  std::erase(label, '_');
  return label;
}

// The whole document is `element`, so a click anywhere lands on it.
std::string document_of(const std::string& element, const std::string& head = "") {
  return "<!doctype html>" + head +
         "<style>html,body{margin:0;height:100%}"
         "#it{position:fixed;inset:0;display:block;border:0;width:100%;height:100%}</style>" +
         element + "<script>window.__marker = 'still here';</script>";
}

class OtherPrograms : public LocalHttpsTest {
 protected:
  void SetUp() override {
    use_fake_desktop_handlers(dir_, {{{kWebSchemes, log("browser")},
                                      {{"mailto"}, log("mailto")},
                                      {{"x-test"}, log("x-test")},
                                      {{"smb"}, log("smb")}},
                                     {},
                                     {}});
  }

  std::string log(const std::string& handler) const { return dir_.file(handler + ".log"); }
  std::string opened(const std::string& handler) const { return read_file(log(handler)); }

  void click_middle() {
    const auto size = run_js("return [innerWidth, innerHeight];");
    click_at(view(), size[0].get<int>() / 2, size[1].get<int>() / 2);
  }

  // The frame's document has loaded and can take a click.
  bool wait_for_frame() {
    return wait_until([&] {
      return run_js("const f = document.getElementById('it'); "
                    "return f instanceof HTMLIFrameElement ? f.dataset.loaded === 'yes' : true;") == true;
    });
  }

  void expect_panel_in_place() {
    // A refused navigation of the top document ends soon after its refusal.
    EXPECT_TRUE(wait_until([&] { return !webkit_web_view_is_loading(view()); }));
    EXPECT_STREQ(webkit_web_view_get_uri(view()), kPanelUri);
    EXPECT_EQ(run_js("return window.__marker ?? null;"), "still here") << "the panel's document was replaced";
  }

  TempDir dir_;
};

// The frame marks itself loaded on its element in the panel, which the test
// reads from the panel's document.
std::string frame_element(const std::string& frame_uri) {
  return "<iframe id=it src='" + frame_uri + "' onload=\"this.dataset.loaded = 'yes'\"></iframe>";
}

enum class Who { Panel, Frame };
enum class How { Link, WindowOpen, TopLocation };
enum class Outcome { Opened, Asked, Refused };

std::string element_for(Who who, How how, const std::string& uri) {
  switch (how) {
    case How::Link:
      return "<a id=it href='" + uri + "'" + (who == Who::Frame ? " target=_top" : "") + ">go</a>";
    case How::WindowOpen:
      return "<button id=it onclick=\"window.open('" + uri + "')\">go</button>";
    case How::TopLocation:
      return "<button id=it onclick=\"top.location = '" + uri + "'\">go</button>";
  }
  return {};
}

TEST_F(OtherPrograms, EachSchemeOpensAsksOrIsRefusedByWhoAsks) {
  struct Scheme {
    const char* handler;
    std::string uri;
  };
  const Scheme mail{"mailto", "mailto:someone@elsewhere.invalid?subject=%D8%B3%D9%84%D8%A7%D9%85"};
  const Scheme unknown{"x-test", "x-test:take-this"};
  const Scheme share{"smb", "smb://127.0.0.1/share/notes.txt"};
  struct Row {
    Who who;
    How how;
    Scheme scheme;
    Outcome outcome;
    bool open_when_asked = false;  // the user answers Open instead of Cancel
  };
  std::vector<Row> rows;
  for (How how : {How::Link, How::WindowOpen, How::TopLocation}) {
    rows.push_back({Who::Panel, how, mail, Outcome::Opened});
    rows.push_back({Who::Panel, how, unknown, Outcome::Asked});
    rows.push_back({Who::Panel, how, share, Outcome::Refused});
    rows.push_back({Who::Frame, how, mail, Outcome::Asked});
    rows.push_back({Who::Frame, how, unknown, Outcome::Asked, how == How::WindowOpen});
    rows.push_back({Who::Frame, how, share, Outcome::Refused});
  }
  const char* const who_names[] = {"the panel", "a frame of another site"};
  const char* const how_names[] = {"a link", "window.open", "top.location"};
  const std::string frame_host = "ads";
  const std::string frame_origin = "kelto-test://" + frame_host;

  // Each frame's document is a test page of its own, under another origin.
  std::map<std::string, std::string> frames;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    frames[frame_host + "/" + std::to_string(i) + ".html"] =
        document_of(element_for(Who::Frame, rows[i].how, rows[i].scheme.uri));
  }
  start_shell(document_of("<p id=it>start</p>"), kPanelUri, frames);
  ASSERT_TRUE(wait_for_load());

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(std::string(who_names[static_cast<int>(row.who)]) + ", " + how_names[static_cast<int>(row.how)] +
                 ", " + row.scheme.uri);
    for (const char* handler : {"browser", "mailto", "x-test", "smb"}) std::remove(log(handler).c_str());
    const std::string frame_uri = frame_origin + "/" + std::to_string(i) + ".html";
    load_html(document_of(row.who == Who::Panel ? element_for(row.who, row.how, row.scheme.uri)
                                                : frame_element(frame_uri)),
              kPanelUri);
    ASSERT_TRUE(wait_for_frame()) << "the frame did not load";
    click_middle();

    switch (row.outcome) {
      case Outcome::Opened:
        ASSERT_TRUE(wait_until([&] { return has_line(log(row.scheme.handler)); })) << "the program was not started";
        EXPECT_EQ(opened(row.scheme.handler), row.scheme.uri + "\n");
        EXPECT_TRUE(dialogs_over(window()).empty()) << "the user was asked";
        break;
      case Outcome::Asked: {
        GtkDialog* question = wait_for_dialog();
        ASSERT_TRUE(question) << "the user was not asked";
        // The program, the asking origin and the address as read.
        const runtime::LinksElsewhere& texts = product().elsewhere;
        EXPECT_NE(dialog_text(question).find("Test handler"), std::string::npos) << dialog_text(question);
        const std::string origin = row.who == Who::Panel ? settings::kPanelOrigin : frame_origin;
        const auto labels = dialog_labels(question);
        const std::string explanation = runtime::fill_places(texts.explanation, "{{origin}}", origin);
        EXPECT_NE(std::find(labels.begin(), labels.end(), explanation), labels.end()) << "the origin is not named";
        const std::string shown = runtime::address_for_reading(row.scheme.uri);
        EXPECT_NE(std::find(labels.begin(), labels.end(), shown), labels.end()) << "the address is not shown";
        EXPECT_FALSE(has_line(log(row.scheme.handler))) << "the program started before the answer";
        ASSERT_TRUE(press_button(question, without_mnemonic(row.open_when_asked ? texts.open_button
                                                                                 : texts.cancel_button)));
        if (row.open_when_asked) {
          ASSERT_TRUE(wait_until([&] { return has_line(log(row.scheme.handler)); })) << "Open opened nothing";
          EXPECT_EQ(opened(row.scheme.handler), row.scheme.uri + "\n");
        } else {
          spin_for(allowed_ms(500));  // only to show that nothing starts
          EXPECT_FALSE(has_line(log(row.scheme.handler))) << "Cancel opened the address";
        }
        break;
      }
      case Outcome::Refused:
        spin_for(allowed_ms(1000));  // only to show that nothing starts or asks
        EXPECT_TRUE(dialogs_over(window()).empty()) << "the user was asked";
        EXPECT_FALSE(has_line(log(row.scheme.handler))) << "the program was started";
        break;
    }
    EXPECT_FALSE(has_line(log("browser"))) << "the browser was asked";
    expect_panel_in_place();
  }
}

// A frame of another site inside the panel, served over HTTPS, sends the
// top document elsewhere: after a click it goes to the browser instead, and
// without one nowhere; the panel's document stays in every case.
TEST_F(OtherPrograms, AFrameOfAnotherSiteNeverReplacesThePanel) {
  HttpsServer https;
  ASSERT_TRUE(https.ok()) << https.error();
  const std::string frame_host = "ads.example";
  const std::string landing_host = "landing.example";
  struct Row {
    const char* name;
    std::string frame;  // the frame's document
    std::string path;   // where it sends the top document, on the landing host
    bool clicked;       // the navigation comes with the click
    std::string lands_at = path;  // where the browser is sent: after a redirect, its end
  };
  const auto sends_on_click = [](const std::string& path, const std::string& head = "") {
    return document_of("<button id=it onclick=\"top.location = 'https://landing.example" + path + "'\">go</button>",
                       head);
  };
  const std::vector<Row> rows = {
      {"top.location from a click", sends_on_click("/clicked"), "/clicked", true},
      {"a link aimed at the top",
       document_of("<a id=it target=_top href='https://landing.example/link'>go</a>"), "/link", true},
      {"top.location from a click, the frame naming no referrer",
       sends_on_click("/unnamed", "<meta name=referrer content=no-referrer>"), "/unnamed", true},
      {"top.location from a click, to an address that redirects", sends_on_click("/hop"), "/hop", true, "/after"},
      {"top.location long after the click",
       document_of("<button id=it onclick=\"setTimeout(() => { top.location = "
                   "'https://landing.example/later'; }, 1500)\">go</button>"),
       "/later", false},
  };
  const auto page = [](const std::string& body) {
    HttpsAnswer answer;
    answer.body = body;
    return answer;
  };
  for (const auto& row : rows) {
    https.answer(frame_host, row.path, page(row.frame));
    https.answer(landing_host, row.lands_at, page("<!doctype html><p>landed</p>"));
  }
  HttpsAnswer hop;
  hop.status = 302;
  hop.headers = {{"Location", "https://" + landing_host + "/after"}};
  https.answer(landing_host, "/hop", hop);
  start_shell(document_of("<p id=it>start</p>"));
  ASSERT_TRUE(wait_for_load());
  ASSERT_TRUE(route_through(https, {frame_host, landing_host})) << "the view never reached the local server";

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::remove(log("browser").c_str());
    load_html(document_of(frame_element("https://" + frame_host + row.path)), kPanelUri);
    ASSERT_TRUE(wait_for_frame()) << "the frame did not load";
    click_middle();
    if (row.clicked) {
      ASSERT_TRUE(wait_until([&] { return has_line(log("browser")); })) << "the browser was not asked";
      EXPECT_EQ(opened("browser"), "https://" + landing_host + row.lands_at + "\n");
    } else {
      // The frame's navigation reached the engine and was answered.
      ASSERT_TRUE(wait_until([&] { return https.was_requested(landing_host, row.path); }, 8000))
          << "the frame never sent the panel away";
      spin_for(allowed_ms(500));  // only to show that nothing more comes
      EXPECT_FALSE(has_line(log("browser"))) << "the browser was asked without a click";
    }
    expect_panel_in_place();
    EXPECT_TRUE(dialogs_over(window()).empty());
  }
}

}  // namespace
}  // namespace kelto::testing
