/*
 * Decides the window's questions that need no window: an address's scheme, the next zoom level,
 * whether another reload is allowed, and a local page's text. Scheme checks all go through
 * uri_scheme(), so they compare lowercase names. Only ReloadBudget keeps state between calls; the
 * rest work from their arguments alone.
 */
#include "kelto/runtime/window_rules.h"

#include <glib.h>

#include <algorithm>

#include "kelto/runtime/ascii_text.h"
#include "kelto/runtime/gobject_ptr.h"
#include "uri_scheme.h"

namespace kelto::runtime {
namespace {

// Levels this close count as equal, so 1.1 set by a step is not above 1.1.
constexpr double kZoomTolerance = 1e-3;

std::string escape_markup(std::string_view text) {
  GCharPtr escaped(g_markup_escape_text(text.data(), static_cast<gssize>(text.size())));
  return escaped.get();
}

}  // namespace

std::string uri_scheme(std::string_view uri) {
  const std::string text(uri);
  GCharPtr scheme(g_uri_parse_scheme(text.c_str()));
  if (!scheme) return {};
  return ascii_lowercase(scheme.get());
}

// A sliding window: takes at least `span_` old are dropped first, then `limit_` is checked. A
// refused take is not recorded, so asking again never lengthens the wait.
bool ReloadBudget::take(Clock::time_point now) {
  while (!taken_.empty() && now - taken_.front() >= span_) taken_.pop_front();
  if (taken_.size() >= limit_) return false;
  taken_.push_back(now);
  return true;
}

// Levels must ascend. With 1.0, 1.1 and 1.25, a current 1.1 gives 1.25; from 1.25 or above it
// gives 1.25.
double zoom_in(std::span<const double> levels, double current) {
  for (double step : levels) {
    if (step > current + kZoomTolerance) return step;
  }
  return levels.empty() ? current : levels.back();
}

double zoom_out(std::span<const double> levels, double current) {
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    if (*it < current - kZoomTolerance) return *it;
  }
  return levels.empty() ? current : levels.front();
}

double clamp_zoom(std::span<const double> levels, double level) {
  return levels.empty() ? level : std::clamp(level, levels.front(), levels.back());
}

bool has_scheme_in(std::span<const std::string> schemes, std::string_view uri) {
  const std::string scheme = uri_scheme(uri);
  return !scheme.empty() && std::find(schemes.begin(), schemes.end(), scheme) != schemes.end();
}

bool is_file_uri(std::string_view uri) { return uri_scheme(uri) == "file"; }

std::string fill_places(std::string_view text, std::string_view place, std::string_view value) {
  // An empty place would match without moving `from`, and the loop would never end.
  if (place.empty()) return std::string(text);
  std::string filled;
  filled.reserve(text.size() + value.size());
  std::size_t from = 0;
  // The search runs over `text`, not `filled`, so a place inside `value` is left as it is.
  for (std::size_t at; (at = text.find(place, from)) != std::string_view::npos; from = at + place.size()) {
    filled.append(text.substr(from, at - from));
    filled.append(value);
  }
  filled.append(text.substr(from));
  return filled;
}

std::string render_local_page(std::string_view page_template, std::string_view address) {
  return fill_places(page_template, "{{address}}", escape_markup(address));
}

}  // namespace kelto::runtime
