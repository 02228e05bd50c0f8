/*
 * Drives real pages in a web view and checks what their calls to the native side settle with. A
 * test starts the shell with a page at a chosen address, waits for the load, then runs script in
 * that page and compares the JSON it returns. The tests cover who may call, judged by the origin
 * of the calling page or frame, how names, keys and large arguments survive the trip, how events
 * reach listeners, and which refusal comes first. Loading another address in the same view changes
 * what the page may do, so the order of loads within a test matters.
 */
#include "fixture.h"
#include "kelto/page_texts.h"

namespace kelto::testing {
namespace {

class PageCalls : public ShellTest {};

constexpr char kPage[] = "<!doctype html><p>page</p>";

const std::string kDomain = settings::kProductDomain;
const std::string kPanelOrigin = settings::kPanelOrigin;

// Asks the page's own invoke for `command` and gives what it settled with.
constexpr char kCallScript[] = R"(
    try { return {resolved: await __KELTO__.core.invoke(command, args)}; }
    catch (e) { return {rejected: e}; })";

// Adds one helper that turns a settled call into a value, so that a refusal can be compared like
// any other result instead of failing the script.
class PageCallsAccess : public PageCalls {
 public:
  // The command is dumped as a JSON string, which makes quotes and spaces in it arrive unchanged.
  // The arguments are pasted in as a JavaScript expression, not parsed as JSON, so callers may
  // pass {rate: 'fast'} or new Uint8Array([1, 2]). Both become the constants that kCallScript
  // reads.
  nlohmann::json call(const std::string& command, const std::string& args_json = "{}") {
    return run_js("const command = " + nlohmann::json(command).dump() + "; const args = " + args_json + ";" +
                  kCallScript);
  }
};

TEST_F(PageCalls, AppInformationReachesThePanel) {
  start_shell(kPage);
  ASSERT_TRUE(wait_for_load());
  auto info = run_js(R"(
    const app = window.__KELTO__.app;
    return [await app.getName(), await app.getVersion(), await app.getIdentifier(),
            await app.getRuntimeVersion()];)");
  // The array order follows the calls in the script. The runtime version is expected to equal the
  // product version, so kVersion appears twice.
  EXPECT_EQ(info, nlohmann::json({settings::kProductName, settings::kVersion, settings::kIdentifier,
                                   settings::kVersion}));
}

TEST_F(PageCallsAccess, ByTheCallingPagesOrigin) {
  struct Case {
    const char* name;
    std::string address;
    bool permitted;
  };
  // Scheme, host and port all count, while path, query and fragment do not. Subdomains of any
  // depth shown here pass, but the bare domain does not. The look-alike host puts "evil" directly
  // before the domain without a dot, so a plain suffix comparison would wrongly let it in.
  const Case cases[] = {
      {"panel at its default address", kPanelUri, true},
      {"panel at another path and query", kPanelOrigin + "/other/page?x=1#top", true},
      {"subdomain", "https://docs." + kDomain + "/", true},
      {"subdomain at depth", "https://a.b.c." + kDomain + "/deep", true},
      {"bare product domain", "https://" + kDomain + "/", false},
      {"plain http", "http://" + std::string(settings::kPanelHost) + "/app/writing", false},
      {"localhost", "http://localhost:5173/app/writing", false},
      {"loopback address", "https://127.0.0.1/app/writing", false},
      {"look-alike host", "https://evil" + kDomain + "/", false},
      {"other port", kPanelOrigin + ":8443/", false},
  };
  start_shell(kPage, cases[0].address);
  ASSERT_TRUE(wait_for_load());
  for (const auto& c : cases) {
    // The same view is reused for all rows, so permitted and refused pages follow each other and
    // an answer left over from the previous page would show up as a failure.
    load_html(kPage, c.address);
    const auto answer = call("tts_stop");
    if (c.permitted) {
      EXPECT_EQ(answer, nlohmann::json::parse(R"({"resolved": null})")) << c.name;
    } else {
      EXPECT_EQ(answer, nlohmann::json::parse(R"({"rejected": "Command tts_stop not allowed by ACL"})")) << c.name;
      // A second command is tried, so that the refusal is seen to cover the page and not just
      // tts_stop.
      EXPECT_EQ(call("app.name")["rejected"], "Command app.name not allowed by ACL") << c.name;
    }
  }
}

TEST_F(PageCallsAccess, RefusalNamesTheKeyAsSentBeforeArgumentsAreRead) {
  start_shell(kPage);
  ASSERT_TRUE(wait_for_load());
  struct Case {
    const char* command;
    const char* args;
    const char* rejection;
  };
  // The first four rows are refused by name: the match is exact in case and spacing, so
  // "tts_available " keeps its trailing space in the message and two spaces show. The last two
  // pass that check and fail on their arguments, where a bytes payload gets a different text from
  // a missing key.
  const Case cases[] = {
      {"TTS_AVAILABLE", "{}", "Command TTS_AVAILABLE not allowed by ACL"},
      {"tts_available ", "{}", "Command tts_available  not allowed by ACL"},
      {"window.close", "{}", "Command window.close not allowed by ACL"},
      {"window.set_size", "{width: 10, height: 10}", "Command window.set_size not allowed by ACL"},
      {"tts_speak", "{rate: 'fast'}", "invalid args `text` for command `tts_speak`: command tts_speak missing "
                                      "required key text"},
      {"kelto_update_begin", "new Uint8Array([1, 2])",
       "invalid args `filename` for command `kelto_update_begin`: command kelto_update_begin expected a value "
       "for key filename but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.args)["rejected"], c.rejection) << c.command;
  }
  // A bytes payload is no error in itself: tts_stop resolves with one, whereas kelto_update_begin
  // above fails because it wants a key from it.
  EXPECT_EQ(call("tts_stop", "new ArrayBuffer(4)"), nlohmann::json::parse(R"({"resolved": null})"));

  // The same tts_speak call that failed on its missing text above is repeated from a page without
  // access. Its answer must change to the refusal, which shows that access is decided before the
  // arguments.
  load_html(kPage, "https://" + kDomain + "/");
  EXPECT_EQ(call("tts_speak", "{rate: 'fast'}")["rejected"], "Command tts_speak not allowed by ACL")
      << "a refused call gets the refusal, not the argument error";
}

TEST_F(PageCallsAccess, NavigatingAwayLosesAccessAndComingBackRestoresIt) {
  start_shell(kPage);
  ASSERT_TRUE(wait_for_load());
  EXPECT_TRUE(call("app.version").contains("resolved"));
  // No new shell is started between the loads. The rights must follow the address now shown, not
  // the one that the view was opened with.
  load_html(kPage, "https://example.com/");
  EXPECT_EQ(call("app.version")["rejected"], "Command app.version not allowed by ACL");
  load_html(kPage, kPanelUri);
  EXPECT_EQ(call("app.version")["resolved"], settings::kVersion);
}

TEST_F(PageCalls, FramesAreJudgedByTheirOwnOrigin) {
  const std::string frame = R"(<!doctype html><script>
      window.__KELTO__.core.invoke('tts_stop').then(
          v => parent.postMessage({frame: 'resolved'}, '*'),
          e => parent.postMessage({frame: e}, '*'));</script>)";
  // The listener is installed by a script ahead of both frames, so no report can arrive before it
  // exists. One frame comes from another scheme and host. The other is sandboxed without
  // allow-same-origin, which gives it an opaque origin even though its markup is part of the
  // panel's page.
  start_shell(R"(<!doctype html><script>
      window.reports = [];
      addEventListener('message', e => { if (e.data && 'frame' in e.data) reports.push(e.data.frame); });
      </script><iframe src="kelto-test://third.party/frame.html"></iframe>
      <iframe sandbox="allow-scripts" srcdoc="<script>window.__KELTO__.core.invoke('tts_stop').then(
          v => parent.postMessage({frame: 'resolved'}, '*'), e => parent.postMessage({frame: e}, '*'));</script>">
      </iframe>)",
              kPanelUri, {{"third.party/frame.html", frame}});
  ASSERT_TRUE(wait_for_load());
  // The frames' calls settle on their own time, so the script polls until both have reported. Both
  // reports are the same text, so their order does not matter.
  auto reports = run_js("while (reports.length < 2) await new Promise(r => setTimeout(r, 10)); return reports;");
  EXPECT_EQ(reports, nlohmann::json({"Command tts_stop not allowed by ACL", "Command tts_stop not allowed by ACL"}));
  // The panel itself keeps its rights.
  EXPECT_EQ(run_js("return await __KELTO__.core.invoke('tts_stop');"), nullptr);
}

TEST_F(PageCalls, EventsReachListenersUntilTheyUnlisten) {
  start_shell(kPage);
  ASSERT_TRUE(wait_for_load());
  // The payload holds text that could end or break a script if it were pasted in raw: a closing
  // script tag, U+2028 and both kinds of quotes. The second listener would add 'wrong listener' if
  // events were not matched by name, and the 100 ms pause gives an event sent after unlisten time
  // to appear.
  auto seen = run_js(R"(
      const got = [];
      const unlisten = await __KELTO__.event.listen('demo:event', e => got.push(e));
      const other = await __KELTO__.event.listen('other', e => got.push('wrong listener'));
      const tricky = {text: 'x</script><script>alert(1)</script>', line: 'a\u2028b', quote: "'\"", n: [1, 2.5]};
      await __KELTO__.event.emit('demo:event', tricky);
      while (got.length < 1) await new Promise(r => setTimeout(r, 5));
      await unlisten();
      await __KELTO__.event.emit('demo:event', 'after unlisten');
      await new Promise(r => setTimeout(r, 100));
      await other();
      return got;)");
  EXPECT_EQ(seen, nlohmann::json::parse(R"([{"event": "demo:event", "payload": {
      "text": "x</script><script>alert(1)</script>", "line": "a\u2028b", "quote": "'\"", "n": [1, 2.5]}}])"));
  EXPECT_EQ(run_js_catching("return await __KELTO__.event.listen('', () => {});"),
            nlohmann::json::parse(R"({"rejected": "invalid event name"})"));
}

TEST_F(PageCalls, LargeStringArgumentsArriveIntact) {
  start_shell(kPage);
  ASSERT_TRUE(wait_for_load());
  auto seen = run_js(R"(
      const big = 'نوشتن '.repeat(20000) + '"\\</script>\u2028end';
      const got = [];
      await __KELTO__.event.listen('big', e => got.push(e.payload));
      await __KELTO__.event.emit('big', big);
      const lone = 'x'.repeat(70000) + '\uD83D';
      await __KELTO__.event.emit('big', lone);
      while (got.length < 2) await new Promise(r => setTimeout(r, 5));
      return {same: got[0] === big, length: got[0].length, lone: [...got[1].slice(-3)].map(c => c.charCodeAt(0))};)");
  EXPECT_EQ(seen, nlohmann::json::parse(R"({"same": true, "length": 120015, "lone": [120, 120, 65533]})"));
  // Large members sit beside ordinary ones, and a command reads them by key.
  auto answer = run_js_catching(R"(return await __KELTO__.core.invoke('kelto_update_begin',
      {filename: 'setup.zip', padding: 'p'.repeat(100000)});)");
  // This rejection is about the file name's kind, so the command did find `filename` beside the
  // 100000 letters of padding. A lost key would give the missing-key error instead.
  EXPECT_EQ(answer, nlohmann::json::parse(R"({"rejected": "unsupported installer kind"})"));
  answer = run_js_catching(R"(return await __KELTO__.core.invoke('kelto_update_begin',
      {filename: 'a/'.repeat(40000) + 'setup.zip'});)");
  // Here the key that the command reads is itself the large one, 80009 characters long.
  EXPECT_EQ(answer, nlohmann::json::parse(R"({"rejected": "unsupported installer kind"})"));
}

// A part larger than any command takes stays in the web process: the page
// hears the refusal from there, never an answer of the UI process (the
// application's name, or the update's own texts).
TEST_F(PageCalls, AnArgumentOverTheBoundIsRefusedBeforeItLeavesThePage) {
  start_shell(kPage);
  ASSERT_TRUE(wait_for_load());
  struct Row {
    const char* name;
    const char* call;  // `cap` is the bound in bytes
    nlohmann::json settled;
  };
  const nlohmann::json refused = {{"rejected", page_texts::kCallTooLarge}};
  // The rows sit on both sides of the bound for strings, bytes and JSON text. The letter U+0628
  // takes two bytes in UTF-8, so cap / 2 + 1 of them pass the bound with about half as many
  // letters. The toJSON row hides its size in an object that becomes long only when it is turned
  // into text.
  const Row rows[] = {
      {"a string at the bound", "invoke('app.name', {data: 'A'.repeat(cap)})", {{"resolved", settings::kProductName}}},
      {"a string over it", "invoke('app.name', {data: 'A'.repeat(cap + 1)})", refused},
      {"over it in UTF-8 bytes, not in letters", "invoke('app.name', {data: '\u0628'.repeat(cap / 2 + 1)})", refused},
      {"bytes over it", "invoke('app.name', new Uint8Array(cap + 1))", refused},
      {"JSON text over it", "invoke('app.name', {o: {toJSON: () => 'A'.repeat(cap + 1)}})", refused},
      {"an update chunk at the bound, which the command reads",
       "invoke('kelto_update_chunk', {data: 'A'.repeat(cap)})",
       {{"rejected", "no download in progress"}}},
      {"an update chunk over it", "invoke('kelto_update_chunk', {data: '='.repeat(cap + 1)})", refused},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The script brings its own try and catch because each row is a complete expression using
    // `invoke` and `cap`. Building and sending strings of this size can be slow, hence the longer
    // time limit.
    const auto settled = run_js("const invoke = __KELTO__.core.invoke; const cap = " +
                                    std::to_string(page_texts::kLongestCallPart) + "; try { return {resolved: await " +
                                    row.call + "}; } catch (e) { return {rejected: e}; }",
                                allowed_ms(60000));
    EXPECT_EQ(settled, row.settled);
  }
}

TEST_F(PageCalls, RefusedPagesCannotListen) {
  start_shell(kPage, "https://" + kDomain + "/");
  ASSERT_TRUE(wait_for_load());
  // Listening is itself a command, event.listen, so a page without access is refused at that point
  // and gets no listener at all.
  EXPECT_EQ(run_js_catching("return await __KELTO__.event.listen('kelto://update-progress', () => {});"),
            nlohmann::json::parse(R"({"rejected": "Command event.listen not allowed by ACL"})"));
}

TEST_F(PageCalls, ABurstOfCallsIsAnsweredExactlyOnceEach) {
  start_shell(kPage);
  ASSERT_TRUE(wait_for_load());
  // Odd calls ask for the name and even ones for an unknown command, 5000 of each, so a mixed-up
  // answer counts as wrong. Both handlers return normally, which keeps the expected rejections
  // from ending Promise.all early. A call that got no answer would leave it waiting until the time
  // limit.
  auto counts = run_js("const name = " + nlohmann::json(settings::kProductName).dump() + ";" + R"(
      let settled = 0, wrong = 0;
      const calls = [];
      for (let i = 0; i < 10000; i++) {
        calls.push(__KELTO__.core.invoke(i % 2 ? 'app.name' : 'nope').then(
            v => { settled++; if (v !== name) wrong++; },
            e => { settled++; if (e !== 'Command nope not allowed by ACL') wrong++; }));
      }
      await Promise.all(calls);
      await new Promise(r => setTimeout(r, 100));
      return {settled, wrong};)", 60000);
  EXPECT_EQ(counts, nlohmann::json::parse(R"({"settled": 10000, "wrong": 0})"));
}

TEST_F(PageCalls, LoneSurrogatesInArgumentsDoNotLoseTheCall) {
  start_shell(kPage);
  ASSERT_TRUE(wait_for_load());
  // JSON.stringify writes a lone surrogate as an escape that strict JSON
  // readers refuse; the call must still arrive.
  EXPECT_EQ(run_js_catching(R"(return await __KELTO__.core.invoke('kelto_update_begin',
                                   {filename: 'a\uD83D.zip'});)"),
            nlohmann::json::parse(R"({"rejected": "unsupported installer kind"})"));
}

TEST_F(PageCallsAccess, NamesAndKeysArriveExactlyAsWritten) {
  start_shell(kPage);
  ASSERT_TRUE(wait_for_load());
  struct Case {
    const char* name;
    const char* script;  // an expression of the call
    const char* rejection;  // a JS expression of the expected rejection
  };
  const Case cases[] = {
      {"U+0000 inside a name", "__KELTO__.core.invoke('tts_stop\\u0000junk')",
       "'Command tts_stop\\u0000junk not allowed by ACL'"},
      {"U+0000 at the end", "__KELTO__.core.invoke('app.name\\u0000')", "'Command app.name\\u0000 not allowed by ACL'"},
      {"lone surrogate", "__KELTO__.core.invoke('tts_stop\\uD800')", "'Command tts_stop\\uFFFD not allowed by ACL'"},
      {"U+0000 in a key", "__KELTO__.core.invoke('tts_speak', {'text\\u0000x': 'hello'})",
       "'invalid args `text` for command `tts_speak`: command tts_speak missing required key text'"},
      {"U+0000 in a large member's key",
       "__KELTO__.core.invoke('kelto_update_chunk', {'data\\u0000x': 'A'.repeat(70000)})",
       "'invalid args `data` for command `kelto_update_chunk`: command kelto_update_chunk missing required key "
       "data'"},
  };
  for (const auto& c : cases) {
    // The comparison is made in the page, where the expected text can hold U+0000. The script
    // returns true on a match and otherwise the rejection it got, so that a failure prints the
    // actual text.
    const auto same = run_js(std::string("try { await ") + c.script + "; return 'resolved'; } catch (e) { return e === " +
                             c.rejection + " || e; }");
    EXPECT_EQ(same, true) << c.name;
  }
}

TEST_F(PageCallsAccess, DeeplyNestedArgumentsAreRefusedBeforeTheyAreRead) {
  start_shell(kPage);
  ASSERT_TRUE(wait_for_load());
  // nest(3) gives [[[0]]]. A payload of 63 levels still resolves, while 5000 levels are refused,
  // both in an event and in a single member beside an ordinary one. The message names the command
  // as called.
  auto answers = run_js(R"(
      const nest = n => { let v = 0; for (let i = 0; i < n; i++) v = [v]; return v; };
      const outcome = p => p.then(() => 'resolved', e => e);
      return [await outcome(__KELTO__.event.emit('deep', nest(63))),
              await outcome(__KELTO__.event.emit('deep', nest(5000))),
              await outcome(__KELTO__.core.invoke('tts_speak', {text: 'x', lang: nest(5000)}))];)");
  EXPECT_EQ(answers, nlohmann::json({"resolved", "the arguments of event.emit nest deeper than 64 levels",
                                     "the arguments of tts_speak nest deeper than 64 levels"}));
}

TEST_F(PageCalls, NativeEventsCannotBeEmittedByPages) {
  start_shell(kPage);
  ASSERT_TRUE(wait_for_load());
  // The page listens first, so an emit that slipped through would be counted in `heard`. The
  // getName round trip and the pause after it leave time for such an event to arrive before the
  // count is read.
  auto outcome = run_js(R"(
      const got = [];
      await __KELTO__.event.listen('kelto://update-progress', e => got.push(e));
      let answer = 'resolved';
      try { await __KELTO__.event.emit('kelto://update-progress', {received: 1, total: 1, percent: 100}); }
      catch (e) { answer = e; }
      await __KELTO__.app.getName();
      await new Promise(r => setTimeout(r, 100));
      return {answer, heard: got.length};)");
  EXPECT_EQ(outcome, nlohmann::json::parse(R"({"answer":
      "event kelto://update-progress is sent by the application only; pages cannot emit it", "heard": 0})"));
}

void record_local_request(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer data) {
  const std::string uri = webkit_web_resource_get_uri(resource);
  // The colon is part of the comparison, so a longer scheme that merely begins with the same
  // letters is not recorded. `data` is the test's own vector, and the address is copied into it as
  // a string.
  if (uri.starts_with(std::string(runtime::kAssetScheme) + ":")) static_cast<std::vector<std::string>*>(data)->push_back(uri);
}

TEST_F(PageCalls, RemotePagesCannotShowOrReadLocalPages) {
  start_shell(kPage);
  ASSERT_TRUE(wait_for_load());
  std::vector<std::string> local_requests;
  g_signal_connect(view(), "resource-load-started", G_CALLBACK(record_local_request), &local_requests);
  // Three routes to a local page are tried: a frame, a fetch and a navigation. The fetch may
  // throw, which is caught so that the script goes on. The navigation comes last because, if it
  // were let through, it would replace the page that runs the script.
  run_js(R"(
      const frame = document.createElement('iframe');
      frame.src = 'kelto-app://localhost/index.html';
      document.body.append(frame);
      try { await fetch('kelto-app://localhost/index.html'); } catch (e) {}
      await new Promise(r => setTimeout(r, 300));
      location.href = 'kelto-app://localhost/index.html';)");
  // Nothing must follow: time for the navigation to have gone anywhere.
  spin_for(500);
  EXPECT_EQ(local_requests, std::vector<std::string>{}) << "nothing reached the asset server";
  EXPECT_STREQ(webkit_web_view_get_uri(view()), kPanelUri);
  // The frame was added by script, so finding it still there also rules out a reload of the panel,
  // which the unchanged address alone would not show.
  EXPECT_EQ(run_js("return document.querySelector('iframe') !== null;"), true) << "the page stays";
  // The handler holds a pointer to the local vector, so it must be disconnected before the vector
  // goes out of scope.
  g_signal_handlers_disconnect_by_data(view(), &local_requests);
}

}  // namespace
}  // namespace kelto::testing
