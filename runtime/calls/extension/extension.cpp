// The web process half of the runtime: gives every frame its page-side API,
// carries each page call to the UI process together with the address and
// origin of the document that made it and the origins of the documents it
// is framed in, delivers events to the frames that listen, tells the
// context menu what the editor can undo, and runs the menu's editing
// entries in the document that was right-clicked.
//
// Those facts are read in a script world of this extension's own, where no
// page script ever runs: a page can replace any global, getter or prototype
// of its own world, but not the ones of this world.

#include <gio/gio.h>
#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelto/page_texts.h"
#include "kelto/resource_paths.h"
#include "kelto/runtime/gobject_ptr.h"
#include "kelto/runtime/protocol.h"
#include "kelto/runtime/text_lines.h"

extern "C" GResource* kelto_webext_get_resource(void);

namespace kelto::runtime {
namespace {

std::string api_resource() { return std::string(resources::kRuntimePrefix) + "/kelto-api.js"; }

// What a window's native `send` needs to know; owned by that JS function.
// Nothing about the document is kept here: a window the engine keeps for
// the next document (an iframe's initial blank window reused by a document
// of the same origin) speaks for whichever document it shows at the call.
struct FrameHandle {
  GWeakRef frame;
  GWeakRef page;
};

void free_frame_handle(gpointer data) {
  auto* handle = static_cast<FrameHandle*>(data);
  g_weak_ref_clear(&handle->frame);
  g_weak_ref_clear(&handle->page);
  delete handle;
}

// Names on the globals of the extension's own world, one global per window.
constexpr char kFactsFunction[] = "documentFacts";
constexpr char kInstalledMark[] = "pageApiInstalled";
constexpr char kDispatcher[] = "pageDispatcher";

// In the extension's world: the shown document's origin, its address, and
// the origins of the documents it is framed in, nearest first, one a line.
// The engine serialises addresses and origins without line breaks. None of
// them changes while a document is shown (an address may, by history
// calls, but only within its origin), so they are read once per document.
constexpr char kFactsSource[] = R"JS(
var documentFacts = (function () {
  'use strict';
  let known = null;
  let facts = '';
  return function documentFacts() {
    const shown = document;
    if (shown !== known) {
      const lines = [self.origin, shown.URL];
      const ancestors = location.ancestorOrigins;
      for (let i = 0; i < ancestors.length; i++) lines.push(ancestors.item(i));
      facts = lines.join('\n');
      known = shown;
    }
    return facts;
  };
})();)JS";

WebKitScriptWorld*& extension_world_slot() {
  static WebKitScriptWorld* world = nullptr;
  return world;
}
WebKitScriptWorld* extension_world() { return extension_world_slot(); }

GObjectPtr<JSCContext> extension_context(WebKitFrame* frame) {
  return GObjectPtr<JSCContext>(webkit_frame_get_js_context_for_script_world(frame, extension_world()));
}

// Every frame that has had the page-side API, with its page. The event
// dispatcher of a window lives on that window's global of the extension's
// world, so whichever document a frame shows, kept window or restored from
// the back/forward cache, its own dispatcher is the one found.
struct ApiFrame {
  WebKitWebPage* page;  // not owned; the page outlives its frames
  // The extension's world of the frame's newest window, held only so that
  // asking the frame for it is a look-up rather than a new wrapper each
  // call; what is read is always what the frame answers.
  GObjectPtr<JSCContext> newest;
  GObjectPtr<JSCValue> newest_facts;  // its facts function
};
std::unordered_map<WebKitFrame*, ApiFrame>& api_frames() {
  static std::unordered_map<WebKitFrame*, ApiFrame> frames;
  return frames;
}

void forget_frame(gpointer, GObject* frame) { api_frames().erase(reinterpret_cast<WebKitFrame*>(frame)); }

std::string js_string(JSCValue* value) {
  GCharPtr text(jsc_value_to_string(value));
  return text ? std::string(text.get()) : std::string();
}

// A page's callback or event handler that throws must not leave the
// exception pending in its context, where it would surface in the next
// unrelated call; nor may it vanish, so it is reported where the page's own
// uncaught errors go (its console) and in the log, then cleared.
void report_exception(JSCContext* context, const char* during) {
  GObjectPtr<JSCException> exception = GObjectPtr<JSCException>::ref(jsc_context_get_exception(context));
  if (!exception) return;
  jsc_context_clear_exception(context);
  GCharPtr report(jsc_exception_report(exception.get()));
  const std::string text = std::string("exception in ") + during + ": " + (report ? report.get() : "");
  g_warning("%s", text.c_str());
  GObjectPtr<JSCValue> console(jsc_context_get_value(context, "console"));
  if (console && jsc_value_is_object(console.get())) {
    // The log has its domain; the page's console names where the report
    // comes from.
    const std::string shown = "kelto: " + text;
    GObjectPtr<JSCValue> logged(
        jsc_value_object_invoke_method(console.get(), "error", G_TYPE_STRING, shown.c_str(), G_TYPE_NONE));
  }
  // A console the page replaced may throw in turn; that one only goes away.
  jsc_context_clear_exception(context);
}

void call_back(JSCValue* callback, bool succeeded, const char* json_text) {
  GObjectPtr<JSCValue> result(
      jsc_value_function_call(callback, G_TYPE_BOOLEAN, succeeded, G_TYPE_STRING, json_text, G_TYPE_NONE));
  report_exception(jsc_value_get_context(callback), "a page call's callback");
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  GObjectPtr<JSCValue> callback(static_cast<JSCValue*>(data));
  GError* raw_error = nullptr;
  GObjectPtr<WebKitUserMessage> reply(
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &raw_error));
  GErrorPtr error(raw_error);
  GVariant* params = reply ? webkit_user_message_get_parameters(reply.get()) : nullptr;
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(protocol::kReplyFormat))) {
    const std::string quoted = "\"" + std::string(page_texts::kUnreachable) + "\"";
    call_back(callback.get(), false, quoted.c_str());
    return;
  }
  gboolean succeeded = FALSE;
  const char* json_text = nullptr;
  g_variant_get(params, protocol::kReplyReadFormat, &succeeded, &json_text);
  call_back(callback.get(), succeeded, json_text);
}

// The text of a JS string as UTF-8 bytes, embedded U+0000 kept. The
// page-side API makes strings well formed first, so no surrogate is lost.
std::string js_bytes(JSCValue* value) {
  GBytesPtr bytes(value ? jsc_value_to_string_as_bytes(value) : nullptr);
  gsize size = 0;
  const auto* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes.get(), &size)) : nullptr;
  return data ? std::string(data, size) : std::string();
}

GVariant* byte_string(std::string_view text) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1);
}

GVariant* byte_body(JSCValue* bytes, gboolean* is_bytes) {
  *is_bytes = bytes && jsc_value_is_typed_array(bytes);
  gsize length = 0;
  const void* data = *is_bytes ? jsc_value_typed_array_get_data(bytes, &length) : nullptr;
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, data ? length : 0, 1);
}

// The large string members, [name, value, name, value, ...] from the
// page-side API (or false), as UTF-8 bytes.
struct LargeMember {
  std::string name;
  GBytesPtr value;
};
std::vector<LargeMember> large_members(JSCValue* large) {
  std::vector<LargeMember> members;
  if (!large || !jsc_value_is_array(large)) return members;
  GObjectPtr<JSCValue> length_value(jsc_value_object_get_property(large, "length"));
  const auto length = static_cast<guint>(jsc_value_to_int32(length_value.get()));
  for (guint i = 0; i + 1 < length; i += 2) {
    GObjectPtr<JSCValue> name(jsc_value_object_get_property_at_index(large, i));
    GObjectPtr<JSCValue> value(jsc_value_object_get_property_at_index(large, i + 1));
    members.push_back({js_bytes(name.get()), GBytesPtr(jsc_value_to_string_as_bytes(value.get()))});
  }
  return members;
}

GVariant* large_members_variant(const std::vector<LargeMember>& members) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ayay)"));
  for (const auto& member : members) {
    gsize size = 0;
    const void* data = member.value ? g_bytes_get_data(member.value.get(), &size) : nullptr;
    g_variant_builder_add(&builder, "(@ay@ay)", byte_string(member.name),
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, data ? size : 0, 1));
  }
  return g_variant_builder_end(&builder);
}

gsize typed_array_size(JSCValue* bytes) {
  gsize length = 0;
  if (bytes && jsc_value_is_typed_array(bytes)) jsc_value_typed_array_get_data(bytes, &length);
  return length;
}

// A part larger than any command takes is refused here, so that a page
// cannot make the UI process hold any amount it likes before a command
// could look at it.
bool fits_one_call(const char* json_text, const std::vector<LargeMember>& large, JSCValue* bytes) {
  if (json_text && std::strlen(json_text) > page_texts::kLongestCallPart) return false;
  if (typed_array_size(bytes) > page_texts::kLongestCallPart) return false;
  for (const auto& member : large) {
    if (member.value && g_bytes_get_size(member.value.get()) > page_texts::kLongestCallPart) return false;
  }
  return true;
}

// True while the window that created `callback`'s `send` is the one its
// frame shows. A function kept from an earlier window (a page replaced by a
// navigation) belongs to a global object that the frame no longer has.
// Going back to a cached page brings its global object back, and with it
// the page's own rights.
bool is_shown_window(WebKitFrame* frame, JSCValue* callback) {
  GObjectPtr<JSCContext> shown(
      webkit_frame_get_js_context_for_script_world(frame, webkit_script_world_get_default()));
  return shown && shown.get() == jsc_value_get_context(callback);
}

// Who is calling, as the engine itself answers in the extension's world.
// A document nobody can vouch for has an opaque origin and no address.
struct DocumentFacts {
  std::string origin = "null";
  std::string url;
  std::vector<std::string> ancestors;  // nearest first
};

GObjectPtr<JSCValue> facts_function(JSCContext* context) {
  GObjectPtr<JSCValue> read(jsc_context_get_value(context, kFactsFunction));
  if (read && jsc_value_is_function(read.get())) return read;
  GObjectPtr<JSCValue> defined(jsc_context_evaluate(context, kFactsSource, -1));
  return GObjectPtr<JSCValue>(jsc_context_get_value(context, kFactsFunction));
}

DocumentFacts shown_document_facts(WebKitFrame* frame) {
  DocumentFacts facts;
  GObjectPtr<JSCContext> context = extension_context(frame);
  if (!context) return facts;
  auto known = api_frames().find(frame);
  GObjectPtr<JSCValue> read = known != api_frames().end() && known->second.newest.get() == context.get()
                                  ? known->second.newest_facts
                                  : facts_function(context.get());
  GObjectPtr<JSCValue> text;
  if (read && jsc_value_is_function(read.get())) text = GObjectPtr<JSCValue>(jsc_value_function_call(read.get(), G_TYPE_NONE));
  if (jsc_context_get_exception(context.get()) || !text || !jsc_value_is_string(text.get())) {
    jsc_context_clear_exception(context.get());
    return facts;
  }
  std::vector<std::string> lines = lines_of(js_string(text.get()));
  if (lines.size() < 2) return facts;
  facts.origin = std::move(lines[0]);
  facts.url = std::move(lines[1]);
  facts.ancestors.assign(std::make_move_iterator(lines.begin() + 2), std::make_move_iterator(lines.end()));
  return facts;
}

GVariant* string_array(const std::vector<std::string>& items) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
  for (const auto& item : items) g_variant_builder_add(&builder, "s", item.c_str());
  return g_variant_builder_end(&builder);
}

// send(command, jsonText, bytesOrFalse, largeOrFalse, callback) from the
// page-side API.
void native_send(JSCValue* command, const char* json_text, JSCValue* bytes, JSCValue* large, JSCValue* callback,
                 gpointer data) noexcept {
  auto* handle = static_cast<FrameHandle*>(data);
  GObjectPtr<WebKitFrame> frame(static_cast<WebKitFrame*>(g_weak_ref_get(&handle->frame)));
  GObjectPtr<WebKitWebPage> page(static_cast<WebKitWebPage*>(g_weak_ref_get(&handle->page)));
  if (!frame || !page || !callback || !jsc_value_is_function(callback)) return;

  // A window its frame no longer shows speaks for nobody: its call goes on
  // with an opaque origin, so the UI process refuses it like any other
  // unpermitted call.
  const DocumentFacts facts =
      is_shown_window(frame.get(), callback) ? shown_document_facts(frame.get()) : DocumentFacts{};
  const std::string name = js_bytes(command);
  const std::vector<LargeMember> large_strings = large_members(large);
  if (!fits_one_call(json_text, large_strings, bytes)) {
    const std::string quoted = "\"" + std::string(page_texts::kCallTooLarge) + "\"";
    call_back(callback, false, quoted.c_str());
    return;
  }
  gboolean is_bytes = FALSE;
  GVariant* body = byte_body(bytes, &is_bytes);
  GVariant* params = g_variant_new(protocol::kInvokeBuildFormat, byte_string(name), facts.url.c_str(),
                                   facts.origin.c_str(), string_array(facts.ancestors), is_bytes,
                                   json_text ? json_text : "null", large_members_variant(large_strings), body);
  WebKitUserMessage* message = webkit_user_message_new(protocol::kInvokeMessage, params);
  g_object_ref(callback);
  webkit_web_page_send_message_to_view(page.get(), message, nullptr, on_reply, callback);
}

GObjectPtr<JSCValue> evaluate_api_installer(JSCContext* context) {
  const std::string resource = api_resource();
  GBytesPtr source(g_resource_lookup_data(kelto_webext_get_resource(), resource.c_str(),
                                          G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  if (!source) return {};
  gsize size = 0;
  const char* text = static_cast<const char*>(g_bytes_get_data(source.get(), &size));
  const std::string source_uri = "resource://" + resource;
  return GObjectPtr<JSCValue>(
      jsc_context_evaluate_with_source_uri(context, text, static_cast<gssize>(size), source_uri.c_str(), 1));
}

bool has_mark(JSCContext* context, const char* name) {
  GObjectPtr<JSCValue> mark(jsc_context_get_value(context, name));
  return mark && jsc_value_is_boolean(mark.get()) && jsc_value_to_boolean(mark.get());
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) noexcept {
  // The engine reuses an iframe's initial blank window for a first document
  // of the same origin. Page script has run in that window by then and may
  // have replaced any of its globals, so nothing is installed there again:
  // its API stays, and speaks for the document it now shows.
  GObjectPtr<JSCContext> own = extension_context(frame);
  if (!own || has_mark(own.get(), kInstalledMark)) return;
  GObjectPtr<JSCValue> mark(jsc_value_new_boolean(own.get(), TRUE));
  jsc_context_set_value(own.get(), kInstalledMark, mark.get());

  // A new window: no page script has run in it yet.
  GObjectPtr<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, world));
  auto* handle = new FrameHandle;
  g_weak_ref_init(&handle->frame, frame);
  g_weak_ref_init(&handle->page, page);
  GObjectPtr<JSCValue> send(jsc_value_new_function(context.get(), "send", G_CALLBACK(native_send), handle,
                                                   free_frame_handle, G_TYPE_NONE, 5, JSC_TYPE_VALUE,
                                                   G_TYPE_STRING, JSC_TYPE_VALUE, JSC_TYPE_VALUE,
                                                   JSC_TYPE_VALUE));
  GObjectPtr<JSCValue> installer = evaluate_api_installer(context.get());
  GObjectPtr<JSCValue> dispatch;
  if (installer && jsc_value_is_function(installer.get())) {
    dispatch = GObjectPtr<JSCValue>(
        jsc_value_function_call(installer.get(), JSC_TYPE_VALUE, send.get(), G_TYPE_NONE));
  }
  if (auto* exception = jsc_context_get_exception(context.get())) {
    g_warning("page API not installed: %s", jsc_exception_get_message(exception));
    jsc_context_clear_exception(context.get());
    return;
  }
  if (!dispatch || !jsc_value_is_function(dispatch.get())) return;
  // Held by the window's global of the extension's world, the dispatcher
  // lives exactly as long as its window, back/forward cache included.
  jsc_context_set_value(own.get(), kDispatcher, dispatch.get());

  auto& frames = api_frames();
  if (frames.find(frame) == frames.end()) g_object_weak_ref(G_OBJECT(frame), forget_frame, nullptr);
  GObjectPtr<JSCValue> read_facts = facts_function(own.get());
  frames[frame] = ApiFrame{page, std::move(own), std::move(read_facts)};
}

// The dispatcher of the window `frame` shows now, if it has one.
GObjectPtr<JSCValue> shown_dispatcher(WebKitFrame* frame) {
  GObjectPtr<JSCContext> own = extension_context(frame);
  if (!own) return {};
  GObjectPtr<JSCValue> dispatch(jsc_context_get_value(own.get(), kDispatcher));
  if (!dispatch || !jsc_value_is_function(dispatch.get())) return {};
  return dispatch;
}

void deliver_event(WebKitWebPage* page, const char* event, const char* payload_json) {
  // Collect first: a handler may navigate a frame and change the frames.
  std::vector<GObjectPtr<JSCValue>> targets;
  for (auto& [frame, record] : api_frames()) {
    if (record.page != page) continue;
    if (auto dispatch = shown_dispatcher(frame)) targets.push_back(std::move(dispatch));
  }
  for (auto& dispatch : targets) {
    GObjectPtr<JSCValue> result(jsc_value_function_call(dispatch.get(), G_TYPE_STRING, event, G_TYPE_STRING,
                                                        payload_json, G_TYPE_NONE));
    report_exception(jsc_value_get_context(dispatch.get()), "an event handler");
  }
}

// The context menu's editing entries act on the document that was
// right-clicked, not on whichever has the focus when one is chosen: a frame
// of another site may take the focus in between without a click. An entry
// acts only while the element focused there when the menu opened keeps the
// focus; the UI process is told as soon as it loses it, so that the
// engine's own entries, which act on that document too, can do nothing as
// well. In the extension's world of the right-clicked document.
constexpr char kMenuTargetSource[] = R"JS(
var menuTarget = (function () {
  'use strict';
  let noted = null;  // the menu's number and the element focused here then
  let tellMoved = null;
  const kept = () => noted !== null && noted.shown === document && document.activeElement === noted.element;
  const check = () => {
    if (noted === null || kept()) return;
    const serial = noted.serial;
    noted = null;
    tellMoved(serial);
  };
  // The element has given up the focus by its blur (the window going
  // inactive blurs it too, but it keeps the focus); where the focus went is
  // known once the change is done.
  const now = () => {
    check();
    setTimeout(check);
  };
  addEventListener('blur', now, true);
  addEventListener('focusin', now, true);
  return {
    note(serial, tell) {
      noted = {serial, shown: document, element: document.activeElement};
      tellMoved = tell;
    },
    run(serial, action, argument) {
      if (noted !== null && noted.serial === serial && kept()) action(argument);
    },
  };
})();)JS";
constexpr char kMenuTarget[] = "menuTarget";

// The right-clicked document of each page's latest menu: its number and its
// menuTarget.
struct MenuTarget {
  guint32 serial = 0;
  GObjectPtr<JSCValue> target;
};
std::unordered_map<WebKitWebPage*, MenuTarget>& menu_targets() {
  static std::unordered_map<WebKitWebPage*, MenuTarget> targets;
  return targets;
}

void forget_page(gpointer, GObject* page) { menu_targets().erase(reinterpret_cast<WebKitWebPage*>(page)); }

GObjectPtr<JSCValue> menu_target_of(JSCContext* context) {
  GObjectPtr<JSCValue> target(jsc_context_get_value(context, kMenuTarget));
  if (!target || !jsc_value_is_object(target.get())) {
    GObjectPtr<JSCValue> defined(jsc_context_evaluate(context, kMenuTargetSource, -1));
    target = GObjectPtr<JSCValue>(jsc_context_get_value(context, kMenuTarget));
  }
  jsc_context_clear_exception(context);
  if (!target || !jsc_value_is_object(target.get())) return {};
  return target;
}

void free_page_ref(gpointer data) {
  auto* ref = static_cast<GWeakRef*>(data);
  g_weak_ref_clear(ref);
  delete ref;
}

void tell_focus_moved(guint serial, gpointer data) noexcept {
  GObjectPtr<WebKitWebPage> page(static_cast<WebKitWebPage*>(g_weak_ref_get(static_cast<GWeakRef*>(data))));
  if (!page) return;
  webkit_web_page_send_message_to_view(
      page.get(),
      webkit_user_message_new(protocol::kMenuFocusMovedMessage, g_variant_new(protocol::kMenuFocusMovedFormat, serial)),
      nullptr, nullptr, nullptr);
}

// Notes the right-clicked document and its focused element; the number
// names them in the UI process's answer, 0 when there is no document.
guint32 note_menu_target(WebKitWebPage* page, WebKitWebHitTestResult* hit) {
  static guint32 last_serial = 0;
  menu_targets().erase(page);
  GObjectPtr<JSCValue> node(webkit_web_hit_test_result_get_js_node(hit, extension_world()));
  if (!node) return 0;
  JSCContext* context = jsc_value_get_context(node.get());
  GObjectPtr<JSCValue> target = menu_target_of(context);
  if (!target) return 0;
  const guint32 serial = ++last_serial == 0 ? ++last_serial : last_serial;
  auto* page_ref = new GWeakRef;
  g_weak_ref_init(page_ref, page);
  GObjectPtr<JSCValue> tell(jsc_value_new_function(context, nullptr, G_CALLBACK(tell_focus_moved), page_ref,
                                                   free_page_ref, G_TYPE_NONE, 1, G_TYPE_UINT));
  GObjectPtr<JSCValue> noted(jsc_value_object_invoke_method(target.get(), "note", G_TYPE_UINT, serial,
                                                            JSC_TYPE_VALUE, tell.get(), G_TYPE_NONE));
  if (jsc_context_get_exception(context)) {
    jsc_context_clear_exception(context);
    return 0;
  }
  menu_targets()[page] = MenuTarget{serial, std::move(target)};
  return serial;
}

void run_menu_edit(WebKitWebPage* page, GVariant* params) {
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(protocol::kMenuEditFormat))) return;
  guint32 serial = 0;
  const char* source = nullptr;
  const char* argument = nullptr;
  g_variant_get(params, protocol::kMenuEditReadFormat, &serial, &source, &argument);
  auto noted = menu_targets().find(page);
  if (noted == menu_targets().end() || noted->second.serial != serial) return;
  JSCValue* target = noted->second.target.get();
  JSCContext* context = jsc_value_get_context(target);
  const std::string function = std::string("(") + source + ")";
  GObjectPtr<JSCValue> action(jsc_context_evaluate(context, function.c_str(), -1));
  if (action && jsc_value_is_function(action.get())) {
    GObjectPtr<JSCValue> ran(jsc_value_object_invoke_method(target, "run", G_TYPE_UINT, serial, JSC_TYPE_VALUE,
                                                            action.get(), G_TYPE_STRING, argument, G_TYPE_NONE));
  }
  report_exception(context, "a menu entry");
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) noexcept {
  if (std::strcmp(webkit_user_message_get_name(message), protocol::kMenuEditMessage) == 0) {
    run_menu_edit(page, webkit_user_message_get_parameters(message));
    return TRUE;
  }
  if (std::strcmp(webkit_user_message_get_name(message), protocol::kEventMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(protocol::kEventFormat))) return TRUE;
  const char* event = nullptr;
  const char* payload = nullptr;
  g_variant_get(params, protocol::kEventReadFormat, &event, &payload);
  deliver_event(page, event, payload);
  return TRUE;
}

// Whether the page's editor can run an editing command now, asked in the
// extension's world so that no page script can answer instead.
bool command_enabled(JSCContext* context, const char* command) {
  const std::string script = std::string("document.queryCommandEnabled('") + command + "')";
  GObjectPtr<JSCValue> enabled(jsc_context_evaluate(context, script.c_str(), -1));
  jsc_context_clear_exception(context);
  return enabled && jsc_value_is_boolean(enabled.get()) && jsc_value_to_boolean(enabled.get());
}

// The menu is shown as soon as the UI process has it, so what its Undo and
// Redo can do, and which document it was opened on, travel with it.
gboolean on_context_menu(WebKitWebPage* page, WebKitContextMenu* menu, WebKitWebHitTestResult* hit,
                         gpointer) noexcept {
  // The editor's history is the page's, so its top frame answers for all.
  GObjectPtr<JSCContext> own;
  for (auto& [frame, record] : api_frames()) {
    if (record.page == page && webkit_frame_is_main_frame(frame)) own = extension_context(frame);
  }
  const gboolean can_undo = own ? command_enabled(own.get(), "undo") : TRUE;
  const gboolean can_redo = own ? command_enabled(own.get(), "redo") : TRUE;
  const guint32 serial = note_menu_target(page, hit);
  webkit_context_menu_set_user_data(menu, g_variant_new(protocol::kMenuFactsFormat, can_undo, can_redo, serial));
  return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) noexcept {
  g_object_weak_ref(G_OBJECT(page), forget_page, nullptr);
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
  g_signal_connect(page, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

}  // namespace
}  // namespace kelto::runtime

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  using namespace kelto::runtime;
  extension_world_slot() = webkit_script_world_new();
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
