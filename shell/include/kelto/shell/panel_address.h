#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kelto/runtime/result.h"

namespace kelto::shell {

// What the main window loads: the remote panel, or the embedded placeholder page.
struct WindowContent {
  enum class Kind { External, AppPage };
  Kind kind;
  // The panel address unchanged for External; "index.html" for AppPage.
  std::string address;
};

// Decides the window content from the compiled-in panel address. Only a text whose first four
// bytes are exactly "http" is taken as an address; it must then be an absolute URL, otherwise
// the error reads "invalid KELTO_PANEL_URL: " and the URL Standard's validation-error name.
Result<WindowContent> decide_window_content(std::string_view panel_url);

// Parses input as an absolute URL (no base) the way the WHATWG URL Standard's basic URL parser
// does, for its failure paths only. Empty on success; otherwise the name of the validation error
// that made parsing fail, such as "missing-scheme-non-relative-URL" or "host-missing".
std::optional<std::string> absolute_url_failure(std::string_view input);

}  // namespace kelto::shell
