#include "kelto/bridge/desktop_bridge.h"

#include <gio/gio.h>

extern "C" GResource* kelto_bridge_get_resource(void);

namespace kelto::bridge {

std::string desktop_bridge_script() {
  GBytes* bytes = g_resource_lookup_data(kelto_bridge_get_resource(),
                                         "/io/kelto/desktop/writing/bridge/desktop-bridge.js",
                                         G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string script(data, size);
  g_bytes_unref(bytes);
  return script;
}

}  // namespace kelto::bridge
