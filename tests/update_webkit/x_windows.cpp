// Kept apart: Xlib's macros (None, Bool, Status) clash with other headers.
#include "x_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <optional>

namespace kelto::testing {
namespace {

int ignore_error(Display*, XErrorEvent*) { return 0; }

// A connection of its own to the display, on which an error (a listed
// window that closes while it is read, as the leaving shell's does) makes
// the request fail instead of ending the test process. Xlib's handler is
// the process's, so the toolkit's comes back at the end.
class DisplayConnection {
 public:
  DisplayConnection() : display_(XOpenDisplay(nullptr)), previous_(XSetErrorHandler(ignore_error)) {}
  ~DisplayConnection() {
    if (display_ != nullptr) {
      XSync(display_, False);
      XCloseDisplay(display_);
    }
    XSetErrorHandler(previous_);
  }
  DisplayConnection(const DisplayConnection&) = delete;
  DisplayConnection& operator=(const DisplayConnection&) = delete;
  Display* get() const { return display_; }

 private:
  Display* display_;
  XErrorHandler previous_;
};

std::optional<std::string> utf8_property(Display* display, Window window, Atom name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  if (XGetWindowProperty(display, window, name, 0, 4096, False, utf8, &type, &format, &count, &after, &data) !=
          Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::string text(reinterpret_cast<char*>(data), count);
  XFree(data);
  return text;
}

std::optional<unsigned long> cardinal_property(Display* display, Window window, Atom name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, name, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
          Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<unsigned long> value;
  if (count == 1 && format == 32) value = *reinterpret_cast<unsigned long*>(data);
  XFree(data);
  return value;
}

}  // namespace

// Whether a window of process `pid` that the window manager lists is on
// the screen (mapped and viewable) with the title `title`.
bool shows_window(pid_t pid, const std::string& title) {
  const DisplayConnection connection;
  Display* display = connection.get();
  if (display == nullptr) return false;
  bool shown = false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom client_list = XInternAtom(display, "_NET_CLIENT_LIST", False);
  if (XGetWindowProperty(display, DefaultRootWindow(display), client_list, 0, 1024, False, XA_WINDOW, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr) {
    const auto* windows = reinterpret_cast<Window*>(data);
    const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    const Atom wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    for (unsigned long i = 0; i < count && !shown; ++i) {
      XWindowAttributes attributes{};
      shown = cardinal_property(display, windows[i], wm_pid) == static_cast<unsigned long>(pid) &&
              utf8_property(display, windows[i], wm_name) == title &&
              XGetWindowAttributes(display, windows[i], &attributes) != 0 && attributes.map_state == IsViewable;
    }
    XFree(data);
  }
  return shown;
}

bool has_active_window(pid_t pid) {
  const DisplayConnection connection;
  Display* display = connection.get();
  if (display == nullptr) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool active = false;
  const Atom active_window = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  if (XGetWindowProperty(display, DefaultRootWindow(display), active_window, 0, 1, False, XA_WINDOW, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr) {
    if (count == 1) {
      const Window window = *reinterpret_cast<Window*>(data);
      active = cardinal_property(display, window, XInternAtom(display, "_NET_WM_PID", False)) ==
               static_cast<unsigned long>(pid);
    }
    XFree(data);
  }
  return active;
}

}  // namespace kelto::testing
