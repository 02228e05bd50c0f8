// The desktop that the update unit tests see, set up before anything asks
// GLib about it (GLib reads these directories once per process): an
// application registered for Debian packages, none of the system's, and a cache
// directory of the tests' own. Removed when the tests end. The application
// runs the program that kPackageHandlerVariable names at that time, so that
// each test records in its own place.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "installers.h"

namespace {

namespace fs = std::filesystem;

class UpdateDesktop : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/kelto-update-desktop-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    const auto applications = root_ / "data" / "applications";
    fs::create_directories(applications);
    kelto::update::testing::link_system_data_without_applications(root_ / "system-data");
    fs::create_directories(root_ / "config");
    const auto handler = root_ / "package-handler";
    std::ofstream(handler) << "#!/bin/sh\n[ -z \"$" << kelto::update::testing::kPackageHandlerVariable
                           << "\" ] || exec \"$" << kelto::update::testing::kPackageHandlerVariable << "\" \"$@\"\n";
    fs::permissions(handler, fs::perms(0755));
    std::ofstream(applications / "kelto-test-packages.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test package installer\nExec=" << handler.string()
        << " %f\nMimeType=application/vnd.debian.binary-package;\n";
    std::ofstream(applications / "mimeapps.list")
        << "[Default Applications]\napplication/vnd.debian.binary-package=kelto-test-packages.desktop\n";
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root_ / "system-data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

 private:
  fs::path root_;
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new UpdateDesktop);

}  // namespace
