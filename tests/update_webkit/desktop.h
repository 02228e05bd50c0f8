#pragma once

// The desktop that a shell run by these tests sees.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "installers.h"
#include "kelto/testing/settings.h"

namespace kelto::testing {

// A desktop of the test's own for the shells it runs: home, data, config and
// cache under `root`, the system's shared data but none of its applications, and, when
// `package_handler` names a program, one application registered for Debian
// packages that runs it with the package: spawned, in a terminal (which the
// test's desktop does not have), or activated on the session bus under a
// name that no service there holds.
enum class HandlerStart { Spawned, InATerminal, OnTheBus };
inline std::vector<std::string> desktop_environment(const std::filesystem::path& root,
                                                    const std::string& package_handler = {},
                                                    HandlerStart start = HandlerStart::Spawned) {
  namespace fs = std::filesystem;
  const auto applications = root / "data" / "applications";
  fs::create_directories(applications);
  for (const char* dir : {"home", "config", "cache"}) fs::create_directories(root / dir);
  update::testing::link_system_data_without_applications(root / "system-data");
  if (!package_handler.empty()) {
    // Activatable on the bus only under an application id.
    const std::string id = start == HandlerStart::OnTheBus ? std::string(settings::kIdentifier) + ".TestPackages"
                                                           : "kelto-test-packages";
    std::ofstream(applications / (id + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=Test package installer\nExec=" << package_handler
        << " %f\nMimeType=application/vnd.debian.binary-package;\n"
        << (start == HandlerStart::InATerminal ? "Terminal=true\n" : "")
        << (start == HandlerStart::OnTheBus ? "DBusActivatable=true\n" : "");
    // What the package system's trigger writes when an application comes.
    std::ofstream(applications / "mimeinfo.cache")
        << "[MIME Cache]\napplication/vnd.debian.binary-package=" << id << ".desktop;\n";
  }
  return {"HOME=" + (root / "home").string(), "XDG_DATA_HOME=" + (root / "data").string(),
          "XDG_DATA_DIRS=" + (root / "system-data").string(), "XDG_CONFIG_HOME=" + (root / "config").string(),
          "XDG_CACHE_HOME=" + (root / "cache").string()};
}

}  // namespace kelto::testing
