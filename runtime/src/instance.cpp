#include "instance.h"

#include <glib-unix.h>
#include <signal.h>

#include <vector>

namespace kelto::runtime {
namespace {

void on_activate(GApplication*, gpointer data) noexcept { static_cast<App::Impl*>(data)->activated(); }

// Losing the name (released before an update's installer starts, or taken
// over by a successor) must not end the application: it still has its exit
// delay to live, with its window open.
gboolean on_name_lost(GApplication*, gpointer) noexcept { return TRUE; }

gboolean on_session_end(gpointer data) noexcept {
  static_cast<App::Impl*>(data)->end_for_session();
  return G_SOURCE_CONTINUE;
}

GObjectPtr<GtkApplication> registered_application(App::Impl& impl, const char* identifier, GApplicationFlags flags,
                                                   std::string& failure) {
  GObjectPtr<GtkApplication> application(gtk_application_new(identifier, flags));
  GApplication* base = G_APPLICATION(application.get());
  // The toolkit would look for menus, shortcuts and icons under the
  // identifier's resource path at registration, which costs some 30 ms of
  // start-up; the application keeps none there.
  g_application_set_resource_base_path(base, nullptr);
  g_signal_connect(base, "activate", G_CALLBACK(on_activate), &impl);
  g_signal_connect(base, "name-lost", G_CALLBACK(on_name_lost), nullptr);
  GError* raw = nullptr;
  if (g_application_register(base, nullptr, &raw)) return application;
  GErrorPtr error(raw);
  failure = error ? error->message : "registration failed";
  return {};
}

}  // namespace

GObjectPtr<GtkApplication> join_session(App::Impl& impl, const std::string& identifier) {
  std::string failure = "not a valid application identifier";
  if (g_application_id_is_valid(identifier.c_str())) {
    // A successor may take the name over, as after an update.
    const auto flags = impl.options.unique ? G_APPLICATION_ALLOW_REPLACEMENT : G_APPLICATION_NON_UNIQUE;
    // Without a session bus GLib registers the application as one of many.
    if (auto application = registered_application(impl, identifier.c_str(), flags, failure)) return application;
  }
  g_message("running on its own, not on the session bus: %s", failure.c_str());
  // Without an identifier the application never touches the bus, so its
  // registration cannot fail.
  return registered_application(impl, nullptr, G_APPLICATION_NON_UNIQUE, failure);
}

void flush_session(GtkApplication* application) {
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application))) {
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
  return application && g_application_get_is_remote(G_APPLICATION(application.get()));
}

void App::Impl::activated() {
  if (!setup) return present_windows();
  // The hook runs inside the loop, on its first iteration; until it has made
  // its windows, the application is held so that the run does not end.
  GApplication* base = G_APPLICATION(application.get());
  g_application_hold(base);
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) noexcept -> gboolean {
        auto* impl = static_cast<App::Impl*>(data);
        impl->run_setup(*impl->app);
        g_application_release(G_APPLICATION(impl->application.get()));
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void App::Impl::present_windows() {
  for (const auto& window : windows) gtk_window_present(GTK_WINDOW(window->window));
}

void App::Impl::end_for_session() {
  if (windows.empty()) {
    exit->code.store(0);
    quit();
    return;
  }
  // Destroying a window takes its record out of the list.
  std::vector<GtkWidget*> open;
  for (const auto& window : windows) open.push_back(GTK_WIDGET(window->window));
  for (GtkWidget* window : open) gtk_widget_destroy(window);
}

}  // namespace kelto::runtime
