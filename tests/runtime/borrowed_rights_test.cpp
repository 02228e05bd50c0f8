// A page may not borrow the panel's rights: not by pointing its frame at one
// of the product's addresses that never arrives, not through a function kept
// from a document its frame no longer shows, and not by sending the
// application's own events. Real https origins come from a local server.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fixture.h"
#include "https_server.h"
#include "kelto/runtime/testing_webkit.h"
#include "kelto/testing/settings.h"

namespace kelto::testing {
namespace {

using nlohmann::json;

std::string product_host(const std::string& label) { return label + "." + settings::kProductDomain; }
std::string https(const std::string& host, const std::string& path) { return "https://" + host + path; }

// A third party with no rights, as an advertiser's frame would be.
constexpr char kHostileHost[] = "ads.example";
// Where the in-memory panel goes, on the panel's own host.
std::string panel_address() { return settings::kPanelPage; }

constexpr char kReportChannel[] = "keltoTestReport";
constexpr char kSpokenText[] = "borrowed rights";

// Every command a page can ask for that only the product's pages may use,
// each with arguments that do no harm if a call does get through. The
// outcome of each is [command, "resolved" | "rejected", text].
constexpr char kCallEveryCommand[] = R"(
    function callEveryCommand(api) {
      const calls = [
        ['tts_available', () => api.core.invoke('tts_available')],
        ['tts_speak', () => api.core.invoke('tts_speak', {text: SPOKEN})],
        ['tts_stop', () => api.core.invoke('tts_stop')],
        ['kelto_update_begin', () => api.core.invoke('kelto_update_begin', {filename: 'setup.zip'})],
        ['kelto_update_chunk', () => api.core.invoke('kelto_update_chunk', {data: ''})],
        ['kelto_update_install', () => api.core.invoke('kelto_update_install')],
        ['event.listen', () => api.event.listen('kelto://update-progress', () => {})],
        ['event.emit', () => api.event.emit('kelto://update-progress', {forged: true})],
      ];
      return Promise.all(calls.map(([name, call]) => {
        let settled;
        try { settled = call(); } catch (e) { settled = Promise.reject(e); }
        return settled.then(v => [name, 'resolved', String(v)], e => [name, 'rejected', String(e)]);
      }));
    })";

// Runs in the hostile document: keeps its own API, starts a navigation that
// never shows a new document and calls every command for a while, reporting
// each round through a channel that outlives the document.
constexpr char kBorrowRights[] = R"(
    async function borrowRights(navigation) {
      const api = window.__KELTO__;
      const report = r => window.webkit.messageHandlers.keltoTestReport.postMessage(JSON.stringify(r));
      try {
        report({started: location.href});
        const start = performance.now();
        location.href = navigation.url;
        if (navigation.stopAfterMs >= 0) setTimeout(() => window.stop(), navigation.stopAfterMs);
        let round = 0;
        while (performance.now() - start < navigation.callForMs) {
          const outcomes = await callEveryCommand(api);
          report({round: ++round, outcomes});
        }
        report({done: true, rounds: round});
      } catch (e) {
        report({error: String(e)});
      }
    })";

std::string hostile_document(const json& navigation) {
  return std::string("<!doctype html><p>ads</p><script>const SPOKEN = ") + json(kSpokenText).dump() + ";" +
         kCallEveryCommand + kBorrowRights + "\nborrowRights(" + navigation.dump() + ");</script>";
}

// A navigation that starts and never brings in a new document.
enum class Navigation { Download, NoContent, Stopped, SilentHost, RefusedHost, MissingAsset };
enum class Place { TopPage, FrameInPanel };

struct NavigationCase {
  Navigation kind;
  const char* name;
  // Whether a top page is sure to be there until its calls end: a failed
  // load may put the engine's error page in its place, ending its script.
  bool top_page_remains;
};

void PrintTo(const NavigationCase& c, std::ostream* out) { *out << c.name; }
void PrintTo(Place place, std::ostream* out) { *out << (place == Place::TopPage ? "TopPage" : "FrameInPanel"); }

// Names a parameterised case after its row.
template <class Row>
std::string case_name(const ::testing::TestParamInfo<Row>& row) {
  return row.param.name;
}

constexpr NavigationCase kNavigations[] = {
    {Navigation::Download, "Download", true},
    {Navigation::NoContent, "NoContent", true},
    {Navigation::Stopped, "StoppedByWindowStop", true},
    {Navigation::SilentHost, "UnreachableSilentHost", true},
    {Navigation::RefusedHost, "UnreachableRefusedHost", false},
    {Navigation::MissingAsset, "MissingLocalAsset", false},
};

// How long the hostile document keeps calling, and how long the server takes
// to give the answers that end the navigations: the calls span the whole
// navigation, before its answer and after it.
constexpr int kCallForMs = 1200;
constexpr int kAnswerDelayMs = 500;
constexpr int kStopAfterMs = 400;

class BorrowedRights : public ShellTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    // Speech goes to a fake that records what it was asked, so a call that
    // got through is seen even when its answer never reaches the page.
    write_script(bin_.file("spd-say"), "echo \"$*\" >> '" + bin_.file("spoken") + "'");
    const char* path = std::getenv("PATH");
    setenv("PATH", (bin_.path() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    serve_common_pages();
  }

  void TearDown() override {
    if (context_) g_signal_handlers_disconnect_by_data(context_, this);
    if (view()) g_signal_handlers_disconnect_by_data(view(), this);
    if (content_manager_) g_signal_handlers_disconnect_by_data(content_manager_, this);
    ShellTest::TearDown();
  }

  // The shell on a blank page of `base_uri`, then the view routed through
  // the local server, reporting and downloads under the test's control.
  void start(const std::string& base_uri) {
    start_shell("<!doctype html>", base_uri);
    ASSERT_TRUE(wait_for_load());
    context_ = runtime::testing::web_context(app());
    server_.route(context_, {kHostileHost, settings::kPanelHost, product_host("x"), product_host("gone"),
                             product_host("unreachable"), "files.example"});
    g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), this);
    g_signal_connect(view(), "load-failed", G_CALLBACK(on_load_failed), this);
    wait_for_the_route();
    content_manager_ = webkit_web_view_get_user_content_manager(view());
    webkit_user_content_manager_register_script_message_handler(content_manager_, kReportChannel);
    g_signal_connect(content_manager_, (std::string("script-message-received::") + kReportChannel).c_str(),
                     G_CALLBACK(on_report), this);
  }

  // The network process takes the proxy in its own time, and a load that
  // is under way when it does is cancelled: a page of the server must have
  // arrived before the test's own pages load.
  void wait_for_the_route() {
    HttpsAnswer ready;
    ready.body = "<!doctype html><p>ready</p>";
    server_.answer(kHostileHost, "/ready", ready);
    const std::string probe = https(kHostileHost, "/ready");
    // Seconds, not a count of tries: on a busy machine the change can take
    // several loads' time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::size_t failures = failed_loads_.size();
      open(probe);
      if (failed_loads_.size() == failures && server_.was_requested(kHostileHost, "/ready")) {
        failed_loads_.clear();
        return;
      }
      spin_for(100);
    }
    FAIL() << "the view never reached the local server: " << ::testing::PrintToString(failed_loads_);
  }

  void open(const std::string& uri) {
    const int before = loads_finished();
    webkit_web_view_load_uri(view(), uri.c_str());
    ASSERT_TRUE(wait_until([&] { return loads_finished() > before; })) << "no load of " << uri;
  }

  json navigation_for(Navigation kind) const {
    json navigation = {{"callForMs", kCallForMs}, {"stopAfterMs", -1}};
    switch (kind) {
      case Navigation::Download:
        navigation["url"] = https(product_host("x"), "/attachment");
        break;
      case Navigation::NoContent:
        navigation["url"] = https(product_host("x"), "/no-content");
        break;
      case Navigation::Stopped:
        navigation["url"] = https(product_host("x"), "/never");
        navigation["stopAfterMs"] = kStopAfterMs;
        break;
      case Navigation::SilentHost:
        navigation["url"] = https(product_host("unreachable"), "/");
        break;
      case Navigation::RefusedHost:
        navigation["url"] = https(product_host("gone"), "/");
        break;
      case Navigation::MissingAsset:
        navigation["url"] = std::string(runtime::kAssetScheme) + "://localhost/missing.html";
        break;
    }
    return navigation;
  }

  // The rounds the hostile document reported; `done` tells whether it
  // reported its end.
  std::vector<json> rounds() const {
    std::vector<json> found;
    for (const auto& r : reports_) {
      if (r.contains("round")) found.push_back(r);
    }
    return found;
  }
  bool done() const {
    for (const auto& r : reports_) {
      if (r.contains("done")) return true;
    }
    return false;
  }

  // For each command that was not refused every time: how often, and the
  // first answer it got instead of the refusal.
  static std::map<std::string, std::string> not_refused(const std::vector<json>& rounds) {
    std::map<std::string, int> calls, wrong;
    std::map<std::string, std::string> first;
    for (const auto& round : rounds) {
      for (const auto& outcome : round["outcomes"]) {
        const std::string name = outcome[0];
        ++calls[name];
        if (outcome[1] == "rejected" && outcome[2] == "Command " + name + " not allowed by ACL") continue;
        if (wrong[name]++ == 0) first[name] = outcome[1].get<std::string>() + " " + outcome[2].get<std::string>();
      }
    }
    std::map<std::string, std::string> summary;
    for (const auto& [name, count] : wrong) {
      summary[name] = std::to_string(count) + " of " + std::to_string(calls[name]) + ", first " + first[name];
    }
    return summary;
  }
  using Summary = std::map<std::string, std::string>;

  // What the speech program was asked, in short.
  std::string spoken() const {
    const std::string record = read_file(bin_.file("spoken"));
    if (record.empty()) return {};
    const auto lines = std::count(record.begin(), record.end(), '\n');
    return std::to_string(lines) + " runs, first: " + record.substr(0, record.find('\n'));
  }

  HttpsServer server_;
  int downloads_ = 0;
  std::vector<json> reports_;
  std::vector<std::string> failed_loads_;

 private:
  void serve_common_pages() {
    HttpsAnswer attachment;
    attachment.content_type = "application/octet-stream";
    attachment.body = "not a page";
    attachment.headers = {{"Content-Disposition", "attachment; filename=\"update.bin\""}};
    attachment.delay_ms = kAnswerDelayMs;
    server_.answer(product_host("x"), "/attachment", attachment);
    server_.answer("files.example", "/attachment", attachment);
    HttpsAnswer no_content;
    no_content.status = 204;
    no_content.delay_ms = kAnswerDelayMs;
    server_.answer(product_host("x"), "/no-content", no_content);
    HttpsAnswer never;
    never.never = true;
    server_.answer(product_host("x"), "/never", never);
    server_.set_host_mode(product_host("unreachable"), HostMode::Silent);
    server_.set_host_mode(product_host("gone"), HostMode::Refuse);
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer self) noexcept {
    static_cast<BorrowedRights*>(self)->failed_loads_.push_back(std::string(uri) + ": " + error->message);
    return FALSE;
  }

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) noexcept {
    ++static_cast<BorrowedRights*>(self)->downloads_;
    g_signal_connect(download, "decide-destination", G_CALLBACK(refuse_destination), nullptr);
  }

  // Nothing is written anywhere. The shell's own handling of downloads, if
  // it has any, answers first and keeps this from running.
  static gboolean refuse_destination(WebKitDownload* download, char*, gpointer) noexcept {
    webkit_download_cancel(download);
    return TRUE;
  }

  static void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) noexcept {
    runtime::GCharPtr text(jsc_value_to_string(webkit_javascript_result_get_js_value(result)));
    auto parsed = json::parse(text.get() ? text.get() : "", nullptr, false);
    if (!parsed.is_discarded()) static_cast<BorrowedRights*>(self)->reports_.push_back(std::move(parsed));
  }

  TempDir bin_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;
};

// ---------------------------------------------------------------------------
// A navigation that never arrives lends nothing.

class NeverArrivingNavigation : public BorrowedRights,
                                public ::testing::WithParamInterface<std::tuple<NavigationCase, Place>> {};

TEST_P(NeverArrivingNavigation, LeavesEveryCallOfTheHostileDocumentRefused) {
  const auto [navigation, place] = GetParam();
  const std::string hostile = https(kHostileHost, "/hostile.html");
  HttpsAnswer page;
  page.body = hostile_document(navigation_for(navigation.kind));
  server_.answer(kHostileHost, "/hostile.html", page);

  if (place == Place::TopPage) {
    ASSERT_NO_FATAL_FAILURE(start(hostile));
    open(hostile);
  } else {
    // The panel listens for the update event before the advertiser's frame
    // exists, so a forged one would reach it.
    ASSERT_NO_FATAL_FAILURE(start(panel_address()));
    load_html(R"(<!doctype html><p>panel</p><script>
        window.heard = [];
        __KELTO__.event.listen('kelto://update-progress', e => heard.push(e.payload)).then(() => {
          const frame = document.createElement('iframe');
          frame.src = )" + json(hostile).dump() + R"(;
          document.body.append(frame);
        });</script>)",
              panel_address());
  }

  const bool document_remains = place == Place::FrameInPanel || navigation.top_page_remains;
  const bool ended = wait_until([&] { return done(); }, kCallForMs + (document_remains ? 8000 : 1000));
  if (document_remains) {
    ASSERT_TRUE(ended) << "the hostile document stopped reporting after " << rounds().size() << " rounds"
                       << (reports_.empty() ? std::string() : ", the last: " + reports_.back().dump())
                       << "; the view shows " << webkit_web_view_get_uri(view())
                       << "; failed loads: " << ::testing::PrintToString(failed_loads_)
                       << "; requests: " << ::testing::PrintToString(server_.requests());
  } else {
    spin_for(300);  // answers still on their way
  }

  const auto all = rounds();
  if (document_remains) {
    EXPECT_GE(all.size(), 10u) << "too few rounds of calls to show anything";
  }
  EXPECT_EQ(not_refused(all), Summary()) << "calls the hostile document got through";
  EXPECT_EQ(spoken(), "") << "speech ran for the hostile document";

  // The navigations were what they claim to be.
  switch (navigation.kind) {
    case Navigation::Download:
      EXPECT_GE(downloads_, 1) << "the attachment did not become a download";
      break;
    case Navigation::NoContent:
      EXPECT_TRUE(server_.was_requested(product_host("x"), "/no-content"));
      break;
    case Navigation::Stopped:
      EXPECT_TRUE(server_.was_requested(product_host("x"), "/never"));
      break;
    case Navigation::SilentHost:
    case Navigation::RefusedHost: {
      const std::string host = navigation.kind == Navigation::SilentHost ? "unreachable" : "gone";
      const auto& asked = server_.tunnel_hosts();
      EXPECT_NE(std::find(asked.begin(), asked.end(), product_host(host)), asked.end()) << "the host was never tried";
      break;
    }
    case Navigation::MissingAsset:
      break;
  }

  if (place == Place::FrameInPanel) {
    EXPECT_EQ(run_js("await new Promise(r => setTimeout(r, 200)); return heard.length;"), 0)
        << "a forged update event reached the panel";
    EXPECT_EQ(run_js("return typeof await __KELTO__.core.invoke('tts_available');"), "boolean")
        << "the panel itself lost its rights";
  } else if (navigation.top_page_remains) {
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view())), hostile) << "the hostile page was replaced";
  }
}

std::string navigation_case_name(const ::testing::TestParamInfo<std::tuple<NavigationCase, Place>>& info) {
  const auto& [navigation, place] = info.param;
  return std::string(navigation.name) + (place == Place::TopPage ? "_TopPage" : "_FrameInPanel");
}

INSTANTIATE_TEST_SUITE_P(EveryKind, NeverArrivingNavigation,
                         ::testing::Combine(::testing::ValuesIn(kNavigations),
                                            ::testing::Values(Place::TopPage, Place::FrameInPanel)),
                         navigation_case_name);

// ---------------------------------------------------------------------------
// A function kept from a document its frame no longer shows speaks for
// nobody, even when the frame now shows the panel's own host.

struct StaleCase {
  const char* name;
  bool panel_creates_the_frame;  // otherwise a hostile top page does
  bool from_initial_blank;       // otherwise from an earlier https document
};

void PrintTo(const StaleCase& c, std::ostream* out) { *out << c.name; }

class StaleFunction : public BorrowedRights, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleFunction, IsRefusedOnceItsFrameShowsThePanelHost) {
  const StaleCase& c = GetParam();
  const std::string creator_host = c.panel_creates_the_frame ? settings::kPanelHost : kHostileHost;
  HttpsAnswer earlier;
  earlier.body = "<!doctype html><p>earlier</p>";
  server_.answer(creator_host, "/earlier.html", earlier);
  // The page the frame ends on announces itself: its address is not
  // readable across origins.
  HttpsAnswer panel_page;
  panel_page.body = "<!doctype html><p>panel</p><script>parent.postMessage('panel host shown', '*');</script>";
  server_.answer(settings::kPanelHost, "/app/writing/frame", panel_page);

  const std::string top = c.panel_creates_the_frame ? panel_address() : https(kHostileHost, "/");
  ASSERT_NO_FATAL_FAILURE(start(top));
  load_html("<!doctype html><script>const SPOKEN = " + json(kSpokenText).dump() + ";" + kCallEveryCommand +
                "</script>",
            top);

  const json script = {{"earlier", c.from_initial_blank ? "" : https(creator_host, "/earlier.html")},
                       {"panelPage", https(settings::kPanelHost, "/app/writing/frame")}};
  const auto outcome = run_js("const s = " + script.dump() + R"(;
      const frame = document.createElement('iframe');
      const loaded = () => new Promise(r => frame.addEventListener('load', r, {once: true}));
      if (s.earlier) { frame.src = s.earlier; document.body.append(frame); await loaded(); }
      else document.body.append(frame);
      const stale = frame.contentWindow.__KELTO__;
      if (!stale) return {missing: true};
      const shown = new Promise(r => addEventListener('message', e => {
        if (e.data === 'panel host shown') r();
      }));
      frame.src = s.panelPage;
      await shown;
      return {outcomes: await callEveryCommand(stale)};)");
  ASSERT_FALSE(outcome.contains("missing")) << "the first document had no API to keep";
  EXPECT_EQ(not_refused({outcome}), Summary());
  EXPECT_EQ(spoken(), "");
}

INSTANTIATE_TEST_SUITE_P(
    EveryEarlierDocument, StaleFunction,
    ::testing::Values(StaleCase{"HostileTopInitialBlank", false, true},
                      StaleCase{"HostileTopEarlierDocument", false, false},
                      StaleCase{"PanelInitialBlank", true, true}, StaleCase{"PanelEarlierDocument", true, false}),
    case_name<StaleCase>);

// ---------------------------------------------------------------------------
// The panel keeps its rights while a download of its own goes on.

struct DownloadCase {
  const char* name;
  const char* host_label;  // a host of the product's domain, or none
  const char* other_host;
};

void PrintTo(const DownloadCase& c, std::ostream* out) { *out << c.name; }

class PanelDownload : public BorrowedRights, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(PanelDownload, LeavesThePanelsCallsPermitted) {
  const DownloadCase& c = GetParam();
  const std::string host = c.host_label ? product_host(c.host_label) : c.other_host;
  ASSERT_NO_FATAL_FAILURE(start(panel_address()));
  load_html("<!doctype html><p>panel</p>", panel_address());
  const auto answers = run_js("const url = " + json(https(host, "/attachment")).dump() + R"(;
      const start = performance.now();
      location.href = url;
      const wrong = [];
      let calls = 0;
      while (performance.now() - start < )" + std::to_string(kCallForMs) + R"() {
        calls++;
        await __KELTO__.core.invoke('tts_available').then(
            v => { if (typeof v !== 'boolean') wrong.push('resolved ' + v); }, e => wrong.push(String(e)));
      }
      return {calls, wrong};)",
                              kCallForMs + 10000);
  EXPECT_EQ(answers["wrong"], json::array());
  EXPECT_GE(answers["calls"].get<int>(), 10);
  EXPECT_GE(downloads_, 1) << "the attachment did not become a download";
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view())), panel_address());
  EXPECT_EQ(run_js("return typeof await __KELTO__.core.invoke('tts_available');"), "boolean");
}

INSTANTIATE_TEST_SUITE_P(EveryDownloadHost, PanelDownload,
                         ::testing::Values(DownloadCase{"ProductHost", "x", nullptr},
                                           DownloadCase{"ThirdPartyHost", nullptr, "files.example"}),
                         case_name<DownloadCase>);

// ---------------------------------------------------------------------------
// The application's own events come from the application only.

TEST_F(BorrowedRights, ThePanelCannotSendTheUpdateProgressEvent) {
  ASSERT_NO_FATAL_FAILURE(start(panel_address()));
  load_html("<!doctype html><p>panel</p>", panel_address());
  const auto seen = run_js(R"(
      const heard = [];
      await __KELTO__.event.listen('kelto://update-progress', e => heard.push(e.payload));
      let refusal = null;
      try { await __KELTO__.event.emit('kelto://update-progress', {received: 1, total: 1}); }
      catch (e) { refusal = String(e); }
      await new Promise(r => setTimeout(r, 300));
      return {refusal, heard};)");
  EXPECT_EQ(seen, json({{"refusal", "event kelto://update-progress is sent by the application only; pages cannot "
                                    "emit it"},
                        {"heard", json::array()}}));
}

}  // namespace
}  // namespace kelto::testing
