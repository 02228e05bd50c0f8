/*
 * Builds the panel and frame pages as HTML strings and drives them from the test through scripts
 * run in the top document. Messages posted there or sent up by a frame land in the page's `seen`
 * array, which the counting and waiting methods query by script. `start_panel` has to run first:
 * it creates the fakes that `wait_for_speech_runs` reads and loads the page whose `count`,
 * `waitFor` and `settle` functions the other methods call.
 */
#include "bridge_page.h"

namespace kelto::testing {

// The listener is registered before the iframes are parsed, so no frame's ready message is missed.
// Data that is not an object is recorded as `{}`, with an undefined type.
std::string panel_html(const std::vector<FrameSpec>& frames) {
  std::string html = R"(<!doctype html><meta charset="utf-8"><title>panel</title>
<script>
  window.seen = [];
  addEventListener('message', function (e) {
    const d = (e.data && typeof e.data === 'object') ? e.data : {};
    seen.push({type: d.type, from: d.from || null, origin: e.origin, self: e.source === window, data: d});
  });
  window.count = function (type, from) {
    return seen.filter(m => m.type === type && (from === undefined || m.from === from)).length;
  };
  window.waitFor = function (condition, ms) {
    const deadline = Date.now() + (ms || 8000);
    return new Promise(function (resolve) {
      (function poll() {
        if (condition()) return resolve(true);
        if (Date.now() > deadline) return resolve(false);
        setTimeout(poll, 5);
      })();
    });
  };
  // A built-in page call goes through the same channel after every earlier
  // call, so when it is answered so are they; a message posted after that
  // arrives after every message their answers led to.
  let barriers = 0;
  window.settle = async function () {
    await window.__KELTO__.app.getName();
    const id = ++barriers;
    postMessage({type: 'test.barrier', from: String(id)}, '*');
    await waitFor(() => count('test.barrier', String(id)) === 1);
  };
  window.tell = function (frameId, message) {
    document.getElementById(frameId).contentWindow.postMessage(message, '*');
  };
</script>
<p>panel</p>
)";
  // Id and attributes go in unescaped, so callers must pass valid markup.
  for (const auto& frame : frames) html += "<iframe id=\"" + frame.id + "\" " + frame.attributes + "></iframe>\n";
  return html;
}

// The name lands inside a single-quoted script string and in the markup, so it must contain no
// quote, backslash or tag.
std::string frame_html(const std::string& name) {
  return R"(<!doctype html><meta charset="utf-8">
<script>
  const NAME = ')" + name + R"(';
  addEventListener('message', function (e) {
    const d = (e.data && typeof e.data === 'object') ? e.data : {};
    switch (d.type) {
      case 'test.post-parent': parent.postMessage(d.message, '*'); break;
      case 'test.post-self': postMessage(d.message, '*'); break;
      case 'test.report-globals':
        parent.postMessage({type: 'test.globals', from: NAME,
                            desktop: typeof window.__KELTO_DESKTOP__,
                            installed: typeof window.__KELTO_DESKTOP_BRIDGE_INSTALLED__}, '*');
        break;
      case 'kelto.tts.pong':
        parent.postMessage({type: 'test.pong', from: NAME, origin: e.origin, self: e.source === window}, '*');
        break;
    }
  });
  addEventListener('load', () => parent.postMessage({type: 'test.frame-ready', from: NAME}, '*'));
</script>
<p>)" + name + "</p>\n";
}

void BridgeTest::start_panel(FakeSpeechOptions options, const std::vector<FrameSpec>& frames,
                             std::map<std::string, std::string> pages) {
  fakes_ = std::make_unique<FakeSpeechPrograms>(options);
  fakes_->install();
  start_shell(panel_html(frames), kPanelUri, std::move(pages));
  ASSERT_TRUE(wait_for_load()) << "the panel did not load";
  // The count must match exactly, and only pages made by `frame_html` report ready; any other
  // frame page would make this wait time out.
  if (!frames.empty()) {
    ASSERT_TRUE(wait_in_page("count('test.frame-ready') === " + std::to_string(frames.size())))
        << "not every frame loaded: " << run_js("return seen").dump();
  }
}

void BridgeTest::post(const std::string& message_js) { run_js("postMessage(" + message_js + ", '*');"); }

// The page re-evaluates the condition every 5 ms for up to 8 s; a timeout gives false.
bool BridgeTest::wait_in_page(const std::string& condition) {
  return run_js("return await waitFor(() => (" + condition + "));") == true;
}

void BridgeTest::settle() { run_js("await settle();"); }

// Dumping the type as JSON yields a quoted script string. A result that is no integer becomes -1,
// so it cannot pass for "none seen".
int BridgeTest::seen(const std::string& type) {
  const auto n = run_js("return count(" + nlohmann::json(type).dump() + ");");
  return n.is_number_integer() ? n.get<int>() : -1;
}

bool BridgeTest::wait_for_speech_runs(std::size_t n) {
  return wait_until([&] { return fakes_->speech_runs().size() >= n; }, 10000);
}

}  // namespace kelto::testing
