#include "dialogs.h"

namespace kelto::runtime {

std::string dialog_title(const Window& window) {
  if (!window.behaviour.dialog_title.empty()) return window.behaviour.dialog_title;
  const char* title = gtk_window_get_title(window.window);
  return title ? title : "";
}

GtkWidget* new_message_dialog(const Window& window, GtkMessageType type, GtkButtonsType buttons,
                              const std::string& text) {
  GtkWidget* dialog =
      gtk_message_dialog_new(window.window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                             buttons, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), dialog_title(window).c_str());
  return dialog;
}

}  // namespace kelto::runtime
