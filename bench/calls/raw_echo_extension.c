/* Bench-only web process extension: the bare user-message channel with no
 * dispatch, for comparison with the runtime's page calls. It gives every
 * frame
 *   window.__rawEcho(text) -> Promise, resolved with the UI process's reply
 *     to a "bench.raw" message that carries `text` as its only parameter;
 *   window.__rawNow() -> microseconds from the monotonic clock, for timing
 *     finer than the page's own clock allows;
 *   __rawNoop2(text, fn), __rawNoop4(text, text, value, fn): natives that do
 *     nothing, of the shapes of this extension's and the runtime's send;
 *   __rawTypedArrayCheck(value): asks the engine whether value is a typed
 *     array, as the runtime's send does with its byte argument;
 *   __rawCallBack(fn, withFlag, n): calls fn n times from native code, with
 *     (true, '"x"') like the runtime's reply or with '"x"' alone.
 * It is loaded beside the runtime's extension from the same directory. */

#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

static const char kWrapper[] =
    "(function (send) {"
    "  window.__rawEcho = function (text) {"
    "    return new Promise(function (resolve) { send(String(text), resolve); });"
    "  };"
    "})";

static void on_reply(GObject *source, GAsyncResult *result, gpointer data) {
  JSCValue *resolve = data;
  WebKitUserMessage *reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, NULL);
  GVariant *params = reply ? webkit_user_message_get_parameters(reply) : NULL;
  const char *text = params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)
                         ? g_variant_get_string(params, NULL) : "";
  JSCValue *ignored = jsc_value_function_call(resolve, G_TYPE_STRING, text, G_TYPE_NONE);
  g_clear_object(&ignored);
  g_clear_object(&reply);
  g_object_unref(resolve);
}

static void native_send(const char *text, JSCValue *resolve, gpointer data) {
  GWeakRef *page_ref = data;
  WebKitWebPage *page = g_weak_ref_get(page_ref);
  if (!page) return;
  WebKitUserMessage *message = webkit_user_message_new("bench.raw", g_variant_new_string(text ? text : ""));
  webkit_web_page_send_message_to_view(page, message, NULL, on_reply, g_object_ref(resolve));
  g_object_unref(page);
}

static double native_now(gpointer data) {
  (void)data;
  return (double)g_get_monotonic_time();
}

/* No-op natives of the same shapes as the runtime's send and reply, to time
 * the engine's own cost of crossing into native code and back. */
static void native_noop2(const char *text, JSCValue *callback, gpointer data) {
  (void)text; (void)callback; (void)data;
}

static void native_noop4(const char *command, const char *json, JSCValue *bytes, JSCValue *callback,
                         gpointer data) {
  (void)command; (void)json; (void)bytes; (void)callback; (void)data;
}

static void native_typed_array_check(JSCValue *value, gpointer data) {
  (void)data;
  if (value) (void)jsc_value_is_typed_array(value);
}

static void native_call_back(JSCValue *callback, gboolean with_flag, int times, gpointer data) {
  (void)data;
  for (int i = 0; i < times; i++) {
    JSCValue *ignored = with_flag
        ? jsc_value_function_call(callback, G_TYPE_BOOLEAN, TRUE, G_TYPE_STRING, "\"x\"", G_TYPE_NONE)
        : jsc_value_function_call(callback, G_TYPE_STRING, "\"x\"", G_TYPE_NONE);
    g_clear_object(&ignored);
  }
}

static void free_page_ref(gpointer data) {
  g_weak_ref_clear(data);
  g_free(data);
}

static void on_window_object_cleared(WebKitScriptWorld *world, WebKitWebPage *page, WebKitFrame *frame,
                                     gpointer data) {
  (void)data;
  JSCContext *context = webkit_frame_get_js_context_for_script_world(frame, world);
  GWeakRef *page_ref = g_new0(GWeakRef, 1);
  g_weak_ref_init(page_ref, page);
  JSCValue *send = jsc_value_new_function(context, "send", G_CALLBACK(native_send), page_ref, free_page_ref,
                                          G_TYPE_NONE, 2, G_TYPE_STRING, JSC_TYPE_VALUE);
  JSCValue *wrapper = jsc_context_evaluate(context, kWrapper, -1);
  JSCValue *ignored = jsc_value_function_call(wrapper, JSC_TYPE_VALUE, send, G_TYPE_NONE);
  JSCValue *now = jsc_value_new_function(context, "__rawNow", G_CALLBACK(native_now), NULL, NULL,
                                         G_TYPE_DOUBLE, 0);
  jsc_context_set_value(context, "__rawNow", now);
  JSCValue *noop2 = jsc_value_new_function(context, "__rawNoop2", G_CALLBACK(native_noop2), NULL, NULL,
                                           G_TYPE_NONE, 2, G_TYPE_STRING, JSC_TYPE_VALUE);
  jsc_context_set_value(context, "__rawNoop2", noop2);
  JSCValue *noop4 = jsc_value_new_function(context, "__rawNoop4", G_CALLBACK(native_noop4), NULL, NULL,
                                           G_TYPE_NONE, 4, G_TYPE_STRING, G_TYPE_STRING, JSC_TYPE_VALUE,
                                           JSC_TYPE_VALUE);
  jsc_context_set_value(context, "__rawNoop4", noop4);
  JSCValue *call_back = jsc_value_new_function(context, "__rawCallBack", G_CALLBACK(native_call_back), NULL,
                                               NULL, G_TYPE_NONE, 3, JSC_TYPE_VALUE, G_TYPE_BOOLEAN, G_TYPE_INT);
  jsc_context_set_value(context, "__rawCallBack", call_back);
  JSCValue *check = jsc_value_new_function(context, "__rawTypedArrayCheck", G_CALLBACK(native_typed_array_check),
                                           NULL, NULL, G_TYPE_NONE, 1, JSC_TYPE_VALUE);
  jsc_context_set_value(context, "__rawTypedArrayCheck", check);
  g_clear_object(&check);
  g_clear_object(&noop2);
  g_clear_object(&noop4);
  g_clear_object(&call_back);
  g_clear_object(&ignored);
  g_clear_object(&now);
  g_clear_object(&wrapper);
  g_clear_object(&send);
  g_object_unref(context);
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension *extension) {
  (void)extension;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), NULL);
}
