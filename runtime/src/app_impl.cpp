/*
 * Builds the web context and windows of the application, serves its pages from embedded resources
 * and answers the calls those pages make. A page call enters at on_user_message() and goes to
 * handle_invoke(), which checks its format, permission and nesting before it parses the arguments,
 * then tries the built-in commands and last the application's handler. The context must exist
 * before the first window, since each web view is created in it. The window records are shared
 * state: signal handlers hold bare pointers to them, and the main loop is told to quit when the
 * last record goes.
 */
#include "app_impl.h"

#include <cstring>
#include <exception>

#include "kelto/runtime/json_text.h"
#include "kelto/runtime/website_data.h"
#include "content.h"
#include "page_origin.h"
#include "sandbox.h"
#include "window_features.h"
#include "protocol.h"

namespace kelto::runtime {
namespace {

// ---------------------------------------------------------------------------
// Embedded assets, served from GResource under the runtime's own scheme.

bool is_safe_asset_path(std::string_view path) {
  // A path must start with a slash and have no step upwards: "/a/../b" and "/a/.." are refused,
  // while "/a..b" passes, since its dots are not a whole segment.
  if (path.empty() || path.front() != '/') return false;
  return path.find("/../") == std::string_view::npos && !path.ends_with("/..") &&
         path.find("/./") == std::string_view::npos && path.find('\\') == std::string_view::npos;
}

// The type is guessed from both the name and the bytes. Text and JavaScript also get a charset, so
// a page guessed as "text/html" goes out as "text/html; charset=utf-8", while "image/png" stays as
// it is.
std::string content_type_for(const std::string& path, GBytes* bytes) {
  gsize size = 0;
  const auto* data = static_cast<const guchar*>(g_bytes_get_data(bytes, &size));
  GCharPtr type(g_content_type_guess(path.c_str(), data, size, nullptr));
  GCharPtr mime(g_content_type_get_mime_type(type.get()));
  std::string result = mime ? mime.get() : "application/octet-stream";
  if (result.starts_with("text/") || result == "application/javascript") result += "; charset=utf-8";
  return result;
}

// Runs for each request under the asset scheme, with the Impl as its data. A refused path and a
// missing resource both leave `bytes` empty and so get the same "not found" error.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) noexcept {
  auto* impl = static_cast<App::Impl*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  GBytesPtr bytes;
  if (is_safe_asset_path(path)) {
    // The prefix and the path are joined as they stand. The path brings the slash between them, so
    // a prefix that ended in one would double it.
    std::string resource = impl->config.asset_resource_prefix + path;
    bytes.reset(g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  }
  if (!bytes) {
    // The path goes in through "%s", so a percent sign in it is not read as a format.
    GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const std::string type = content_type_for(path, bytes.get());
  const auto size = static_cast<gint64>(g_bytes_get_size(bytes.get()));
  // The stream takes its own reference to the bytes, so they outlive this function for as long as
  // the engine still reads.
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// ---------------------------------------------------------------------------
// Window signals.

gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) noexcept {
  // FALSE leaves a message of another name to other handlers. TRUE claims this one, and its answer
  // may then come after the signal has returned.
  if (std::strcmp(webkit_user_message_get_name(message), protocol::kInvokeMessage) != 0) return FALSE;
  auto* window = static_cast<Window*>(data);
  window->impl->handle_invoke(*window, message);
  return TRUE;
}

void on_window_destroy(GtkWidget*, gpointer data) noexcept {
  auto* window = static_cast<Window*>(data);
  // The record is freed within this call, so `window` must not be used after it.
  window->impl->window_destroyed(window);
}

GObjectPtr<WebKitUserContentManager> content_manager_with(const std::vector<InitScript>& scripts) {
  GObjectPtr<WebKitUserContentManager> manager(webkit_user_content_manager_new());
  for (const auto& script : scripts) {
    // A user script is a boxed type with its own reference count.
    WebKitUserScript* user_script = webkit_user_script_new(
        script.source.c_str(),
        script.top_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager.get(), user_script);
    // The manager took its own reference when the script was added; this drops the one from
    // creation.
    webkit_user_script_unref(user_script);
  }
  return manager;
}

GObjectPtr<WebKitSettings> page_settings() {
  // JavaScript on; no clipboard access of the page's own; no inspector. The
  // user agent stays the engine's.
  return GObjectPtr<WebKitSettings>(webkit_settings_new_with_settings(
      "enable-javascript", TRUE, "javascript-can-access-clipboard", FALSE, "enable-developer-extras", FALSE,
      nullptr));
}

// ---------------------------------------------------------------------------
// Built-in commands.

// Deeper than any real page call nests, shallow enough that no reader can
// run out of stack.
constexpr std::size_t kMaxArgumentDepth = 64;

bool is_valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!(g_ascii_isalnum(c) || std::strchr("-/:_.", c))) return false;
  }
  return true;
}

// The result points into the payload's own JSON and lives no longer than that. Null means no JSON,
// no object or no such key; a key whose value is JSON null still gives a pointer.
const nlohmann::json* member(const Payload& payload, const char* key) {
  const nlohmann::json* json = payload.json();
  if (!json || !json->is_object()) return nullptr;
  auto it = json->find(key);
  return it == json->end() ? nullptr : &*it;
}

// Events under the runtime's own prefix come from native code alone, so a
// listener can trust what they carry.
bool is_native_event(std::string_view name) { return name.starts_with(kNativeEventPrefix); }

std::string native_event_text(std::string_view name) {
  return "event " + std::string(name) + " is sent by the application only; pages cannot emit it";
}

std::string argument_depth_text(std::string_view command) {
  return "the arguments of " + std::string(command) + " nest deeper than " + std::to_string(kMaxArgumentDepth) +
         " levels";
}

// A missing member, a value that is not a string and a name that fails the check all give nothing,
// so callers answer the three alike.
std::optional<std::string> event_name(const Payload& payload) {
  const nlohmann::json* value = member(payload, "event");
  if (!value || !value->is_string()) return std::nullopt;
  std::string name = value->get<std::string>();
  if (!is_valid_event_name(name)) return std::nullopt;
  return name;
}

nlohmann::json parse_json_text(const char* json_text) {
  auto value = nlohmann::json::parse(json_text, nullptr, false);
  if (!value.is_discarded()) return value;
  value = nlohmann::json::parse(replace_lone_surrogate_escapes(json_text), nullptr, false);
  // The page-side API always sends JSON.stringify's output; anything else has
  // no members.
  return value.is_discarded() ? nlohmann::json() : value;
}

// Borrows the bytes of a byte array without copying them, so the view is good only while the
// variant's memory is. An empty array gives an empty view.
std::string_view byte_string(GVariant* bytes) {
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &size, 1));
  return data ? std::string_view(data, size) : std::string_view();
}

// The arguments object. Its large string members stay in the message's own
// memory: a chunk of an installer is copied neither here nor later.
Payload parse_arguments(const char* json_text, GVariantPtr large) {
  nlohmann::json value = parse_json_text(json_text);
  // With no object to add members to, or no large strings, the plain value is enough, and `large`
  // is released on return.
  if (!value.is_object() || g_variant_n_children(large.get()) == 0) return Payload(std::move(value));
  std::vector<LargeString> views;
  GVariantIter iter;
  g_variant_iter_init(&iter, large.get());
  GVariant* raw_name = nullptr;
  GVariant* raw_text = nullptr;
  while (g_variant_iter_next(&iter, "(@ay@ay)", &raw_name, &raw_text)) {
    // The "@" in the format hands out a new reference to each part, so both are wrapped at once
    // and released at the end of the round.
    GVariantPtr name_bytes(raw_name);
    GVariantPtr text_bytes(raw_text);
    std::string name(byte_string(name_bytes.get()));
    const std::string_view text = byte_string(text_bytes.get());
    if (g_utf8_validate_len(text.data(), text.size(), nullptr)) {
      views.push_back(LargeString{std::move(name), text});
    } else {
      // Text that is not valid UTF-8 cannot be used in place. A repaired copy becomes an ordinary
      // member of the object instead of a view.
      GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
      value[name] = std::string(valid.get());
    }
  }
  // The views point into memory that `large` keeps alive, so its reference moves to a shared owner
  // that travels with the payload and is dropped when the last holder goes.
  std::shared_ptr<const void> owner(large.release(), [](const void* v) {
    g_variant_unref(static_cast<GVariant*>(const_cast<void*>(v)));
  });
  return Payload(std::move(value), std::move(views), std::move(owner));
}

}  // namespace

Result<Unit> App::Impl::create_web_context() {
  const std::string data_dir =
      website_data_directory(g_getenv("XDG_DATA_HOME"), g_get_home_dir(), config.identifier);
  // Website data and cache share one base folder, derived from the application's identifier.
  GObjectPtr<WebKitWebsiteDataManager> data_manager(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", data_dir.c_str(), nullptr));
  context = GObjectPtr<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(data_manager.get()));
  // Without a persistent store the 4.1 API keeps cookies in memory only.
  const std::string cookies = data_dir + "/cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context.get()),
                                               cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  webkit_web_context_set_web_extensions_directory(context.get(), extension_directory.c_str());
  use_sandbox_when_possible(context.get(), extension_directory);
  // The scheme handler gets `this` as a bare pointer with no release function, so the Impl must
  // outlive the requests of this context.
  webkit_web_context_register_uri_scheme(context.get(), std::string(kAssetScheme).c_str(), serve_asset, this,
                                         nullptr);
  // Secure, so the local pages get secure-context features; display-isolated,
  // so only the shell itself shows them: no remote document can put one in a
  // frame, navigate to one or read an asset.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAssetScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, std::string(kAssetScheme).c_str());
  if (!config.default_icon_resource.empty()) {
    GError* raw = nullptr;
    // The icon is optional: if it cannot be loaded, the error is freed and start-up goes on
    // without a default icon.
    GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_resource(config.default_icon_resource.c_str(), &raw));
    GErrorPtr error(raw);
    if (icon) gtk_window_set_default_icon(icon.get());
  }
  return Unit{};
}

Result<Unit> App::Impl::create_window(const WindowDescription& description) {
  // The record is on the heap, so its address stays the same when it moves into `windows` and when
  // that vector grows. The signal handlers below rely on this.
  auto record = std::make_unique<Window>();
  record->label = description.label;
  record->impl = this;

  auto manager = content_manager_with(description.init_scripts);
  auto settings = page_settings();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                            "user-content-manager", manager.get(), "settings",
                                            settings.get(), nullptr));
  if (!view) return fail("the web view could not be created");
  record->view = view;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  record->window = window;
  gtk_window_set_title(GTK_WINDOW(window), description.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), description.width, description.height);
  // One minimum above zero is enough to set the hint, and both numbers are then passed on.
  if (description.min_width > 0 || description.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = description.min_width;
    geometry.min_height = description.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  // Handlers and window features are in place before any content loads, so that a call made early
  // by the page finds its receiver.
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), record.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), record.get());
  auto features = std::make_shared<WindowState>();
  features->window = GTK_WINDOW(window);
  features->view = view;
  features->content = description.content;
  features->behaviour = description.behaviour;
  install_window_features(features);

  load_window_content(*features);
  if (description.maximized) gtk_window_maximize(GTK_WINDOW(window));
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(GTK_WIDGET(view));
  windows.push_back(std::move(record));
  return Unit{};
}

void App::Impl::run_setup(App& running) {
  if (!setup) return;
  // The hook is moved out and the member cleared before it runs, so it runs at most once, even if
  // run_setup() is entered again from within it.
  auto hook = std::move(setup);
  setup = nullptr;
  // This first value is what remains when the hook throws something that is not a std::exception,
  // as the last catch leaves it alone.
  Result<Unit> outcome = Error{"the set-up hook threw"};
  try {
    outcome = hook(running);
  } catch (const std::exception& e) {
    outcome = Error{e.what()};
  } catch (...) {
  }
  if (!outcome) fatal_stop("Failed to setup app: error encountered during setup hook: " + outcome.error());
}

void App::Impl::window_destroyed(Window* window) {
  std::erase_if(windows, [&](const std::unique_ptr<Window>& w) { return w.get() == window; });
  // Closing the last window ends the application normally.
  if (windows.empty()) {
    // The exit code is stored before the loop is told to quit, so it is set by the time the loop
    // returns.
    exit->code.store(0);
    g_main_loop_quit(exit->loop);
  }
}

void App::Impl::handle_invoke(Window& window, WebKitUserMessage* message) {
  // The reply may be sent long after the signal handler has returned, so the callback keeps its
  // own reference to the message.
  GObjectPtr<WebKitUserMessage> held = GObjectPtr<WebKitUserMessage>::ref(message);
  Reply reply([held](bool succeeded, std::string json_text) {
    GVariant* params = g_variant_new("(bs)", succeeded, json_text.c_str());
    webkit_user_message_send_reply(held.get(), webkit_user_message_new(protocol::kReplyMessage, params));
  });

  GVariant* params = webkit_user_message_get_parameters(message);
  // The type must be checked before g_variant_get(), which requires a matching value. The format
  // string below has to change together with kInvokeFormat.
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(protocol::kInvokeFormat))) {
    reply.reject_text("malformed page call");
    return;
  }
  GVariant* raw_command = nullptr;
  const char* document_url = nullptr;
  const char* document_origin = nullptr;
  gboolean is_bytes = FALSE;
  const char* json_text = nullptr;
  GVariant* raw_large = nullptr;
  GVariant* raw_body = nullptr;
  // The "&s" strings are borrowed from the message and must not be freed. The "@" parts are new
  // references, which the smart pointers below take over before any return.
  g_variant_get(params, "(@ay&s&sb&s@a(ayay)@ay)", &raw_command, &document_url, &document_origin, &is_bytes,
                &json_text, &raw_large, &raw_body);
  GVariantPtr command_bytes(raw_command);
  GVariantPtr large(raw_large);
  GVariantPtr body(raw_body);
  // Exactly as the page wrote it, U+0000 included, so that no name can pass
  // for a shorter one.
  const std::string_view command = byte_string(command_bytes.get());

  // The check comes before anything else happens to the call.
  const PageOrigin origin = page_origin_of(document_url, document_origin);
  if (!is_permitted(config.access, command, window.label, window.label, origin)) {
    reply.reject_text(refusal_text(command));
    return;
  }
  // Readers recurse over nested values; refuse deep ones before any does.
  if (!is_bytes && nests_deeper_than(json_text, kMaxArgumentDepth)) {
    reply.reject_text(argument_depth_text(command));
    return;
  }

  // No exception may leave this function: on_user_message() is noexcept, so one that escaped would
  // end the program. It becomes a rejection for the page instead.
  try {
    std::optional<Payload> payload;
    if (is_bytes) {
      const std::string_view data = byte_string(body.get());
      // A byte body is copied into the payload, unlike the large strings, which stay in the
      // message's memory.
      payload.emplace(Bytes(data.begin(), data.end()));
    } else {
      payload.emplace(parse_arguments(json_text, std::move(large)));
    }
    // Built-in commands come first, so the application's handler is never asked for a name they
    // answer.
    if (handle_builtin(command, *payload, reply, window)) return;
    Invocation call{command, *payload, reply, *app};
    // A handler returns false for a command it does not know. Having no handler at all gives the
    // page the same answer.
    if (!handler || !handler(call)) reply.reject_text("Command " + std::string(command) + " not found");
  } catch (const std::exception& e) {
    reply.reject_text(e.what());
  } catch (...) {
    reply.reject_text("the command failed");
  }
}

// True means that the call was answered, even if by a rejection, as for an invalid event name.
// False leaves it unanswered for the application's handler.
bool App::Impl::handle_builtin(std::string_view name, const Payload& payload, Reply& reply, Window&) {
  if (name == "app.name") {
    reply.resolve(config.product_name);
  } else if (name == "app.version") {
    reply.resolve(config.version);
  } else if (name == "app.identifier") {
    reply.resolve(config.identifier);
  } else if (name == "app.runtime_version") {
    reply.resolve(std::string(kRuntimeVersion));
  } else if (name == "event.listen") {
    if (!event_name(payload)) {
      reply.reject_text("invalid event name");
    } else {
      // The counter belongs to the Impl, so windows share it and no two listeners get the same
      // number: at 5, this answers 5 and leaves 6 for the next.
      reply.resolve(next_listener_id++);
    }
  } else if (name == "event.unlisten") {
    if (!event_name(payload)) {
      reply.reject_text("invalid event name");
    } else {
      // Only the name is checked: this command reads no listener number and has nothing to remove
      // here.
      reply.resolve(nullptr);
    }
  } else if (name == "event.emit") {
    auto event = event_name(payload);
    if (!event) {
      reply.reject_text("invalid event name");
    } else if (is_native_event(*event)) {
      reply.reject_text(native_event_text(*event));
    } else {
      const nlohmann::json* value = member(payload, "payload");
      // Without a payload member the event carries null. The dump is on one line, keeps non-ASCII
      // characters as they are and replaces invalid UTF-8, where the default would throw.
      app->emit(*event, value ? value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "null");
      reply.resolve(nullptr);
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace kelto::runtime
