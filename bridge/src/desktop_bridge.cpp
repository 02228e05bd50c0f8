#include "kelto/bridge/desktop_bridge.h"

#include <gio/gio.h>

#include "kelto/runtime/gobject_ptr.h"

extern "C" GResource* kelto_bridge_get_resource(void);

namespace kelto::bridge {

std::string desktop_bridge_script() {
  const runtime::GBytesPtr bytes(g_resource_lookup_data(kelto_bridge_get_resource(),
                                                        "/io/kelto/desktop/writing/bridge/desktop-bridge.js",
                                                        G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  return std::string(data, size);
}

}  // namespace kelto::bridge
