#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "kelto/runtime/app.h"
#include "kelto/runtime/gobject_ptr.h"

namespace kelto::runtime {

// The one web context of the application: website data kept under the
// identifier's data directory, the web process extension from
// `extension_directory`, the engine's sandbox when it works, and the
// embedded assets under the runtime's scheme. The sandbox probe looks in
// `sandbox_places`.
GObjectPtr<WebKitWebContext> create_web_context(const AppConfig& config, const std::string& extension_directory,
                                                const SandboxProbePlaces& sandbox_places);

}  // namespace kelto::runtime
