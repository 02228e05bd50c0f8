// The speech commands: spd-say found through `which`, a waited cancel step,
// then the speech process left to run on its own. They run on speech's
// worker (in_order.cpp), which may wait for a child; the window's thread
// never does.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto/runtime/process.h"
#include "kelto/page_texts.h"
#include "kelto/speech/speech.h"

namespace kelto::speech {
namespace {

constexpr float kMinRate = 0.1f;
constexpr float kMaxRate = 2.0f;
constexpr std::int32_t kMaxSpdRate = 100;

// Float to int32 the way a saturating cast does it: out-of-range values stick
// to the bounds and NaN becomes 0.
std::int32_t saturate_to_int32(float value) {
  if (std::isnan(value)) return 0;
  // 2^31 is exactly representable in float; INT32_MAX is not.
  constexpr float kTwoPow31 = 2147483648.0f;
  if (value >= kTwoPow31) return std::numeric_limits<std::int32_t>::max();
  if (value < -kTwoPow31) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

ProcessSpec cancel_step() { return ProcessSpec{{"spd-say", "-C"}, ChildOutput::Inherit, kCancelDeadline}; }

std::vector<std::string> speech_argv(const SpeechRequest& request, std::string text) {
  std::vector<std::string> argv{"spd-say", "-r", spd_rate(request.rate)};
  if (request.lang) {
    argv.emplace_back("-l");
    argv.push_back(language_code(*request.lang));
  }
  // The text is free input; "--" keeps one that starts with "-" from being
  // read as an option.
  argv.emplace_back("--");
  argv.push_back(std::move(text));
  return argv;
}

}  // namespace

std::string spd_rate(float rate) {
  // Each step stays in float: the rounding of values like 1.015 depends on it.
  float r = rate;
  if (r < kMinRate) r = kMinRate;
  if (r > kMaxRate) r = kMaxRate;
  const float scaled = (r - 1.0f) * 100.0f;
  const float rounded = std::round(scaled);  // halves away from zero
  const std::int32_t value = std::clamp(saturate_to_int32(rounded), -kMaxSpdRate, kMaxSpdRate);
  return std::to_string(value);
}

std::string language_code(std::string_view lang) {
  return std::string(lang.substr(0, lang.find_first_of("-_")));
}

Probe probe() {
  const auto exit = run_and_wait(ProcessSpec{{"which", "spd-say"}, ChildOutput::Null, kProbeDeadline});
  if (exit.ok() && exit.value().timed_out) return Probe::TimedOut;
  return exit.ok() && exit.value().exited_normally && exit.value().status == 0 ? Probe::Found : Probe::Missing;
}

bool probe_spd_say() { return probe() == Probe::Found; }

bool available() {
  // The first answer holds for the life of the process, even if spd-say is
  // installed or removed later; speak and stop probe afresh instead. A
  // probe that did not end in time has not answered yet.
  static std::mutex guard;
  static std::optional<bool> known;
  const std::lock_guard lock(guard);
  if (known) return *known;
  const Probe answer = probe();
  if (answer == Probe::TimedOut) return false;
  known = answer == Probe::Found;
  return *known;
}

Result<Unit> speak(const SpeechRequest& request) {
  switch (probe()) {
    case Probe::Found: break;
    case Probe::Missing: return fail(page_texts::kNoSpeech);
    case Probe::TimedOut: return fail(page_texts::speech_timed_out("which", kProbeDeadline.count()));
  }
  std::string text = cut_text(request.text);
  if (is_blank(text)) return Unit{};
  // Cancelling first makes the new utterance replace any earlier one. Its
  // outcome does not matter: speech is attempted either way. A cancel that
  // hangs means speech-dispatcher does not answer, and a new utterance
  // would only hang beside it.
  const auto cancelled = run_and_wait(cancel_step());
  if (cancelled.ok() && cancelled.value().timed_out) {
    return fail(page_texts::speech_timed_out("spd-say", kCancelDeadline.count()));
  }
  return spawn_detached(ProcessSpec{speech_argv(request, std::move(text)), ChildOutput::Null, std::nullopt});
}

Result<Unit> stop() {
  switch (probe()) {
    case Probe::Found: break;
    case Probe::Missing: return Unit{};
    case Probe::TimedOut: return fail(page_texts::speech_timed_out("which", kProbeDeadline.count()));
  }
  const auto cancelled = run_and_wait(cancel_step());
  if (cancelled.ok() && cancelled.value().timed_out) {
    return fail(page_texts::speech_timed_out("spd-say", kCancelDeadline.count()));
  }
  return Unit{};
}

}  // namespace kelto::speech
