// Permission requests: the kinds the window's behaviour lists are put to the
// user once per origin; every other request is refused.

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dialogs.h"
#include "window_features.h"
#include "window_rules.h"

namespace kelto::runtime {
namespace {

// The kind of an engine request, when it is one a prompt can be about.
std::optional<PermissionKind> kind_of(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return PermissionKind::Location;
  return std::nullopt;
}

using AnswerKey = std::pair<PermissionKind, std::string>;  // kind, origin

struct Prompts {
  WindowRef window;
  // Answers for as long as the program runs.
  std::map<AnswerKey, bool> answers;
  // Requests waiting for the one open prompt of their kind and origin.
  std::map<AnswerKey, std::vector<GObjectPtr<WebKitPermissionRequest>>> waiting;
};

using PromptsRef = std::shared_ptr<Prompts>;

const PermissionPrompt* prompt_for(const WindowBehaviour& behaviour, PermissionKind kind) {
  auto it = std::find_if(behaviour.prompts.begin(), behaviour.prompts.end(),
                         [&](const PermissionPrompt& p) { return p.kind == kind; });
  return it == behaviour.prompts.end() ? nullptr : &*it;
}

std::string origin_of_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return {};
  Owned<WebKitSecurityOrigin, webkit_security_origin_unref> origin(webkit_security_origin_new_for_uri(uri));
  if (!origin) return {};
  GCharPtr text(webkit_security_origin_to_string(origin.get()));
  return text ? text.get() : "";
}

void answer(WebKitPermissionRequest* request, bool allowed) {
  if (allowed) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
}

struct OpenPrompt {
  std::weak_ptr<Prompts> owner;
  AnswerKey key;
};

void on_answer(GtkDialog* dialog, gint response, gpointer data) noexcept {
  const OpenPrompt open = *static_cast<OpenPrompt*>(data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  PromptsRef prompts = open.owner.lock();
  if (!prompts) return;
  const bool allowed = response == GTK_RESPONSE_ACCEPT;
  // Closing the dialog without choosing refuses this time but is no answer
  // to remember.
  if (response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_REJECT) prompts->answers[open.key] = allowed;
  auto waiting = prompts->waiting.extract(open.key);
  if (waiting.empty()) return;
  for (auto& request : waiting.mapped()) answer(request.get(), allowed);
}

void show_prompt(const PromptsRef& prompts, const PermissionPrompt& prompt, const AnswerKey& key) {
  const std::string question = fill_places(prompt.question, "{{origin}}", key.second);
  GtkWidget* dialog = new_message_dialog(*prompts->window, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, question);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", prompt.explanation.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), prompt.deny_button.c_str(), GTK_RESPONSE_REJECT,
                         prompt.allow_button.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_answer), new OpenPrompt{prompts, key},
                        [](gpointer data, GClosure*) { delete_as<OpenPrompt>(data); }, GConnectFlags(0));
  gtk_widget_show(dialog);
}

void ask(const PromptsRef& prompts, const PermissionPrompt& prompt, WebKitPermissionRequest* request) {
  const std::string origin = origin_of_page(prompts->window->view);
  // A page without an origin of its own cannot be named to the user.
  if (origin.empty()) {
    webkit_permission_request_deny(request);
    return;
  }
  AnswerKey key{prompt.kind, origin};
  if (auto known = prompts->answers.find(key); known != prompts->answers.end()) {
    answer(request, known->second);
    return;
  }
  auto& waiting = prompts->waiting[key];
  waiting.push_back(GObjectPtr<WebKitPermissionRequest>::ref(request));
  if (waiting.size() == 1) show_prompt(prompts, prompt, key);
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) noexcept {
  const PromptsRef& prompts = connected_state<Prompts>(data);
  try {
    const std::optional<PermissionKind> kind = kind_of(request);
    const PermissionPrompt* prompt = kind ? prompt_for(prompts->window->behaviour, *kind) : nullptr;
    if (prompt) {
      ask(prompts, *prompt, request);
      return TRUE;
    }
  } catch (const std::exception&) {
    // Out of memory while queueing: fall through to the refusal.
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

}  // namespace

void install_permission_prompts(const WindowRef& window) {
  auto prompts = std::make_shared<Prompts>();
  prompts->window = window;
  connect(window->view, "permission-request", on_permission_request, prompts);
}

}  // namespace kelto::runtime
