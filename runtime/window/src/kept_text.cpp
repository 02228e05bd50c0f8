// The user's typing in the page's editable fields, noted by a script in a
// world of the window's own, out of the pages' reach: only trusted input
// events (the user's, never a page's own dispatch) count.
//
// The window learns that the user typed in the document, which a close that
// the page does not answer must not lose (closing.cpp). For the
// application's own documents it also keeps a copy of what the fields hold
// (text fields, text areas and editable content as plain text; never a
// password field or one that asks not to be remembered), written at most
// every two seconds while the user types and when a field loses the focus,
// and removed when the document unloads. A copy left behind by an end of
// the web process, or of the program, is offered in a bar: to copy, to read
// in a window of its own, or to discard. It is never put back into the
// page, which owns its document.

#include <glib/gstdio.h>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelto/runtime/callback_boundary.h"
#include "kelto/runtime/durable_files.h"
#include "kelto/runtime/kept_text.h"
#include "kelto/runtime/page_origin.h"
#include "dialogs.h"
#include "window_features.h"

namespace kelto::runtime {

namespace {

// A copy the bar offers; `path` is empty once its file is gone.
struct OfferedCopy {
  std::string path;
  KeptCopy copy;
};

}  // namespace

struct KeptText {
  // The user typed in the document shown now (or a frame of it).
  bool typed = false;
  // Where copies are written; empty: none are kept for this window.
  std::string folder;
  // The shown document's copy, once written.
  std::string path;
  // What each frame's document reported last, by the script's name for it.
  std::map<std::string, KeptCopy> documents;
  std::vector<OfferedCopy> offered;
  GtkWidget* bar = nullptr;
  // The window is going: what its documents report now is no normal unload.
  bool ending = false;
};

namespace {

constexpr char kWorld[] = "kelto-kept-text";
constexpr char kChannel[] = "keltoKeptText";

// Installed at the start of every document, in every frame; its listeners
// are the first of the window, before any of the page's own. A frame of
// another origin than the documents around it is never copied; the window
// checks the rest against the access rules.
constexpr char kTypingScript[] = R"((() => {
  'use strict';
  const channel = window.webkit.messageHandlers.keltoKeptText;
  const waitMs = 2000;
  const mostChars = 4 * 1024 * 1024;
  const textKinds = new Set(['text', 'search', 'email', 'url', 'tel', '']);
  const document_ = document;
  const name = Math.random().toString(36).slice(2) + '-' + Date.now().toString(36);
  const copied = Array.from(location.ancestorOrigins).every((origin) => origin === self.origin);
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
  const forbids = (element) => {
    const value = element ? (element.getAttribute('autocomplete') || '').trim().toLowerCase() : '';
    return value === 'off' || value.includes('password');
  };
  // A field once a password field stays one, whatever it shows later.
  const secret = new WeakSet();
  const mayCopy = (field) => {
    if (field.localName === 'input' && field.type === 'password') secret.add(field);
    if (secret.has(field) || forbids(field) || forbids(field.form)) return false;
    return field.localName !== 'input' || textKinds.has(field.type);
  };
  const textOf = (field) =>
      field.localName === 'input' || field.localName === 'textarea' ? field.value : field.innerText;
  const labelOf = (field) => field.id || field.getAttribute('name') || field.getAttribute('aria-label') ||
      field.getAttribute('placeholder') || field.localName;
  const fields = [];  // in the order first typed in
  const known = new WeakSet();
  let typed = false;
  let dirty = false;
  let timer = 0;
  let last = 0;
  const send = () => {
    clearTimeout(timer);
    timer = 0;
    if (!dirty) return;
    dirty = false;
    last = Date.now();
    let room = mostChars;
    const texts = [];
    for (const entry of fields) {
      // A field the page took away keeps what it last held.
      if (entry.field.isConnected) entry.text = mayCopy(entry.field) ? String(textOf(entry.field)) : '';
      const text = entry.text.slice(0, room);
      room -= text.length;
      texts.push(entry.label, text);
    }
    channel.postMessage({kind: 'copy', name, address: document_.URL, origin: self.origin,
                         ancestors: Array.from(location.ancestorOrigins), fields: texts});
  };
  addEventListener('input', (event) => {
    if (!event.isTrusted) return;
    const path = event.composedPath();
    const field = fieldOf(path.length ? path[0] : event.target);
    if (!field) return;
    if (!typed) {
      typed = true;
      channel.postMessage({kind: 'typed'});
    }
    if (!copied || !mayCopy(field)) return;
    if (!known.has(field)) {
      known.add(field);
      fields.push({field, label: String(labelOf(field)), text: ''});
    }
    dirty = true;
    if (!timer) timer = setTimeout(send, Math.max(0, last + waitMs - Date.now()));
  }, true);
  addEventListener('focusout', send, true);
  addEventListener('pagehide', () => channel.postMessage({kind: 'gone', name}), true);
  // Back from the back/forward cache, its fields are there again.
  addEventListener('pageshow', (event) => {
    if (!event.persisted || !fields.length) return;
    dirty = true;
    send();
  }, true);
})();)";

// --- The files, written in order by one worker thread ---------------------

// No copy: the file is removed.
struct FileJob {
  std::string path;
  std::optional<KeptCopy> copy;
};

void run_file_job(gpointer data, gpointer) noexcept {
  const std::unique_ptr<FileJob> job(static_cast<FileJob*>(data));
  try {
    if (job->copy) {
      write_durably(job->path, kept_text_file(*job->copy), "the typed text");
    } else {
      g_remove(job->path.c_str());
    }
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
  }
}

// The file's text is made and written off the window's thread: a long
// document takes milliseconds to escape, and the write ends with an fsync,
// which a busy disk can hold up for long.
void queue_file_job(std::string path, std::optional<KeptCopy> copy) {
  static GThreadPool* const worker = g_thread_pool_new(run_file_job, nullptr, 1, FALSE, nullptr);
  g_thread_pool_push(worker, new FileJob{std::move(path), std::move(copy)}, nullptr);
}

std::string new_copy_path(const KeptText& kept, const std::string& label) {
  return kept.folder + "/" + label + "-" + std::to_string(g_get_real_time()) + kKeptTextEnding;
}

// The frames' copies as one, within the limit.
KeptCopy document_copy(const KeptText& kept) {
  KeptCopy copy;
  copy.written_at = g_get_real_time() / G_USEC_PER_SEC;
  std::vector<KeptField> fields;
  for (const auto& [name, frame] : kept.documents) {
    if (copy.address.empty()) copy.address = frame.address;
    fields.insert(fields.end(), frame.fields.begin(), frame.fields.end());
  }
  copy.fields = within_limit(std::move(fields));
  return copy;
}

void write_copy(KeptText& kept, const std::string& label) {
  KeptCopy copy = document_copy(kept);
  if (copy.fields.empty()) {
    if (!kept.path.empty()) queue_file_job(std::exchange(kept.path, {}), std::nullopt);
    return;
  }
  if (kept.path.empty()) kept.path = new_copy_path(kept, label);
  queue_file_job(kept.path, std::move(copy));
}

// --- The bar ----------------------------------------------------------------

enum Response { kCopy = 1, kShow, kDiscard };

std::vector<KeptCopy> offered_copies(const KeptText& kept) {
  std::vector<KeptCopy> copies;
  for (const OfferedCopy& offered : kept.offered) copies.push_back(offered.copy);
  return copies;
}

void show_kept_text(const Window& window, const std::string& text) {
  const KeptTextTexts& texts = *window.behaviour.kept_text;
  GtkWidget* shown = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(shown, "kept-text");
  gtk_window_set_title(GTK_WINDOW(shown), texts.shown_title.c_str());
  gtk_window_set_transient_for(GTK_WINDOW(shown), window.window);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(shown), TRUE);
  gtk_window_set_default_size(GTK_WINDOW(shown), 640, 480);
  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  GtkWidget* view = gtk_text_view_new();
  // Read and selected, never changed: it is what the user typed.
  gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), TRUE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_left_margin(GTK_TEXT_VIEW(view), 12);
  gtk_text_view_set_right_margin(GTK_TEXT_VIEW(view), 12);
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), text.c_str(), -1);
  gtk_container_add(GTK_CONTAINER(scrolled), view);
  gtk_container_add(GTK_CONTAINER(shown), scrolled);
  gtk_widget_show_all(shown);
}

void discard_offered(KeptText& kept) {
  for (OfferedCopy& offered : kept.offered) {
    if (!offered.path.empty()) queue_file_job(std::move(offered.path), std::nullopt);
  }
  kept.offered.clear();
  if (kept.bar) gtk_widget_destroy(std::exchange(kept.bar, nullptr));
}

void on_bar_response(GtkInfoBar* bar, gint response, gpointer data) noexcept {
  try {
    const Window& window = *connected_state<Window>(data);
    KeptText& kept = *window.features.kept_text;
    switch (response) {
      case kCopy:
        gtk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(bar), GDK_SELECTION_CLIPBOARD),
                               offered_text(offered_copies(kept)).c_str(), -1);
        return;
      case kShow:
        show_kept_text(window, offered_text(offered_copies(kept)));
        return;
      case kDiscard:
        discard_offered(kept);
        return;
      default:
        return;
    }
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
  }
}

void offer(const WindowRef& window) {
  KeptText& kept = *window->features.kept_text;
  if (kept.offered.empty() || kept.bar) return;
  const KeptTextTexts& texts = *window->behaviour.kept_text;
  GtkWidget* bar = gtk_info_bar_new_with_buttons(texts.copy_button.c_str(), kCopy, texts.show_button.c_str(), kShow,
                                                 texts.discard_button.c_str(), kDiscard, nullptr);
  gtk_widget_set_name(bar, "kept-text");
  gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_WARNING);
  connect(bar, "response", on_bar_response, window);
  show_bar_above_view(*window, bar, texts.kept);
  kept.bar = bar;
}

// Copies of this window that an earlier run left: the program ended
// without their documents unloading. One that is offered only once goes
// from the disk now.
void find_left_copies(KeptText& kept, const std::string& label) {
  GDir* folder = g_dir_open(kept.folder.c_str(), 0, nullptr);
  if (!folder) return;
  std::vector<std::string> paths;
  while (const char* name = g_dir_read_name(folder)) {
    const std::string file = name;
    if (file.starts_with(label + "-") && file.ends_with(kKeptTextEnding)) paths.push_back(kept.folder + "/" + file);
  }
  g_dir_close(folder);
  std::sort(paths.begin(), paths.end());
  const std::int64_t now = g_get_real_time() / G_USEC_PER_SEC;
  for (std::string& path : paths) {
    gchar* raw = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(path.c_str(), &raw, &size, nullptr)) continue;
    const GCharPtr text(raw);
    auto copy = read_kept_text_file(std::string_view(text.get(), size));
    if (!copy) {
      set_aside_damaged(path, "the typed text");
      continue;
    }
    if (offered_only_once(*copy, now)) {
      g_remove(path.c_str());
      path.clear();
    }
    kept.offered.push_back({std::move(path), std::move(*copy)});
  }
}

// --- The page's reports -------------------------------------------------------

std::string string_member(JSCValue* object, const char* name) {
  GObjectPtr<JSCValue> member(jsc_value_object_get_property(object, name));
  if (!member || !jsc_value_is_string(member.get())) return {};
  GCharPtr text(jsc_value_to_string(member.get()));
  return text ? text.get() : "";
}

std::vector<std::string> strings_member(JSCValue* object, const char* name) {
  std::vector<std::string> items;
  GObjectPtr<JSCValue> array(jsc_value_object_get_property(object, name));
  if (!array || !jsc_value_is_array(array.get())) return items;
  GObjectPtr<JSCValue> length(jsc_value_object_get_property(array.get(), "length"));
  const auto count = static_cast<guint>(jsc_value_to_int32(length.get()));
  for (guint i = 0; i < count; ++i) {
    GObjectPtr<JSCValue> item(jsc_value_object_get_property_at_index(array.get(), i));
    GCharPtr text(item && jsc_value_is_string(item.get()) ? jsc_value_to_string(item.get()) : nullptr);
    items.push_back(text ? text.get() : "");
  }
  return items;
}

// A document that may call the application's commands, as may every
// document it is framed in.
bool is_own_document(const Window& window, const std::string& address, const std::string& origin,
                     const std::vector<std::string>& ancestors) {
  if (!window.access) return false;
  const std::vector<PageOrigin> chain = calling_chain(address.c_str(), origin.c_str(), ancestors);
  for (const auto& [command, entries] : window.access->allowed) {
    if (is_permitted(*window.access, command, window.label, window.label, chain)) return true;
  }
  return false;
}

void take_copy(const Window& window, KeptText& kept, JSCValue* message) {
  const std::string address = string_member(message, "address");
  if (!is_own_document(window, address, string_member(message, "origin"), strings_member(message, "ancestors"))) {
    return;
  }
  const std::vector<std::string> texts = strings_member(message, "fields");
  KeptCopy frame{kKeptTextFormat, 0, address, {}};
  for (std::size_t i = 0; i + 1 < texts.size(); i += 2) frame.fields.push_back({texts[i], texts[i + 1]});
  kept.documents[string_member(message, "name")] = std::move(frame);
  write_copy(kept, window.label);
}

void take_unload(const Window& window, KeptText& kept, JSCValue* message) {
  if (kept.ending || !kept.documents.erase(string_member(message, "name"))) return;
  write_copy(kept, window.label);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) noexcept {
  try {
    const Window& window = *connected_state<Window>(data);
    KeptText& kept = *window.features.kept_text;
    JSCValue* message = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_object(message)) return;
    const std::string kind = string_member(message, "kind");
    if (kind == "typed") {
      kept.typed = true;
    } else if (kind == "copy" && !kept.folder.empty()) {
      take_copy(window, kept, message);
    } else if (kind == "gone" && !kept.folder.empty()) {
      take_unload(window, kept, message);
    }
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
  }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
  // A new document: nothing typed in it yet.
  if (event == WEBKIT_LOAD_COMMITTED) connected_state<Window>(data)->features.kept_text->typed = false;
}

// The documents ended with their process: what they kept is offered, and
// the next document keeps its own.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) noexcept {
  try {
    const WindowRef& window = connected_state<Window>(data);
    KeptText& kept = *window->features.kept_text;
    kept.typed = false;
    if (kept.folder.empty()) return;
    const KeptCopy copy = document_copy(kept);
    kept.documents.clear();
    if (kept.path.empty() || copy.fields.empty()) return;
    kept.offered.push_back({std::exchange(kept.path, {}), copy});
    offer(window);
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
  }
}

void on_window_destroy(GtkWidget*, gpointer data) noexcept {
  connected_state<Window>(data)->features.kept_text->ending = true;
}

void keep_copies(const WindowRef& window) {
  KeptText& kept = *window->features.kept_text;
  if (!window->behaviour.kept_text || window->data_directory.empty() || !window->layout) return;
  kept.folder = window->data_directory + "/" + kKeptTextFolder;
  find_left_copies(kept, window->label);
  offer(window);
}

}  // namespace

bool user_typed_in_document(const Window& window) {
  return window.features.kept_text && window.features.kept_text->typed;
}

void discard_typed_text(const Window& window) {
  if (!window.features.kept_text) return;
  KeptText& kept = *window.features.kept_text;
  kept.documents.clear();
  if (!kept.path.empty()) queue_file_job(std::exchange(kept.path, {}), std::nullopt);
}

void install_kept_text(const WindowRef& window) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(window->view);
  if (!webkit_user_content_manager_register_script_message_handler_in_world(manager, kChannel, kWorld)) return;
  window->features.kept_text = std::make_shared<KeptText>();
  keep_copies(window);
  // The manager lives until the view is finalized; the connection, which
  // holds the window, goes when the view is destroyed.
  connect(manager, (std::string("script-message-received::") + kChannel).c_str(), on_message, window,
          GConnectFlags(0), window->view);
  connect(window->view, "load-changed", on_load_changed, window);
  connect(window->view, "web-process-terminated", on_web_process_terminated, window);
  connect(window->window, "destroy", on_window_destroy, window, GConnectFlags(0), window->view);
  Owned<WebKitUserScript, webkit_user_script_unref> script(
      webkit_user_script_new_for_world(kTypingScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr));
  webkit_user_content_manager_add_script(manager, script.get());
}

}  // namespace kelto::runtime
