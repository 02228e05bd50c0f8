#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "kelto/runtime/app.h"
#include "kelto/runtime/gobject_ptr.h"

namespace kelto::runtime {

// The identifier's data directory, created and held for this process.
// When another program holds it, that one is asked to show its windows and
// this process ends with status 0, saying the program is already running.
std::string hold_website_data(const AppConfig& config);

// The one web context of the application: website data kept in
// `data_dir`, the web process extension from
// `extension_directory`, the engine's sandbox when it works, the
// embedded assets under the runtime's scheme, and spelling with the
// program's own dictionaries in `dictionary_directory` first. The sandbox
// probe looks in `sandbox_places` and answers later, from the main loop:
// `sandbox_decided` is called then, and no view may be made before.
GObjectPtr<WebKitWebContext> create_web_context(const AppConfig& config, const std::string& data_dir,
                                                const std::string& extension_directory,
                                                const std::string& dictionary_directory,
                                                const SandboxProbePlaces& sandbox_places,
                                                std::function<void()> sandbox_decided);

}  // namespace kelto::runtime
