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

}  // namespace

Result<Unit> App::Impl::create_window(const WindowDescription& description) {
  if (!context) return fail("the application's windows are shown by its other instance");
  const WindowHome home{application.get(), context.get(), data_directory, options.windows, &config.access};
  WindowRef window = open_window(home, description);
  if (!window) return fail("the web view could not be created");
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
  // Closing the last window ends the application normally.
  if (windows.empty()) {
    exit->code.store(0);
    quit();
  }
}


bool App::Impl::answer_page_call(std::string_view command, const Payload& payload, Reply& reply) {
  if (handle_builtin(command, payload, reply)) return true;
  Invocation call{command, payload, reply, *app};
  return handler && handler(call);
}

}  // namespace kelto::runtime
