#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

#include "kelto/runtime/app.h"
#include "kelto/runtime/gobject_ptr.h"

namespace kelto::runtime {

// What taking the data directory came to: held, with the socket other
// launches ask on (null when none could be made), or a line to leave with.
struct WebsiteDataTaken {
  std::optional<std::string> leaving_line;
  int leaving_status = 0;
  GObjectPtr<GSocket> socket;
};

// The data directory `data_dir` of `identifier`, created and held for this
// process. When another program holds it, that one is asked to show its
// windows, and the line to leave with (status 0) is `already_running`; one that cannot be a directory at all gives its own line
// and status 1. Every step may wait on the disk: this runs off the window's
// thread.
WebsiteDataTaken take_website_data(const std::string& identifier, const std::string& already_running,
                                   const std::string& data_dir);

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
