#include "kelto/runtime/instance.h"

#include <glib-unix.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// How long the desktop portal may take to come up before the application
// registers without the bus.
constexpr std::chrono::milliseconds kPortalPatience{3000};
constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";

enum class PortalStart { Answered, Silent, EndRequested };

struct PortalWait {
  bool done = false;
  bool silent = false;
  bool end_requested = false;
};

void on_portal_started(GObject* bus, GAsyncResult* result, gpointer data) noexcept {
  auto* wait = static_cast<PortalWait*>(data);
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw));
  GErrorPtr error(raw);
  // A bus with no portal to start says so at once; only a start that never
  // finishes counts.
  wait->silent = error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
  wait->done = true;
}

gboolean on_end_requested(gpointer data) noexcept {
  static_cast<PortalWait*>(data)->end_requested = true;
  return G_SOURCE_REMOVE;
}

// With no session manager on the bus, the toolkit's registration asks for
// the desktop portal and, when the bus can start one that then never
// answers, waits out the bus's whole activation timeout (25 s) on the main
// thread, deaf to signals. The portal is started here first, with a bound
// of our own; the call returns at once when it runs already or cannot be
// started at all. The session's end is heard while this waits: by the
// handler that ends at once when `ending_at_once`, else by watches of this
// wait's own. (Such watches, over that handler, would lose a signal that
// came as the wait ended: GLib hands it to a watch nobody runs any more,
// and puts the default action back when its watches go.)
PortalStart start_desktop_portal(std::chrono::milliseconds patience, bool ending_at_once) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  PortalWait wait;
  // A connection of this call's own: the process's shared one would be
  // the one the registration takes, and it must be able to go without.
  GError* raw = nullptr;
  GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr address_error(raw);
  raw = nullptr;
  GObjectPtr<GDBusConnection> bus(
      address ? g_dbus_connection_new_for_address_sync(
                    address.get(),
                    GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, nullptr, &raw)
              : nullptr);
  GErrorPtr error(raw);
  std::vector<GSource*> sources;
  if (bus) {
    g_dbus_connection_call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "StartServiceByName", g_variant_new("(su)", kPortalName, 0u), G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, static_cast<int>(patience.count()), nullptr,
                           on_portal_started, &wait);
    for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
      GSource* source = ending_at_once ? nullptr : g_unix_signal_source_new(signal_number);
      if (!source) continue;
      g_source_set_callback(source, on_end_requested, &wait, nullptr);
      g_source_attach(source, context);
      sources.push_back(source);
    }
    // The call's own timeout ends the wait; the reply comes here either way.
    while (!wait.done && !wait.end_requested) g_main_context_iteration(context, TRUE);
  }
  for (GSource* source : sources) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  g_main_context_pop_thread_default(context);
  if (wait.end_requested) return PortalStart::EndRequested;
  if (bus) g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  g_main_context_unref(context);
  return wait.silent ? PortalStart::Silent : PortalStart::Answered;
}

// The toolkit and GLib take the session bus from the environment; while
// this lives, it names none that can be reached, so that a registration
// made meanwhile runs without the bus (and the toolkit asks it nothing).
// The processes started later see the real address again.
class SessionBusHidden {
 public:
  SessionBusHidden() {
    if (const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = address;
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", TRUE);
  }
  ~SessionBusHidden() {
    if (saved_) {
      g_setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), TRUE);
    } else {
      g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  SessionBusHidden(const SessionBusHidden&) = delete;
  SessionBusHidden& operator=(const SessionBusHidden&) = delete;

 private:
  std::optional<std::string> saved_;
};

void end_now(int) noexcept { std::_Exit(0); }

bool ends_at_once_on_session_end() {
  struct sigaction current {};
  return sigaction(SIGTERM, nullptr, &current) == 0 && current.sa_handler == end_now;
}

}  // namespace

void end_at_once_on_session_end() {
  struct sigaction action {};
  action.sa_handler = end_now;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) sigaction(signal_number, &action, nullptr);
}

GObjectPtr<GtkApplication> join_session(const std::string& identifier, bool unique) {
  std::string failure = "not a valid application identifier";
  const PortalStart portal = start_desktop_portal(kPortalPatience, ends_at_once_on_session_end());
  // Nothing is open yet: the session's end asked for now is simply met.
  if (portal == PortalStart::EndRequested) std::_Exit(0);
  if (portal == PortalStart::Silent) {
    failure = "the desktop portal did not answer within " + std::to_string(kPortalPatience.count()) + " ms";
  } else if (g_application_id_is_valid(identifier.c_str())) {
    // A successor may take the name over, as after an update.
    const auto flags = unique ? G_APPLICATION_ALLOW_REPLACEMENT : G_APPLICATION_NON_UNIQUE;
    // Without a session bus GLib registers the application as one of many.
    if (auto application = registered_application(identifier.c_str(), flags, failure)) return application;
  }
  g_message("running on its own, not on the session bus: %s", failure.c_str());
  // Without an identifier the application claims nothing on the bus, so its
  // registration cannot fail.
  if (portal != PortalStart::Silent) return registered_application(nullptr, G_APPLICATION_NON_UNIQUE, failure);
  const SessionBusHidden hidden;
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
