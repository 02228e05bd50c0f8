#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelto/runtime/app.h"

namespace kelto::shell {

// The two build-time texts the set-up step owns.
struct LaunchSettings {
  std::string_view panel_address;
  std::string_view window_title;
};
LaunchSettings launch_settings();

// The main window: label "main", the title, 1280x800 with 480x360
// minimums, maximized, the desktop bridge for the top frame and the
// behaviour below.
runtime::WindowDescription main_window_description(const LaunchSettings& settings, runtime::WindowContent content);

// The application's name in the user's language, the title of its dialogs.
std::string application_name();
// What a second launch says when the first holds the website data.
std::string already_running_text();

// What the main window does beyond showing the panel: the location prompt,
// web links to the browser, the stopped page after three crashes in a
// minute, browser zoom, reload, print, fullscreen and close keys, browser
// zoom levels.
runtime::WindowBehaviour main_window_behaviour();

// Assembles the shell's application. `content_override` replaces the window
// content that the panel address decides; tests use it to show in-memory
// pages under an address of their choosing, and `options` to run it from a
// build tree (the program passes none).
std::unique_ptr<runtime::App> build_shell(std::optional<runtime::WindowContent> content_override = std::nullopt,
                                          runtime::RuntimeOptions options = {});

}  // namespace kelto::shell
