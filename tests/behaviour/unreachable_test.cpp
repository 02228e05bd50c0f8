// The panel that cannot be reached: the window's own page says why and
// where, under the failed address, and the panel comes back by itself once
// its server answers; frames and the page's own requests fail on their own;
// a certificate is never excused. The panel's server is a local one on a
// loopback port that is closed until the test starts it; the network's
// comings and goings are the test's own monitor.

#include <gdk/gdkkeysyms.h>
#include <libsoup/soup.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fake_network_monitor.h"
#include "fixture.h"
#include "https_server.h"
#include "local_https.h"
#include "kelto/shell/shell.h"
#include "ui_helpers.h"

namespace kelto::testing {
namespace {

using runtime::GObjectPtr;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Longer than any test: where a test does not wait for an automatic retry,
// whatever brings the panel back is what the test did.
constexpr milliseconds kNoAutomaticRetry = std::chrono::minutes(10);

const runtime::WindowBehaviour& product() {
  static const runtime::WindowBehaviour behaviour = shell::main_window_behaviour();
  return behaviour;
}
const runtime::UnreachablePage& unreachable() { return *product().pages.unreachable; }

int ms(milliseconds wait) { return static_cast<int>(wait.count()); }

// The panel's path and query, wherever the panel is served from.
std::string panel_path() { return std::string(kPanelUri).substr(std::strlen(settings::kPanelOrigin)); }

constexpr char kPanelDocument[] =
    "<!doctype html><title>panel</title><p>panel</p><script>window.__marker = 'from the server';</script>";

// The panel's server: plain HTTP on one loopback port, started and stopped
// by the test.
class PanelServer {
 public:
  explicit PanelServer(int port) : port_(port) {}
  ~PanelServer() { stop(); }
  PanelServer(const PanelServer&) = delete;
  PanelServer& operator=(const PanelServer&) = delete;

  bool start() {
    soup_ = GObjectPtr<SoupServer>(soup_server_new(nullptr, nullptr));
    soup_server_add_handler(soup_.get(), nullptr, on_request, this, nullptr);
    GError* raw = nullptr;
    const bool listening =
        soup_server_listen_local(soup_.get(), static_cast<guint>(port_), SOUP_SERVER_LISTEN_IPV4_ONLY, &raw);
    runtime::GErrorPtr error(raw);
    if (!listening) ADD_FAILURE() << "the panel's server cannot listen: " << (error ? error->message : "?");
    return listening;
  }
  void stop() {
    if (!soup_) return;
    soup_server_disconnect(soup_.get());
    soup_ = {};
  }
  int requests() const { return requests_; }

 private:
  static void on_request(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer self) {
    ++static_cast<PanelServer*>(self)->requests_;
    soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
    soup_message_headers_replace(soup_server_message_get_response_headers(message), "Cache-Control", "no-store");
    soup_server_message_set_response(message, "text/html; charset=utf-8", SOUP_MEMORY_STATIC, kPanelDocument,
                                     std::strlen(kPanelDocument));
  }

  int port_;
  int requests_ = 0;
  GObjectPtr<SoupServer> soup_;
};

class Unreachable : public LocalHttpsTest {
 protected:
  void SetUp() override {
    monitor_ = GObjectPtr<GNetworkMonitor>(new_fake_network_monitor());
    runtime_options().windows.network_monitor = monitor_;
    retry_waits(kNoAutomaticRetry, kNoAutomaticRetry);
  }

  // The window's waits before its automatic retries, for the next start().
  void retry_waits(milliseconds first, milliseconds longest) {
    runtime_options().windows.first_retry_wait = first;
    runtime_options().windows.longest_retry_wait = longest;
  }

  void TearDown() override {
    for (const auto& [id, hook] : failure_hooks_) g_signal_remove_emission_hook(id, hook);
    ShellTest::TearDown();
  }

  // The shell on a page of the panel's host, from which the test goes to
  // the panel's address.
  void start() {
    start_shell("<!doctype html><p>start</p>", std::string(settings::kPanelOrigin) + "/start");
    ASSERT_TRUE(wait_for_load());
    // Counted whoever handles them, as the window's own handlers end the
    // signals.
    for (const char* signal : kFailureSignals) {
      const guint id = g_signal_lookup(signal, WEBKIT_TYPE_WEB_VIEW);
      failure_hooks_.emplace_back(id, g_signal_add_emission_hook(id, 0, note_failure, this, nullptr));
    }
  }

  std::string unreachable_document() const {
    return std::string(runtime::kAssetScheme) + "://localhost/" + unreachable().path;
  }
  bool shows_unreachable_page() {
    WebKitWebResource* document = webkit_web_view_get_main_resource(view());
    return document && unreachable_document() == webkit_web_resource_get_uri(document) &&
           !webkit_web_view_is_loading(view());
  }
  bool shows_panel() {
    WebKitWebResource* document = webkit_web_view_get_main_resource(view());
    const char* uri = document ? webkit_web_resource_get_uri(document) : nullptr;
    return uri && g_str_has_prefix(uri, panel_origin().c_str()) && !webkit_web_view_is_loading(view()) &&
           run_js("return window.__marker ?? null;") == "from the server";
  }
  std::string panel_origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string text_of(const std::string& id) {
    const auto text = run_js("return document.getElementById('" + id + "')?.textContent ?? null;");
    return text.is_string() ? text.get<std::string>() : "(none)";
  }

  // Goes to the panel and waits for the unreachable page that replaces it.
  void open_panel(int timeout_ms = 15000) {
    const int before = failures_;
    webkit_web_view_load_uri(view(), panel_.c_str());
    ASSERT_TRUE(wait_until([&] { return failures_ > before && shows_unreachable_page(); }, timeout_ms))
        << "no unreachable page; the view shows " << webkit_web_view_get_uri(view());
  }

  // Why, and what comes next, in both languages.
  void expect_reason(const runtime::FailureReason& reason, const runtime::FailureReason& next) {
    EXPECT_EQ(text_of("reason"), reason.text);
    EXPECT_EQ(text_of("reason-beside"), reason.text_beside);
    EXPECT_EQ(text_of("next"), next.text);
    EXPECT_EQ(text_of("next-beside"), next.text_beside);
  }

  GObjectPtr<GNetworkMonitor> monitor_;
  int port_ = closed_port();
  std::string panel_ = panel_origin() + panel_path() + "&from=tests&n=1#top'";
  PanelServer server_{port_};
  int failures_ = 0;
  // When each failure began, before any handler of the window's saw it.
  std::vector<Clock::time_point> failed_at_;

 private:
  static gboolean note_failure(GSignalInvocationHint*, guint, const GValue*, gpointer self) {
    auto* test = static_cast<Unreachable*>(self);
    ++test->failures_;
    test->failed_at_.push_back(Clock::now());
    return TRUE;
  }
  static constexpr const char* kFailureSignals[] = {"load-failed", "load-failed-with-tls-errors"};
  std::vector<std::pair<guint, gulong>> failure_hooks_;
};

TEST_F(Unreachable, TheWindowSaysWhyAndWhereWithATryAgainButton) {
  ASSERT_NE(port_, 0);
  start();
  open_panel();
  // The failed address stays the view's own.
  const std::string address = webkit_web_view_get_uri(view());
  EXPECT_EQ(address.substr(0, address.find('?')), panel_.substr(0, panel_.find('?')));
  EXPECT_NE(address.find("&from=tests&n=1#top'"), std::string::npos) << address;
  expect_reason(unreachable().server_unreachable, unreachable().comes_back_by_itself);
  // Shown as text: the ampersands and the quote are the address's own.
  EXPECT_EQ(text_of("address"), address);
  EXPECT_EQ(run_js("return document.querySelectorAll('#address *').length;"), 0);
  EXPECT_EQ(run_js("return document.documentElement.dir;"), "rtl");
  EXPECT_EQ(run_js("return !!document.querySelector('a#retry[href]');"), true) << "no Try again button";
  EXPECT_EQ(server_.requests(), 0);
}

TEST_F(Unreachable, ThePanelComesBackByItselfOnceItsServerAnswers) {
  constexpr milliseconds first_wait(300);
  retry_waits(first_wait, kNoAutomaticRetry);
  start();
  open_panel();
  const std::string failed = webkit_web_view_get_uri(view());
  ASSERT_TRUE(server_.start());
  // The first automatic retry is due a first wait after the failure.
  ASSERT_TRUE(wait_until([&] { return shows_panel(); }, ms(first_wait) + 5000))
      << "the panel did not come back; the view shows " << webkit_web_view_get_uri(view());
  EXPECT_EQ(webkit_web_view_get_uri(view()), failed) << "the panel is not at its address";
  EXPECT_EQ(server_.requests(), 1) << "the panel was asked for more than once";
  ASSERT_FALSE(failed_at_.empty());
  EXPECT_GE(Clock::now() - failed_at_.front(), first_wait) << "the retry came before its wait";
}

// The server stays away: each automatic retry fails again, and the next
// waits twice as long as the last, until the longest wait; the page keeps
// saying why. The network is away too, so no retry is ever at once.
TEST_F(Unreachable, AutomaticRetriesWaitTwiceAsLongEachTimeUpToTheLongestWait) {
  constexpr milliseconds first_wait(150), longest_wait(300);
  // The waits' own: 150, 300, then 300 each; doubling without end would
  // make the fourth 1200 and the fifth 2400.
  const milliseconds expected[] = {first_wait, longest_wait, longest_wait, longest_wait, longest_wait};
  // A timer can be up to a main-loop iteration early against a clock read
  // within that iteration.
  constexpr milliseconds slack(30);
  retry_waits(first_wait, longest_wait);
  start();
  report_network(monitor_.get(), false);
  const std::size_t first_failure = failed_at_.size();
  open_panel();
  const std::size_t retries = std::size(expected);
  ASSERT_TRUE(wait_until([&] { return failed_at_.size() > first_failure + retries; }, 20000))
      << "only " << failed_at_.size() - first_failure - 1 << " automatic retries";
  for (std::size_t retry = 0; retry < retries; ++retry) {
    const auto wait = std::chrono::duration_cast<milliseconds>(failed_at_[first_failure + retry + 1] -
                                                               failed_at_[first_failure + retry]);
    EXPECT_GE(wait, expected[retry] - slack) << "retry " << retry + 1 << " came early";
    if (retry >= 3) {
      EXPECT_LT(wait, 4 * longest_wait) << "retry " << retry + 1 << " waited beyond the longest";
    }
  }
  ASSERT_TRUE(wait_until([&] { return shows_unreachable_page(); }));
  expect_reason(unreachable().no_network, unreachable().comes_back_by_itself);
  EXPECT_EQ(server_.requests(), 0);
}

TEST_F(Unreachable, KeysTheButtonAndTheNetworkComingBackRetryAtOnce) {
  struct Row {
    const char* name;
    std::function<void()> retry;
  };
  const std::vector<Row> rows = {
      {"F5", [&] { press_key(window(), GDK_KEY_F5, GdkModifierType(0)); }},
      {"Ctrl+R", [&] { press_key(window(), GDK_KEY_r, GDK_CONTROL_MASK); }},
      {"the Try again button",
       [&] {
         const auto at = run_js(
             "const r = document.getElementById('retry').getBoundingClientRect();"
             "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];");
         click_at(view(), at[0].get<int>(), at[1].get<int>());
       }},
      {"the network coming back", [&] { report_network(monitor_.get(), true); }},
  };
  start();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server_.stop();
    open_panel();
    ASSERT_TRUE(server_.start());
    row.retry();
    // No automatic retry comes during the test.
    EXPECT_TRUE(wait_until([&] { return shows_panel(); }))
        << "no retry at once; the view shows " << webkit_web_view_get_uri(view());
  }
}

TEST_F(Unreachable, WithoutANetworkThePageSaysSoAndTheNetworksReturnBringsThePanel) {
  start();
  report_network(monitor_.get(), false);
  open_panel();
  expect_reason(unreachable().no_network, unreachable().comes_back_by_itself);
  // The network going away again tries nothing: no failure within a while.
  const int failures = failures_;
  report_network(monitor_.get(), false);
  spin_for(300);
  EXPECT_EQ(failures_, failures);

  ASSERT_TRUE(server_.start());
  report_network(monitor_.get(), true);
  // No automatic retry comes during the test.
  EXPECT_TRUE(wait_until([&] { return shows_panel(); }));
}

TEST_F(Unreachable, FramesAndThePagesOwnRequestsFailOnTheirOwn) {
  start();
  load_html("<!doctype html><p>panel</p><script>window.__marker = 'in memory';</script>", kPanelUri);
  const auto outcomes = run_js("const address = '" + panel_origin() + R"(/';
      const frame = document.createElement('iframe');
      const framed = new Promise((done) => {
        frame.onload = () => done('frame ended');
        setTimeout(() => done('frame ended'), 3000);
      });
      frame.src = address + 'frame';
      document.body.append(frame);
      const fetched = fetch(address + 'data').then(() => 'fetched', () => 'fetch failed');
      const image = new Promise((done) => {
        const img = new Image();
        img.onload = () => done('image loaded');
        img.onerror = () => done('image failed');
        img.src = address + 'image.png';
      });
      return await Promise.all([framed, fetched, image]);)",
                               15000);
  EXPECT_EQ(outcomes, nlohmann::json::array({"frame ended", "fetch failed", "image failed"}));
  // Nothing must follow: the window has had its chance to take the
  // failures for its own.
  spin_for(500);
  EXPECT_STREQ(webkit_web_view_get_uri(view()), kPanelUri);
  EXPECT_EQ(run_js("return window.__marker;"), "in memory");
  EXPECT_FALSE(shows_unreachable_page());
}

// The panel's real address through a local HTTPS server whose certificate
// the engine does not trust: a failure of its own, which the page names with
// what the user can check rather than a promise that the panel comes back by
// itself; the page offers no way past it, and no retry makes an exception.
TEST_F(Unreachable, SecureConnectionFailuresAreToldAndNeverExcused) {
  HttpsServer https;
  ASSERT_TRUE(https.ok()) << https.error();
  start();
  HttpsAnswer panel;
  panel.body = kPanelDocument;
  const std::string path = panel_path().substr(0, panel_path().find('?'));
  https.answer(settings::kPanelHost, path, panel);
  // The panel's host is left out of the trusted ones.
  ASSERT_TRUE(route_through(https, {})) << "the view never reached the local server";

  panel_ = kPanelUri;
  open_panel();
  expect_reason(unreachable().secure_connection_failed, unreachable().what_to_check);
  // The test server's certificate is its own, made out to localhost.
  const auto& page = unreachable();
  EXPECT_EQ(text_of("detail"), page.certificate_not_trusted.text + " " + page.certificate_wrong_host.text);
  EXPECT_EQ(text_of("detail-beside"),
            page.certificate_not_trusted.text_beside + " " + page.certificate_wrong_host.text_beside);
  const std::string shown = run_js("return document.body.innerText;").get<std::string>();
  EXPECT_EQ(shown.find(page.comes_back_by_itself.text), std::string::npos) << shown;
  EXPECT_EQ(shown.find(page.comes_back_by_itself.text_beside), std::string::npos) << shown;
  EXPECT_EQ(run_js("return [...document.querySelectorAll('a[href], button, form')].map((e) => e.id);"),
            nlohmann::json::array({"retry"}))
      << "the page offers more than Try again";
  EXPECT_STREQ(webkit_web_view_get_uri(view()), kPanelUri);
  // A retry meets the same certificate: the network changing tries again,
  // as a network that wanted a sign-in lets the panel through after it.
  const int failures = failures_;
  report_network(monitor_.get(), true);
  ASSERT_TRUE(wait_until([&] { return failures_ > failures && shows_unreachable_page(); }));
  expect_reason(unreachable().secure_connection_failed, unreachable().what_to_check);
  EXPECT_FALSE(https.was_requested(settings::kPanelHost, path)) << "the panel's page was loaded";

}

}  // namespace
}  // namespace kelto::testing
