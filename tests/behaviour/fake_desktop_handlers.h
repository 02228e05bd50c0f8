#pragma once

// The desktop's handlers for address schemes, for engine tests: one
// recording program registered as the default for the given schemes in
// private XDG data and config directories, and a program that cannot start
// for others. GIO reads these at its first use, so set them up before the
// shell starts.

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"

namespace kelto::testing {

struct FakeDesktopHandlers {
  std::vector<std::string> recorded;  // schemes whose addresses are written to the log
  std::vector<std::string> broken;    // schemes whose handler's program is missing
};

// Registers the handlers under `dir`; the recording one appends each address
// it is given, one a line, to `log`.
inline void use_fake_desktop_handlers(const TempDir& dir, const std::string& log,
                                      const FakeDesktopHandlers& handlers) {
  const auto write = [](const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
  };
  const auto mime_types = [](const std::vector<std::string>& schemes) {
    std::string types;
    for (const auto& scheme : schemes) types += "x-scheme-handler/" + scheme + ";";
    return types;
  };
  g_mkdir_with_parents(dir.file("xdg-data/applications").c_str(), 0700);
  g_mkdir_with_parents(dir.file("xdg-config").c_str(), 0700);
  write_script(dir.file("handler"), "printf '%s\\n' \"$@\" >> '" + log + "'");
  write(dir.file("xdg-data/applications/test-handler.desktop"),
        "[Desktop Entry]\nType=Application\nName=Test handler\nNoDisplay=true\nExec=" + dir.file("handler") +
            " %u\nMimeType=" + mime_types(handlers.recorded) + "\n");
  write(dir.file("xdg-data/applications/broken-handler.desktop"),
        "[Desktop Entry]\nType=Application\nName=Broken handler\nNoDisplay=true\nExec=" +
            dir.file("missing-program") + " %u\nMimeType=" + mime_types(handlers.broken) + "\n");
  std::string defaults = "[Default Applications]\n";
  for (const auto& scheme : handlers.recorded) defaults += "x-scheme-handler/" + scheme + "=test-handler.desktop\n";
  for (const auto& scheme : handlers.broken) defaults += "x-scheme-handler/" + scheme + "=broken-handler.desktop\n";
  write(dir.file("xdg-config/mimeapps.list"), defaults);
  setenv("XDG_DATA_HOME", dir.file("xdg-data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", dir.file("xdg-config").c_str(), 1);
}

}  // namespace kelto::testing
