// The page's alert, confirm, prompt and leave-page dialogs as the window's
// own: titled with the application's name, where the engine's would name the
// page's address, and worded in the user's language.

#include <string>

#include "dialogs.h"
#include "window_features.h"

namespace kelto::runtime {
namespace {

using ScriptDialogPtr = Owned<WebKitScriptDialog, webkit_script_dialog_unref>;

// The engine waits for the answer until the request is closed; dropping the
// last reference closes it too, so a dialog destroyed with its window still
// answers the page (as a Cancel).
struct OpenPageDialog {
  ScriptDialogPtr request;
  GtkEntry* entry = nullptr;  // prompt() only; owned by the dialog
  // The leave-page question only: the window whose closing waits for it.
  WeakWindow closing;
};

void answer_page(const OpenPageDialog& open, bool accepted) {
  WebKitScriptDialog* request = open.request.get();
  switch (webkit_script_dialog_get_dialog_type(request)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      // For the leave-page dialog, confirmed means leaving.
      webkit_script_dialog_confirm_set_confirmed(request, accepted);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // Unset, the page's prompt() returns null, as for Cancel.
      if (accepted) webkit_script_dialog_prompt_set_text(request, gtk_entry_get_text(open.entry));
      break;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      break;
  }
  webkit_script_dialog_close(request);
}

void on_response(GtkDialog* dialog, gint response, gpointer data) noexcept {
  const OpenPageDialog& open = *connected_state<OpenPageDialog>(data);
  answer_page(open, response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (WindowRef window = open.closing.lock()) {
    note_leave_answer(*window, GTK_WIDGET(dialog), response == GTK_RESPONSE_OK);
  }
}

void add_entry(GtkWidget* dialog, OpenPageDialog& open, const char* default_text) {
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), default_text ? default_text : "");
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), entry);
  open.entry = GTK_ENTRY(entry);
}

GtkWidget* leave_page_dialog(const Window& window, const LeavePagePrompt& texts) {
  GtkWidget* dialog = new_message_dialog(window, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, texts.question);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", texts.explanation.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), texts.stay_button.c_str(), GTK_RESPONSE_CANCEL,
                         texts.leave_button.c_str(), GTK_RESPONSE_OK, nullptr);
  // What the user wrote is kept unless they choose to leave.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  return dialog;
}

// The dialog for the request, or null to leave it to the engine.
GtkWidget* dialog_for(const Window& window, WebKitScriptDialog* request, OpenPageDialog& open) {
  const char* message = webkit_script_dialog_get_message(request);
  const std::string text = message ? message : "";
  switch (webkit_script_dialog_get_dialog_type(request)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      return new_message_dialog(window, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, text);
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      return new_message_dialog(window, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, text);
    case WEBKIT_SCRIPT_DIALOG_PROMPT: {
      GtkWidget* dialog = new_message_dialog(window, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, text);
      add_entry(dialog, open, webkit_script_dialog_prompt_get_default_text(request));
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
      return dialog;
    }
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      // The page's own words are not shown here, as in browsers: a page
      // could use them to mislead.
      return window.behaviour.leave_page ? leave_page_dialog(window, *window.behaviour.leave_page) : nullptr;
  }
  return nullptr;
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* request, gpointer data) noexcept {
  const WindowRef& window = connected_state<Window>(data);
  auto open = std::make_shared<OpenPageDialog>(
      OpenPageDialog{ScriptDialogPtr(webkit_script_dialog_ref(request)), nullptr, {}});
  GtkWidget* dialog = dialog_for(*window, request, *open);
  if (!dialog) return FALSE;
  if (webkit_script_dialog_get_dialog_type(request) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    open->closing = window;
    note_leave_question(window, dialog);
  }
  connect(dialog, "response", on_response, std::move(open));
  gtk_widget_show_all(dialog);
  return TRUE;
}

}  // namespace

void install_page_dialogs(const WindowRef& window) { connect(window->view, "script-dialog", on_script_dialog, window); }

}  // namespace kelto::runtime
