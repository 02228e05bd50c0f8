#pragma once

// Text to speech through speech-dispatcher's command-line client.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kelto/runtime/result.h"

namespace kelto::speech {

inline constexpr std::size_t kMaxTextScalars = 400;

// How long a command waits for each short program it runs before it stops
// it: `which` answers at once; the cancel step may have to start
// speech-dispatcher first, which takes well under a second.
inline constexpr std::chrono::milliseconds kProbeDeadline{1000};
inline constexpr std::chrono::milliseconds kCancelDeadline{2000};

struct SpeechRequest {
  std::string text;                 // UTF-8
  std::optional<std::string> lang;  // absent: no "-l"
  float rate = 1.0f;
};

// --- Pure rules -----------------------------------------------------------

// The "-r" value for a page rate (single-precision arithmetic).
std::string spd_rate(float rate);
// The part of a language tag before its first "-" or "_".
std::string language_code(std::string_view lang);
// The first `max_scalars` Unicode scalar values of UTF-8 text.
std::string cut_text(std::string_view utf8, std::size_t max_scalars = kMaxTextScalars);
// True when the text is empty after trimming Unicode White_Space.
bool is_blank(std::string_view utf8);

// --- Commands -------------------------------------------------------------

// What `which spd-say` said when run now.
enum class Probe { Found, Missing, TimedOut };
Probe probe();
// Runs `which spd-say` now: true only when it found the program in time.
bool probe_spd_say();
// tts_available: the probe's answer, cached for the life of the process
// once it is Found or Missing; a probe that timed out answers false and is
// asked again on the next call.
bool available();
// tts_speak: probe, cancel step, then the speech process (not waited for).
// A probe or cancel step that does not finish in time fails the call.
Result<Unit> speak(const SpeechRequest& request);
// tts_stop: probe, then the cancel step when spd-say is there; fails only
// when one of them does not finish in time.
Result<Unit> stop();

// --- Off the window's thread ---------------------------------------------

// What a speech call does once its work has ended: answer the page.
using Answer = std::function<void()>;
// The commands wait for programs (up to the deadlines above), which the
// window's thread must never do. Runs `work` on speech's one worker thread,
// after all work given before it has ended, so the calls keep the page's
// order (a cancel has ended before the next utterance starts); the Answer
// it returns then runs on the default main context, in the same order.
void in_order(std::function<Answer()> work);

}  // namespace kelto::speech
