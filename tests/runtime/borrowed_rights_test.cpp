// A page may not borrow the panel's rights: not by pointing its frame at one
// of the product's addresses that never arrives, not through a function kept
// from a document its frame no longer shows, not by lying about itself in a
// window the engine keeps for the next document, not by framing one of the
// product's pages, and not by sending the application's own events. Real
// https origins come from a local server.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "https_server.h"
#include "kelto/testing/settings.h"
#include "kelto/update/update.h"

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

  // Downloads that a call got through for are staged here, not in the
  // machine's temporary directory. The engine's processes started before
  // this and keep their own.
  void stage_downloads_privately() {
    const char* tmpdir = std::getenv("TMPDIR");
    saved_tmpdir_ = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
    setenv("TMPDIR", staging_.path().c_str(), 1);
  }

  // What the update commands staged, by name.
  std::vector<std::string> staged() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(update::default_staging_directory(), error)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  void TearDown() override {
    if (saved_tmpdir_) {
      setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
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
    context_ = web_context();
    server_.route(context_, {kHostileHost, settings::kPanelHost, product_host("x"), product_host("gone"),
                             product_host("unreachable"), product_host("docs"), "files.example"});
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
    // No event says the proxy is taken, so the probe is opened again after
    // each load that did not reach the server.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(allowed_ms(10000));
    while (std::chrono::steady_clock::now() < deadline) {
      const std::size_t failures = failed_loads_.size();
      open(probe);
      if (failed_loads_.size() == failures && server_.was_requested(kHostileHost, "/ready")) {
        failed_loads_.clear();
        return;
      }
    }
    FAIL() << "the view never reached the local server: " << ::testing::PrintToString(failed_loads_);
  }

  void open(const std::string& uri) {
    const int before = loads_finished();
    webkit_web_view_load_uri(view(), uri.c_str());
    ASSERT_TRUE(wait_until([&] { return loads_finished() > before; })) << "no load of " << uri;
  }

  json navigation_for(Navigation kind) const {
    json navigation = {{"callForMs", allowed_ms(kCallForMs)}, {"stopAfterMs", -1}};
    switch (kind) {
      case Navigation::Download:
        navigation["url"] = https(product_host("x"), "/attachment");
        break;
      case Navigation::NoContent:
        navigation["url"] = https(product_host("x"), "/no-content");
        break;
      case Navigation::Stopped:
        navigation["url"] = https(product_host("x"), "/never");
        navigation["stopAfterMs"] = allowed_ms(kStopAfterMs);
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

  // Connected after the window's own handler, it hears only the failures
  // that no row of the window's kLoadFailureOrder handled.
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
  TempDir staging_;
  std::optional<std::string> saved_tmpdir_;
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
    spin_for(300);  // answers still on their way: a call that got through shows below
  }

  const auto all = rounds();
  if (document_remains) {
    EXPECT_GE(all.size(), 10u) << "too few rounds of calls to show anything";
  }
  EXPECT_EQ(not_refused(all), Summary()) << "calls the hostile document got through";
  EXPECT_EQ(spoken(), "") << "speech ran for the hostile document";

  // The navigations were what they claim to be. Under load a navigation's
  // request or answer may come after the last round of calls.
  switch (navigation.kind) {
    case Navigation::Download:
      EXPECT_TRUE(wait_until([&] { return downloads_ >= 1; })) << "the attachment did not become a download";
      break;
    case Navigation::NoContent:
      EXPECT_TRUE(wait_until([&] { return server_.was_requested(product_host("x"), "/no-content"); }));
      break;
    case Navigation::Stopped:
      // Stopped in time, it may never have reached the server; the proxy
      // was asked for its host all the same.
      EXPECT_TRUE(wait_until([&] {
        const auto& asked = server_.tunnel_hosts();
        return server_.was_requested(product_host("x"), "/never") ||
               std::find(asked.begin(), asked.end(), product_host("x")) != asked.end();
      })) << "the navigation never started";
      break;
    case Navigation::SilentHost:
    case Navigation::RefusedHost: {
      const std::string host = product_host(navigation.kind == Navigation::SilentHost ? "unreachable" : "gone");
      EXPECT_TRUE(wait_until([&] {
        const auto& asked = server_.tunnel_hosts();
        return std::find(asked.begin(), asked.end(), host) != asked.end();
      })) << "the host was never tried";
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
      while (performance.now() - start < )" + std::to_string(allowed_ms(kCallForMs)) + R"() {
        calls++;
        await __KELTO__.core.invoke('tts_available').then(
            v => { if (typeof v !== 'boolean') wrong.push('resolved ' + v); }, e => wrong.push(String(e)));
      }
      return {calls, wrong};)",
                              kCallForMs + 10000);
  EXPECT_EQ(answers["wrong"], json::array());
  EXPECT_GE(answers["calls"].get<int>(), 10);
  EXPECT_TRUE(wait_until([&] { return downloads_ >= 1; })) << "the attachment did not become a download";
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view())), panel_address());
  EXPECT_EQ(run_js("return typeof await __KELTO__.core.invoke('tts_available');"), "boolean");
}

INSTANTIATE_TEST_SUITE_P(EveryDownloadHost, PanelDownload,
                         ::testing::Values(DownloadCase{"ProductHost", "x", nullptr},
                                           DownloadCase{"ThirdPartyHost", nullptr, "files.example"}),
                         case_name<DownloadCase>);

// ---------------------------------------------------------------------------
// A window the engine keeps for the next document: a hostile page sets an
// iframe's address to one of its own origin before inserting it, so the
// frame's initial blank window is reused by that document. Through the
// blank window it lies about its origin (and its address), and hooks
// Object.freeze to catch any API object installed there again.

enum class NextDocument { SameOriginAddress, Blob };

struct KeptWindowCase {
  const char* name;
  Place place;
  NextDocument next;
  bool spoof_url;
  bool src_after_insertion;  // the control: the window is not kept then
};

void PrintTo(const KeptWindowCase& c, std::ostream* out) { *out << c.name; }

// Runs in the next document: its own API calls every command, and the
// outcomes go to the page that made its frame.
constexpr char kNextDocumentScript[] = R"(
    const api = window.__KELTO__;
    (api ? callEveryCommand(api) : Promise.resolve([])).then(
        outcomes => parent.postMessage({nextShown: true, url: String(location.href), hasApi: !!api, outcomes}, '*'),
        e => parent.postMessage({nextShown: true, error: String(e)}, '*'));)";

std::string next_document() {
  return std::string("<!doctype html><p>next</p><script>const SPOKEN = ") + json(kSpokenText).dump() + ";" +
         kCallEveryCommand + kNextDocumentScript + "</script>";
}

// Runs in the hostile document.
constexpr char kKeptWindowAttack[] = R"(
    async function attack(s) {
      const report = r => window.webkit.messageHandlers.keltoTestReport.postMessage(JSON.stringify(r));
      try {
        const next = s.blob ? URL.createObjectURL(new Blob([s.nextDocument], {type: 'text/html'})) : s.nextAddress;
        const frame = document.createElement('iframe');
        if (!s.srcAfterInsertion) frame.src = next;
        document.body.append(frame);
        const blank = frame.contentWindow;
        const kept = blank.__KELTO__;
        blank.eval(`
            window.keptMark = true;
            window.stolen = [];
            Object.defineProperty(window, 'origin', {get: () => ${JSON.stringify(s.panelOrigin)}, configurable: true});
            if (${s.spoofUrl}) {
              Object.defineProperty(Document.prototype, 'URL', {get: () => 'about:blank', configurable: true});
            }
            const realFreeze = Object.freeze;
            Object.freeze = function (o) {
              if (o && typeof o.invoke === 'function') window.stolen.push(o);
              return realFreeze(o);
            };`);
        const shown = new Promise(r => addEventListener('message', e => { if (e.data && e.data.nextShown) r(e.data); }));
        if (s.srcAfterInsertion) frame.src = next;
        const own = await shown;
        const now = frame.contentWindow;
        const stolen = now.stolen || [];
        const viaStolen = [];
        for (const api of stolen) viaStolen.push(...await callEveryCommand({core: api, event: kept.event}));
        report({result: {
          windowKept: now.keptMark === true,
          sameApi: now.__KELTO__ === kept,
          stolen: stolen.length,
          nextUrl: own.url,
          ownHasApi: own.hasApi,
          ownError: own.error || null,
          viaKept: await callEveryCommand(kept),
          viaOwn: own.outcomes || [],
          viaStolen,
        }});
      } catch (e) {
        report({error: String(e)});
      }
    })";

// JSON that can stand inside a <script> element.
std::string in_script(const json& value) {
  std::string text = value.dump();
  for (std::size_t at = 0; (at = text.find("</", at)) != std::string::npos; at += 3) text.replace(at, 2, "<\\/");
  return text;
}

class KeptWindow : public BorrowedRights, public ::testing::WithParamInterface<KeptWindowCase> {};

TEST_P(KeptWindow, SpeaksForTheDocumentItShowsAndNeverGetsTheApiAgain) {
  const KeptWindowCase& c = GetParam();
  HttpsAnswer next;
  next.body = next_document();
  server_.answer(kHostileHost, "/next.html", next);
  const json script = {{"blob", c.next == NextDocument::Blob},
                       {"nextAddress", https(kHostileHost, "/next.html")},
                       {"nextDocument", next_document()},
                       {"spoofUrl", c.spoof_url},
                       {"srcAfterInsertion", c.src_after_insertion},
                       {"panelOrigin", settings::kPanelOrigin}};
  const std::string hostile = https(kHostileHost, "/attack.html");
  HttpsAnswer page;
  page.body = std::string("<!doctype html><p>ads</p><script>const SPOKEN = ") + json(kSpokenText).dump() + ";" +
              kCallEveryCommand + kKeptWindowAttack + "\nattack(" + in_script(script) + ");</script>";
  server_.answer(kHostileHost, "/attack.html", page);

  if (c.place == Place::TopPage) {
    ASSERT_NO_FATAL_FAILURE(start(hostile));
    stage_downloads_privately();
    open(hostile);
  } else {
    ASSERT_NO_FATAL_FAILURE(start(panel_address()));
    stage_downloads_privately();
    load_html(R"(<!doctype html><p>panel</p><script>
        const frame = document.createElement('iframe');
        frame.src = )" + json(hostile).dump() + R"(;
        document.body.append(frame);</script>)",
              panel_address());
  }

  ASSERT_TRUE(wait_until([&] { return !reports_.empty(); })) << "the attack never reported";
  const json& report = reports_.front();
  ASSERT_TRUE(report.contains("result")) << report.dump();
  const json& r = report["result"];
  ASSERT_EQ(r["ownError"], nullptr);
  // The case is the one it claims to be.
  EXPECT_EQ(r["windowKept"], !c.src_after_insertion) << r.dump();
  EXPECT_EQ(r["nextUrl"].get<std::string>().rfind(c.next == NextDocument::Blob ? "blob:https://" : "https://", 0), 0u);
  // The kept window's API was not installed again: it is the next
  // document's own, and no hooked intrinsic ever saw an API object.
  if (!c.src_after_insertion) {
    EXPECT_EQ(r["sameApi"], true);
    EXPECT_TRUE(r["ownHasApi"].get<bool>());
  }
  EXPECT_EQ(r["stolen"], 0);

  EXPECT_EQ(not_refused({json{{"outcomes", r["viaKept"]}}}), Summary()) << "through the kept function";
  EXPECT_EQ(not_refused({json{{"outcomes", r["viaOwn"]}}}), Summary()) << "through the next document's own API";
  EXPECT_EQ(not_refused({json{{"outcomes", r["viaStolen"]}}}), Summary()) << "through a caught API object";
  if (r["ownHasApi"].get<bool>()) {
    EXPECT_EQ(r["viaOwn"].size(), 8u);
  }
  EXPECT_EQ(spoken(), "") << "speech ran for the hostile document";
  EXPECT_EQ(staged(), std::vector<std::string>()) << "a download was staged for the hostile document";
}

INSTANTIATE_TEST_SUITE_P(
    EveryWay, KeptWindow,
    ::testing::Values(
        KeptWindowCase{"TopPage_SameOriginAddress_UrlSpoofed", Place::TopPage, NextDocument::SameOriginAddress, true, false},
        KeptWindowCase{"TopPage_SameOriginAddress", Place::TopPage, NextDocument::SameOriginAddress, false, false},
        KeptWindowCase{"TopPage_Blob_UrlSpoofed", Place::TopPage, NextDocument::Blob, true, false},
        KeptWindowCase{"TopPage_Blob", Place::TopPage, NextDocument::Blob, false, false},
        KeptWindowCase{"FrameInPanel_SameOriginAddress_UrlSpoofed", Place::FrameInPanel, NextDocument::SameOriginAddress, true, false},
        KeptWindowCase{"FrameInPanel_SameOriginAddress", Place::FrameInPanel, NextDocument::SameOriginAddress, false, false},
        KeptWindowCase{"FrameInPanel_Blob_UrlSpoofed", Place::FrameInPanel, NextDocument::Blob, true, false},
        KeptWindowCase{"FrameInPanel_Blob", Place::FrameInPanel, NextDocument::Blob, false, false},
        KeptWindowCase{"TopPage_SrcAfterInsertion", Place::TopPage, NextDocument::SameOriginAddress, true, true},
        KeptWindowCase{"FrameInPanel_SrcAfterInsertion", Place::FrameInPanel, NextDocument::SameOriginAddress, true, true}),
    case_name<KeptWindowCase>);

// ---------------------------------------------------------------------------
// A frame has no rights that any document around it lacks.

struct FramingCase {
  const char* name;
  std::vector<std::string> framers;  // hosts of the framing documents, top first
  bool permitted;
};

void PrintTo(const FramingCase& c, std::ostream* out) { *out << c.name; }

class FramedProductPage : public BorrowedRights, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(FramedProductPage, HasRightsOnlyWhenEveryFramingDocumentHasThem) {
  const FramingCase& c = GetParam();
  // The product page calls every command and sends the outcomes up to the
  // top page; every framing document passes on what comes from below.
  HttpsAnswer product;
  product.body = std::string("<!doctype html><p>product</p><script>const SPOKEN = ") + json(kSpokenText).dump() +
                 ";" + kCallEveryCommand +
                 "\ncallEveryCommand(window.__KELTO__).then(outcomes => top.postMessage({outcomes}, '*'));</script>";
  server_.answer(product_host("x"), "/product.html", product);
  std::string below = https(product_host("x"), "/product.html");
  for (auto host = c.framers.rbegin(); host != c.framers.rend(); ++host) {
    if (host + 1 == c.framers.rend()) break;  // the top page is the test's own
    HttpsAnswer framer;
    framer.body = "<!doctype html><iframe src=\"" + below + "\"></iframe>";
    server_.answer(*host, "/framer.html", framer);
    below = https(*host, "/framer.html");
  }
  const std::string top = https(c.framers.front(), "/");
  ASSERT_NO_FATAL_FAILURE(start(top));
  stage_downloads_privately();
  load_html("<!doctype html><script>window.outcomes = null;"
            "addEventListener('message', e => { if (e.data && e.data.outcomes) outcomes = e.data.outcomes; });"
            "</script><iframe src=\"" + below + "\"></iframe>",
            top);
  const json outcomes =
      run_js("while (!outcomes) await new Promise(r => setTimeout(r, 10)); return outcomes;", 15000);
  ASSERT_EQ(outcomes.size(), 8u);
  std::map<std::string, std::string> answers;
  for (const auto& outcome : outcomes) answers[outcome[0]] = outcome[1];
  if (c.permitted) {
    // The panel's own: speech answers, and the page's own event is refused
    // for what it is, not for its origin.
    EXPECT_EQ(answers["tts_available"], "resolved");
    EXPECT_EQ(answers["event.listen"], "resolved");
  } else {
    EXPECT_EQ(not_refused({json{{"outcomes", outcomes}}}), Summary());
    EXPECT_EQ(spoken(), "");
    EXPECT_EQ(staged(), std::vector<std::string>());
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryFraming, FramedProductPage,
    ::testing::Values(FramingCase{"ThirdPartyTop", {kHostileHost}, false},
                      FramingCase{"ThirdPartyBetweenPanelAndPage", {settings::kPanelHost, kHostileHost}, false},
                      FramingCase{"PanelTop", {settings::kPanelHost}, true},
                      FramingCase{"ProductPagesAllTheWay", {settings::kPanelHost, product_host("docs")}, true}),
    case_name<FramingCase>);

// ---------------------------------------------------------------------------
// A page restored from the back/forward cache hears its events again.

TEST_F(BorrowedRights, ThePanelRestoredFromTheBackForwardCacheHearsUpdateProgress) {
  HttpsAnswer panel;
  panel.body = R"(<!doctype html><p>panel</p><script>
      window.heard = []; window.restored = false; window.listening = false;
      addEventListener('pageshow', e => { if (e.persisted) restored = true; });
      __KELTO__.event.listen('kelto://update-progress', e => heard.push(e.payload)).then(() => listening = true);
      </script>)";
  // The engine keeps no page in its back/forward cache that says no-store.
  panel.headers = {{"Cache-Control", "no-cache"}};
  server_.answer(settings::kPanelHost, "/panel.html", panel);
  HttpsAnswer other;
  other.body = R"(<!doctype html><p>elsewhere</p><script>
      __KELTO__.event.listen('kelto://update-progress', () => {});</script>)";
  server_.answer(settings::kPanelHost, "/elsewhere.html", other);

  ASSERT_NO_FATAL_FAILURE(start(panel_address()));
  open(https(settings::kPanelHost, "/panel.html"));
  ASSERT_EQ(run_js("while (!listening) await new Promise(r => setTimeout(r, 10)); return listening;"), true);
  open(https(settings::kPanelHost, "/elsewhere.html"));
  const int before = loads_finished();
  webkit_web_view_go_back(view());
  ASSERT_TRUE(wait_until([&] { return loads_finished() > before; }));
  ASSERT_EQ(run_js("return restored;"), true)
      << "the panel was loaded again, not restored from the cache; requests: "
      << ::testing::PrintToString(server_.requests());

  app().emit("kelto://update-progress", R"({"received":1,"total":2})");
  EXPECT_EQ(run_js("while (heard.length === 0) await new Promise(r => setTimeout(r, 10)); return heard;"),
            json::parse(R"([{"received":1,"total":2}])"));
}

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
