// Links to elsewhere: addresses for other programs go to the desktop's
// handler for their scheme, links the user clicks to other sites go to the
// browser, and the panel's document stays in both cases; redirects, forms
// and scripts stay in the window. The desktop's handlers, the browser among
// them, are recording scripts registered for the test's own desktop data.

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fake_desktop_handlers.h"
#include "fixture.h"
#include "local_https.h"
#include "kelto/shell/shell.h"
#include "ui_helpers.h"

namespace kelto::testing {
namespace {

const runtime::WindowBehaviour& product() {
  static const runtime::WindowBehaviour behaviour = shell::main_window_behaviour();
  return behaviour;
}

constexpr char kForeignLink[] = "https://elsewhere.invalid/article?id=7&lang=fa";
const std::string kOwnHost = "help." + std::string(settings::kProductDomain);

// The whole page is one link or button, so a click anywhere lands on it;
// `more` comes after the page's own script.
std::string page_with(const std::string& element, const std::string& more = "") {
  return "<!doctype html><style>html,body{margin:0;height:100%}"
         "#it{position:fixed;inset:0;display:block;border:0;width:100%;height:100%}</style>" +
         element + "<script>window.__marker = 'still here';</script>" + more;
}

class Elsewhere : public LocalHttpsTest {
 protected:
  void SetUp() override {
    use_fake_desktop_handlers(
        dir_, {{{{"mailto", "tel"}, handler_log()}, {kWebSchemes, browser_log()}}, {"sms"}, {"x-kelto-nothing"}});
  }

  std::string handler_log() const { return dir_.file("handled"); }
  std::string browser_log() const { return dir_.file("browsed"); }
  void clear_logs() {
    std::remove(handler_log().c_str());
    std::remove(browser_log().c_str());
  }

  void show(const std::string& html) {
    if (!view()) {
      start_shell(html);
      ASSERT_TRUE(wait_for_load());
    } else {
      load_html(html, kPanelUri);
    }
  }
  void click_middle() {
    const auto size = run_js("return [innerWidth, innerHeight];");
    click_at(view(), size[0].get<int>() / 2, size[1].get<int>() / 2);
  }

  void expect_panel_in_place() {
    EXPECT_STREQ(webkit_web_view_get_uri(view()), kPanelUri);
    EXPECT_EQ(run_js("return window.__marker;"), "still here") << "the panel's document was replaced";
  }

  TempDir dir_;
};

TEST_F(Elsewhere, AddressesForOtherProgramsGoToTheirHandlers) {
  struct Row {
    const char* name;
    std::string uri;
    std::string element;
  };
  const std::vector<Row> rows = {
      {"a mailto: link", "mailto:someone@elsewhere.invalid?subject=Hello%20there",
       "<a id=it href='mailto:someone@elsewhere.invalid?subject=Hello%20there'>mail</a>"},
      {"a tel: link", "tel:+982112345678", "<a id=it href='tel:+982112345678'>call</a>"},
      {"a button that sends the page to a mailto: address", "mailto:desk@elsewhere.invalid",
       "<button id=it onclick=\"location.href = 'mailto:desk@elsewhere.invalid'\">mail</button>"},
      {"a mailto: link for a new window", "mailto:new@elsewhere.invalid",
       "<a id=it target=_blank href='mailto:new@elsewhere.invalid'>mail</a>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    clear_logs();
    show(page_with(row.element));
    click_middle();
    ASSERT_TRUE(wait_until([&] { return has_line(handler_log()); })) << "the handler was not started";
    EXPECT_EQ(read_file(handler_log()), row.uri + "\n");
    expect_panel_in_place();
    EXPECT_TRUE(dialogs_over(window()).empty());
  }
  EXPECT_FALSE(has_line(browser_log())) << "the browser was asked";
}

// Notes the address of each navigation the engine asks about, whoever
// answers it.
gboolean note_asked_navigation(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
  if (count < 3 || g_value_get_enum(&values[2]) != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return TRUE;
  auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
  static_cast<std::vector<std::string>*>(data)->push_back(
      webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return TRUE;
}

TEST_F(Elsewhere, APageGoingToAnotherProgramOnItsOwnStartsNothing) {
  const std::string unasked = "mailto:unasked@elsewhere.invalid";
  std::vector<std::string> asked;
  const gpointer view_class = g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
  const guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  const gulong hook = g_signal_add_emission_hook(signal, 0, note_asked_navigation, &asked, nullptr);
  show(page_with("<a id=it href='mailto:clicked@elsewhere.invalid'>mail</a>",
                 "<script>location.href = '" + unasked + "';</script>"));
  EXPECT_TRUE(wait_until([&] { return std::find(asked.begin(), asked.end(), unasked) != asked.end(); }))
      << "the page's attempt never reached the window";
  g_signal_remove_emission_hook(signal, hook);
  g_type_class_unref(view_class);
  // The user's click comes after the page's attempt; once it reaches the
  // handler, the attempt would have reached it first.
  click_middle();
  ASSERT_TRUE(wait_until([&] { return has_line(handler_log()); }));
  EXPECT_EQ(read_file(handler_log()), "mailto:clicked@elsewhere.invalid\n");
  expect_panel_in_place();
}

TEST_F(Elsewhere, WhenNoHandlerStartsTheUserSeesTheAddress) {
  struct Row {
    const char* name;
    const char* uri;
    const char* shown;  // the address as the dialog shows it
    bool asked_first;   // a scheme the user is asked about before it goes
  };
  const Row rows[] = {
      {"no handler for the scheme", "x-kelto-nothing:take-this", "x-kelto-nothing:take-this", true},
      {"a handler that cannot start", "sms:+982112345678", "sms:+982112345678", false},
      {"an address in Persian, decoded for reading", "sms:+98?body=%D8%B3%D9%84%D8%A7%D9%85%20%25",
       "sms:+98?body=سلام %25", false},
  };
  const auto next_dialog = [&] {
    GtkDialog* dialog = nullptr;
    wait_until([&] {
      auto open = dialogs_over(window());
      dialog = open.empty() ? nullptr : open.front();
      return dialog != nullptr;
    });
    return dialog;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    show(page_with(std::string("<a id=it href='") + row.uri + "'>link</a>"));
    click_middle();
    if (row.asked_first) {
      GtkDialog* question = next_dialog();
      ASSERT_TRUE(question) << "the user was not asked";
      // Answered, the question is gone at once.
      ASSERT_TRUE(press_button(question, "Open"));
    }
    GtkDialog* dialog = next_dialog();
    ASSERT_TRUE(dialog) << "the user was not told";
    EXPECT_EQ(dialog_text(dialog), product().elsewhere.failed_title);
    const auto labels = dialog_labels(dialog);
    EXPECT_NE(std::find(labels.begin(), labels.end(), row.shown), labels.end()) << "the address is not shown";
    gtk_dialog_response(dialog, GTK_RESPONSE_CLOSE);
    expect_panel_in_place();
  }
}

TEST_F(Elsewhere, ClickedLinksToOtherSitesOpenInTheBrowser) {
  show(page_with(std::string("<a id=it href='") + kForeignLink + "'>article</a>"));
  click_middle();
  ASSERT_TRUE(wait_until([&] { return has_line(browser_log()); })) << "the browser was not asked";
  EXPECT_EQ(read_file(browser_log()), std::string(kForeignLink) + "\n");
  expect_panel_in_place();
}

// Marks that the window let a navigation to the probe's address through to
// the engine. Connected after the window's own handler, it is reached only
// when no step of the window's kPolicyOrder (runtime/window/src/window_features.h)
// decided, external links last among them.
gboolean note_navigation(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                         gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* probe = static_cast<std::pair<const std::string*, bool*>*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)) == *probe->first) {
    *probe->second = true;
  }
  return FALSE;
}

// Clicks that stay: after each, a click on a link to another site reaches
// the browser, and then only that one has.
TEST_F(Elsewhere, LinksToTheProductAndLinksInFramesStayInTheWindow) {
  struct Row {
    const char* name;
    std::string element;
    std::string stays_at;  // where the window or the frame goes
  };
  const std::string own = "https://" + kOwnHost + "/guide";
  const std::string framed = "https://example.net/inside-the-frame";
  const std::vector<Row> rows = {
      {"a link to one of the product's hosts", "<a id=it href='" + own + "'>guide</a>", own},
      {"a link inside a frame",
       "<iframe id=it srcdoc=\"<style>a{position:fixed;inset:0}</style><a href='" + framed + "'>x</a>\"></iframe>",
       framed},
      {"a link aimed at a frame by its name",
       "<a id=it href='" + framed + "' target=side>x</a><iframe name=side style='width:10px;height:10px'>"
       "</iframe>",
       framed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    clear_logs();
    show(page_with(row.element));
    bool asked = false;
    std::pair<const std::string*, bool*> probe{&row.stays_at, &asked};
    const gulong handler = g_signal_connect(view(), "decide-policy", G_CALLBACK(note_navigation), &probe);
    click_middle();
    // The click became a navigation the window let through.
    ASSERT_TRUE(wait_until([&] { return asked; })) << "the click went nowhere";
    g_signal_handler_disconnect(view(), handler);

    show(page_with(std::string("<a id=it href='") + kForeignLink + "'>article</a>"));
    click_middle();
    ASSERT_TRUE(wait_until([&] { return has_line(browser_log()); }));
    EXPECT_EQ(read_file(browser_log()), std::string(kForeignLink) + "\n") << "a link that stays reached the browser";
  }
}

// Through the local HTTPS server: the panel's own link that redirects
// through another host, a form sent to another host and a script sending the
// page there all stay in the window, as sign-ins through other hosts do.
TEST_F(Elsewhere, RedirectsFormsAndScriptsStayInTheWindow) {
  HttpsServer https;
  ASSERT_TRUE(https.ok()) << https.error();
  const std::string panel_host = settings::kPanelHost;
  const std::string sign_in = "sign-in.example";
  HttpsAnswer to_sign_in;
  to_sign_in.status = 302;
  to_sign_in.headers = {{"Location", "https://" + sign_in + "/authorize"}};
  https.answer(panel_host, "/login", to_sign_in);
  HttpsAnswer back;
  back.status = 302;
  back.headers = {{"Location", "https://" + panel_host + "/signed-in"}};
  https.answer(sign_in, "/authorize", back);
  for (const std::string path : {"/signed-in", "/form", "/scripted"}) {
    HttpsAnswer page;
    page.body = "<!doctype html><p>arrived</p><script>window.__arrived = location.pathname;</script>";
    https.answer(path == "/signed-in" ? panel_host : sign_in, path, page);
  }
  start_shell(page_with("<p id=it>start</p>"));
  ASSERT_TRUE(wait_for_load());
  ASSERT_TRUE(route_through(https, {panel_host, sign_in})) << "the view never reached the local server";

  struct Row {
    const char* name;
    std::string element;
    std::string arrives_at;
  };
  const std::vector<Row> rows = {
      {"a link redirected through another host", "<a id=it href='https://" + panel_host + "/login'>sign in</a>",
       "https://" + panel_host + "/signed-in"},
      {"a form sent to another host",
       "<form id=it method=post action='https://" + sign_in + "/form'><button style='width:100%;height:100%'>"
       "send</button></form>",
       "https://" + sign_in + "/form"},
      {"a click that sends the page there by script",
       "<button id=it onclick=\"location.href = 'https://" + sign_in + "/scripted'\">go</button>",
       "https://" + sign_in + "/scripted"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    load_html(page_with(row.element), kPanelUri);
    click_middle();
    EXPECT_TRUE(wait_until([&] {
      const char* uri = webkit_web_view_get_uri(view());
      return uri && row.arrives_at == uri && !webkit_web_view_is_loading(view());
    })) << "the window shows " << webkit_web_view_get_uri(view());
    EXPECT_EQ(run_js("return window.__arrived ?? null;"), row.arrives_at.substr(row.arrives_at.rfind('/')));
  }
  EXPECT_FALSE(has_line(browser_log())) << "the browser was asked";
}

}  // namespace
}  // namespace kelto::testing
