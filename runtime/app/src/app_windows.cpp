// The application's part of each window: the page-call route, the page's
// notifications, and the end of the application when the last window
// closes.

#include "app_impl.h"
#include "kelto/runtime/call_router.h"

namespace kelto::runtime {
namespace {

void on_window_destroy(GtkWidget* toplevel, gpointer data) noexcept {
  static_cast<App::Impl*>(data)->window_destroyed(toplevel);
}

// Kept apart from on_window_destroy, so that open_waiting_windows() can disconnect just this
// handler by its function once a toplevel stops waiting.
void on_waiting_window_destroy(GtkWidget* toplevel, gpointer data) noexcept {
  static_cast<App::Impl*>(data)->waiting_window_destroyed(toplevel);
}

}  // namespace

Result<Unit> App::Impl::create_window(const WindowDescription& description) {
  if (runs_elsewhere()) return fail("the application's windows are shown by its other instance");
  if (engine_ready()) return open_described_window(description, nullptr);
  // The title shows, and the window answers, while the disk or the
  // sandbox's trial makes the engine wait.
  GtkWindow* toplevel = new_toplevel(application.get(), description);
  // The user may close the toplevel while the engine still waits. This handler then drops its
  // entry, so open_waiting_windows() never meets a destroyed pointer.
  g_signal_connect(toplevel, "destroy", G_CALLBACK(on_waiting_window_destroy), this);
  if (description.maximized) gtk_window_maximize(toplevel);
  gtk_widget_show(GTK_WIDGET(toplevel));
  waiting_windows.push_back({description, toplevel});
  return Unit{};
}

void App::Impl::open_waiting_windows() {
  std::vector<WaitingWindow> waiting;
  waiting.swap(waiting_windows);
  for (auto& [description, toplevel] : waiting) {
    // From here the toplevel is in neither list. With the handler gone, destroying it after a
    // failure below cannot end the run while later windows are still to be opened.
    g_signal_handlers_disconnect_by_func(toplevel, reinterpret_cast<gpointer>(on_waiting_window_destroy), this);
    if (auto opened = open_described_window(description, toplevel); !opened) {
      g_warning("a window could not be opened: %s", opened.error().c_str());
      gtk_widget_destroy(GTK_WIDGET(toplevel));
    }
  }
  // Failed windows were destroyed unheard, so the check comes once, after the loop: if two waited
  // and both failed, the run ends; if one opened, it goes on. When nothing waited, the check is
  // skipped, as the set-up may not have made its first window yet.
  if (!waiting.empty()) end_when_no_window_is_left();
}

void App::Impl::waiting_window_destroyed(GtkWidget* toplevel) {
  std::erase_if(waiting_windows, [&](const WaitingWindow& w) { return GTK_WIDGET(w.toplevel) == toplevel; });
  end_when_no_window_is_left();
}

Result<Unit> App::Impl::open_described_window(const WindowDescription& description, GtkWindow* toplevel) {
  // engine_ready() also holds when the data directory is taken but there is no context, so that
  // case is turned into an error here.
  if (!context) return fail("the web context could not be made");
  const WindowHome home{application.get(), context.get(), data_directory, options.windows, &config.access};
  WindowRef window = open_window(home, description, toplevel);
  if (!window) return fail("the web view could not be created");
  // The route, the notifications and the destroy handler are connected before the content loads,
  // so that the page's first calls already find them.
  route_page_calls(window->view,
                   {window->label, &config.access, [this](std::string_view command, const Payload& payload,
                                                          Reply& reply) { return answer_page_call(command, payload, reply); }});
  send_notifications_through_application(*window);
  g_signal_connect(window->window, "destroy", G_CALLBACK(on_window_destroy), this);

  load_window_content(*window);
  if (description.maximized) gtk_window_maximize(window->window);
  gtk_widget_show_all(GTK_WIDGET(window->window));
  gtk_widget_grab_focus(GTK_WIDGET(window->view));
  windows.push_back(std::move(window));
  return Unit{};
}

void App::Impl::window_destroyed(GtkWidget* toplevel) {
  std::erase_if(windows, [&](const WindowRef& w) { return GTK_WIDGET(w->window) == toplevel; });
  end_when_no_window_is_left();
}

void App::Impl::end_when_no_window_is_left() {
  // Closing the last window ends the application normally.
  if (windows.empty() && waiting_windows.empty()) {
    // Stored before quit(), which ends the run with the code kept in `exit`.
    exit->code.store(0);
    quit();
  }
}


// Built-in names are tried first, so the application's handler cannot replace one. Without a
// handler, an unknown name gives false.
bool App::Impl::answer_page_call(std::string_view command, const Payload& payload, Reply& reply) {
  if (handle_builtin(command, payload, reply)) return true;
  Invocation call{command, payload, reply, *app};
  return handler && handler(call);
}

}  // namespace kelto::runtime
