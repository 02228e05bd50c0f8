// Closing the window asks its page first, whoever asks for it: the close
// button, the window manager (Alt+F4) or a key. A page that wants to be kept
// (a beforeunload handler) gets the leave-page question, and the window
// stays when the user stays.
//
// The engine gives the page a short time to answer (50 ms) and then
// announces the close as if the page had agreed, without its beforeunload
// having run; a loaded machine or a stopped web process is slower than that.
// So a close is taken only when it cannot be that time-out: the page
// answered sooner, the user chose Leave, or nothing was typed in the
// document. Otherwise the window asks its own question. While a question is
// open, a further close request only brings it forward: asked again, the
// engine would time out on the page that is still waiting for the answer.

#include "dialogs.h"
#include "window_features.h"

namespace kelto::runtime {

enum class LeaveAnswer { None, Stay, Leave };

struct CloseRequest {
  // Set by a close request. The engine announces a page's own window.close()
  // the same way as its consent to close; only the consent ends the window,
  // as before closing asked the page.
  bool requested = false;
  gint64 asked_at = 0;  // monotonic time of the latest try
  // The page's leave-page question about this request.
  LeaveAnswer answer = LeaveAnswer::None;
  // The engine stopped waiting for the page's answer, so the page's consent
  // would no longer reach the window.
  bool engine_gave_up = false;
  // The question open over the window, the page's or the window's own.
  GtkWidget* question = nullptr;
};

namespace {

// How long the engine waits for the page's answer before closing the page
// regardless (WebPageProxy's try-close time-out). A close announced sooner
// is the page's own answer.
constexpr gint64 kEngineAnswerWaitUs = 50 * 1000;

void forget_question(CloseRequest& request, GtkWidget* question) {
  if (request.question == question) request.question = nullptr;
}

void on_question_destroyed(GtkWidget* question, gpointer data) noexcept {
  forget_question(*connected_state<Window>(data)->features.closing, question);
}

// The open question, until it goes (answered, or with the window).
void hold_question(const WindowRef& window, GtkWidget* question) {
  window->features.closing->question = question;
  connect(question, "destroy", on_question_destroyed, window);
}

// The user's own choice: what they typed goes with the window.
void end_window(const Window& window) {
  window.features.closing->requested = false;
  discard_typed_text(window);
  gtk_widget_destroy(GTK_WIDGET(window.window));
}

void on_own_question_answered(GtkDialog* dialog, gint response, gpointer data) noexcept {
  const Window& window = *connected_state<Window>(data);
  CloseRequest& request = *window.features.closing;
  forget_question(request, GTK_WIDGET(dialog));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (response == GTK_RESPONSE_OK) {
    end_window(window);
  } else {
    request.requested = false;
  }
}

// The window's own question, for a page that did not answer in time.
void ask_without_the_page(const WindowRef& window) {
  CloseRequest& request = *window->features.closing;
  request.engine_gave_up = true;
  if (request.question) {
    gtk_window_present(GTK_WINDOW(request.question));
    return;
  }
  const LeavePagePrompt& texts = *window->behaviour.leave_page;
  GtkWidget* dialog = new_message_dialog(*window, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, texts.not_answering);
  gtk_widget_set_name(dialog, "page-not-answering");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), texts.stay_button.c_str(), GTK_RESPONSE_CANCEL,
                         texts.close_anyway_button.c_str(), GTK_RESPONSE_OK, nullptr);
  // What the user typed is kept unless they choose to lose it.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  connect(dialog, "response", on_own_question_answered, window);
  hold_question(window, dialog);
  gtk_widget_show_all(dialog);
}

bool can_ask_without_the_page(const Window& window) {
  return window.behaviour.leave_page && !window.behaviour.leave_page->not_answering.empty();
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) noexcept {
  const WindowRef& window = connected_state<Window>(data);
  CloseRequest& request = *window->features.closing;
  if (request.question) {
    gtk_window_present(GTK_WINDOW(request.question));
    return TRUE;
  }
  request.requested = true;
  request.answer = LeaveAnswer::None;
  request.engine_gave_up = false;
  request.asked_at = g_get_monotonic_time();
  // A web process known not to answer would only make the engine wait out
  // its time and close without running the page's beforeunload.
  if (!webkit_web_view_get_is_web_process_responsive(window->view) && can_ask_without_the_page(*window) &&
      user_typed_in_document(*window)) {
    ask_without_the_page(window);
    return TRUE;
  }
  webkit_web_view_try_close(window->view);
  // The window goes once the page agrees, which may already have happened.
  return TRUE;
}

void on_close(WebKitWebView*, gpointer data) noexcept {
  const WindowRef& window = connected_state<Window>(data);
  CloseRequest& request = *window->features.closing;
  if (!request.requested) return;
  switch (request.answer) {
    case LeaveAnswer::Leave:
      end_window(*window);
      return;
    case LeaveAnswer::Stay:
      // The engine's time-out after the user stayed.
      request.requested = false;
      return;
    case LeaveAnswer::None:
      break;
  }
  const bool answered_in_time = g_get_monotonic_time() - request.asked_at < kEngineAnswerWaitUs;
  if (answered_in_time || !can_ask_without_the_page(*window) || !user_typed_in_document(*window)) {
    end_window(*window);
  } else {
    ask_without_the_page(window);
  }
}

}  // namespace

void install_closing(const WindowRef& window) {
  window->features.closing = std::make_shared<CloseRequest>();
  connect(window->window, "delete-event", on_delete_event, window);
  connect(window->view, "close", on_close, window);
}

void close_window(const Window& window) {
  // The same request as the close button's.
  gtk_window_close(window.window);
}

void note_leave_question(const WindowRef& window, GtkWidget* question) {
  CloseRequest& request = *window->features.closing;
  // The page answers after all: its own question takes the place of the
  // window's.
  if (request.question && request.question != question) gtk_widget_destroy(request.question);
  hold_question(window, question);
}

void note_leave_answer(const Window& window, GtkWidget* question, bool leave) {
  CloseRequest& request = *window.features.closing;
  forget_question(request, question);
  if (!request.requested) return;
  request.answer = leave ? LeaveAnswer::Leave : LeaveAnswer::Stay;
  if (!leave) {
    request.requested = false;
  } else if (request.engine_gave_up) {
    // The engine no longer waits for this answer and will not close.
    end_window(window);
  }
}

}  // namespace kelto::runtime
