#pragma once

// The main window's description and behaviour, as plain data the runtime
// opens a window from; making them needs neither the engine nor a display,
// so the rules they hold are unit-tested.

#include <string>
#include <string_view>

#include "kelto/runtime/window_behaviour.h"
#include "kelto/runtime/window_description.h"

namespace kelto::shell {

// The two build-time texts the set-up step owns (launch_settings() in
// kelto/shell/shell.h).
struct LaunchSettings {
  std::string_view panel_address;
  std::string_view window_title;
};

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

}  // namespace kelto::shell
