// Printing the page through the toolkit's print dialog. The engine's own
// webkit_print_operation_run_dialog() waits in a loop of its own until the
// dialog closes, and while it waits neither the session's end (SIGTERM) nor
// the exit after an installer could end the program. So the dialog here is
// shown like every other dialog over the window, and the engine prints with
// what the user chose in it, with the capabilities the engine itself
// provides (copies, ranges, pages per sheet, scale).

#include <gtk/gtkunixprint.h>

#include "window_features.h"

namespace kelto::runtime {
namespace {

using PrintOperationPtr = GObjectPtr<WebKitPrintOperation>;
using PrintSettingsPtr = GObjectPtr<GtkPrintSettings>;

constexpr auto kEngineCapabilities = GtkPrintCapabilities(
    GTK_PRINT_CAPABILITY_PAGE_SET | GTK_PRINT_CAPABILITY_COPIES | GTK_PRINT_CAPABILITY_COLLATE |
    GTK_PRINT_CAPABILITY_REVERSE | GTK_PRINT_CAPABILITY_SCALE | GTK_PRINT_CAPABILITY_NUMBER_UP |
    GTK_PRINT_CAPABILITY_NUMBER_UP_LAYOUT);

void release_when_finished(WebKitPrintOperation* operation, gpointer data) noexcept {
  // Dropping the connection frees the holder and with it this reference.
  g_signal_handlers_disconnect_by_data(operation, data);
}

// The operation keeps itself until the engine has finished printing.
void print_with_choices(const PrintOperationPtr& operation, GtkPrintUnixDialog* dialog) {
  PrintSettingsPtr settings(gtk_print_unix_dialog_get_settings(dialog));
  if (GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(dialog)) {
    gtk_print_settings_set_printer(settings.get(), gtk_printer_get_name(printer));
  }
  webkit_print_operation_set_print_settings(operation.get(), settings.get());
  webkit_print_operation_set_page_setup(operation.get(), gtk_print_unix_dialog_get_page_setup(dialog));
  connect(operation.get(), "finished", release_when_finished, std::make_shared<PrintOperationPtr>(operation));
  webkit_print_operation_print(operation.get());
}

void on_response(GtkDialog* dialog, gint response, gpointer data) noexcept {
  const PrintOperationPtr& operation = *connected_state<PrintOperationPtr>(data);
  if (response == GTK_RESPONSE_OK) print_with_choices(operation, GTK_PRINT_UNIX_DIALOG(dialog));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

void print_page(const Window& window) {
  PrintOperationPtr operation(webkit_print_operation_new(window.view));
  GtkWidget* dialog = gtk_print_unix_dialog_new(nullptr, window.window);
  auto* print_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
  gtk_print_unix_dialog_set_manual_capabilities(print_dialog, kEngineCapabilities);
  gtk_print_unix_dialog_set_embed_page_setup(print_dialog, TRUE);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  connect(dialog, "response", on_response, std::make_shared<PrintOperationPtr>(std::move(operation)));
  gtk_widget_show(dialog);
}

}  // namespace kelto::runtime
