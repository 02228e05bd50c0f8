#pragma once

// The desktop's handlers for address schemes and file types, for tests:
// recording programs registered as the defaults for the given schemes or
// types in private XDG data and config directories (the browser is the
// handler of http and https), a program that cannot start for others, and no
// handler at all for others still, the system's own taken away. GIO reads
// these at its first use, so set them up before anything asks it.

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"

namespace kelto::testing {

inline const std::vector<std::string> kWebSchemes = {"http", "https"};

// Each list names schemes ("mailto") or MIME types ("inode/directory").

// A program that appends each address or file it is given, one a line, to
// `log`.
struct RecordingHandler {
  std::vector<std::string> schemes;
  std::string log;
};

struct FakeDesktopHandlers {
  std::vector<RecordingHandler> recording;
  std::vector<std::string> broken;     // whose handler's program is missing
  std::vector<std::string> unhandled;  // that no application takes
};

// A recording script creates its log before it writes the line, so only
// whole lines count.
inline bool has_line(const std::string& log) { return read_file(log).find('\n') != std::string::npos; }

namespace fake_desktop {

inline void write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

inline std::string type_of(const std::string& scheme_or_type) {
  return scheme_or_type.find('/') == std::string::npos ? "x-scheme-handler/" + scheme_or_type : scheme_or_type;
}

inline std::string mime_types(const std::vector<std::string>& schemes) {
  std::string types;
  for (const auto& scheme : schemes) types += type_of(scheme) + ";";
  return types;
}

// The system's applications for `type`, as GIO finds them: in the cache
// that each system data folder keeps of its applications' types. Their
// names, as a mimeapps.list value.
inline std::string system_handlers_of(const std::string& type) {
  std::string names;
  for (const char* const* dir = g_get_system_data_dirs(); *dir; ++dir) {
    std::ifstream cache(std::string(*dir) + "/applications/mimeinfo.cache");
    for (std::string line; std::getline(cache, line);) {
      if (line.starts_with(type + "=")) names += line.substr(type.size() + 1);
    }
  }
  return names;
}

}  // namespace fake_desktop

// Registers the handlers under `dir`.
inline void use_fake_desktop_handlers(const TempDir& dir, const FakeDesktopHandlers& handlers) {
  using fake_desktop::mime_types;
  using fake_desktop::type_of;
  using fake_desktop::write;
  g_mkdir_with_parents(dir.file("xdg-data/applications").c_str(), 0700);
  g_mkdir_with_parents(dir.file("xdg-config").c_str(), 0700);
  std::string defaults = "[Default Applications]\n";
  for (size_t i = 0; i < handlers.recording.size(); ++i) {
    const RecordingHandler& handler = handlers.recording[i];
    const std::string name = "test-handler-" + std::to_string(i);
    write_script(dir.file(name), "printf '%s\\n' \"$@\" >> '" + handler.log + "'");
    write(dir.file("xdg-data/applications/" + name + ".desktop"),
          "[Desktop Entry]\nType=Application\nName=Test handler\nNoDisplay=true\nExec=" + dir.file(name) +
              " %u\nMimeType=" + mime_types(handler.schemes) + "\n");
    for (const auto& scheme : handler.schemes) defaults += type_of(scheme) + "=" + name + ".desktop\n";
  }
  write(dir.file("xdg-data/applications/broken-handler.desktop"),
        "[Desktop Entry]\nType=Application\nName=Broken handler\nNoDisplay=true\nExec=" +
            dir.file("missing-program") + " %u\nMimeType=" + mime_types(handlers.broken) + "\n");
  for (const auto& scheme : handlers.broken) defaults += type_of(scheme) + "=broken-handler.desktop\n";
  std::string removed = "[Removed Associations]\n";
  for (const auto& scheme : handlers.unhandled) {
    const std::string type = type_of(scheme);
    const std::string names = fake_desktop::system_handlers_of(type);
    if (!names.empty()) removed += type + "=" + names + "\n";
  }
  write(dir.file("xdg-config/mimeapps.list"), defaults + removed);
  setenv("XDG_DATA_HOME", dir.file("xdg-data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", dir.file("xdg-config").c_str(), 1);
}

}  // namespace kelto::testing
