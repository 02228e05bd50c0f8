// The shell with an in-memory page instead of the panel address, for tests
// that need a whole process: exit status, restarts, fatal stops.
//   KELTO_TEST_HTML_FILE, KELTO_TEST_BASE_URI: the page and its address.
//   KELTO_TEST_CLOSE_ON_TITLE: once the page's title begins with this text,
//   write the title to standard error and close the window the way its
//   close button does.
//   KELTO_TEST_SAY_TITLES: write every title the page takes to standard
//   error, so that a test can act on the running program.
//   KELTO_TEST_RELEASE_IDENTITY: give up the application's identity once the
//   window is up, as an update does before its installer starts, and say so
//   on standard error.

#include <glib.h>
#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "kelto/runtime/testing.h"
#include "kelto/runtime/testing_webkit.h"
#include "kelto/shell/shell.h"

namespace {

void on_title(GObject* view, GParamSpec*, gpointer data) {
  const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
  if (!title) return;
  const char* close_prefix = g_getenv("KELTO_TEST_CLOSE_ON_TITLE");
  const bool closes = close_prefix && g_str_has_prefix(title, close_prefix);
  if (closes || g_getenv("KELTO_TEST_SAY_TITLES")) g_printerr("kelto-test-title: %s\n", title);
  if (closes) gtk_window_close(GTK_WINDOW(data));
}

}  // namespace

int main() {
  kelto::runtime::testing::set_extension_directory(KELTO_WEBEXT_DIR);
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
  auto app = kelto::shell::build_shell(content);
  if (g_getenv("KELTO_TEST_CLOSE_ON_TITLE") || g_getenv("KELTO_TEST_SAY_TITLES")) {
    kelto::runtime::testing::run_setup_now(*app);
    WebKitWebView* view = kelto::runtime::testing::web_view(*app, "main");
    GtkWindow* window = kelto::runtime::testing::gtk_window(*app, "main");
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), window);
  }
  if (g_getenv("KELTO_TEST_RELEASE_IDENTITY")) {
    kelto::runtime::testing::run_setup_now(*app);
    app->release_identity();
    g_printerr("kelto-test: identity released\n");
  }
  app->run_and_exit();
}
