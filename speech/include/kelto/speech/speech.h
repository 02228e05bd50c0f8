#pragma once

// Text to speech through speech-dispatcher's command-line client.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kelto/runtime/result.h"

namespace kelto::speech {

inline constexpr std::size_t kMaxTextScalars = 400;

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

// Runs `which spd-say` now.
bool probe_spd_say();
// tts_available: the probe's answer, cached for the life of the process.
bool available();
// tts_speak: probe, cancel step, then the speech process (not waited for).
Result<Unit> speak(const SpeechRequest& request);
// tts_stop: probe, then the cancel step when spd-say is there.
void stop();

}  // namespace kelto::speech
