#pragma once

// Handing things to the desktop as the user has set it up: an address to the
// default handler of its scheme (the browser for web addresses, the mail
// program for mailto:), a file to the default application for its type, and
// a file shown in its folder. It all goes through GIO, so that inside a
// Flatpak or a Snap the desktop's portal serves it.
//
// Each call returns at once. When nothing could be started, `failed` runs
// later on the main loop, so that the caller tells the user in its own words;
// a failure is also logged with its reason. `failed` may be empty.

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace kelto::runtime {

// What a start carries for the desktop's startup notice: the display the
// request came from and the time of the user's event that asked for it
// (GDK_CURRENT_TIME when there is none).
struct LaunchOrigin {
  GdkDisplay* display = nullptr;  // nullptr: the default display
  guint32 timestamp = GDK_CURRENT_TIME;
};

// The widget's display and the time of the event being handled, if any.
LaunchOrigin launch_origin_of(GtkWidget* widget);

// A new launch context for a start from `origin`, owned by the caller.
GAppLaunchContext* new_launch_context(const LaunchOrigin& origin);

using LaunchFailed = std::function<void()>;

// An address, to the default handler of its scheme.
void open_address(const LaunchOrigin& origin, const std::string& uri, LaunchFailed failed);

// A file or folder, to the default application for its type.
void open_file(const LaunchOrigin& origin, const std::string& path, LaunchFailed failed);

// The desktop's file manager shows the file selected in its folder
// (org.freedesktop.FileManager1 on the session bus, started on demand when it
// can be). When there is none, or it refuses, the folder opens as open_file()
// would open it; `failed` runs when that fails too.
void show_in_folder(const LaunchOrigin& origin, const std::string& path, LaunchFailed failed);

}  // namespace kelto::runtime
