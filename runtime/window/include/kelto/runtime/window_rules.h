#pragma once

// The display-free rules behind a window's behaviours: how often a crashed
// page is reloaded, stepping through zoom levels, which addresses go to the
// browser and filling in the texts of the window's own pages and prompts.

#include <chrono>
#include <cstddef>
#include <deque>
#include <span>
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

// The next of the ascending `levels` above or below `current`, staying
// within the first and last; a level between two steps moves to the nearer
// one in that direction. Without levels the zoom stays where it is.
double zoom_in(std::span<const double> levels, double current);
double zoom_out(std::span<const double> levels, double current);
// `level` held within the first and last of `levels`.
double clamp_zoom(std::span<const double> levels, double level);

// True when the address's scheme (compared case-insensitively) is one of
// `schemes`, which are lower case.
bool has_scheme_in(std::span<const std::string> schemes, std::string_view uri);
bool is_file_uri(std::string_view uri);

// Replaces every `place` in `text` by `value`. Text coming from the value is
// never expanded again.
std::string fill_places(std::string_view text, std::string_view place, std::string_view value);

// Fills the "{{address}}" places of a local page's template with the
// address, HTML-escaped.
std::string render_local_page(std::string_view page_template, std::string_view address);

}  // namespace kelto::runtime
