// Permission requests: the kinds the window's behaviour lists are put to the
// user once per origin; every other request is refused.

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dialogs.h"
#include "kelto/runtime/callback_boundary.h"
#include "kelto/runtime/window_rules.h"
#include "window_features.h"

namespace kelto::runtime {

using AnswerKey = std::pair<PermissionKind, std::string>;  // kind, origin

struct Prompts {
  // Answers for as long as the program runs.
  std::map<AnswerKey, bool> answers;
  // Requests waiting for the one open prompt of their kind and origin.
  std::map<AnswerKey, std::vector<GObjectPtr<WebKitPermissionRequest>>> waiting;
};

namespace {

// The kind of a request for capture devices; a screen share is none of
// ours.
std::optional<PermissionKind> media_kind_of(WebKitUserMediaPermissionRequest* request) {
  if (webkit_user_media_permission_is_for_display_device(request)) return std::nullopt;
  const bool audio = webkit_user_media_permission_is_for_audio_device(request);
  const bool video = webkit_user_media_permission_is_for_video_device(request);
  if (audio && video) return PermissionKind::MicrophoneAndCamera;
  if (audio) return PermissionKind::Microphone;
  if (video) return PermissionKind::Camera;
  return std::nullopt;
}

// The kind of an engine request, when it is one a prompt can be about.
std::optional<PermissionKind> kind_of(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return PermissionKind::Location;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    return media_kind_of(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request));
  }
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return PermissionKind::Notifications;
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return PermissionKind::ClipboardRead;
  return std::nullopt;
}

bool is_media_kind(PermissionKind kind) {
  return kind == PermissionKind::Microphone || kind == PermissionKind::Camera ||
         kind == PermissionKind::MicrophoneAndCamera;
}

Prompts& prompts_of(const Window& window) { return *window.features.permission_prompts; }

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

using OriginPtr = Owned<WebKitSecurityOrigin, webkit_security_origin_unref>;

// The engine's web processes keep notification answers of their own and
// would not ask again for a remembered origin; a web process started later
// learns the answers from this list.
void tell_engine_notification_answers(const Window& window) {
  std::vector<OriginPtr> origins;
  GList* allowed = nullptr;
  GList* denied = nullptr;
  for (const auto& [key, allow] : prompts_of(window).answers) {
    if (key.first != PermissionKind::Notifications) continue;
    OriginPtr origin(webkit_security_origin_new_for_uri(key.second.c_str()));
    if (!origin) continue;
    GList*& list = allow ? allowed : denied;
    list = g_list_prepend(list, origin.get());
    origins.push_back(std::move(origin));
  }
  webkit_web_context_initialize_notification_permissions(webkit_web_view_get_context(window.view), allowed, denied);
  g_list_free(allowed);
  g_list_free(denied);
}

void on_initialize_notification_permissions(WebKitWebContext*, gpointer data) noexcept {
  tell_engine_notification_answers(*connected_state<Window>(data));
}

struct OpenPrompt {
  WeakWindow owner;
  AnswerKey key;
};

void on_answer(GtkDialog* dialog, gint response, gpointer data) noexcept {
  const OpenPrompt open = *connected_state<OpenPrompt>(data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  WindowRef window = open.owner.lock();
  if (!window) return;
  Prompts& prompts = prompts_of(*window);
  const bool allowed = response == GTK_RESPONSE_ACCEPT;
  // Closing the dialog without choosing refuses this time but is no answer
  // to remember.
  if (response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_REJECT) {
    prompts.answers[open.key] = allowed;
    if (open.key.first == PermissionKind::Notifications) tell_engine_notification_answers(*window);
  }
  auto waiting = prompts.waiting.extract(open.key);
  if (waiting.empty()) return;
  for (auto& request : waiting.mapped()) answer(request.get(), allowed);
}

void show_prompt(const WindowRef& window, const PermissionPrompt& prompt, const AnswerKey& key) {
  const std::string question = fill_places(prompt.question, "{{origin}}", key.second);
  GtkWidget* dialog = new_message_dialog(*window, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, question);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", prompt.explanation.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), prompt.deny_button.c_str(), GTK_RESPONSE_REJECT,
                         prompt.allow_button.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
  connect(dialog, "response", on_answer, std::make_shared<OpenPrompt>(OpenPrompt{window, key}));
  gtk_widget_show(dialog);
}

void ask(const WindowRef& window, const PermissionPrompt& prompt, WebKitPermissionRequest* request) {
  const std::string origin = origin_of_page(window->view);
  // A page without an origin of its own cannot be named to the user.
  if (origin.empty()) {
    webkit_permission_request_deny(request);
    return;
  }
  AnswerKey key{prompt.kind, origin};
  Prompts& prompts = prompts_of(*window);
  if (auto known = prompts.answers.find(key); known != prompts.answers.end()) {
    answer(request, known->second);
    return;
  }
  auto& waiting = prompts.waiting[key];
  waiting.push_back(GObjectPtr<WebKitPermissionRequest>::ref(request));
  if (waiting.size() == 1) show_prompt(window, prompt, key);
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) noexcept {
  const WindowRef& window = connected_state<Window>(data);
  try {
    const std::optional<PermissionKind> kind = kind_of(request);
    const PermissionPrompt* prompt = kind ? prompt_for(window->behaviour, *kind) : nullptr;
    if (prompt) {
      ask(window, *prompt, request);
      return TRUE;
    }
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
    // Out of memory while queueing: fall through to the refusal.
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

// The permission names of the page's permission queries that are kinds of
// ours.
std::optional<PermissionKind> kind_named(std::string_view name) {
  if (name == "geolocation") return PermissionKind::Location;
  if (name == "microphone") return PermissionKind::Microphone;
  if (name == "camera") return PermissionKind::Camera;
  if (name == "notifications") return PermissionKind::Notifications;
  if (name == "clipboard-read") return PermissionKind::ClipboardRead;
  return std::nullopt;
}

// A page's navigator.permissions.query, and the engine's own look before
// it asks, get the answer the user gave, or "prompt" when there is none
// yet; a kind the window never asks about is denied.
gboolean on_query_permission_state(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer data) noexcept {
  const Window& window = *connected_state<Window>(data);
  const std::optional<PermissionKind> kind = kind_named(webkit_permission_state_query_get_name(query));
  if (!kind) return FALSE;
  WebKitPermissionState state = WEBKIT_PERMISSION_STATE_DENIED;
  try {
    if (prompt_for(window.behaviour, *kind)) {
      const Prompts& prompts = prompts_of(window);
      GCharPtr origin(webkit_security_origin_to_string(webkit_permission_state_query_get_security_origin(query)));
      const auto known = prompts.answers.find({*kind, origin ? origin.get() : ""});
      state = known == prompts.answers.end() ? WEBKIT_PERMISSION_STATE_PROMPT
              : known->second                 ? WEBKIT_PERMISSION_STATE_GRANTED
                                              : WEBKIT_PERMISSION_STATE_DENIED;
    }
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
  }
  webkit_permission_state_query_finish(query, state);
  return TRUE;
}

}  // namespace

void install_permission_prompts(const WindowRef& window) {
  window->features.permission_prompts = std::make_shared<Prompts>();
  // Without the engine's media streams a page cannot even ask for the
  // microphone or the camera.
  const auto& listed = window->behaviour.prompts;
  if (std::any_of(listed.begin(), listed.end(), [](const PermissionPrompt& p) { return is_media_kind(p.kind); })) {
    webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(window->view), TRUE);
  }
  connect(window->view, "permission-request", on_permission_request, window);
  connect(window->view, "query-permission-state", on_query_permission_state, window);
  // The context outlives the window; the connection goes with the view.
  connect(webkit_web_view_get_context(window->view), "initialize-notification-permissions",
          on_initialize_notification_permissions, window, GConnectFlags(0), window->view);
}

}  // namespace kelto::runtime
