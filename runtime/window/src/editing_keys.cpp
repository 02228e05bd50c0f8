// The editing keys the engine leaves out. Under GTK 3 it binds no Undo,
// Redo or Underline at all, and Bold, Italic and Paste as Plain Text only
// by the Latin letter, so with a Persian layout active they miss. The keys
// run after the page (the page may keep them), and only when the engine
// has handed them back: a key it did act on never reaches these.
//
// Undo and Redo are the engine's own editing commands, on whichever frame
// has the focus; the plain paste is the context menu's (plain_paste.cpp). The formatting commands are the document's
// own, run in a world of the window's: the page sees the change and its
// input events, as when the engine formats, and nothing of the script.

#include <string>

#include "window_features.h"

namespace kelto::runtime {
namespace {

constexpr char kEditingWorld[] = "kelto-editing-keys";

// Formats the selection in the document that holds the focus, going down
// through the frames the top document may enter. A plain field ignores it.
constexpr char kFormat[] = R"((command) => {
  let doc = document;
  while (doc.activeElement && doc.activeElement.contentDocument) doc = doc.activeElement.contentDocument;
  doc.execCommand(command);
})";

void format_selection(const Window& window, const char* command) {
  const std::string script = std::string("(") + kFormat + ")('" + command + "')";
  webkit_web_view_evaluate_javascript(window.view, script.c_str(), -1, kEditingWorld, nullptr, nullptr, nullptr,
                                      nullptr);
}

}  // namespace

void edit_page_text(const Window& window, WindowAction action) {
  // A key the window's own text (the find bar) left belongs to no page field.
  if (!gtk_widget_is_focus(GTK_WIDGET(window.view))) return;
  switch (action) {
    case WindowAction::Undo:
      webkit_web_view_execute_editing_command(window.view, WEBKIT_EDITING_COMMAND_UNDO);
      return;
    case WindowAction::Redo:
      webkit_web_view_execute_editing_command(window.view, WEBKIT_EDITING_COMMAND_REDO);
      return;
    case WindowAction::Bold:
      format_selection(window, "bold");
      return;
    case WindowAction::Italic:
      format_selection(window, "italic");
      return;
    case WindowAction::Underline:
      format_selection(window, "underline");
      return;
    default:
      return;
  }
}

}  // namespace kelto::runtime
