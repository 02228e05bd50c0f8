// The web process half of the runtime: gives every frame its page-side API,
// carries each page call to the UI process together with the address and
// origin of the document that made it, and delivers events to the frames
// that listen.

#include <gio/gio.h>
#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "gobject_ptr.h"
#include "kelto/page_texts.h"
#include "protocol.h"

extern "C" GResource* kelto_webext_get_resource(void);

namespace kelto::runtime {
namespace {

constexpr char kApiResource[] = "/io/kelto/runtime/kelto-api.js";
constexpr char kApiSourceUri[] = "resource:///io/kelto/runtime/kelto-api.js";

// What a document's native `send` needs to know; owned by that JS function.
// Address and origin are the document's own, taken when its window object
// was created: the frame's current address names a provisional navigation
// as soon as one starts, and must never lend its rights to this document.
struct FrameHandle {
  GWeakRef frame;
  GWeakRef page;
  std::string url;
  std::string origin;
};

void free_frame_handle(gpointer data) {
  auto* handle = static_cast<FrameHandle*>(data);
  g_weak_ref_clear(&handle->frame);
  g_weak_ref_clear(&handle->page);
  delete handle;
}

// The event dispatcher of each frame's current document.
struct FrameRecord {
  WebKitWebPage* page;  // not owned; the page outlives its frames
  GObjectPtr<JSCValue> dispatch;
};
std::unordered_map<WebKitFrame*, FrameRecord>& frame_records() {
  static std::unordered_map<WebKitFrame*, FrameRecord> records;
  return records;
}

void forget_frame(gpointer, GObject* frame) { frame_records().erase(reinterpret_cast<WebKitFrame*>(frame)); }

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
  const std::string text = std::string("kelto: exception in ") + during + ": " + (report ? report.get() : "");
  g_warning("%s", text.c_str());
  GObjectPtr<JSCValue> console(jsc_context_get_value(context, "console"));
  if (console && jsc_value_is_object(console.get())) {
    GObjectPtr<JSCValue> logged(
        jsc_value_object_invoke_method(console.get(), "error", G_TYPE_STRING, text.c_str(), G_TYPE_NONE));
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
  g_variant_get(params, "(b&s)", &succeeded, &json_text);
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

// [name, value, name, value, ...] from the page-side API, or false.
GVariant* large_members(JSCValue* large) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ayay)"));
  if (large && jsc_value_is_array(large)) {
    GObjectPtr<JSCValue> length_value(jsc_value_object_get_property(large, "length"));
    const auto length = static_cast<guint>(jsc_value_to_int32(length_value.get()));
    for (guint i = 0; i + 1 < length; i += 2) {
      GObjectPtr<JSCValue> name(jsc_value_object_get_property_at_index(large, i));
      GObjectPtr<JSCValue> value(jsc_value_object_get_property_at_index(large, i + 1));
      GBytesPtr text(jsc_value_to_string_as_bytes(value.get()));
      gsize size = 0;
      const void* data = text ? g_bytes_get_data(text.get(), &size) : nullptr;
      g_variant_builder_add(&builder, "(@ay@ay)", byte_string(js_bytes(name.get())),
                            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, data ? size : 0, 1));
    }
  }
  return g_variant_builder_end(&builder);
}

// True while the document that created `callback`'s `send` is the one its
// frame shows. A function kept from an earlier document (an iframe's
// initial blank document, a page replaced by a navigation) belongs to a
// global object that the frame no longer has. Going back to a cached page
// brings its global object back, and with it the page's own rights.
bool is_shown_document(WebKitFrame* frame, JSCValue* callback) {
  GObjectPtr<JSCContext> shown(
      webkit_frame_get_js_context_for_script_world(frame, webkit_script_world_get_default()));
  return shown && shown.get() == jsc_value_get_context(callback);
}

// send(command, jsonText, bytesOrFalse, largeOrFalse, callback) from the
// page-side API.
void native_send(JSCValue* command, const char* json_text, JSCValue* bytes, JSCValue* large, JSCValue* callback,
                 gpointer data) noexcept {
  auto* handle = static_cast<FrameHandle*>(data);
  GObjectPtr<WebKitFrame> frame(static_cast<WebKitFrame*>(g_weak_ref_get(&handle->frame)));
  GObjectPtr<WebKitWebPage> page(static_cast<WebKitWebPage*>(g_weak_ref_get(&handle->page)));
  if (!frame || !page || !callback || !jsc_value_is_function(callback)) return;

  // A stale document speaks for nobody: its call goes on with an opaque
  // origin, so the UI process refuses it like any other unpermitted call.
  const bool shown = is_shown_document(frame.get(), callback);
  const std::string name = js_bytes(command);
  gboolean is_bytes = FALSE;
  GVariant* body = byte_body(bytes, &is_bytes);
  GVariant* params = g_variant_new("(@ayssbs@a(ayay)@ay)", byte_string(name), shown ? handle->url.c_str() : "",
                                   shown ? handle->origin.c_str() : "null", is_bytes,
                                   json_text ? json_text : "null", large_members(large), body);
  WebKitUserMessage* message = webkit_user_message_new(protocol::kInvokeMessage, params);
  g_object_ref(callback);
  webkit_web_page_send_message_to_view(page.get(), message, nullptr, on_reply, callback);
}

GObjectPtr<JSCValue> evaluate_api_installer(JSCContext* context) {
  GBytesPtr source(g_resource_lookup_data(kelto_webext_get_resource(), kApiResource,
                                          G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  if (!source) return {};
  gsize size = 0;
  const char* text = static_cast<const char*>(g_bytes_get_data(source.get(), &size));
  return GObjectPtr<JSCValue>(
      jsc_context_evaluate_with_source_uri(context, text, static_cast<gssize>(size), kApiSourceUri, 1));
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) noexcept {
  GObjectPtr<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, world));
  // No page script has run in this new global object yet, so these are the
  // document's own values.
  GObjectPtr<JSCValue> origin(jsc_context_evaluate(context.get(), "self.origin", -1));
  GObjectPtr<JSCValue> url(jsc_context_evaluate(context.get(), "document.URL", -1));

  auto* handle = new FrameHandle;
  g_weak_ref_init(&handle->frame, frame);
  g_weak_ref_init(&handle->page, page);
  handle->origin = origin ? js_string(origin.get()) : "null";
  handle->url = url ? js_string(url.get()) : "";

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
    g_warning("kelto: page API not installed: %s", jsc_exception_get_message(exception));
    jsc_context_clear_exception(context.get());
    return;
  }

  auto& records = frame_records();
  if (records.find(frame) == records.end()) g_object_weak_ref(G_OBJECT(frame), forget_frame, nullptr);
  records[frame] = FrameRecord{page, std::move(dispatch)};
}

void deliver_event(WebKitWebPage* page, const char* event, const char* payload_json) {
  // Copy first: a handler may navigate a frame and change the records.
  std::vector<GObjectPtr<JSCValue>> targets;
  for (auto& [frame, record] : frame_records()) {
    if (record.page == page && record.dispatch) targets.push_back(record.dispatch);
  }
  for (auto& dispatch : targets) {
    GObjectPtr<JSCValue> result(jsc_value_function_call(dispatch.get(), G_TYPE_STRING, event, G_TYPE_STRING,
                                                        payload_json, G_TYPE_NONE));
    report_exception(jsc_value_get_context(dispatch.get()), "an event handler");
  }
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) noexcept {
  if (std::strcmp(webkit_user_message_get_name(message), protocol::kEventMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(protocol::kEventFormat))) return TRUE;
  const char* event = nullptr;
  const char* payload = nullptr;
  g_variant_get(params, "(&s&s)", &event, &payload);
  deliver_event(page, event, payload);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) noexcept {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace
}  // namespace kelto::runtime

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  using namespace kelto::runtime;
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
