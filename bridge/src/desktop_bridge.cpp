/*
 * Copies the page-side bridge script out of the GResource bundle linked into the program; a failed
 * lookup gives an empty string, not an error.
 */
#include "kelto/bridge/desktop_bridge.h"

#include <gio/gio.h>

#include "kelto/resource_paths.h"
#include "kelto/runtime/gobject_ptr.h"

extern "C" GResource* kelto_bridge_get_resource(void);

namespace kelto::bridge {
namespace {

std::string script_resource() { return std::string(resources::kApplicationPrefix) + "/bridge/desktop-bridge.js"; }

}  // namespace

std::string desktop_bridge_script() {
  const runtime::GBytesPtr bytes(g_resource_lookup_data(kelto_bridge_get_resource(), script_resource().c_str(),
                                                        G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  // Resource bytes promise no terminator, so the length goes along.
  return std::string(data, size);
}

}  // namespace kelto::bridge
