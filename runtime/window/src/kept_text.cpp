// The user's typing in the page's editable fields, noted by a script in a
// world of the window's own, out of the pages' reach: only trusted input
// events (the user's, never a page's own dispatch) count. The window learns
// that the user typed in the document, which a close that the page does
// not answer must not lose.

#include <exception>
#include <string>

#include "kelto/runtime/callback_boundary.h"
#include "window_features.h"

namespace kelto::runtime {

struct KeptText {
  // The user typed in the document shown now (or a frame of it).
  bool typed = false;
};

namespace {

constexpr char kWorld[] = "kelto-kept-text";
constexpr char kChannel[] = "keltoKeptText";

// Installed at the start of every document, in every frame; its listeners
// are the first of the window, before any of the page's own.
constexpr char kTypingScript[] = R"((() => {
  'use strict';
  const channel = window.webkit.messageHandlers.keltoKeptText;
  // The field an input event came from: a text field, or the outermost
  // element of editable content.
  const fieldOf = (node) => {
    if (node && node.nodeType !== Node.ELEMENT_NODE) node = node.parentElement;
    if (!node) return null;
    if (node.localName === 'textarea' || node.localName === 'input') return node;
    if (!node.isContentEditable) return null;
    while (node.parentElement && node.parentElement.isContentEditable) node = node.parentElement;
    return node;
  };
  let typed = false;
  addEventListener('input', (event) => {
    if (!event.isTrusted || typed) return;
    const path = event.composedPath();
    if (!fieldOf(path.length ? path[0] : event.target)) return;
    typed = true;
    channel.postMessage({kind: 'typed'});
  }, true);
})();)";

std::string string_member(JSCValue* object, const char* name) {
  GObjectPtr<JSCValue> member(jsc_value_object_get_property(object, name));
  if (!member || !jsc_value_is_string(member.get())) return {};
  GCharPtr text(jsc_value_to_string(member.get()));
  return text ? text.get() : "";
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) noexcept {
  try {
    JSCValue* message = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_object(message)) return;
    const std::string kind = string_member(message, "kind");
    KeptText& kept = *connected_state<Window>(data)->features.kept_text;
    if (kind == "typed") kept.typed = true;
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
  }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
  // A new document: nothing typed in it yet.
  if (event == WEBKIT_LOAD_COMMITTED) connected_state<Window>(data)->features.kept_text->typed = false;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) noexcept {
  connected_state<Window>(data)->features.kept_text->typed = false;
}

}  // namespace

bool user_typed_in_document(const Window& window) { return window.features.kept_text && window.features.kept_text->typed; }

void install_kept_text(const WindowRef& window) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(window->view);
  if (!webkit_user_content_manager_register_script_message_handler_in_world(manager, kChannel, kWorld)) return;
  window->features.kept_text = std::make_shared<KeptText>();
  // The manager lives until the view is finalized; the connection, which
  // holds the window, goes when the view is destroyed.
  connect(manager, (std::string("script-message-received::") + kChannel).c_str(), on_message, window,
          GConnectFlags(0), window->view);
  connect(window->view, "load-changed", on_load_changed, window);
  connect(window->view, "web-process-terminated", on_web_process_terminated, window);
  Owned<WebKitUserScript, webkit_user_script_unref> script(
      webkit_user_script_new_for_world(kTypingScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr));
  webkit_user_content_manager_add_script(manager, script.get());
}

}  // namespace kelto::runtime
