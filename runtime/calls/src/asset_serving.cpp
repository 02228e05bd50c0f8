// The embedded assets, served from GResource under the runtime's own scheme.

#include "kelto/runtime/asset_serving.h"

#include "kelto/runtime/asset_scheme.h"
#include "kelto/runtime/gobject_ptr.h"

namespace kelto::runtime {
namespace {

// Guesses from both the name and the content, and falls back to a generic binary type when the
// guess has no MIME equivalent.
std::string content_type_for(const std::string& path, GBytes* bytes) {
  gsize size = 0;
  const auto* data = static_cast<const guchar*>(g_bytes_get_data(bytes, &size));
  GCharPtr type(g_content_type_guess(path.c_str(), data, size, nullptr));
  GCharPtr mime(g_content_type_get_mime_type(type.get()));
  std::string result = mime ? mime.get() : "application/octet-stream";
  // Text is declared as UTF-8 here, so "text/html" becomes "text/html; charset=utf-8".
  if (result.starts_with("text/") || result == "application/javascript") result += "; charset=utf-8";
  return result;
}

// Finishes the request exactly once, with an error or with the resource. A refused path and a
// missing resource both leave the bytes null and so get the same not-found answer.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) noexcept {
  const auto& prefix = *static_cast<const std::string*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  GBytesPtr bytes;
  if (is_safe_asset_path(path)) {
    // The path brings its own leading slash, so the prefix should end without one.
    const std::string resource = prefix + path;
    bytes.reset(g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  }
  if (!bytes) {
    GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const std::string type = content_type_for(path, bytes.get());
  const auto size = static_cast<gint64>(g_bytes_get_size(bytes.get()));
  // The stream holds its own reference to the bytes, so it can be read after this function
  // returns.
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

// Works on whole path segments: "/a/../b" and "/a/.." are refused, while "/a..b" passes. An empty
// path or one without a leading slash is refused too.
bool is_safe_asset_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  return path.find("/../") == std::string_view::npos && !path.ends_with("/..") &&
         path.find("/./") == std::string_view::npos && path.find('\\') == std::string_view::npos;
}

void serve_assets(WebKitWebContext* context, std::string resource_prefix) {
  const std::string scheme(kAssetScheme);
  // The handler reads the prefix on every request, after this call has returned, so it gets a heap
  // copy that WebKit frees through the destroy callback.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_asset,
                                         new std::string(std::move(resource_prefix)),
                                         [](gpointer data) { delete static_cast<std::string*>(data); });
  // Secure, so the local pages get secure-context features; display-isolated,
  // so only the application itself shows them: no remote document can put
  // one in a frame, navigate to one or read an asset.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, scheme.c_str());
}

}  // namespace kelto::runtime
