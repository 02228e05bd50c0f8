// The window's own pages: shown under the asset scheme, so they are local
// pages with an address that no remote document can reach, and their reload
// link, which only this code answers.

#include <exception>

#include "content.h"
#include "kelto/runtime/callback_boundary.h"
#include "kelto/runtime/window_rules.h"
#include "window_features.h"

namespace kelto::runtime {
namespace {

bool is_address_of(const std::optional<LocalPage>& page, const char* uri) {
  return page && asset_uri(page->path) == uri;
}

bool is_reload_link(const LocalPages& pages, const char* uri) {
  return !pages.reload_path.empty() && asset_uri(pages.reload_path) == uri;
}

}  // namespace

bool follow_local_reload_link(const WindowRef& shown, const PolicyQuestion& question) {
  if (question.type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return false;
  const Window& window = *shown;
  const char* uri = question.uri;
  // Only the window's own pages may use the link; anywhere else it is an
  // address like any other (and the asset scheme has nothing there).
  if (!uri || !is_reload_link(window.behaviour.pages, uri) || !is_showing_local_page(window)) return false;
  webkit_policy_decision_ignore(question.decision);
  load_window_content(window);
  return true;
}

void show_local_page(const Window& window, const LocalPage& page) {
  const std::string html = render_local_page(page.page_template, content_address(window.content));
  webkit_web_view_load_html(window.view, html.c_str(), asset_uri(page.path).c_str());
}

bool is_showing_local_page(const Window& window) {
  const char* uri = webkit_web_view_get_uri(window.view);
  return uri && is_address_of(window.behaviour.pages.stopped, uri);
}

}  // namespace kelto::runtime
