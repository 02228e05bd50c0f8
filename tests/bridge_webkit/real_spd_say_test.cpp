// The panel's speech through the shell's command to the real spd-say and a
// speech-dispatcher daemon of the test's own, whose only output module
// writes the text it is given to a file.

#include <cstdlib>
#include <string>

#include "bridge_page.h"
#include "private_speechd.h"

namespace kelto::testing {
namespace {

class RealSpeechDispatcher : public ShellTest {};

TEST_F(RealSpeechDispatcher, PanelTextReachesTheDaemon) {
  if (const std::string missing = PrivateSpeechDispatcher::missing_programs(); !missing.empty()) {
    GTEST_SKIP() << "cannot drive the real spd-say: " << missing;
  }
  PrivateSpeechDispatcher daemon;
  ASSERT_TRUE(daemon.start()) << daemon.error();
  daemon.export_address();

  start_shell(panel_html());
  ASSERT_TRUE(wait_for_load());
  run_js("postMessage({type: 'kelto.tts.ping'}, '*');");
  ASSERT_TRUE(run_js("return await waitFor(() => count('kelto.tts.pong') > 0);") == true)
      << "no pong: spd-say was not found on PATH";

  // Persian text with a quote and a leading hyphen, the language cut to "fa".
  const std::string text = "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85 it's -r 9";
  run_js("postMessage({type: 'kelto.tts.speak', text: " + nlohmann::json(text).dump() +
         ", lang: 'fa-IR'}, '*');");
  const std::string expected = "fa|" + text + "\n";
  EXPECT_TRUE(wait_until([&] { return daemon.spoken().find(expected) != std::string::npos; }, 15000))
      << "spoken so far: [" << daemon.spoken() << "]";
}

}  // namespace
}  // namespace kelto::testing
