// Spell checking starts when a text field of the window first takes focus:
// the dictionaries (about 14 MiB for Persian and English, read off the main
// thread) are memory that a window that is only read never needs to pay. A
// script in a world of its own, out of the pages' reach, tells the window of
// the first focus of anything editable in any frame.

#include "kelto/runtime/spelling.h"
#include "window_features.h"

namespace kelto::runtime {
namespace {

constexpr char kWorld[] = "kelto-spelling";
constexpr char kHandler[] = "editableFocused";

// Text fields, text areas and editable content, inside shadow roots too;
// buttons, boxes and read-only fields take no typing.
constexpr char kFocusScript[] = R"((() => {
  const typed = new Set(['text', 'search', 'email', 'url', 'tel', 'password', '']);
  const editable = (node) => {
    if (!node || node.nodeType !== Node.ELEMENT_NODE) return false;
    if (node.isContentEditable) return true;
    if (node.localName === 'textarea') return !node.readOnly && !node.disabled;
    if (node.localName === 'input') return typed.has(node.type) && !node.readOnly && !node.disabled;
    return false;
  };
  // The focused element, looked up through shadow roots.
  const deepActive = () => {
    let node = document.activeElement;
    while (node && node.shadowRoot && node.shadowRoot.activeElement) node = node.shadowRoot.activeElement;
    return node;
  };
  let told = false;
  const tell = () => {
    if (told) return;
    told = true;
    document.removeEventListener('focusin', focused, true);
    window.removeEventListener('focus', checkActive, true);
    window.webkit.messageHandlers.editableFocused.postMessage(null);
  };
  const focused = (event) => {
    const path = event.composedPath();
    if (editable(path.length ? path[0] : event.target)) tell();
  };
  // A field focused while the window was inactive (autofocus at load, say)
  // sends no focusin when the window becomes active; it is already the
  // active element by then.
  const checkActive = () => { if (editable(deepActive())) tell(); };
  document.addEventListener('focusin', focused, true);
  window.addEventListener('focus', checkActive, true);
  document.addEventListener('DOMContentLoaded', checkActive, {once: true});
  window.addEventListener('load', checkActive, {once: true});
})();)";

using UserScriptPtr = Owned<WebKitUserScript, webkit_user_script_unref>;

// Held by the content manager's own signal, so it holds no reference back.
struct FirstFocus {
  GObjectPtr<WebKitWebContext> context;
  UserScriptPtr script;
};

gboolean start_when_idle(gpointer data) noexcept {
  start_spell_checking(WEBKIT_WEB_CONTEXT(data));
  return G_SOURCE_REMOVE;
}

void on_editable_focused(WebKitUserContentManager* manager, WebKitJavascriptResult*, gpointer data) noexcept {
  const auto& focus = connected_state<FirstFocus>(data);
  if (!focus->script) return;
  // Documents loaded from now on need not tell again.
  webkit_user_content_manager_remove_script(manager, focus->script.get());
  focus->script.reset();
  // After the focus itself has been drawn.
  g_idle_add_full(G_PRIORITY_LOW, start_when_idle, g_object_ref(focus->context.get()), g_object_unref);
}

}  // namespace

void install_spell_checking(const WindowRef& window) {
  WebKitWebContext* context = webkit_web_view_get_context(window->view);
  if (!spell_checking_pending(context)) return;
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(window->view);
  if (!webkit_user_content_manager_register_script_message_handler_in_world(manager, kHandler, kWorld)) return;
  auto focus = std::make_shared<FirstFocus>(FirstFocus{
      GObjectPtr<WebKitWebContext>::ref(context),
      UserScriptPtr(webkit_user_script_new_for_world(kFocusScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld,
                                                     nullptr, nullptr))});
  webkit_user_content_manager_add_script(manager, focus->script.get());
  connect(manager, (std::string("script-message-received::") + kHandler).c_str(), on_editable_focused, focus);
}

}  // namespace kelto::runtime
