// Zoom: the zoom actions and Ctrl+wheel step through the behaviour's levels.

#include "kelto/runtime/window_rules.h"
#include "window_features.h"

namespace kelto::runtime {

struct WheelZoom {
  double steps = 0;  // fractions of a zoom step from smooth scrolling
};

namespace {

void set_zoom(const Window& window, double level) {
  webkit_web_view_set_zoom_level(window.view, clamp_zoom(window.behaviour.zoom.levels, level));
}

void step_zoom(const Window& window, bool in) {
  const double level = webkit_web_view_get_zoom_level(window.view);
  const auto& levels = window.behaviour.zoom.levels;
  set_zoom(window, in ? zoom_in(levels, level) : zoom_out(levels, level));
}

gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) noexcept {
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  const Window& window = *connected_state<Window>(data);
  WheelZoom& wheel = *window.features.wheel_zoom;
  double steps = 0;
  switch (event->direction) {
    case GDK_SCROLL_UP:
    case GDK_SCROLL_DOWN:
      // A wheel that scrolls smoothly also sends these as copies of its
      // smooth events; count each turn once.
      if (gdk_event_get_pointer_emulated(reinterpret_cast<GdkEvent*>(event))) return TRUE;
      steps = event->direction == GDK_SCROLL_UP ? -1 : 1;
      break;
    case GDK_SCROLL_SMOOTH:
      wheel.steps += event->delta_y;
      if (wheel.steps > -1 && wheel.steps < 1) return TRUE;
      steps = wheel.steps;
      wheel.steps = 0;
      break;
    default:
      return FALSE;
  }
  step_zoom(window, steps < 0);
  return TRUE;
}

}  // namespace

void zoom_window(const Window& window, WindowAction action) {
  switch (action) {
    case WindowAction::ZoomIn:
      step_zoom(window, true);
      break;
    case WindowAction::ZoomOut:
      step_zoom(window, false);
      break;
    case WindowAction::ZoomReset:
      set_zoom(window, window.behaviour.zoom.default_level);
      break;
    default:
      break;  // not a zoom action
  }
}

void install_wheel_zoom(const WindowRef& window) {
  if (window->behaviour.zoom.levels.empty()) return;
  window->features.wheel_zoom = std::make_shared<WheelZoom>();
  connect(window->view, "scroll-event", on_scroll, window);
}

}  // namespace kelto::runtime
