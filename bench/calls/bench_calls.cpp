// Page-call benchmark: the runtime's invoke channel against the bare
// user-message channel, both measured in the same page in the same run.
//   (a) round trip of `app.name`: p50 and p99 over sequential calls;
//   (b) throughput of a 4 MiB string argument;
//   (c) resident memory of this (UI) process and of the web process after
//       10k, 50k and 100k calls.
// The bare channel comes from a bench-only web process extension
// (raw_echo_extension.c) loaded beside the runtime's one; this program
// answers its "bench.raw" messages at once, with no dispatch.
//
//   bench_calls [round-trip-calls]      (default 10000)
//   bench_calls profile ours|bytes|raw|large [seconds]
//       only that kind of call, over and over for the given time (30 s
//       unless told), after printing both processes' ids, for a profiler
//       to attach to them; each round of 1,000 calls prints when it ended.
//   bench_calls split
//       p50 of the part of a round trip spent in the page before the call
//       has left (the page-side API and the native send) and of the rest,
//       ours and raw interleaved, three times.
//
// Run it under tests/support/with-display.

#include <glib.h>
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "kelto/runtime/app.h"
#include "kelto/runtime/gobject_ptr.h"
#include "kelto/shell/shell.h"
#include "test_runtime.h"

namespace {

namespace fs = std::filesystem;

// The panel's page on the panel host of the configured product domain, whose
// calls the access rules permit.
constexpr char kPanelUri[] = BENCH_PANEL_URI;
constexpr char kRawMessage[] = "bench.raw";
constexpr char kPage[] = "<!doctype html><html><head><meta charset=\"utf-8\"><title>calls</title></head>"
                         "<body><p>calls</p></body></html>";

// ---------------------------------------------------------------------------
// Driving the page.

void spin_until(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

void spin_for(int milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
}

struct ScriptCall {
  bool done = false;
  std::string error;
  nlohmann::json value;
};

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<ScriptCall*>(data);
  GError* error = nullptr;
  const kelto::runtime::GObjectPtr<JSCValue> value(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error));
  call->done = true;
  if (!value) {
    call->error = error ? error->message : "unknown error";
    g_clear_error(&error);
    return;
  }
  if (!jsc_value_is_undefined(value.get())) {
    const kelto::runtime::GCharPtr json(jsc_value_to_json(value.get(), 0));
    call->value = json ? nlohmann::json::parse(json.get(), nullptr, false) : nlohmann::json();
  }
}

// Runs `body` as an async function in the top frame; exits on failure.
nlohmann::json run_js(WebKitWebView* view, const std::string& body) {
  ScriptCall call;
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_script_done, &call);
  spin_until([&] { return call.done; });
  if (!call.error.empty()) {
    std::fprintf(stderr, "bench_calls: script failed: %s\n", call.error.c_str());
    std::fflush(nullptr);
    _exit(1);
  }
  return call.value;
}

// The bare channel's UI half: answer at once, nothing else.
gboolean answer_raw_message(WebKitWebView*, WebKitUserMessage* message, gpointer) noexcept {
  if (std::strcmp(webkit_user_message_get_name(message), kRawMessage) != 0) return FALSE;
  webkit_user_message_send_reply(message, webkit_user_message_new(kRawMessage, g_variant_new_string("ok")));
  return TRUE;
}

void count_finished_loads(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
  if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(data);
}

// ---------------------------------------------------------------------------
// Processes and memory.

long status_kb(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

int parent_of(const fs::path& proc_dir) {
  std::ifstream in(proc_dir / "stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  int parent = 0;
  std::istringstream rest(stat.substr(close + 2));
  rest >> state >> parent;
  return parent;
}

// Descendants of this process whose executable is called `name`.
std::vector<int> descendants_named(const std::string& name) {
  std::map<int, int> parents;
  std::map<int, std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.empty() || !std::all_of(pid_text.begin(), pid_text.end(), ::isdigit)) continue;
    const int pid = std::stoi(pid_text);
    parents[pid] = parent_of(entry.path());
    std::error_code error;
    names[pid] = fs::read_symlink(entry.path() / "exe", error).filename().string();
  }
  const int self = getpid();
  std::vector<int> found;
  for (const auto& [pid, parent] : parents) {
    for (int up = parent; up > 1; up = parents.count(up) ? parents[up] : 0) {
      if (up == self) {
        if (names[pid] == name) found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// ---------------------------------------------------------------------------
// Figures.

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

std::vector<double> numbers(const nlohmann::json& array) { return array.get<std::vector<double>>(); }

double sum(const std::vector<double>& values) {
  double total = 0;
  for (double v : values) total += v;
  return total;
}

// Smallest step of performance.now() seen in a busy loop, in ms.
constexpr char kClockStepScript[] = R"JS(
let smallest = Infinity, last = performance.now(), steps = 0;
const end = last + 200;
while (steps < 2000 && last < end) {
  const now = performance.now();
  if (now !== last) { smallest = Math.min(smallest, now - last); last = now; steps++; }
}
return smallest;
)JS";

// Blocks of ten sequential calls, ours and raw in turn, timed with both the
// page clock and the extension's microsecond clock. Blocks this short let a
// stall of the shared machine fall on both channels alike, which matters
// for the p99 most.
constexpr char kRoundTripScript[] = R"JS(
const invoke = window.__KELTO__.core.invoke, raw = window.__rawEcho, now = window.__rawNow;
const result = {ours: {page: [], fine: []}, raw: {page: [], fine: []}};
async function block(ours, n, keep) {
  const into = ours ? result.ours : result.raw;
  for (let i = 0; i < n; i++) {
    const f0 = now(), p0 = performance.now();
    if (ours) await invoke('app.name'); else await raw('app.name');
    const p1 = performance.now(), f1 = now();
    if (keep) { into.page.push(p1 - p0); into.fine.push((f1 - f0) / 1000); }
  }
}
await block(true, 500, false); await block(false, 500, false);
const per = 10, blocks = Math.ceil(CALLS / per);
for (let b = 0; b < blocks; b++) { await block(true, per, true); await block(false, per, true); }
return result;
)JS";

constexpr char kThroughputScript[] = R"JS(
const invoke = window.__KELTO__.core.invoke, raw = window.__rawEcho, now = window.__rawNow;
const text = 'x'.repeat(MIB * 1024 * 1024);
const result = {ours: [], raw: []};
await invoke('app.name', {s: text}); await raw(text);
for (let i = 0; i < REPEATS; i++) {
  let t0 = now(); await invoke('app.name', {s: text}); result.ours.push((now() - t0) / 1000);
  t0 = now(); await raw(text); result.raw.push((now() - t0) / 1000);
}
return result;
)JS";

constexpr char kBurstScript[] = R"JS(
const invoke = window.__KELTO__.core.invoke;
for (let i = 0; i < CALLS; i++) await invoke('app.name');
return CALLS;
)JS";

// The same call with an empty byte array as its argument: the page API then
// hands the engine a typed array instead of null for the byte body.
constexpr char kBytesBurstScript[] = R"JS(
const invoke = window.__KELTO__.core.invoke, empty = new Uint8Array(0);
for (let i = 0; i < CALLS; i++) await invoke('app.name', empty);
return CALLS;
)JS";

// How long the call takes in the page before it has left (the wrapper and
// the native send), and the rest of the round trip, p50 of each, ours and
// raw interleaved.
constexpr char kSplitScript[] = R"JS(
const invoke = window.__KELTO__.core.invoke, raw = window.__rawEcho, now = window.__rawNow;
const r = {ours_out: [], ours_back: [], raw_out: [], raw_back: []};
for (let b = 0; b < 20; b++) {
  for (const ours of [true, false]) {
    for (let i = 0; i < CALLS / 20; i++) {
      const t0 = now();
      const p = ours ? invoke('app.name') : raw('app.name');
      const t1 = now();
      await p;
      const t2 = now();
      if (ours) { r.ours_out.push(t1 - t0); r.ours_back.push(t2 - t1); }
      else { r.raw_out.push(t1 - t0); r.raw_back.push(t2 - t1); }
    }
  }
}
const p50 = (a) => { a.sort((x, y) => x - y); return a[Math.floor(a.length / 2)]; };
return {ours_out: p50(r.ours_out), ours_back: p50(r.ours_back), raw_out: p50(r.raw_out), raw_back: p50(r.raw_back)};
)JS";

constexpr char kRawBurstScript[] = R"JS(
const raw = window.__rawEcho;
for (let i = 0; i < CALLS; i++) await raw('app.name');
return CALLS;
)JS";

constexpr char kLargeBurstScript[] = R"JS(
const text = 'x'.repeat(MIB * 1024 * 1024);
for (let i = 0; i < CALLS; i++) {
  if (OURS) await window.__KELTO__.core.invoke('app.name', {s: text}); else await window.__rawEcho(text);
}
return CALLS;
)JS";

std::string with_values(std::string script, const std::map<std::string, long>& values) {
  for (const auto& [name, value] : values) {
    for (std::size_t at; (at = script.find(name)) != std::string::npos;) {
      script.replace(at, name.size(), std::to_string(value));
    }
  }
  return script;
}

struct MemoryPoint {
  long ui_kb = 0;
  long web_kb = 0;
};

MemoryPoint memory_now() {
  MemoryPoint point;
  point.ui_kb = status_kb(getpid(), "VmRSS");
  for (int pid : descendants_named("WebKitWebProcess")) point.web_kb += status_kb(pid, "VmRSS");
  return point;
}

// The web process's share of a call, piece by piece, timed in the page.
constexpr char kPiecesScript[] = R"JS(
const now = window.__rawNow, n = REPS, fn = function () {};
function time(body) { const t0 = now(); body(); return (now() - t0) / n; }
return {
  js_wrapper: time(() => { for (let i = 0; i < n; i++) {
    new Promise(function (resolve) { const a = {}; ArrayBuffer.isView(a); resolve(JSON.parse(JSON.stringify(a) && '"x"')); });
  } }),
  native_2_args: time(() => { for (let i = 0; i < n; i++) __rawNoop2('app.name', fn); }),
  native_2_args_null: time(() => { for (let i = 0; i < n; i++) __rawNoop2('app.name', null); }),
  native_2_args_undefined: time(() => { for (let i = 0; i < n; i++) __rawNoop2('app.name', undefined); }),
  native_2_args_false: time(() => { for (let i = 0; i < n; i++) __rawNoop2('app.name', false); }),
  native_2_args_object: time(() => { for (let i = 0; i < n; i++) __rawNoop2('app.name', {}); }),
  typed_array_check_fn: time(() => { for (let i = 0; i < n; i++) __rawTypedArrayCheck(fn); }),
  typed_array_check_bytes: time(() => { const b = new Uint8Array(0); for (let i = 0; i < n; i++) __rawTypedArrayCheck(b); }),
  native_4_args: time(() => { for (let i = 0; i < n; i++) __rawNoop4('app.name', '{}', null, fn); }),
  native_4_args_no_null: time(() => { for (let i = 0; i < n; i++) __rawNoop4('app.name', '{}', fn, fn); }),
  call_back_string: time(() => __rawCallBack(fn, false, n)),
  call_back_flag_string: time(() => __rawCallBack(fn, true, n)),
};
)JS";

void print_pieces(WebKitWebView* view) {
  const nlohmann::json r = run_js(view, with_values(kPiecesScript, {{"REPS", 20000}}));
  std::printf("\n(e) pieces of the web-process path (us each, timed in the page)\n");
  for (const auto& [name, value] : r.items()) std::printf("  %-24s %8.2f\n", name.c_str(), value.get<double>());
}

// CPU time used so far, in microseconds.
double ui_cpu_us() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

double web_cpu_us() {
  const double tick_us = 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (int pid : descendants_named("WebKitWebProcess")) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // Fields 14 and 15 of stat: utime and stime; the rest starts at field 3.
    for (int i = 3; i <= 13; ++i) rest >> field;
    double user = 0, system = 0;
    rest >> user >> system;
    total += (user + system) * tick_us;
  }
  return total;
}

struct CpuCost {
  double wall_us = 0, ui_us = 0, web_us = 0;
};

CpuCost cost_per_call(WebKitWebView* view, const std::string& script, long calls) {
  const double ui0 = ui_cpu_us(), web0 = web_cpu_us();
  const auto t0 = std::chrono::steady_clock::now();
  run_js(view, script);
  const auto t1 = std::chrono::steady_clock::now();
  const double n = static_cast<double>(calls);
  return CpuCost{std::chrono::duration<double, std::micro>(t1 - t0).count() / n, (ui_cpu_us() - ui0) / n,
                 (web_cpu_us() - web0) / n};
}

// Where the time of a call goes: wall time and the CPU time each process
// spends on it, from the processes' own counters.
void print_cpu_costs(WebKitWebView* view, long calls) {
  std::printf("\n(d) cost per call: wall time and CPU time of each process (us per call)\n");
  std::printf("  %-38s %10s %10s %10s\n", "", "wall", "UI CPU", "web CPU");
  struct Row {
    const char* name;
    std::string script;
    long calls;
  };
  const long large = 10;
  const std::vector<Row> rows{
      {"invoke('app.name')", with_values(kBurstScript, {{"CALLS", calls}}), calls},
      {"invoke('app.name', new Uint8Array(0))", with_values(kBytesBurstScript, {{"CALLS", calls}}), calls},
      {"raw user message", with_values(kRawBurstScript, {{"CALLS", calls}}), calls},
      {"invoke('app.name', {s: 4 MiB})", with_values(kLargeBurstScript, {{"CALLS", large}, {"MIB", 4}, {"OURS", 1}}), large},
      {"raw user message, 4 MiB", with_values(kLargeBurstScript, {{"CALLS", large}, {"MIB", 4}, {"OURS", 0}}), large},
  };
  for (const auto& row : rows) {
    const CpuCost cost = cost_per_call(view, row.script, row.calls);
    std::printf("  %-38s %10.1f %10.1f %10.1f\n", row.name, cost.wall_us, cost.ui_us, cost.web_us);
    std::fflush(stdout);
  }
}

void print_memory_phase(WebKitWebView* view) {
  std::printf("\n(c) resident memory against the number of app.name calls (read 1 s after each batch)\n");
  std::printf("  %8s %12s %12s\n", "calls", "UI RSS MiB", "web RSS MiB");
  long done = 0;
  for (long checkpoint : {0L, 10000L, 50000L, 100000L}) {
    while (done < checkpoint) {
      const long batch = std::min(10000L, checkpoint - done);
      run_js(view, with_values(kBurstScript, {{"CALLS", batch}}));
      done += batch;
    }
    spin_for(1000);
    const MemoryPoint point = memory_now();
    std::printf("  %8ld %12.1f %12.1f\n", done, static_cast<double>(point.ui_kb) / 1024.0,
                static_cast<double>(point.web_kb) / 1024.0);
    std::fflush(stdout);
  }
}

void print_round_trips(WebKitWebView* view, long calls) {
  const double step = run_js(view, kClockStepScript).get<double>();
  const nlohmann::json r = run_js(view, with_values(kRoundTripScript, {{"CALLS", calls}}));
  std::printf("\n(a) round trip, %zu sequential calls each, interleaved in blocks of ten (ms)\n",
              r["ours"]["page"].size());
  std::printf("  performance.now() moves in steps of %.4f ms here, so its percentiles are\n"
              "  only whole steps; the extension's microsecond clock gives the figures.\n", step);
  std::printf("  %-20s %-20s %10s %10s %10s\n", "", "clock", "p50", "p99", "mean");
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : NAN; };
  for (const char* clock : {"fine", "page"}) {
    const auto ours = numbers(r["ours"][clock]);
    const auto raw = numbers(r["raw"][clock]);
    const char* name = std::strcmp(clock, "page") == 0 ? "performance.now()" : "monotonic (us)";
    const double ours_mean = sum(ours) / static_cast<double>(ours.size());
    const double raw_mean = sum(raw) / static_cast<double>(raw.size());
    std::printf("  %-20s %-20s %10.4f %10.4f %10.4f\n", "invoke('app.name')", name, percentile(ours, 50),
                percentile(ours, 99), ours_mean);
    std::printf("  %-20s %-20s %10.4f %10.4f %10.4f\n", "raw user message", name, percentile(raw, 50),
                percentile(raw, 99), raw_mean);
    std::printf("  %-20s %-20s %10.3f %10.3f %10.3f\n", "ratio ours/raw", name,
                ratio(percentile(ours, 50), percentile(raw, 50)), ratio(percentile(ours, 99), percentile(raw, 99)),
                ratio(ours_mean, raw_mean));
  }
}

void print_throughput(WebKitWebView* view, long mib, long repeats) {
  const nlohmann::json r = run_js(view, with_values(kThroughputScript, {{"MIB", mib}, {"REPEATS", repeats}}));
  const auto ours = numbers(r["ours"]);
  const auto raw = numbers(r["raw"]);
  const double megabytes = static_cast<double>(mib) * 1024.0 * 1024.0 / 1e6;
  const double ours_rate = megabytes * static_cast<double>(ours.size()) / (sum(ours) / 1000.0);
  const double raw_rate = megabytes * static_cast<double>(raw.size()) / (sum(raw) / 1000.0);
  std::printf("\n(b) %ld MiB string argument, %zu calls each, interleaved\n", mib, ours.size());
  std::printf("  invoke('app.name', {s})  %8.1f MB/s   per call p50 %7.2f ms  max %7.2f ms\n", ours_rate,
              percentile(ours, 50), percentile(ours, 100));
  std::printf("  raw user message         %8.1f MB/s   per call p50 %7.2f ms  max %7.2f ms\n", raw_rate,
              percentile(raw, 50), percentile(raw, 100));
  std::printf("  ratio ours/raw (time per byte)  %.3f\n", raw_rate / ours_rate);
}

// A directory holding both extensions, so the web process loads the two.
// Copies, not links: the sandbox makes only this directory visible to the
// web process, so a link into the build tree would point at nothing there.
std::string extension_directory_with_raw_echo(const fs::path& scratch) {
  const fs::path dir = scratch / "webext";
  fs::create_directories(dir);
  fs::copy_file(fs::path(KELTO_WEBEXT_DIR) / "libkelto-webext.so", dir / "libkelto-webext.so");
  fs::copy_file(BENCH_RAW_EXTENSION, dir / fs::path(BENCH_RAW_EXTENSION).filename());
  return dir.string();
}

void print_split(WebKitWebView* view) {
  std::printf("round trip in two parts, p50 in us: before the call has left the page, and the rest\n");
  std::printf("  %-10s %10s %10s %10s %10s\n", "", "ours out", "raw out", "ours back", "raw back");
  for (int i = 0; i < 3; ++i) {
    const nlohmann::json r = run_js(view, with_values(kSplitScript, {{"CALLS", 10000}}));
    std::printf("  %-10d %10.0f %10.0f %10.0f %10.0f\n", i + 1, r["ours_out"].get<double>(), r["raw_out"].get<double>(),
                r["ours_back"].get<double>(), r["raw_back"].get<double>());
  }
}

// Runs one kind of call until `seconds` have passed.
int run_profile_load(WebKitWebView* view, const std::string& kind, long seconds) {
  const long calls = 1000;
  std::string script;
  if (kind == "ours") script = with_values(kBurstScript, {{"CALLS", calls}});
  else if (kind == "bytes") script = with_values(kBytesBurstScript, {{"CALLS", calls}});
  else if (kind == "raw") script = with_values(kRawBurstScript, {{"CALLS", calls}});
  else if (kind == "large") script = with_values(kLargeBurstScript, {{"CALLS", 4}, {"MIB", 4}, {"OURS", 1}});
  else {
    std::fprintf(stderr, "bench_calls: profile ours|bytes|raw|large [seconds], or split\n");
    return 2;
  }
  std::printf("UI process %d, web process", static_cast<int>(getpid()));
  for (int pid : descendants_named("WebKitWebProcess")) std::printf(" %d", pid);
  std::printf("\n");
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  long rounds = 0;
  while (std::chrono::steady_clock::now() < end) {
    run_js(view, script);
    ++rounds;
    std::printf("round %ld done at %.3f s\n", rounds, static_cast<double>(g_get_monotonic_time()) / 1e6);
    std::fflush(stdout);
  }
  std::printf("%ld rounds of %s\n", rounds, kind.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool profile = argc > 2 && std::strcmp(argv[1], "profile") == 0;
  const bool split = argc > 1 && std::strcmp(argv[1], "split") == 0;
  const long calls = argc > 1 && !profile && !split ? std::max(100L, std::atol(argv[1])) : 10000;

  char scratch_template[] = "/tmp/kelto-bench-calls-XXXXXX";
  if (!mkdtemp(scratch_template)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path scratch(scratch_template);
  // Website data of this run stays in the scratch directory.
  setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
  kelto::runtime::RuntimeOptions options;
  options.extension_directory = extension_directory_with_raw_echo(scratch);
  options.set_up_when_built = true;
  auto app = kelto::shell::build_shell(kelto::runtime::WindowContent::in_memory(kPage, kPanelUri), std::move(options));
  WebKitWebView* view = kelto::testing::application_view("main");
  if (!view) {
    std::fprintf(stderr, "bench_calls: no main window\n");
    return 1;
  }
  int loads = 0;
  g_signal_connect(view, "load-changed", G_CALLBACK(count_finished_loads), &loads);
  g_signal_connect(view, "user-message-received", G_CALLBACK(answer_raw_message), nullptr);
  spin_until([&] { return loads > 0; });
  if (!run_js(view, "return typeof window.__rawEcho === 'function' && !!window.__KELTO__;").get<bool>()) {
    std::fprintf(stderr, "bench_calls: the page lacks __KELTO__ or __rawEcho\n");
    return 1;
  }

  if (profile || split) {
    int status = 0;
    if (split) print_split(view);
    else status = run_profile_load(view, argv[2], argc > 3 ? std::max(1L, std::atol(argv[3])) : 30);
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    std::fflush(nullptr);
    _exit(status);
  }

  std::printf("page-call benchmark: invoke('app.name') against a raw user-message round trip\n");
  std::printf("web process sandbox: %s\n",
              webkit_web_context_get_sandbox_enabled(webkit_web_view_get_context(view)) ? "on" : "off");
  print_round_trips(view, calls);
  print_throughput(view, 4, 20);
  print_cpu_costs(view, calls);
  print_pieces(view);
  print_memory_phase(view);

  std::printf("\ngoal: round trip p50 and p99 within 1.15x of the raw channel, 4 MiB argument within 1.10x\n");
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  std::fflush(nullptr);
  // Like the shell itself, end without tearing the engine down.
  _exit(0);
}
