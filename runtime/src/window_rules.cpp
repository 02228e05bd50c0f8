/*
 * Decides reloads, zoom steps, address schemes and crash page text from plain values. The only
 * state kept between calls is the list of reload times in ReloadBudget; the other functions depend
 * on their arguments alone. Both address checks go through one lower-casing scheme parser.
 */
#include "window_rules.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <memory>

namespace kelto::runtime {
namespace {

// The zoom levels users know from browsers; 1.0 is among them so that
// stepping back always lands on the default.
constexpr std::array<double, 13> kZoomSteps = {0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                               1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
// Levels this close count as equal, so 1.1 set by a step is not above 1.1.
constexpr double kZoomTolerance = 1e-3;

std::string scheme_of(std::string_view uri) {
  // GLib needs a terminated string, which a view does not promise. An address without a valid
  // scheme gives an empty string, so it matches neither check.
  const std::string text(uri);
  std::unique_ptr<char, decltype(&g_free)> scheme(g_uri_parse_scheme(text.c_str()), g_free);
  if (!scheme) return {};
  std::unique_ptr<char, decltype(&g_free)> lower(g_ascii_strdown(scheme.get(), -1), g_free);
  return lower.get();
}

std::string escape_markup(std::string_view text) {
  std::unique_ptr<char, decltype(&g_free)> escaped(
      g_markup_escape_text(text.data(), static_cast<gssize>(text.size())), g_free);
  return escaped.get();
}

}  // namespace

bool ReloadBudget::take(Clock::time_point now) {
  while (!taken_.empty() && now - taken_.front() >= span_) taken_.pop_front();
  // A refusal is not recorded. With 3 per minute and reloads at 0, 10 and 20 s, 50 s is refused
  // and 60 s passes.
  if (taken_.size() >= limit_) return false;
  taken_.push_back(now);
  return true;
}

double zoom_in(double current) {
  for (double step : kZoomSteps) {
    if (step > current + kZoomTolerance) return step;
  }
  return kMaxZoom;
}

double zoom_out(double current) {
  for (auto it = kZoomSteps.rbegin(); it != kZoomSteps.rend(); ++it) {
    // Walking downwards, the first lower step is the nearest: 1.05 gives 1.0.
    if (*it < current - kZoomTolerance) return *it;
  }
  return kMinZoom;
}

bool opens_in_browser(std::string_view uri) {
  const std::string scheme = scheme_of(uri);
  return scheme == "http" || scheme == "https";
}

bool is_file_uri(std::string_view uri) { return scheme_of(uri) == "file"; }

std::string render_crash_page(std::string_view page_template, std::string_view address) {
  static constexpr std::string_view kPlace = "{{address}}";
  const std::string escaped = escape_markup(address);
  std::string page;
  page.reserve(page_template.size() + escaped.size());
  std::size_t from = 0;
  // The search runs over the template, not the built page, so a placeholder inside the address
  // stays literal.
  for (std::size_t at; (at = page_template.find(kPlace, from)) != std::string_view::npos; from = at + kPlace.size()) {
    page.append(page_template.substr(from, at - from));
    page.append(escaped);
  }
  page.append(page_template.substr(from));
  return page;
}

}  // namespace kelto::runtime
