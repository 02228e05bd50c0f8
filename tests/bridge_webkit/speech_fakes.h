#pragma once

// Test doubles and probes shared by the desktop bridge's engine tests: fake
// `which` and `spd-say` programs that log how they were started, and a
// counter of the page calls that reach the UI process.

#include <webkit2/webkit2.h>

#include <map>
#include <string>
#include <vector>

#include "fixture.h"

namespace kelto::testing {

// One start of a fake program: {program name, arg1, arg2, ...}.
using ProgramRun = std::vector<std::string>;

struct FakeSpeechOptions {
  int which_status = 0;        // 0: `which` finds spd-say
  bool with_spd_say = true;
  double which_delay_s = 0.0;  // keeps a probe pending for this long
};

// A directory with the fake programs, put first on PATH by install(). The
// fakes use shell builtins only, apart from `sleep` for the delay.
class FakeSpeechPrograms {
 public:
  explicit FakeSpeechPrograms(FakeSpeechOptions options = {});
  // Prepends the fake directory to PATH for this test process, whose UI
  // thread starts the programs.
  void install() const;

  std::vector<ProgramRun> runs() const;
  // Runs of spd-say that speak (everything but the cancel step).
  std::vector<ProgramRun> speech_runs() const;
  void clear_log() const;
  const std::string& directory() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string log_;
};

// Counts page calls by command name as the web view receives them from the
// web process. It watches the signal through an emission hook, so it sees
// every call before the runtime's own handler takes it, and changes nothing.
class PageCallCounter {
 public:
  PageCallCounter();
  ~PageCallCounter();
  PageCallCounter(const PageCallCounter&) = delete;
  PageCallCounter& operator=(const PageCallCounter&) = delete;

  int count(const std::string& command) const;
  // When each call of `command` arrived, in microseconds of the realtime clock.
  std::vector<gint64> arrivals(const std::string& command) const;
  void record(const std::string& command) { arrivals_[command].push_back(g_get_real_time()); }

 private:
  std::map<std::string, std::vector<gint64>> arrivals_;
  gpointer view_class_ = nullptr;
  guint signal_id_ = 0;
  gulong hook_id_ = 0;
};

std::string describe(const std::vector<ProgramRun>& runs);

}  // namespace kelto::testing
