#pragma once

// The panel page and frame pages of the bridge's engine tests, and a fixture
// that starts the whole shell on them with fake speech programs.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "speech_fakes.h"

namespace kelto::testing {

// The panel's own origin with the configured product domain.
inline constexpr const auto& kPanelOrigin = settings::kPanelOrigin;

// A frame of the panel page: its id and its attributes ("src=... sandbox").
struct FrameSpec {
  std::string id;
  std::string attributes;
};

// A stand-in for the panel: it records every message event it sees in
// `seen` and offers small helpers to the test's scripts.
std::string panel_html(const std::vector<FrameSpec>& frames = {});

// A frame page served under the test scheme. On the test's request it posts
// protocol messages to its parent or to itself, and it reports every pong it
// receives, and its bridge globals, to the top frame as "test.*" messages.
std::string frame_html(const std::string& name);

class BridgeTest : public ShellTest {
 protected:
  // Puts the fakes first on PATH, starts the shell on the panel page and
  // waits for it to load (and for its frames, when there are any).
  void start_panel(FakeSpeechOptions options = {}, const std::vector<FrameSpec>& frames = {},
                   std::map<std::string, std::string> pages = {});

  // Posts `message_js` (a script expression) to the top window.
  void post(const std::string& message_js);
  // Waits in the page until the script expression `condition` is true.
  bool wait_in_page(const std::string& condition);
  // Returns once every message posted so far has been delivered and the
  // answers to every page call made so far have come back.
  void settle();
  // How many messages of this type the top frame has received.
  int seen(const std::string& type);
  // Waits until spd-say has been started `n` times to speak.
  bool wait_for_speech_runs(std::size_t n);

  int native_calls(const std::string& command) const { return calls_.count(command); }
  int speech_calls() const {
    return calls_.count("tts_available") + calls_.count("tts_speak") + calls_.count("tts_stop");
  }
  const FakeSpeechPrograms& fakes() const { return *fakes_; }

 private:
  PageCallCounter calls_;
  std::unique_ptr<FakeSpeechPrograms> fakes_;
};

}  // namespace kelto::testing
