/*
 * Defines a GObject type that stands in for GIO's network monitor, with one flag as its whole
 * state. The properties and can_reach answer from that flag at the moment they are asked.
 * report_network changes it and then tells listeners, so a test drives everything through that one
 * call.
 */
#include "fake_network_monitor.h"

namespace kelto::testing {
namespace {

// GObject needs the parent instance as the first member, and the class struct below follows the
// same rule.
struct FakeMonitor {
  GObject parent;
  gboolean available;
};

struct FakeMonitorClass {
  GObjectClass parent_class;
};

// Ids start at 1 because GObject reserves property id 0.
enum { kPropAvailable = 1, kPropMetered, kPropConnectivity };

void fake_monitor_init_network_monitor(GNetworkMonitorInterface* iface);
void fake_monitor_init_initable(GInitableIface* iface);

// GLib's type macros cast in C's way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
G_DEFINE_TYPE_WITH_CODE(FakeMonitor, fake_monitor, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_INITABLE, fake_monitor_init_initable)
                            G_IMPLEMENT_INTERFACE(G_TYPE_NETWORK_MONITOR, fake_monitor_init_network_monitor))
#pragma GCC diagnostic pop

FakeMonitor* as_fake(gpointer object) {
  return G_TYPE_CHECK_INSTANCE_CAST(object, fake_monitor_get_type(), FakeMonitor);
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  const gboolean available = as_fake(object)->available;
  switch (id) {
    case kPropAvailable:
      g_value_set_boolean(value, available);
      break;
    case kPropMetered:
      g_value_set_boolean(value, FALSE);
      break;
    case kPropConnectivity:
      // Connectivity follows the flag: TRUE reads as FULL, FALSE as LOCAL.
      g_value_set_enum(value, available ? G_NETWORK_CONNECTIVITY_FULL : G_NETWORK_CONNECTIVITY_LOCAL);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// The address is ignored: every host is reachable or none is, and the answer comes at once.
gboolean can_reach(GNetworkMonitor* monitor, GSocketConnectable*, GCancellable*, GError** error) {
  if (as_fake(monitor)->available) return TRUE;
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, "the test took the network away");
  return FALSE;
}

// GNetworkMonitor requires GInitable of its implementers, so the type has this step although there
// is nothing to set up that could fail.
gboolean init(GInitable*, GCancellable*, GError**) { return TRUE; }

void fake_monitor_init_network_monitor(GNetworkMonitorInterface* iface) { iface->can_reach = can_reach; }
void fake_monitor_init_initable(GInitableIface* iface) { iface->init = init; }

void fake_monitor_class_init(FakeMonitorClass* klass) {
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  object_class->get_property = get_property;
  // The overrides take type and flags from the interface's own properties, so the names must match
  // those exactly.
  g_object_class_override_property(object_class, kPropAvailable, "network-available");
  g_object_class_override_property(object_class, kPropMetered, "network-metered");
  g_object_class_override_property(object_class, kPropConnectivity, "connectivity");
}

// Runs during construction, before the caller can read any property.
void fake_monitor_init(FakeMonitor* monitor) { monitor->available = TRUE; }

}  // namespace

GNetworkMonitor* new_fake_network_monitor() {
  return G_NETWORK_MONITOR(g_initable_new(fake_monitor_get_type(), nullptr, nullptr, nullptr));
}

void report_network(GNetworkMonitor* monitor, bool available) {
  // The flag is set first because handlers run inside the two calls below and may read it. After
  // report_network(monitor, false), a handler already sees "network-available" as FALSE and
  // can_reach fails.
  as_fake(monitor)->available = available;
  g_object_notify(G_OBJECT(monitor), "network-available");
  g_signal_emit_by_name(monitor, "network-changed", static_cast<gboolean>(available));
}

}  // namespace kelto::testing
