// What each window action does; the key bindings name them.

#include "window_features.h"

namespace kelto::runtime {

// Each case hands over to one feature function and returns. `ref` must not be null, since it is
// dereferenced before the switch; only the paste needs the shared reference itself. There is no
// default label, so a value without a case does nothing.
void run_window_action(const WindowRef& ref, WindowAction action) {
  const Window& window = *ref;
  switch (action) {
    case WindowAction::ZoomIn:
    case WindowAction::ZoomOut:
    case WindowAction::ZoomReset:
      // The action goes along, because the three zoom keys share this call and zoom_window() has
      // to tell them apart.
      zoom_window(window, action);
      return;
    case WindowAction::Reload:
      reload_window(window);
      return;
    case WindowAction::Print:
      print_page(window);
      return;
    case WindowAction::ToggleFullscreen:
      toggle_fullscreen(window);
      return;
    case WindowAction::LeaveFullscreen:
      leave_fullscreen(window);
      return;
    case WindowAction::Close:
      close_window(window);
      return;
    case WindowAction::Back:
      // Without an earlier page in the view's history the key does nothing; Forward below works
      // the same way.
      if (webkit_web_view_can_go_back(window.view)) webkit_web_view_go_back(window.view);
      return;
    case WindowAction::Forward:
      if (webkit_web_view_can_go_forward(window.view)) webkit_web_view_go_forward(window.view);
      return;
    case WindowAction::Find:
    case WindowAction::FindNext:
    case WindowAction::FindPrevious:
      find_in_page(window, action);
      return;
    case WindowAction::Undo:
    case WindowAction::Redo:
    case WindowAction::Bold:
    case WindowAction::Italic:
    case WindowAction::Underline:
      edit_page_text(window, action);
      return;
    case WindowAction::PasteAsPlainText:
      // The menu's own paste, which also takes a clipboard of markup alone.
      if (gtk_widget_is_focus(GTK_WIDGET(window.view))) paste_as_plain_text(ref);
      return;
  }
}

}  // namespace kelto::runtime
