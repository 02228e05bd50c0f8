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

void show_bar_above_view(const Window& window, GtkWidget* bar, const std::string& text) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  // A long address or file name breaks anywhere rather than widening the window.
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), label);
  gtk_box_pack_start(window.layout, bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(window.layout, bar, 0);
  gtk_widget_show_all(bar);
}

}  // namespace kelto::runtime
