/*
 * Tests the shell's main window in two ways. The MainWindow tests start the shell inside the test
 * process, then question the live GTK window and web view directly, polling with wait_until where
 * the window manager or WebKit answers later. The WholeProcess tests run a shell executable as a
 * child process and judge it by its exit status or signal, its stderr and the files under a
 * temporary HOME. There a page reports through its document title, which is also the sign to close
 * the window, so a page must finish its work before it sets the title.
 */
#include <glib/gstdio.h>
#include <unistd.h>
#include <signal.h>

#include <fstream>

#include "fixture.h"
#include "kelto/runtime/gobject_ptr.h"
#include "kelto/shell/panel_address.h"

namespace kelto::testing {
namespace {

constexpr char kTitle[] = "دستیارِ نوشتن";

// A widget has no GdkWindow until it is realized, so an early call answers false instead of asking
// a null window for its state. That lets wait_until poll this from the start.
bool is_maximized(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED);
}

// GTK reports this size in the same measure that gtk_window_resize takes, so results compare
// directly with the sizes the tests expect.
std::pair<int, int> inner_size(GtkWindow* window) {
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  return {width, height};
}

class MainWindow : public ShellTest {};

// What the window shows for the compiled-in panel address.
std::string configured_address() {
  // Asks the shell's own decision, so the test holds for whichever panel address was compiled in.
  // An error, or a kind other than External, gives the placeholder's address.
  auto decided = shell::decide_window_content(settings::kPanelUrl);
  if (decided.ok() && decided.value().kind == shell::WindowContent::Kind::External) return settings::kPanelUrl;
  return "kelto-app://localhost/index.html";
}

TEST_F(MainWindow, OpensMaximizedAndTitledOnTheConfiguredAddress) {
  start_shell_with(std::nullopt);  // the compiled-in panel address
  EXPECT_EQ(webkit_web_view_get_uri(view()), configured_address());
  EXPECT_STREQ(gtk_window_get_title(window()), kTitle);
  // Maximizing is a request that the window manager answers with a later event, so the state is
  // polled and not read once.
  EXPECT_TRUE(wait_until([&] { return is_maximized(window()); })) << "the window was never maximized";
  EXPECT_TRUE(gtk_widget_is_focus(GTK_WIDGET(view()))) << "the page does not have the keyboard focus";
}

TEST_F(MainWindow, UnmaximizedSizeAndMinimums) {
  start_shell("<!doctype html><p>panel</p>");
  // The window must be maximized before it is unmaximized; sent earlier, the second request could
  // overtake the first and the size check would measure the wrong state.
  ASSERT_TRUE(wait_until([&] { return is_maximized(window()); }));

  gtk_window_unmaximize(window());
  // State and size can change in separate events, so both stand in one condition: the maximized
  // flag may be gone while the old size is still reported.
  EXPECT_TRUE(wait_until([&] { return !is_maximized(window()) && inner_size(window()) == std::pair(1280, 800); }))
      << "unmaximized to " << inner_size(window()).first << "x" << inner_size(window()).second;

  // Asked for less than the minimum, the window stops at the minimum.
  gtk_window_resize(window(), 100, 100);
  EXPECT_TRUE(wait_until([&] { return inner_size(window()) == std::pair(480, 360); }, 5000))
      << "resized to " << inner_size(window()).first << "x" << inner_size(window()).second;
}

// The desktop ties the window to the installed desktop file and the running
// application by these.
TEST_F(MainWindow, BelongsToTheApplicationAndIsNamedByItsIdentifier) {
  start_shell("<!doctype html>");
  GtkApplication* application = gtk_window_get_application(window());
  ASSERT_NE(application, nullptr) << "the window is not the application's";
  EXPECT_STREQ(g_application_get_application_id(G_APPLICATION(application)), settings::kIdentifier);
  EXPECT_STREQ(g_get_prgname(), settings::kIdentifier);

  const std::string id = std::string(settings::kIdentifier);
  // The window as the desktop sees it, once shown.
  const std::string look = "xprop -id $(xdotool search --onlyvisible --pid " + std::to_string(getpid()) +
                           " | head -n 1) _GTK_APPLICATION_ID WM_CLASS >&2";
  ProcessOutcome shown;
  // Until xdotool finds a visible window, xprop gets no usable id and fails. The shell command
  // ends with xprop's status, so zero means the properties were read. They go to stderr, and
  // `shown` keeps the last attempt. The wait's own result is not checked: after a timeout the
  // expectations below fail and print that attempt.
  wait_until([&] { return (shown = run_process({"sh", "-c", look}, {})).exit_status == 0; }, 10000);
  EXPECT_NE(shown.err.find("_GTK_APPLICATION_ID(UTF8_STRING) = \"" + id + "\""), std::string::npos) << shown.err;
  EXPECT_NE(shown.err.find("WM_CLASS(STRING) = \"" + id + "\", \"" + id + "\""), std::string::npos) << shown.err;
}

TEST_F(MainWindow, PageSettings) {
  start_shell("<!doctype html>");
  WebKitSettings* settings = webkit_web_view_get_settings(view());
  EXPECT_TRUE(webkit_settings_get_enable_javascript(settings));
  EXPECT_FALSE(webkit_settings_get_javascript_can_access_clipboard(settings));
  EXPECT_FALSE(webkit_settings_get_enable_developer_extras(settings)) << "no web inspector";
  // A fresh settings object supplies WebKit's default user agent, so the comparison needs no
  // version-dependent text and fails if the shell changes the string.
  const runtime::GObjectPtr<WebKitSettings> defaults(webkit_settings_new());
  EXPECT_STREQ(webkit_settings_get_user_agent(settings), webkit_settings_get_user_agent(defaults.get()));
  EXPECT_FALSE(webkit_web_view_is_ephemeral(view())) << "website data must persist";
}

TEST_F(MainWindow, CarriesTheDefaultIcon) {
  start_shell("<!doctype html>");
  GList* icons = gtk_window_get_default_icon_list();
  ASSERT_NE(icons, nullptr);
  auto* icon = GDK_PIXBUF(icons->data);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  // The list is a copy, but its pixbufs still belong to GTK, so the list cells are freed and
  // `icon` is not unreferenced.
  g_list_free(icons);
}

// The bridge is the main window's top-frame initialization script.
TEST_F(MainWindow, TopFrameScriptRunsBeforePageScriptsOnEveryDocumentAndNeverInFrames) {
  const std::string frame = R"(<!doctype html><script>
      parent.postMessage({frameSawBridge: typeof window.__KELTO_DESKTOP__ !== 'undefined',
                          frameHasApi: typeof window.__KELTO__ === 'object'}, '*');</script>)";
  // The flags are read by the first script in the head, so they are true only if the injected
  // scripts ran before it. The message listener is added there too, before the iframes are parsed,
  // so no report is missed.
  start_shell(R"(<!doctype html><html><head><script>
      window.firstScriptSawBridge = window.__KELTO_DESKTOP_BRIDGE_INSTALLED__ === true;
      window.firstScriptSawApi = typeof window.__KELTO__?.core?.invoke === 'function';
      window.frameReports = [];
      addEventListener('message', e => { if ('frameSawBridge' in e.data) frameReports.push(e.data); });
      </script></head><body>
      <iframe src="kelto-test://frames/frame.html"></iframe><iframe srcdoc="<p>x</p>"></iframe>
      </body></html>)",
              kPanelUri, {{"frames/frame.html", frame}});
  ASSERT_TRUE(wait_for_load());
  // The first frame's report is a message that may arrive after the load has ended, hence the
  // loop. The srcdoc frame shares its parent's origin, so its window can be inspected directly.
  auto seen = run_js(R"(
      while (frameReports.length < 1) await new Promise(r => setTimeout(r, 10));
      const srcdoc = document.querySelectorAll('iframe')[1].contentWindow;
      return {bridge: firstScriptSawBridge, api: firstScriptSawApi, frame: frameReports[0],
              srcdocBridge: typeof srcdoc.__KELTO_DESKTOP__ !== 'undefined'};)");
  // The frame lacks the bridge yet has the __KELTO__ object: the top-frame limit applies to the
  // bridge, not to the API.
  EXPECT_EQ(seen, nlohmann::json::parse(R"({"bridge": true, "api": true, "srcdocBridge": false,
                                            "frame": {"frameSawBridge": false, "frameHasApi": true}})"));

  // Counted before the reload; read afterwards, the number could already include the new load and
  // the wait would time out.
  const int before = loads_finished();
  webkit_web_view_reload(view());
  ASSERT_TRUE(wait_until([&] { return loads_finished() > before; }));
  EXPECT_EQ(run_js("return firstScriptSawBridge;"), true) << "not injected again after a reload";
}

TEST_F(MainWindow, PlaceholderPageIsAnEmptyLocalPageWithoutPolicy) {
  const std::string capital_scheme = "HTTPS://" + std::string(settings::kPanelHost) + "/";
  // None of these is an error: a file address, an empty one and an upper-case scheme on the
  // panel's own host all lead to the local page. An address that is refused outright aborts the
  // shell, as InvalidPanelAddressAbortsWithItsName shows.
  for (const std::string& address : {std::string("file:///tmp/panel.html"), std::string(), capital_scheme}) {
    auto decided = shell::decide_window_content(address);
    ASSERT_TRUE(decided.ok());
    ASSERT_EQ(decided.value().kind, shell::WindowContent::Kind::AppPage) << address;
  }
  start_shell_with(runtime::WindowContent::app_page("index.html"));
  ASSERT_TRUE(wait_for_load());
  EXPECT_STREQ(webkit_web_view_get_uri(view()), "kelto-app://localhost/index.html");
  WebKitURIResponse* response = webkit_web_resource_get_response(webkit_web_view_get_main_resource(view()));
  ASSERT_NE(response, nullptr);
  EXPECT_STREQ(webkit_uri_response_get_mime_type(response), "text/html");
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  // A response without a header object also counts as having no policy, so null is tested before
  // the lookup.
  EXPECT_TRUE(!headers || !soup_message_headers_get_one(headers, "Content-Security-Policy"));
  auto page = run_js(R"(
      return {text: document.body.innerText, scripts: document.scripts.length,
              styles: document.querySelectorAll('style, link').length, name: await __KELTO__.app.getName()};)");
  EXPECT_EQ(page["text"], "");
  EXPECT_EQ(page["styles"], 0);
  EXPECT_EQ(page["scripts"], 0);
  EXPECT_EQ(page["name"], settings::kProductName) << "the placeholder page is a local page that may call commands";
}

// ---------------------------------------------------------------------------
// Whole-process behaviour.

struct ShellRun {
  ProcessOutcome outcome;
};

// The temporary ofstream closes at the end of its statement, so the page is fully written before
// the child starts. A second call with the same `dir` overwrites page.html but leaves the stored
// data alone.
ShellRun run_test_shell(const TempDir& dir, const std::string& html, const std::vector<std::string>& env) {
  const std::string page = dir.file("page.html");
  std::ofstream(page) << html;
  std::vector<std::string> all = {"KELTO_TEST_HTML_FILE=" + page, std::string("KELTO_TEST_BASE_URI=") + kPanelUri,
                                  "KELTO_TEST_CLOSE_ON_TITLE=done"};
  all.insert(all.end(), env.begin(), env.end());
  return {run_process({test_shell_executable()}, all, 60000)};
}

// The title is set in the transaction's oncomplete, so the window does not close before the
// database write is committed. The cookie needs max-age, as a session cookie would not outlive the
// process.
constexpr char kStorePage[] = R"(<!doctype html><script>
  localStorage.setItem('draft', 'سلام');
  document.cookie = 'session=abc; max-age=86400; Secure; SameSite=Lax';
  const open = indexedDB.open('notes', 1);
  open.onupgradeneeded = () => open.result.createObjectStore('n');
  open.onsuccess = () => {
    const tx = open.result.transaction('n', 'readwrite');
    tx.objectStore('n').put('kept', 'k');
    tx.oncomplete = () => { document.title = 'done'; };
  };
</script>)";

// Creates no object store of its own, so 'n' and its value must come from the earlier run of
// kStorePage.
constexpr char kReadPage[] = R"(<!doctype html><script>
  const open = indexedDB.open('notes', 1);
  open.onsuccess = () => {
    const get = open.result.transaction('n').objectStore('n').get('k');
    get.onsuccess = () => {
      document.title = 'done ' + JSON.stringify([localStorage.getItem('draft'), document.cookie, get.result]);
    };
  };
  open.onerror = () => { document.title = 'done no database'; };
</script>)";

class WholeProcess : public ::testing::Test {};

TEST_F(WholeProcess, WebsiteDataSurvivesARestartInTheDataHome) {
  struct Case {
    const char* name;
    bool relative;
  };
  for (const Case& c : {Case{"absolute XDG_DATA_HOME", false}, Case{"relative XDG_DATA_HOME", true}}) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps one case's stored data from satisfying the next.
    TempDir dir;
    const std::string home = dir.file("home");
    g_mkdir_with_parents(home.c_str(), 0700);
    // The XDG rules have relative paths ignored, so "relative/data" must lead to .local/share
    // under HOME, while the absolute path is used as given.
    const std::string data_home = c.relative ? "relative/data" : dir.file("data");
    const std::vector<std::string> env = {"HOME=" + home, "XDG_DATA_HOME=" + data_home,
                                          "XDG_CACHE_HOME=" + dir.file("cache")};
    auto first = run_test_shell(dir, kStorePage, env);
    // These assertions end the whole test, since a second run proves nothing when the first one
    // failed to store its data.
    ASSERT_TRUE(first.outcome.exited) << first.outcome.err;
    ASSERT_EQ(first.outcome.exit_status, 0);

    const std::string expected_dir =
        (c.relative ? home + "/.local/share" : data_home) + "/" + settings::kIdentifier;
    EXPECT_TRUE(g_file_test((expected_dir + "/cookies.sqlite").c_str(), G_FILE_TEST_EXISTS)) << expected_dir;

    // The second run reports through its title what it found.
    auto second = run_test_shell(dir, kReadPage, env);
    ASSERT_TRUE(second.outcome.exited) << second.outcome.err;
    EXPECT_EQ(second.outcome.exit_status, 0);
    EXPECT_NE(second.outcome.err.find(R"(kelto-test-title: done ["سلام","session=abc","kept"])"), std::string::npos)
        << second.outcome.err;
  }
}

TEST_F(WholeProcess, ClosingTheWindowEndsWithStatusZero) {
  TempDir dir;
  auto run = run_test_shell(dir, "<!doctype html><script>document.title = 'done';</script>",
                            {"HOME=" + dir.path(), "XDG_DATA_HOME=" + dir.file("data")});
  EXPECT_TRUE(run.outcome.exited) << "signal " << run.outcome.signal << "\n" << run.outcome.err;
  EXPECT_EQ(run.outcome.exit_status, 0);
}

TEST_F(WholeProcess, NoDisplayAbortsBeforeAnyWindow) {
  TempDir dir;
  auto run = run_process({shell_executable()}, {"DISPLAY=", "WAYLAND_DISPLAY=", "HOME=" + dir.path()}, 30000);
  EXPECT_EQ(run.signal, SIGABRT);
  EXPECT_NE(run.err.find("Failed to initialize gtk backend!"), std::string::npos) << run.err;
  // With this HOME, website data would belong under .local/share; its absence shows that the abort
  // came before any was stored.
  EXPECT_FALSE(g_file_test(dir.file(std::string(".local/share/") + settings::kIdentifier).c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(WholeProcess, InvalidPanelAddressAbortsWithItsName) {
  TempDir dir;
  // The panel address is compiled in, so an invalid one needs an executable of its own, whose path
  // the macro gives.
  auto run = run_process({KELTO_BAD_URL_SHELL}, {"HOME=" + dir.path()}, 30000);
  EXPECT_EQ(run.signal, SIGABRT);
  EXPECT_NE(run.err.find("invalid KELTO_PANEL_URL: missing-scheme-non-relative-URL"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace kelto::testing
