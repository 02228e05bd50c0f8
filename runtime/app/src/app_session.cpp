// The application in its session: its registration, its activations and
// the end the session asks for. The session's mechanics are instance.cpp's.

#include <vector>

#include "app_impl.h"
#include "kelto/runtime/instance.h"

namespace kelto::runtime {
namespace {

void on_activate(GApplication*, gpointer data) noexcept { static_cast<App::Impl*>(data)->activated(); }

}  // namespace

void App::Impl::join_the_session() {
  application = join_session(config.identifier, options.unique);
  g_signal_connect(application.get(), "activate", G_CALLBACK(on_activate), this);
}

bool App::Impl::runs_elsewhere() const {
  return application && g_application_get_is_remote(G_APPLICATION(application.get()));
}

void App::Impl::activated() {
  // Once the data directory is taken, the sandbox's trial is short; the
  // first activation waits for its answer, so that the windows it opens
  // have their views at once. Until the disk answers, they wait as
  // toplevels instead (create_window()).
  if (context && !sandbox->decided) {
    if (activation_waits) return;
    activation_waits = true;
    // The run must not end while nothing is open yet.
    GApplication* base = G_APPLICATION(application.get());
    g_application_hold(base);
    sandbox->then = [this, base, before = std::move(sandbox->then)] {
      if (before) before();
      activation_waits = false;
      activated();
      g_application_release(base);
    };
    return;
  }
  if (!setup) return present_windows();
  // The hook runs inside the loop, on its first iteration; until it has made
  // its windows, the application is held so that the run does not end.
  GApplication* base = G_APPLICATION(application.get());
  g_application_hold(base);
  pending_setup = g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) noexcept -> gboolean {
        auto* impl = static_cast<App::Impl*>(data);
        impl->pending_setup = 0;
        impl->run_setup(*impl->app);
        g_application_release(G_APPLICATION(impl->application.get()));
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void App::Impl::present_windows() {
  for (const auto& window : windows) gtk_window_present(GTK_WINDOW(window->window));
  for (const auto& waiting : waiting_windows) gtk_window_present(waiting.toplevel);
}

void App::Impl::end_for_session() {
  if (windows.empty()) {
    // A window still waiting for the disk has nothing to write.
    exit->code.store(0);
    quit();
    return;
  }
  // Destroying a window takes its record out of the list.
  std::vector<GtkWidget*> open;
  for (const auto& window : windows) open.push_back(GTK_WIDGET(window->window));
  for (const auto& waiting : waiting_windows) open.push_back(GTK_WIDGET(waiting.toplevel));
  for (GtkWidget* window : open) gtk_widget_destroy(window);
}

}  // namespace kelto::runtime
