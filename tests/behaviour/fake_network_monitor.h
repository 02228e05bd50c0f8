#pragma once

// A network monitor for tests: the test says when the network goes and comes
// back, and the monitor reports it through "network-changed" as the
// system's monitor does.

#include <gio/gio.h>

namespace kelto::testing {

// A new monitor (one reference) that reports the network available.
GNetworkMonitor* new_fake_network_monitor();
// Sets whether the network is available and reports a change, even when
// nothing changed: the system's monitor, too, reports every change of route.
void report_network(GNetworkMonitor* monitor, bool available);

}  // namespace kelto::testing
