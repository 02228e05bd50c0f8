#include "kelto/runtime/instance.h"

#include <glib-unix.h>
#include <signal.h>

#include <utility>

namespace kelto::runtime {
namespace {

// Losing the name (released before an update's installer starts, or taken
// over by a successor) must not end the application: it still has its exit
// delay to live, with its window open.
gboolean on_name_lost(GApplication*, gpointer) noexcept { return TRUE; }

gboolean on_session_end(gpointer data) noexcept {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_CONTINUE;
}

GObjectPtr<GtkApplication> registered_application(const char* identifier, GApplicationFlags flags,
                                                   std::string& failure) {
  GObjectPtr<GtkApplication> application(gtk_application_new(identifier, flags));
  GApplication* base = G_APPLICATION(application.get());
  // The toolkit would look for menus, shortcuts and icons under the
  // identifier's resource path at registration, which costs some 30 ms of
  // start-up; the application keeps none there.
  g_application_set_resource_base_path(base, nullptr);
  g_signal_connect(base, "name-lost", G_CALLBACK(on_name_lost), nullptr);
  GError* raw = nullptr;
  if (g_application_register(base, nullptr, &raw)) return application;
  GErrorPtr error(raw);
  failure = error ? error->message : "registration failed";
  return {};
}

}  // namespace

GObjectPtr<GtkApplication> join_session(const std::string& identifier, bool unique) {
  std::string failure = "not a valid application identifier";
  if (g_application_id_is_valid(identifier.c_str())) {
    // A successor may take the name over, as after an update.
    const auto flags = unique ? G_APPLICATION_ALLOW_REPLACEMENT : G_APPLICATION_NON_UNIQUE;
    // Without a session bus GLib registers the application as one of many.
    if (auto application = registered_application(identifier.c_str(), flags, failure)) return application;
  }
  g_message("running on its own, not on the session bus: %s", failure.c_str());
  // Without an identifier the application never touches the bus, so its
  // registration cannot fail.
  return registered_application(nullptr, G_APPLICATION_NON_UNIQUE, failure);
}

void flush_session(GtkApplication* application) {
  // A remote instance is no longer registered once it has run: GLib has
  // flushed its connection then itself.
  if (!g_application_get_is_registered(G_APPLICATION(application))) return;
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

SessionEndSignals::SessionEndSignals(std::function<void()> end)
    : end_(std::move(end)),
      terminate_(g_unix_signal_add(SIGTERM, on_session_end, &end_)),
      hang_up_(g_unix_signal_add(SIGHUP, on_session_end, &end_)),
      interrupt_(g_unix_signal_add(SIGINT, on_session_end, &end_)) {}

SessionEndSignals::~SessionEndSignals() {
  g_source_remove(terminate_);
  g_source_remove(hang_up_);
  g_source_remove(interrupt_);
}

}  // namespace kelto::runtime
