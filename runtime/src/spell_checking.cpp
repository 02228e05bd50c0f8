// Spell checking starts once the window's first page has loaded: the engine
// reads the dictionaries on the main thread, and a window that waits for them
// would show its page half a second later.

#include "spelling.h"
#include "window_features.h"

namespace kelto::runtime {
namespace {

gboolean start_when_idle(gpointer data) noexcept {
  start_spell_checking(WEBKIT_WEB_CONTEXT(data));
  return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) noexcept {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_load_changed), nullptr);
  // After what the load itself still has to do, such as the page's first
  // paint.
  g_idle_add_full(G_PRIORITY_LOW, start_when_idle, g_object_ref(webkit_web_view_get_context(view)),
                  g_object_unref);
}

}  // namespace

void install_spell_checking(const WindowRef& window) {
  g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

}  // namespace kelto::runtime
