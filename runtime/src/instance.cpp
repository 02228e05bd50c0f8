#include "instance.h"

#include <glib-unix.h>
#include <signal.h>

#include <vector>

#include "kelto/runtime/testing.h"

namespace kelto::runtime {
namespace {

bool& other_instances_allowed() {
  static bool allowed = false;
  return allowed;
}

void on_activate(GApplication*, gpointer data) noexcept { static_cast<App::Impl*>(data)->present_windows(); }

// Losing the name (released before an update's installer starts, or taken
// over by a successor) must not end the application: it still has its exit
// delay to live, with its window open.
gboolean on_name_lost(GApplication*, gpointer) noexcept { return TRUE; }

gboolean on_session_end(gpointer data) noexcept {
  static_cast<App::Impl*>(data)->end_for_session();
  return G_SOURCE_CONTINUE;
}

}  // namespace

void testing::allow_other_instances() { other_instances_allowed() = true; }

GObjectPtr<GtkApplication> join_session(App::Impl& impl, const std::string& identifier) {
  if (!g_application_id_is_valid(identifier.c_str())) return {};
  // A successor may take the name over, as after an update.
  const auto flags = other_instances_allowed() ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_ALLOW_REPLACEMENT;
  GObjectPtr<GtkApplication> instance(gtk_application_new(identifier.c_str(), flags));
  // The toolkit would look for menus, shortcuts and icons under the
  // identifier's resource path at registration, which costs some 30 ms of
  // start-up; the application keeps none there.
  g_application_set_resource_base_path(G_APPLICATION(instance.get()), nullptr);
  g_signal_connect(instance.get(), "activate", G_CALLBACK(on_activate), &impl);
  g_signal_connect(instance.get(), "name-lost", G_CALLBACK(on_name_lost), nullptr);
  GError* raw = nullptr;
  // Without a session bus GLib registers the application as one of many;
  // any other failure leaves it running on its own as well.
  if (!g_application_register(G_APPLICATION(instance.get()), nullptr, &raw)) {
    GErrorPtr error(raw);
    g_message("running on its own, not on the session bus: %s", error ? error->message : "registration failed");
    return {};
  }
  return instance;
}

void ask_running_instance_to_show(GtkApplication* instance) {
  // A remote application's activation is a D-Bus call that expects no
  // reply; it has to be written out before the process ends.
  g_application_activate(G_APPLICATION(instance));
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(instance))) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
}

void release_session_name(GtkApplication* instance) {
  GApplication* application = G_APPLICATION(instance);
  GDBusConnection* bus = g_application_get_dbus_connection(application);
  if (!bus || g_application_get_is_remote(application)) return;
  // Synchronous, so that the name is free before the caller starts the
  // program that is to take it.
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", g_application_get_application_id(application)), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
  GErrorPtr error(raw);
  if (error) g_message("the application's name on the session bus could not be released: %s", error->message);
}

SessionEndSignals::SessionEndSignals(App::Impl& impl)
    : terminate_(g_unix_signal_add(SIGTERM, on_session_end, &impl)),
      hang_up_(g_unix_signal_add(SIGHUP, on_session_end, &impl)) {}

SessionEndSignals::~SessionEndSignals() {
  g_source_remove(terminate_);
  g_source_remove(hang_up_);
}

bool App::Impl::runs_elsewhere() const {
  return instance && g_application_get_is_remote(G_APPLICATION(instance.get()));
}

void App::Impl::present_windows() {
  for (const auto& window : windows) gtk_window_present(GTK_WINDOW(window->window));
}

void App::Impl::end_for_session() {
  if (windows.empty()) {
    exit->code.store(0);
    g_main_loop_quit(exit->loop.get());
    return;
  }
  // Destroying a window takes its record out of the list.
  std::vector<GtkWidget*> open;
  for (const auto& window : windows) open.push_back(window->window);
  for (GtkWidget* window : open) gtk_widget_destroy(window);
}

}  // namespace kelto::runtime
