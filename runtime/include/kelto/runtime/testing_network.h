#pragma once

// Test seam: the network monitor that windows listen to. Tests only.

#include <gio/gio.h>

namespace kelto::runtime::testing {

// Windows created from now on take the network's comings and goings from
// `monitor` instead of the system's; nullptr gives them the system's again.
// The runtime keeps a reference until then.
void use_network_monitor(GNetworkMonitor* monitor);

}  // namespace kelto::runtime::testing
