// When the web process ends: load the content again, or, after too many
// ends in a short time, stop trying and show the window's stopped page.

#include <exception>

#include "kelto/runtime/callback_boundary.h"
#include "kelto/runtime/window_rules.h"
#include "window_features.h"

namespace kelto::runtime {

struct Recovery {
  ReloadBudget reloads;
};

namespace {

gboolean recover(gpointer data) noexcept {
  if (WindowRef shown = static_cast<WeakWindow*>(data)->lock()) {
    try {
      const Window& window = *shown;
      if (window.features.crash_recovery->reloads.take(ReloadBudget::Clock::now())) {
        load_window_content(window);
      } else if (const auto& stopped = window.behaviour.pages.stopped) {
        show_local_page(window, *stopped);
      }
    } catch (const std::exception& e) {
      log_stopped_exception(__func__, e);
    }
  }
  return G_SOURCE_REMOVE;
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "the program ended it";
  }
  return "for a reason the engine did not name";
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) noexcept {
  g_warning("the web process ended: %s", termination_text(reason));
  // Load from the loop rather than from inside the engine's own report.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, recover, new WeakWindow(connected_state<Window>(data)),
                  delete_as<WeakWindow>);
}

}  // namespace

void install_crash_recovery(const WindowRef& window) {
  const CrashRecovery& rules = window->behaviour.crash;
  window->features.crash_recovery =
      std::make_shared<Recovery>(Recovery{ReloadBudget(rules.reload_limit, rules.reload_span)});
  connect(window->view, "web-process-terminated", on_web_process_terminated, window);
}

}  // namespace kelto::runtime
