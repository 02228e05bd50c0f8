// Windows from their descriptions: the toplevel, its one web view with the
// init scripts and page settings, the window's decisions and features. The
// application adds its own part (app_windows.cpp).

#include "window_features.h"

namespace kelto::runtime {
namespace {

using UserScriptPtr = Owned<WebKitUserScript, webkit_user_script_unref>;

GObjectPtr<WebKitUserContentManager> content_manager_with(const std::vector<InitScript>& scripts) {
  GObjectPtr<WebKitUserContentManager> manager(webkit_user_content_manager_new());
  for (const auto& script : scripts) {
    UserScriptPtr user_script(webkit_user_script_new(script.source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(manager.get(), user_script.get());
  }
  return manager;
}

GObjectPtr<WebKitSettings> page_settings() {
  // JavaScript on; no clipboard access of the page's own; no inspector. The
  // user agent stays the engine's.
  return GObjectPtr<WebKitSettings>(webkit_settings_new_with_settings(
      "enable-javascript", TRUE, "javascript-can-access-clipboard", FALSE, "enable-developer-extras", FALSE,
      nullptr));
}

void set_size(GtkWindow* window, const WindowDescription& description) {
  gtk_window_set_default_size(window, description.width, description.height);
  if (description.min_width > 0 || description.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = description.min_width;
    geometry.min_height = description.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
}

}  // namespace

GtkWindow* new_toplevel(GtkApplication* application, const WindowDescription& description) {
  auto* toplevel = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // The application keeps running while it has a window, and the desktop
  // learns whose window this is.
  gtk_window_set_application(toplevel, application);
  gtk_window_set_title(toplevel, description.title.c_str());
  // The label tells the application's windows apart, to the session and to
  // whatever looks for one of them.
  gtk_window_set_role(toplevel, description.label.c_str());
  set_size(toplevel, description);
  return toplevel;
}

WindowRef open_window(const WindowHome& home, const WindowDescription& description, GtkWindow* toplevel) {
  auto manager = content_manager_with(description.init_scripts);
  auto settings = page_settings();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", home.context, "user-content-manager",
                                            manager.get(), "settings", settings.get(), nullptr));
  if (!view) return nullptr;

  auto window = std::make_shared<Window>();
  window->label = description.label;
  window->data_directory = home.data_directory;
  window->network_monitor = home.options.network_monitor
                                ? home.options.network_monitor
                                : GObjectPtr<GNetworkMonitor>::ref(g_network_monitor_get_default());
  window->save_chooser = home.options.save_chooser;
  window->access = home.access;
  window->content = description.content;
  window->behaviour = description.behaviour;
  // Shorter waits, where the options give them, instead of the behaviour's.
  LoadRetry& retry = window->behaviour.retry;
  retry.first_wait = home.options.first_retry_wait.value_or(retry.first_wait);
  retry.longest_wait = home.options.longest_retry_wait.value_or(retry.longest_wait);
  window->view = view;
  window->window = toplevel ? toplevel : new_toplevel(home.application, description);
  // The view fills the window below whatever bars the features show.
  window->layout = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_box_pack_end(window->layout, GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->layout));

  connect_window_decisions(window);
  install_window_features(window);
  return window;
}

void set_default_window_icons(const std::vector<std::string>& resources) {
  std::vector<GObjectPtr<GdkPixbuf>> icons;
  for (const auto& resource : resources) {
    GError* raw = nullptr;
    GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_resource(resource.c_str(), &raw));
    GErrorPtr error(raw);
    if (icon) icons.push_back(std::move(icon));
  }
  if (icons.empty()) return;
  // The list holds its own references.
  GList* list = nullptr;
  for (auto it = icons.rbegin(); it != icons.rend(); ++it) list = g_list_prepend(list, it->get());
  gtk_window_set_default_icon_list(list);
  g_list_free(list);
}

}  // namespace kelto::runtime
