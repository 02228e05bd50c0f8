#pragma once

// The lines of a text, as the page-side scripts hand over a document's
// origin, address and the origins around it: one a line, the last one
// without its end of line. Header-only, so that the web process extension,
// which links no runtime library, shares it.

#include <string>
#include <string_view>
#include <vector>

namespace kelto::runtime {

inline std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    lines.emplace_back(text.substr(start, end - start));
  }
  lines.emplace_back(text.substr(start));
  return lines;
}

}  // namespace kelto::runtime
