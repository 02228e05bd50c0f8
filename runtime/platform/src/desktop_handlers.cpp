// GIO finds the default application for an address or a file and starts it
// with the launch context, which gives it the display and a startup notice;
// in a sandbox GIO asks the portal instead, which does the same outside.

#include "kelto/runtime/desktop_handlers.h"

#include <exception>
#include <memory>
#include <utility>

#include "kelto/runtime/callback_boundary.h"
#include "kelto/runtime/gobject_ptr.h"

namespace kelto::runtime {
namespace {

constexpr char kFileManager[] = "org.freedesktop.FileManager1";
constexpr char kFileManagerPath[] = "/org/freedesktop/FileManager1";

using LaunchContextPtr = GObjectPtr<GAppLaunchContext>;

LaunchContextPtr launch_context(const LaunchOrigin& origin) { return LaunchContextPtr(new_launch_context(origin)); }

// "" for a path GLib cannot make an address of (a relative one).
std::string file_uri(const std::string& path) {
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  return uri ? uri.get() : "";
}

void tell_failure(const LaunchFailed& failed, const char* where) noexcept {
  if (!failed) return;
  try {
    failed();
  } catch (const std::exception& e) {
    log_stopped_exception(where, e);
  }
}

gboolean on_failure_due(gpointer data) noexcept {
  tell_failure(*static_cast<LaunchFailed*>(data), __func__);
  return G_SOURCE_REMOVE;
}

// A failure found before anything was asked is told as late as any other.
void fail_later(LaunchFailed failed) {
  if (!failed) return;
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, on_failure_due, new LaunchFailed(std::move(failed)),
                  [](gpointer data) { delete static_cast<LaunchFailed*>(data); });
}

void on_launched(GObject*, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<LaunchFailed> failed(static_cast<LaunchFailed*>(data));
  GError* raw = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &raw)) return;
  GErrorPtr error(raw);
  g_info("the desktop opened nothing: %s", error ? error->message : "no reason given");
  tell_failure(*failed, __func__);
}

void launch_default_for(const LaunchContextPtr& context, const std::string& uri, LaunchFailed failed) {
  if (uri.empty()) {
    fail_later(std::move(failed));
    return;
  }
  g_app_info_launch_default_for_uri_async(uri.c_str(), context.get(), nullptr, on_launched,
                                          new LaunchFailed(std::move(failed)));
}

// A file to show in its folder, from the request until it is shown or the
// folder has been asked to open.
struct Showing {
  LaunchContextPtr context;
  std::string path;
  LaunchFailed failed;
};

void open_folder_of(Showing& showing) {
  GCharPtr folder(g_path_get_dirname(showing.path.c_str()));
  launch_default_for(showing.context, file_uri(folder.get()), std::move(showing.failed));
}

void on_items_shown(GObject* bus, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<Showing> showing(static_cast<Showing*>(data));
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw));
  GErrorPtr error(raw);
  if (reply) return;
  g_info("no file manager showed the file, so its folder opens: %s", error ? error->message : "no reason given");
  try {
    open_folder_of(*showing);
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
  }
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<Showing> showing(static_cast<Showing*>(data));
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, &raw));
  GErrorPtr error(raw);
  try {
    const std::string uri = file_uri(showing->path);
    if (!bus || uri.empty()) {
      open_folder_of(*showing);
      return;
    }
    const char* items[] = {uri.c_str(), nullptr};
    // No startup id: the file manager makes its own notice.
    g_dbus_connection_call(bus.get(), kFileManager, kFileManagerPath, kFileManager, "ShowItems",
                           g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           on_items_shown, showing.release());
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
  }
}

}  // namespace

GAppLaunchContext* new_launch_context(const LaunchOrigin& origin) {
  GdkDisplay* display = origin.display ? origin.display : gdk_display_get_default();
  if (!display) return g_app_launch_context_new();
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(display);
  gdk_app_launch_context_set_timestamp(context, origin.timestamp);
  return G_APP_LAUNCH_CONTEXT(context);
}

LaunchOrigin launch_origin_of(GtkWidget* widget) {
  return LaunchOrigin{widget ? gtk_widget_get_display(widget) : nullptr, gtk_get_current_event_time()};
}

void open_address(const LaunchOrigin& origin, const std::string& uri, LaunchFailed failed) {
  launch_default_for(launch_context(origin), uri, std::move(failed));
}

void open_file(const LaunchOrigin& origin, const std::string& path, LaunchFailed failed) {
  launch_default_for(launch_context(origin), file_uri(path), std::move(failed));
}

void show_in_folder(const LaunchOrigin& origin, const std::string& path, LaunchFailed failed) {
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, new Showing{launch_context(origin), path, std::move(failed)});
}

}  // namespace kelto::runtime
