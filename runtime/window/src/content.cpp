/*
 * Turns a window's content into an address or an in-memory document for its view, and chooses
 * between loading that content afresh and the engine's own reload.
 */
#include "content.h"

#include "kelto/runtime/asset_scheme.h"
#include "window_features.h"

namespace kelto::runtime {

// Leading slashes are dropped first, so "/index.html" and "index.html" give the same address.
std::string asset_uri(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(kAssetScheme) + "://localhost/" + std::string(path);
}

std::string content_address(const WindowContent& content) {
  return content.kind == WindowContent::Kind::AppPage ? asset_uri(content.address) : content.address;
}

void load_content(WebKitWebView* view, const WindowContent& content) {
  if (content.kind == WindowContent::Kind::Html) {
    webkit_web_view_load_html(view, content.html.c_str(), content.address.c_str());
  } else {
    webkit_web_view_load_uri(view, content_address(content).c_str());
  }
}

void load_window_content(const Window& window) { load_content(window.view, window.content); }

void reload_window(const Window& window) {
  const char* uri = webkit_web_view_get_uri(window.view);
  // True only while the view is still at the document's base URI; once it has navigated elsewhere,
  // this no longer brings the window's own content back.
  const bool in_memory =
      window.content.kind == WindowContent::Kind::Html && uri && window.content.address == uri;
  if (!uri || in_memory || is_showing_local_page(window)) {
    load_window_content(window);
  } else {
    webkit_web_view_reload(window.view);
  }
}

}  // namespace kelto::runtime
