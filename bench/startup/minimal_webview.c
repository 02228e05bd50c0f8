/* The floor for the start-up benchmark: one GtkWindow with one WebKitWebView
 * on the default web context, default settings, no extension and no user
 * scripts. It takes the same environment contract as the in-memory test
 * shell so the benchmark drives both the same way:
 *   KELTO_TEST_HTML_FILE, KELTO_TEST_BASE_URI: the page and its address.
 *   KELTO_TEST_CLOSE_ON_TITLE: once the title begins with this text, write
 *   "kelto-test-title: <title>" to standard error and close the window.
 * The window has the shell's geometry (1280x800, maximized) so both draw the
 * same surface. Its web process runs in the engine's sandbox, as the shell's
 * does where the machine allows (the engine's
 * WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS turns it off for both).
 *   KELTO_BENCH_SPELLING: comma-separated dictionary names ("fa_IR,en_US");
 *   when set, spell checking is on in those languages from the start, as a
 *   plain program would have it. */

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static void close_on_title(GObject *view, GParamSpec *pspec, gpointer window) {
  (void)pspec;
  const char *prefix = g_getenv("KELTO_TEST_CLOSE_ON_TITLE");
  const char *title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
  if (prefix && title && g_str_has_prefix(title, prefix)) {
    g_printerr("kelto-test-title: %s\n", title);
    gtk_window_close(GTK_WINDOW(window));
  }
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  const char *file = g_getenv("KELTO_TEST_HTML_FILE");
  const char *base = g_getenv("KELTO_TEST_BASE_URI");
  char *html = NULL;
  if (!file || !base || !g_file_get_contents(file, &html, NULL, NULL)) {
    g_printerr("minimal_webview: set KELTO_TEST_HTML_FILE and KELTO_TEST_BASE_URI\n");
    return 2;
  }

  webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
  const char *spelling = g_getenv("KELTO_BENCH_SPELLING");
  if (spelling && *spelling) {
    char **languages = g_strsplit(spelling, ",", -1);
    webkit_web_context_set_spell_checking_enabled(webkit_web_context_get_default(), TRUE);
    webkit_web_context_set_spell_checking_languages(webkit_web_context_get_default(),
                                                    (const char *const *)languages);
    g_strfreev(languages);
  }
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  if (g_getenv("KELTO_TEST_CLOSE_ON_TITLE"))
    g_signal_connect(view, "notify::title", G_CALLBACK(close_on_title), window);

  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, base);
  g_free(html);
  gtk_window_maximize(GTK_WINDOW(window));
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  gtk_main();
  return 0;
}
