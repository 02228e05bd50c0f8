#include "window_behaviour.h"

#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "content.h"
#include "window_rules.h"

extern "C" GResource* kelto_runtime_pages_get_resource(void);

namespace kelto::runtime {
namespace {

// Location prompts are for the application's own window; any other window
// gets no location at all.
constexpr std::string_view kPromptingWindow = "main";

constexpr char kCrashPageResource[] = "/io/kelto/runtime/pages/panel-stopped.html";

// The crash page lives under the asset scheme, so it is a local page; its
// Reload link points at an address that only this code answers.
const std::string& crash_page_address() {
  static const std::string address = asset_uri("panel-stopped");
  return address;
}
const std::string& reload_panel_address() {
  static const std::string address = asset_uri("reload-panel");
  return address;
}

struct Behaviour {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WindowContent content;
  ReloadBudget reloads;
  double scroll_steps = 0;  // fractions of a zoom step from smooth scrolling
  // Location answers by origin, for as long as the program runs.
  std::map<std::string, bool> location_answers;
  // Requests waiting for the one open prompt of their origin.
  std::map<std::string, std::vector<GObjectPtr<WebKitPermissionRequest>>> waiting_for_answer;
};

using BehaviourRef = std::shared_ptr<Behaviour>;
using BehaviourWeak = std::weak_ptr<Behaviour>;

Behaviour& behaviour_of(gpointer data) { return **static_cast<BehaviourRef*>(data); }

// Every signal connection keeps the window's behaviour state alive for as
// long as the connection exists, so no handler sees it freed.
template <class Handler>
void connect(gpointer instance, const char* signal, Handler* handler, const BehaviourRef& state) {
  g_signal_connect_data(instance, signal, G_CALLBACK(handler), new BehaviourRef(state),
                        [](gpointer data, GClosure*) { delete static_cast<BehaviourRef*>(data); },
                        GConnectFlags(0));
}

// Work that finishes later (dialogs, child processes, idle callbacks) holds
// the state weakly: when the window is gone, the work just ends.
template <class T>
void delete_as(gpointer data) {
  delete static_cast<T*>(data);
}

// ---------------------------------------------------------------------------
// Content.

void load_original_content(Behaviour& b) { load_content(b.view, b.content); }

bool showing_crash_page(const Behaviour& b) {
  const char* uri = webkit_web_view_get_uri(b.view);
  return uri && crash_page_address() == uri;
}

// Reloads what the window shows; the crash page, and a document that was
// given in memory (which the engine cannot fetch again), are replaced by the
// window's content.
void reload_panel(Behaviour& b) {
  const char* uri = webkit_web_view_get_uri(b.view);
  const bool in_memory = b.content.kind == WindowContent::Kind::Html && uri && b.content.address == uri;
  if (!uri || in_memory || showing_crash_page(b)) {
    load_original_content(b);
  } else {
    webkit_web_view_reload(b.view);
  }
}

// ---------------------------------------------------------------------------
// Location prompt; every other permission is refused.

std::string origin_of_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return {};
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
  if (!origin) return {};
  GCharPtr text(webkit_security_origin_to_string(origin));
  webkit_security_origin_unref(origin);
  return text ? text.get() : "";
}

void answer(WebKitPermissionRequest* request, bool allowed) {
  if (allowed) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
}

struct LocationPrompt {
  BehaviourWeak owner;
  std::string origin;
};

void on_location_answer(GtkDialog* dialog, gint response, gpointer data) noexcept {
  const LocationPrompt prompt = *static_cast<LocationPrompt*>(data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  BehaviourRef b = prompt.owner.lock();
  if (!b) return;
  const bool allowed = response == GTK_RESPONSE_ACCEPT;
  // Closing the dialog without choosing refuses this time but is no answer
  // to remember.
  if (response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_REJECT) {
    b->location_answers[prompt.origin] = allowed;
  }
  auto waiting = b->waiting_for_answer.extract(prompt.origin);
  if (waiting.empty()) return;
  for (auto& request : waiting.mapped()) answer(request.get(), allowed);
}

void show_location_prompt(const BehaviourRef& b, const std::string& origin) {
  GtkWidget* dialog = gtk_message_dialog_new(
      b->window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_QUESTION,
      GTK_BUTTONS_NONE, "Allow %s to know your location?", origin.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                           "Your answer holds for this page until you close the application.");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Deny", GTK_RESPONSE_REJECT, "_Allow", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_location_answer),
                        new LocationPrompt{b, origin},
                        [](gpointer data, GClosure*) { delete_as<LocationPrompt>(data); }, GConnectFlags(0));
  gtk_widget_show(dialog);
}

void ask_for_location(const BehaviourRef& b, WebKitPermissionRequest* request) {
  const std::string origin = origin_of_page(b->view);
  // A page without an origin of its own cannot be named to the user.
  if (origin.empty()) {
    webkit_permission_request_deny(request);
    return;
  }
  if (auto known = b->location_answers.find(origin); known != b->location_answers.end()) {
    answer(request, known->second);
    return;
  }
  auto& waiting = b->waiting_for_answer[origin];
  waiting.push_back(GObjectPtr<WebKitPermissionRequest>::ref(request));
  if (waiting.size() == 1) show_location_prompt(b, origin);
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) noexcept {
  const BehaviourRef& b = *static_cast<BehaviourRef*>(data);
  try {
    if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request) && b->label == kPromptingWindow) {
      ask_for_location(b, request);
      return TRUE;
    }
  } catch (const std::exception&) {
    // Out of memory while queueing: fall through to the refusal.
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

// ---------------------------------------------------------------------------
// New windows: never in the shell; web addresses go to the user's browser.

void on_dialog_done(GtkDialog* dialog, gint, gpointer) noexcept { gtk_widget_destroy(GTK_WIDGET(dialog)); }

void tell_browser_failed(Behaviour& b, const std::string& uri) {
  GtkWidget* dialog = gtk_message_dialog_new(
      b.window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_WARNING,
      GTK_BUTTONS_CLOSE, "No web browser could be opened");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                           "To see this page, open its address in a browser yourself:");
  GtkWidget* address = gtk_label_new(uri.c_str());
  gtk_label_set_selectable(GTK_LABEL(address), TRUE);
  gtk_label_set_line_wrap(GTK_LABEL(address), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(address), PANGO_WRAP_CHAR);
  gtk_widget_set_halign(address, GTK_ALIGN_START);
  gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), address);
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_done), nullptr);
  gtk_widget_show_all(dialog);
}

struct BrowserStart {
  BehaviourWeak owner;
  std::string uri;
};

// The opener ends once it has handed the address over; a failure status
// means that it found no browser that would take it.
void on_opener_exit(GPid pid, gint status, gpointer data) noexcept {
  g_spawn_close_pid(pid);
  const auto& start = *static_cast<BrowserStart*>(data);
  if (g_spawn_check_wait_status(status, nullptr)) return;
  if (BehaviourRef b = start.owner.lock()) tell_browser_failed(*b, start.uri);
}

void open_in_browser(const BehaviourRef& b, const std::string& uri) {
  // The opener's own search for a browser is what the user has configured;
  // no shell and no options, the address is one argument.
  char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(uri.c_str()), nullptr};
  const auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CHILD_INHERITS_STDIN |
                                 G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  GPid pid = 0;
  GError* raw = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, &pid, &raw)) {
    GErrorPtr error(raw);
    tell_browser_failed(*b, uri);
    return;
  }
  g_child_watch_add_full(G_PRIORITY_DEFAULT, pid, on_opener_exit, new BrowserStart{b, uri},
                         delete_as<BrowserStart>);
}

// Only what the user asked for leaves the shell: a script's window.open
// without a click opens nothing.
void open_if_user_asked(const BehaviourRef& b, WebKitNavigationAction* action) {
  if (!action || !webkit_navigation_action_is_user_gesture(action)) return;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri || !opens_in_browser(uri)) return;
  open_in_browser(b, uri);
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) noexcept {
  try {
    open_if_user_asked(*static_cast<BehaviourRef*>(data), action);
  } catch (const std::exception&) {
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Navigation policy.

gboolean decide_new_window(const BehaviourRef& b, WebKitNavigationPolicyDecision* decision) {
  open_if_user_asked(b, webkit_navigation_policy_decision_get_navigation_action(decision));
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  return TRUE;
}

gboolean decide_navigation(const BehaviourRef& b, WebKitNavigationPolicyDecision* decision) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri) return FALSE;
  // A file dropped onto the window, or a page sending it to a file, would
  // replace the panel with the file. Frames cannot load files from the
  // panel's origins anyway, so file navigations are refused wherever they
  // are aimed.
  if (is_file_uri(uri)) {
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
  }
  if (reload_panel_address() == uri && showing_crash_page(*b)) {
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    load_original_content(*b);
    return TRUE;
  }
  return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) noexcept {
  const BehaviourRef& b = *static_cast<BehaviourRef*>(data);
  try {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        return decide_new_window(b, WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
        return decide_navigation(b, WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      default:
        return FALSE;
    }
  } catch (const std::exception&) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
}

// ---------------------------------------------------------------------------
// Web process ends: reload, or stop trying for a while.

std::string crash_page_template() {
  GBytesPtr bytes(
      g_resource_lookup_data(kelto_runtime_pages_get_resource(), kCrashPageResource, G_RESOURCE_LOOKUP_FLAGS_NONE,
                             nullptr));
  if (!bytes) return "<!doctype html><p>The writing panel stopped working.</p>";
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  return std::string(data, size);
}

void show_crash_page(Behaviour& b) {
  const std::string page = render_crash_page(crash_page_template(), content_address(b.content));
  webkit_web_view_load_html(b.view, page.c_str(), crash_page_address().c_str());
}

gboolean recover_from_crash(gpointer data) noexcept {
  if (BehaviourRef b = static_cast<BehaviourWeak*>(data)->lock()) {
    try {
      if (b->reloads.take(ReloadBudget::Clock::now())) {
        load_original_content(*b);
      } else {
        show_crash_page(*b);
      }
    } catch (const std::exception&) {
    }
  }
  return G_SOURCE_REMOVE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) noexcept {
  // Load from the loop rather than from inside the engine's own report.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, recover_from_crash,
                  new BehaviourWeak(*static_cast<BehaviourRef*>(data)), delete_as<BehaviourWeak>);
}

// ---------------------------------------------------------------------------
// Keyboard and wheel.

enum class KeyAction { None, ZoomIn, ZoomOut, ZoomReset, Reload };

KeyAction action_for_keyval(guint keyval, bool control) {
  if (!control) return keyval == GDK_KEY_F5 ? KeyAction::Reload : KeyAction::None;
  switch (keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      return KeyAction::ZoomIn;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract:
      return KeyAction::ZoomOut;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      return KeyAction::ZoomReset;
    case GDK_KEY_r:
    case GDK_KEY_R:
    case GDK_KEY_F5:
      return KeyAction::Reload;
    default:
      return KeyAction::None;
  }
}

KeyAction action_for_key(const GdkEventKey* event) {
  const guint modifiers = event->state & guint(gtk_accelerator_get_default_mod_mask());
  // Shift is part of typing "+"; any other modifier makes it someone else's key.
  if (modifiers & ~guint(GDK_CONTROL_MASK | GDK_SHIFT_MASK)) return KeyAction::None;
  const bool control = modifiers & GDK_CONTROL_MASK;
  if (!control && (modifiers & GDK_SHIFT_MASK)) return KeyAction::None;
  KeyAction action = action_for_keyval(event->keyval, control);
  if (action != KeyAction::None || !control || !event->window) return action;
  // With a non-Latin layout active (Persian digits, say) the same keys are
  // looked up in the first layout, as toolkit shortcuts are.
  guint latin = 0;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(event->window));
  if (gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode, GdkModifierType(event->state), 0,
                                          &latin, nullptr, nullptr, nullptr)) {
    action = action_for_keyval(latin, control);
  }
  return action;
}

void set_zoom(Behaviour& b, double level) {
  webkit_web_view_set_zoom_level(b.view, std::clamp(level, kMinZoom, kMaxZoom));
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) noexcept {
  Behaviour& b = behaviour_of(data);
  switch (action_for_key(event)) {
    case KeyAction::ZoomIn:
      set_zoom(b, zoom_in(webkit_web_view_get_zoom_level(b.view)));
      return TRUE;
    case KeyAction::ZoomOut:
      set_zoom(b, zoom_out(webkit_web_view_get_zoom_level(b.view)));
      return TRUE;
    case KeyAction::ZoomReset:
      set_zoom(b, kDefaultZoom);
      return TRUE;
    case KeyAction::Reload:
      reload_panel(b);
      return TRUE;
    case KeyAction::None:
      return FALSE;
  }
  return FALSE;
}

gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) noexcept {
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  Behaviour& b = behaviour_of(data);
  double steps = 0;
  switch (event->direction) {
    case GDK_SCROLL_UP:
    case GDK_SCROLL_DOWN:
      // A wheel that scrolls smoothly also sends these as copies of its
      // smooth events; count each turn once.
      if (gdk_event_get_pointer_emulated(reinterpret_cast<GdkEvent*>(event))) return TRUE;
      steps = event->direction == GDK_SCROLL_UP ? -1 : 1;
      break;
    case GDK_SCROLL_SMOOTH:
      b.scroll_steps += event->delta_y;
      if (b.scroll_steps > -1 && b.scroll_steps < 1) return TRUE;
      steps = b.scroll_steps;
      b.scroll_steps = 0;
      break;
    default:
      return FALSE;
  }
  const double level = webkit_web_view_get_zoom_level(b.view);
  set_zoom(b, steps < 0 ? zoom_in(level) : zoom_out(level));
  return TRUE;
}

}  // namespace

void install_window_behaviours(Window& window, const WindowContent& content) {
  auto state = std::make_shared<Behaviour>();
  state->label = window.label;
  state->window = GTK_WINDOW(window.window);
  state->view = window.view;
  state->content = content;

  // Scripts open windows only from a click, which the create handler sends
  // to the browser.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(window.view), FALSE);

  connect(window.view, "permission-request", on_permission_request, state);
  connect(window.view, "create", on_create, state);
  connect(window.view, "decide-policy", on_decide_policy, state);
  connect(window.view, "web-process-terminated", on_web_process_terminated, state);
  connect(window.view, "scroll-event", on_scroll, state);
  connect(window.window, "key-press-event", on_key_press, state);
}

}  // namespace kelto::runtime
