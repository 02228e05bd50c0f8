#pragma once

// The window's own dialogs. Each one is titled with the application's name
// (the toolkit would leave it untitled), is transient for the window and
// modal to it, and goes when the window goes.

#include <string>

#include "kelto/runtime/window.h"

namespace kelto::runtime {

// The behaviour's dialog title, or the window's own title without one.
std::string dialog_title(const Window& window);

// A message dialog over the window with `text` as its question line. It is
// not shown yet; the caller adds its parts and shows it.
GtkWidget* new_message_dialog(const Window& window, GtkMessageType type, GtkButtonsType buttons,
                              const std::string& text);

// Gives `bar` its message line, puts it at the top of the window's layout,
// above the view, and shows it. The caller makes the bar, with its name,
// kind and buttons, and connects its answer first.
void show_bar_above_view(const Window& window, GtkWidget* bar, const std::string& text);

}  // namespace kelto::runtime
