// The shell with an in-memory page instead of the panel address, for tests
// that need a whole process: exit status, restarts, fatal stops.
//   KELTO_TEST_HTML_FILE, KELTO_TEST_BASE_URI: the page and its address.
//   KELTO_TEST_CLOSE_ON_TITLE: once the page's title begins with this text,
//   write the title to standard error and close the window the way its
//   close button does.
//   KELTO_TEST_SAY_TITLES: write every title the page takes to standard
//   error, so that a test can act on the running program.
//   KELTO_TEST_HIDE_ON_TITLE: once the page's title begins with this text,
//   hide the window and say so on standard error; when something shows it
//   again (another launch asking for it), say that too.
//   KELTO_TEST_RELEASE_IDENTITY: give up the application's identity once the
//   window is up, as an update does before its installer starts, and say so
//   on standard error.
//   KELTO_TEST_EXIT_DELAY_MS: the wait between an installer's start and the
//   exit, instead of the update's own.

#include <glib.h>
#include <gtk/gtk.h>

#include <chrono>
#include <optional>
#include <string>

#include "kelto/shell/shell.h"
#include "test_runtime.h"

namespace {

void on_shown_again(GtkWidget*, gpointer) { g_printerr("kelto-test: window presented\n"); }

void hide_until_presented(GtkWindow* window) {
  static bool hidden = false;
  if (hidden) return;
  hidden = true;
  gtk_widget_hide(GTK_WIDGET(window));
  g_signal_connect(window, "map", G_CALLBACK(on_shown_again), nullptr);
  g_printerr("kelto-test: window hidden\n");
}

void on_title(GObject* view, GParamSpec*, gpointer data) {
  const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
  if (!title) return;
  const char* close_prefix = g_getenv("KELTO_TEST_CLOSE_ON_TITLE");
  const bool closes = close_prefix && g_str_has_prefix(title, close_prefix);
  if (closes || g_getenv("KELTO_TEST_SAY_TITLES")) g_printerr("kelto-test-title: %s\n", title);
  if (closes) gtk_window_close(GTK_WINDOW(data));
  const char* hide_prefix = g_getenv("KELTO_TEST_HIDE_ON_TITLE");
  if (hide_prefix && g_str_has_prefix(title, hide_prefix)) hide_until_presented(GTK_WINDOW(data));
}

}  // namespace

int main() {
  std::optional<kelto::runtime::WindowContent> content;
  const char* file = g_getenv("KELTO_TEST_HTML_FILE");
  const char* base = g_getenv("KELTO_TEST_BASE_URI");
  if (file && base) {
    char* html = nullptr;
    if (g_file_get_contents(file, &html, nullptr, nullptr)) {
      content = kelto::runtime::WindowContent::in_memory(html, base);
      g_free(html);
    }
  }
  const bool watches_titles = g_getenv("KELTO_TEST_CLOSE_ON_TITLE") || g_getenv("KELTO_TEST_SAY_TITLES") ||
                              g_getenv("KELTO_TEST_HIDE_ON_TITLE");
  const bool releases_identity = g_getenv("KELTO_TEST_RELEASE_IDENTITY") != nullptr;
  kelto::runtime::RuntimeOptions options = kelto::testing::build_tree_options();
  if (const char* delay = g_getenv("KELTO_TEST_EXIT_DELAY_MS")) {
    options.exit_delay = std::chrono::milliseconds(g_ascii_strtoull(delay, nullptr, 10));
  }
  // The window must be there before the loop runs for these.
  options.set_up_when_built = watches_titles || releases_identity;
  auto app = kelto::shell::build_shell(content, std::move(options));
  if (watches_titles) {
    WebKitWebView* view = kelto::testing::application_view("main");
    GtkWindow* window = kelto::testing::application_window("main");
    if (view && window) g_signal_connect(view, "notify::title", G_CALLBACK(on_title), window);
  }
  if (releases_identity) {
    app->release_identity();
    g_printerr("kelto-test: identity released\n");
  }
  app->run_and_exit();
}
