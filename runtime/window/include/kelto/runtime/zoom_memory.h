#pragma once

// The zoom level of a window kept across starts, in a small key file of the
// application's own: one group per window label, its level under "level".
// Reading and changing the file's text are plain functions; a missing or
// damaged file reads as no level kept.

#include <optional>
#include <string>
#include <string_view>

namespace kelto::runtime {

// The file's name in the application's data directory.
inline constexpr char kZoomMemoryFile[] = "zoom.ini";

// The level kept for the window `label` in the file's text: nothing when the
// text is no key file or holds no positive, finite level for it.
std::optional<double> kept_zoom_level(std::string_view text, std::string_view label);

// The file's text with `level` kept for `label` and every other window's
// level as it was; a text that is no key file is started afresh.
std::string keeping_zoom_level(std::string_view text, std::string_view label, double level);

}  // namespace kelto::runtime
