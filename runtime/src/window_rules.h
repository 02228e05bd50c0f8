#pragma once

// The display-free rules behind a window's behaviours: how often a crashed
// page is reloaded, the zoom steps, which addresses go to the browser and the
// text of the page shown when the panel keeps crashing.

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace kelto::runtime {

// Allows at most `limit` reloads within any `span` of time.
class ReloadBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ReloadBudget(std::size_t limit = 3, Clock::duration span = std::chrono::minutes(1))
      : limit_(limit), span_(span) {}

  // True, and the reload is counted, when fewer than `limit` reloads were
  // taken in the span that ends at `now`.
  bool take(Clock::time_point now);

 private:
  std::size_t limit_;
  Clock::duration span_;
  std::deque<Clock::time_point> taken_;
};

inline constexpr double kMinZoom = 0.5;
inline constexpr double kMaxZoom = 3.0;
inline constexpr double kDefaultZoom = 1.0;

// The next zoom step above or below `current`, staying within
// kMinZoom..kMaxZoom; a level between two steps moves to the nearer one in
// that direction.
double zoom_in(double current);
double zoom_out(double current);

// True for http and https addresses (schemes compare case-insensitively).
bool opens_in_browser(std::string_view uri);
bool is_file_uri(std::string_view uri);

// Fills the "{{address}}" places of the crash page's template with the
// address, HTML-escaped. Text coming from the address is never expanded again.
std::string render_crash_page(std::string_view page_template, std::string_view address);

}  // namespace kelto::runtime
