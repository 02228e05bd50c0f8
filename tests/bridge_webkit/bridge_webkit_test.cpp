// The desktop bridge in the real engine: the whole shell on an in-memory
// panel page under the panel's https origin, fake `which` and `spd-say` first
// on PATH, and the page calls counted as the UI process receives them.

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "bridge_page.h"
#include "kelto/bridge/desktop_bridge.h"

namespace kelto::testing {
namespace {

using Args = std::vector<std::string>;

const std::string kDomain = settings::kProductDomain;
const std::string kPanelHost = settings::kPanelHost;

// Counts whole pieces, not bytes: a four-byte emoji repeated 200 times gives 800 bytes.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Expected log entries hold the program name followed by its arguments, and are compared whole.
const ProgramRun kProbe = {"which", "spd-say"};
const ProgramRun kCancel = {"spd-say", "-C"};

// Takes the arguments by value, so the program name is put in front of a copy and the caller's row
// stays as it was.
ProgramRun speech(Args args) {
  args.insert(args.begin(), "spd-say");
  return args;
}

// Asks frame `id` to post `message_js` to its parent (the panel).
// "f0", "f1", ...: appended, as GCC 12 at -O3 takes `"f" + std::string` for
// an overlapping copy (a false -Wrestrict, GCC bug 105329).
std::string frame_id(std::size_t i) { return std::string("f").append(std::to_string(i)); }

// The message takes two hops: the panel's `tell` hands it to the frame, and the frame's listener
// posts it to its parent. The event the panel receives therefore carries the frame's window as
// source and the frame's origin. `message_js` is pasted in as a script expression and evaluated in
// the panel.
std::string from_frame(const std::string& id, const std::string& message_js) {
  return "tell('" + id + "', {type: 'test.post-parent', message: " + message_js + "});";
}

class DesktopBridge : public BridgeTest {};

TEST_F(DesktopBridge, PingFromTheDocumentIsAnsweredWithOnePong) {
  start_panel();
  post("{type: 'kelto.tts.ping'}");
  ASSERT_TRUE(wait_in_page("count('kelto.tts.pong') > 0")) << "no pong";
  // The wait above ends at the first pong. Settling gives a surplus one time to arrive before the
  // exact comparison.
  settle();
  // One pong, of `type` only, to the sender (here the window itself) with the
  // document's origin as target origin; the bridge's own listener ignores it.
  EXPECT_EQ(run_js("return seen.filter(m => m.type === 'kelto.tts.pong');"),
            nlohmann::json::array({{{"type", "kelto.tts.pong"}, {"from", nullptr}, {"origin", kPanelOrigin},
                                    {"self", true}, {"data", {{"type", "kelto.tts.pong"}}}}}));
  EXPECT_EQ(native_calls("tts_available"), 1);
  EXPECT_EQ(native_calls("tts_speak") + native_calls("tts_stop"), 0);
}

TEST_F(DesktopBridge, TrustedFramesGetTheirPongThemselves) {
  struct Row {
    const char* name;
    std::string frame;  // served as kelto-test://<frame>
  };
  // Each `frame` string is used twice, after the scheme in the iframe's address and as the key
  // under which its page is served, so the two must stay identical.
  const std::vector<Row> rows = {
      {"the product domain itself", kDomain + "/frame.html"},
      {"a subdomain, other scheme", kPanelHost + "/frame.html"},
      {"localhost", "localhost/frame.html"},
      {"localhost with a port", "localhost:8080/frame.html"},
      {"loopback address", "127.0.0.1/frame.html"},
  };
  std::vector<FrameSpec> frames;
  std::map<std::string, std::string> pages;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string id = frame_id(i);
    frames.push_back({id, "src=\"kelto-test://" + rows[i].frame + "\""});
    pages[rows[i].frame] = frame_html(id);
  }
  start_panel({}, frames, pages);

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string id = frame_id(i);
    run_js(from_frame(id, "{type: 'kelto.tts.ping'}"));
    // Frames report a pong they receive as `test.pong` under their own name, which is how the
    // panel can tell who was answered.
    EXPECT_TRUE(wait_in_page("count('test.pong', '" + id + "') > 0")) << rows[i].name << ": no pong";
  }
  settle();
  // Counted only after all frames have pinged, so a pong that a later ping sent to an earlier
  // frame would show up as a second one.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string id = frame_id(i);
    // Only a pong posted to the frame with the frame's own origin as target
    // origin reaches the frame's listener.
    EXPECT_EQ(run_js("return seen.filter(m => m.type === 'test.pong' && m.from === '" + id + "').length;"), 1)
        << rows[i].name;
  }
  // Frames relay under a different type, so this counts only pongs posted to the top window
  // itself.
  EXPECT_EQ(seen("kelto.tts.pong"), 0) << "a pong went to the panel instead of the sending frame";
  // Five frames pinged, yet the native side was asked once: the answer is shared across senders
  // within the document.
  EXPECT_EQ(native_calls("tts_available"), 1);
}

TEST_F(DesktopBridge, UntrustedSendersAreIgnored) {
  struct Row {
    const char* name;
    std::string attributes;
    std::string page;
    std::string origin;  // as the panel sees it
  };
  // No dot separates "evil" from the domain, so a plain "ends with" comparison would accept this
  // host. The next one would pass a plain "starts with" comparison.
  const std::string look_alike = "evil" + kDomain;
  const std::string prefixed = kDomain + ".example.com";
  // The sandboxed row uses the panel's own host, which is accepted in the test above. Without
  // `allow-same-origin` in the sandbox attribute its origin is opaque and serialises as "null", so
  // the address alone must not be enough.
  const std::vector<Row> rows = {
      {"host that merely ends with the domain", "src=\"kelto-test://" + look_alike + "/frame.html\"",
       look_alike + "/frame.html", "kelto-test://" + look_alike},
      {"domain followed by more labels", "src=\"kelto-test://" + prefixed + "/frame.html\"",
       prefixed + "/frame.html", "kelto-test://" + prefixed},
      {"opaque origin (sandboxed frame)",
       "sandbox=\"allow-scripts\" src=\"kelto-test://" + kPanelHost + "/sandboxed.html\"",
       kPanelHost + "/sandboxed.html", "null"},
  };
  std::vector<FrameSpec> frames;
  std::map<std::string, std::string> pages;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string id = frame_id(i);
    frames.push_back({id, rows[i].attributes});
    pages[rows[i].page] = frame_html(id);
  }
  start_panel({}, frames, pages);

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string id = frame_id(i);
    run_js(from_frame(id, "{type: 'kelto.tts.ping'}"));
    run_js(from_frame(id, "{type: 'kelto.tts.speak', text: 'from " + id + "'}"));
    // The absence of an answer cannot be waited for, so the page is settled before the counts are
    // read. The speech count covers the probe, speak and stop commands together and runs on across
    // the rows.
    settle();
    EXPECT_EQ(speech_calls(), 0) << rows[i].name;
    EXPECT_EQ(run_js("return count('test.pong', '" + id + "');"), 0) << rows[i].name;
    // Takes the latest ping that the panel did not send itself. Without this proof that the
    // frame's message arrived, with the origin the row expects, the zero counts above would mean
    // nothing.
    EXPECT_EQ(run_js("return seen.filter(m => m.type === 'kelto.tts.ping' && !m.self).map(m => m.origin).pop();"),
              rows[i].origin)
        << rows[i].name << ": the ping did not come from the frame";
  }
  // Stricter than the call counts: not even `which` was started.
  EXPECT_TRUE(fakes().runs().empty()) << describe(fakes().runs());

  // The bridge itself works: the panel's own ping is answered.
  post("{type: 'kelto.tts.ping'}");
  EXPECT_TRUE(wait_in_page("count('kelto.tts.pong') > 0"));
}

TEST_F(DesktopBridge, FramesNeverGetTheBridge) {
  // The frame is on a host whose pings are answered when sent to the panel, so missing globals
  // here come from its being a frame and not from its origin.
  start_panel({}, {{"cross", "src=\"kelto-test://" + kPanelHost + "/frame.html\""}},
              {{kPanelHost + "/frame.html", frame_html("cross")}});
  EXPECT_EQ(run_js("return [window.__KELTO_DESKTOP__, window.__KELTO_DESKTOP_BRIDGE_INSTALLED__];"),
            nlohmann::json::parse("[true, true]"));

  // A same-origin child: the panel can look inside and listen there.
  auto same_origin = run_js(R"(
    const frame = document.createElement('iframe');
    document.body.appendChild(frame);
    const child = frame.contentWindow;
    window.childPongs = 0;
    child.addEventListener('message', e => { if (e.data && e.data.type === 'kelto.tts.pong') ++childPongs; });
    child.postMessage({type: 'kelto.tts.ping'}, '*');
    return [typeof child.__KELTO_DESKTOP__, typeof child.__KELTO_DESKTOP_BRIDGE_INSTALLED__];)");
  // `typeof` gives the string "undefined" for a global that was never set, which survives the trip
  // through JSON.
  EXPECT_EQ(same_origin, nlohmann::json::parse(R"(["undefined", "undefined"])"));

  // A cross-origin child reports on itself, and pings its own window.
  run_js("tell('cross', {type: 'test.report-globals'});");
  // The frame pings its own window, not the panel. A bridge listening inside the frame would
  // answer there, and the frame would report a `test.pong`.
  run_js("tell('cross', {type: 'test.post-self', message: {type: 'kelto.tts.ping'}});");
  ASSERT_TRUE(wait_in_page("count('test.globals') === 1"));
  EXPECT_EQ(run_js("const g = seen.find(m => m.type === 'test.globals').data; return [g.desktop, g.installed];"),
            nlohmann::json::parse(R"(["undefined", "undefined"])"));

  // Both children have been pinged by now; settling leaves time for wrong answers before the zeros
  // are checked.
  settle();
  EXPECT_EQ(run_js("return childPongs;"), 0);
  EXPECT_EQ(run_js("return count('test.pong');"), 0);
  EXPECT_EQ(speech_calls(), 0) << "a frame reached the speech commands";
}

// Each row sends one speak message and compares the complete list of programs started for it, in
// order.
TEST_F(DesktopBridge, SpeakMessagesGiveTheseSpdSayArguments) {
  struct Row {
    const char* name;
    std::string message;  // script expression
    Args args;            // of the speech process
  };
  // Written as UTF-8 bytes because the expected arguments are byte strings, while the page counts
  // UTF-16 code units.
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 code units
  // In the long text, 3 spaces, 396 x and 1 space make up the first 400 units; trimming after the
  // cut leaves the 396 x. For the emoji, 250 are 500 units, and the cut at 400 keeps 200. Valid
  // rates map as (rate - 1) * 100, so 1.5 gives 50 and 2 gives 100, but 0.01 gives -90 instead of
  // -99 because of a lower bound. Rates of 0, -1, 2.5, NaN or a string fall back to 0 instead of
  // being clamped. The "--" keeps the text "-C" from being read as the cancel option.
  const std::vector<Row> rows = {
      {"defaults", "{text: 'salam'}", {"-r", "0", "-l", "fa", "--", "salam"}},
      {"500 characters: first 400 code units, trimmed",
       "{text: '   ' + 'x'.repeat(396) + ' ' + 'y'.repeat(100)}",
       {"-r", "0", "-l", "fa", "--", repeat("x", 396)}},
      {"astral characters count as two code units", "{text: '\\u{1F600}'.repeat(250)}",
       {"-r", "0", "-l", "fa", "--", repeat(emoji, 200)}},
      {"text that looks like an option", "{text: '-C'}", {"-r", "0", "-l", "fa", "--", "-C"}},
      {"numeric lang", "{text: 'a', lang: 7}", {"-r", "0", "-l", "fa", "--", "a"}},
      {"empty lang", "{text: 'a', lang: ''}", {"-r", "0", "-l", "", "--", "a"}},
      {"lang with region", "{text: 'a', lang: 'en_US'}", {"-r", "0", "-l", "en", "--", "a"}},
      {"rate 0", "{text: 'a', rate: 0}", {"-r", "0", "-l", "fa", "--", "a"}},
      {"rate -1", "{text: 'a', rate: -1}", {"-r", "0", "-l", "fa", "--", "a"}},
      {"rate 2.5", "{text: 'a', rate: 2.5}", {"-r", "0", "-l", "fa", "--", "a"}},
      {"numeric string rate", "{text: 'a', rate: '2'}", {"-r", "0", "-l", "fa", "--", "a"}},
      {"rate NaN", "{text: 'a', rate: NaN}", {"-r", "0", "-l", "fa", "--", "a"}},
      {"rate 2", "{text: 'a', rate: 2}", {"-r", "100", "-l", "fa", "--", "a"}},
      {"rate 0.01", "{text: 'a', rate: 0.01}", {"-r", "-90", "-l", "fa", "--", "a"}},
      {"rate 1.5", "{text: 'a', rate: 1.5}", {"-r", "50", "-l", "fa", "--", "a"}},
  };
  start_panel();
  // A speak message is dropped until the probe has said yes, so the pong must be in before the
  // first row.
  post("{type: 'kelto.tts.ping'}");
  ASSERT_TRUE(wait_in_page("count('kelto.tts.pong') > 0"));

  for (const auto& row : rows) {
    // The log is cleared for each row so that the exact comparison below sees this row's programs
    // alone.
    fakes().clear_log();
    post("Object.assign({type: 'kelto.tts.speak'}, " + row.message + ")");
    if (!wait_for_speech_runs(1)) {
      ADD_FAILURE() << row.name << ": spd-say was not started to speak;" << describe(fakes().runs());
      // A row that starts nothing is recorded as a failure, and the remaining rows still run.
      continue;
    }
    // Every speak looks for the program again and cancels current speech before starting the new
    // one.
    const std::vector<ProgramRun> expected = {kProbe, kCancel, speech(row.args)};
    EXPECT_EQ(fakes().runs(), expected) << row.name << describe(fakes().runs());
  }
  // One native call per row in total, so a message passed on twice would show here.
  EXPECT_EQ(native_calls("tts_speak"), static_cast<int>(rows.size()));
}

TEST_F(DesktopBridge, NonMessagesAndEarlyStopReachNothing) {
  struct Row {
    const char* name;
    const char* message;  // script expression
  };
  // The zero expected for each row includes the availability probe, so a malformed ping must not
  // trigger that either. The array row matters because a loose script comparison turns
  // `['kelto.tts.ping']` into the bare string and would match. The blank row includes a no-break
  // space, which has to count as blank too.
  const std::vector<Row> rows = {
      {"stop before any probe", "{type: 'kelto.tts.stop'}"},
      {"blank text", "{type: 'kelto.tts.speak', text: ' \\n\\t\\u00a0 '}"},
      {"numeric text", "{type: 'kelto.tts.speak', text: 42}"},
      {"no text", "{type: 'kelto.tts.speak'}"},
      {"a pong", "{type: 'kelto.tts.pong'}"},
      {"unknown type with the prefix", "{type: 'kelto.tts.pause'}"},
      {"type without the prefix", "{type: 'tts.speak', text: 'a'}"},
      {"type that is not a string", "{type: ['kelto.tts.ping']}"},
      {"string data", "'kelto.tts.ping'"},
      {"null data", "null"},
  };
  start_panel();
  for (const auto& row : rows) {
    post(row.message);
    settle();
    EXPECT_EQ(speech_calls(), 0) << row.name;
  }
  EXPECT_TRUE(fakes().runs().empty()) << describe(fakes().runs());

  // Once the probe has said yes, a stop goes through. The rows posted a pong
  // of their own; the bridge's comes after it.
  const int pongs = seen("kelto.tts.pong");
  post("{type: 'kelto.tts.ping'}");
  ASSERT_TRUE(wait_in_page("count('kelto.tts.pong') > " + std::to_string(pongs)));
  fakes().clear_log();
  post("{type: 'kelto.tts.stop'}");
  // A stop starts two programs, the lookup and then the cancel, so the log is complete only at two
  // entries.
  ASSERT_TRUE(wait_until([&] { return fakes().runs().size() >= 2; })) << describe(fakes().runs());
  EXPECT_EQ(fakes().runs(), (std::vector<ProgramRun>{kProbe, kCancel}));
  EXPECT_EQ(native_calls("tts_stop"), 1);
}

TEST_F(DesktopBridge, SpeakRightAfterTheFirstPingIsDropped) {
  // A slow `which` holds the first probe open while the speak arrives.
  // Both messages go out in one turn of the page: this test's thread is also
  // the shell's UI thread, where the probe runs as soon as the loop turns.
  start_panel({.which_delay_s = 0.3});
  run_js("postMessage({type: 'kelto.tts.ping'}, '*'); postMessage({type: 'kelto.tts.speak', text: 'too early'}, '*');");
  ASSERT_TRUE(wait_in_page("count('kelto.tts.pong') > 0"));
  // Sent after the pong, this one must be accepted. It also gives a wrongly queued early message a
  // chance to come out.
  post("{type: 'kelto.tts.speak', text: 'in time'}");
  ASSERT_TRUE(wait_for_speech_runs(1));
  settle();
  // Only the second text was spoken, and the single native call below shows that the early one was
  // dropped in the page, not refused by the command.
  EXPECT_EQ(fakes().speech_runs(), (std::vector<ProgramRun>{speech({"-r", "0", "-l", "fa", "--", "in time"})}));
  EXPECT_EQ(native_calls("tts_speak"), 1);
}

TEST_F(DesktopBridge, OneAvailabilityCallPerDocumentAndAgainAfterReload) {
  start_panel();
  post("{type: 'kelto.tts.ping'}");
  ASSERT_TRUE(wait_in_page("count('kelto.tts.pong') === 1"));
  post("{type: 'kelto.tts.ping'}");
  post("{type: 'kelto.tts.speak', text: 'one'}");
  post("{type: 'kelto.tts.stop'}");
  post("{type: 'kelto.tts.ping'}");
  // Three pings in all, the first before the wait and two around the speak and stop, each get a
  // pong, though only the first leads to a native probe.
  ASSERT_TRUE(wait_in_page("count('kelto.tts.pong') === 3"));
  ASSERT_TRUE(wait_for_speech_runs(1));
  settle();
  EXPECT_EQ(native_calls("tts_available"), 1);
  EXPECT_EQ(native_calls("tts_speak"), 1);
  EXPECT_EQ(native_calls("tts_stop"), 1);

  // A new document under the same address; a reload proper would fetch the
  // panel address from the network, which tests do not have.
  load_html(panel_html(), kPanelUri);
  // `seen` belongs to the document, so it starts empty again. A nonzero count would let the old
  // pongs satisfy the waits below.
  ASSERT_EQ(seen("kelto.tts.pong"), 0) << "still the old document";
  post("{type: 'kelto.tts.ping'}");
  ASSERT_TRUE(wait_in_page("count('kelto.tts.pong') === 1")) << "the new document was not answered";
  post("{type: 'kelto.tts.ping'}");
  ASSERT_TRUE(wait_in_page("count('kelto.tts.pong') === 2"));
  settle();
  // The native counter belongs to the fixture and survives the load: one call from the old
  // document plus one from the new.
  EXPECT_EQ(native_calls("tts_available"), 2);
}

TEST_F(DesktopBridge, SecondInjectionChangesNothing) {
  start_panel();
  const std::string script = bridge::desktop_bridge_script();
  // Guards the test against passing for nothing: running an empty script twice would change
  // nothing either.
  ASSERT_NE(script.find("kelto.tts."), std::string::npos) << "no bridge script in the resource";
  run_js(script);
  run_js(script);
  post("{type: 'kelto.tts.ping'}");
  ASSERT_TRUE(wait_in_page("count('kelto.tts.pong') > 0"));
  post("{type: 'kelto.tts.speak', text: 'once'}");
  ASSERT_TRUE(wait_for_speech_runs(1));
  settle();
  // Had either rerun added another listener, the single ping and speak would be handled more than
  // once and these counts would exceed one.
  EXPECT_EQ(seen("kelto.tts.pong"), 1);
  EXPECT_EQ(native_calls("tts_available"), 1);
  EXPECT_EQ(native_calls("tts_speak"), 1);
  EXPECT_EQ(fakes().speech_runs().size(), 1u) << describe(fakes().runs());
}

TEST_F(DesktopBridge, WithoutSpdSayThePanelHearsNothing) {
  // `which` reports failure here and no fake `spd-say` is provided, so the probe answers no.
  start_panel({.which_status = 1, .with_spd_say = false});
  post("{type: 'kelto.tts.ping'}");
  // No pong will come to wait for, so the native call itself marks the moment the probe was made.
  ASSERT_TRUE(wait_until([&] { return native_calls("tts_available") == 1; })) << "no probe";
  post("{type: 'kelto.tts.speak', text: 'unheard'}");
  settle();
  EXPECT_EQ(seen("kelto.tts.pong"), 0);
  EXPECT_EQ(native_calls("tts_speak"), 0) << "the bridge spoke after the probe said no";

  // Calling the command directly goes round the bridge and shows that the command itself also
  // refuses, with an error text that reaches the page as a rejection.
  EXPECT_EQ(run_js_catching("return await window.__KELTO__.core.invoke('tts_speak', {text: 'x'});"),
            nlohmann::json::parse(R"({"rejected": "no tts backend"})"));
  for (const auto& run : fakes().runs()) EXPECT_EQ(run, kProbe) << describe(fakes().runs());
  // The loop above passes on an empty log, so this makes sure that the fake `which` really was
  // consulted.
  EXPECT_FALSE(fakes().runs().empty()) << "the fake which was not used";
}

}  // namespace
}  // namespace kelto::testing
