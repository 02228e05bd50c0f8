// Streams an installer from a page to the shell in 1 MiB Base64 chunks, the
// way the panel does, and prints the throughput and the peak memory of the
// shell process and of its web process, beside a command that ignores the
// same chunks (app.name), for 25 and 100 MiB in one run. Then sends one
// 64 MiB Base64 chunk and prints how far the shell's peak memory rises over
// what it held before, and that rise as a multiple of the chunk's size.
// Last, one 256 MiB chunk, which the web process refuses before sending:
// the shell's peak memory over it stays where it was.
//
// Run under tests/support/with-display. "--single-chunk" runs the last two
// parts alone, e.g. under heaptrack, to see where that memory goes.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using kelto::testing::ShellTest;
using kelto::testing::TempDir;

constexpr int kSizesMiB[] = {25, 100};
constexpr int kRounds = 3;

// Each page call awaits its answer before the next one starts, as the panel
// does. The chunk text is built once: the channel and the decoder see the
// same bytes either way, and the page's own work stays out of the figures.
constexpr char kPrepareChunk[] = R"(
  const bytes = new Uint8Array(1 << 20);
  let x = 2463534242;
  for (let i = 0; i < bytes.length; ++i) {
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    bytes[i] = x & 0xff;
  }
  let binary = '';
  for (let i = 0; i < bytes.length; i += 8192) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
  }
  window.benchChunk = btoa(binary);
  window.benchEvents = 0;
  await window.__KELTO__.event.listen('kelto://update-progress', () => { window.benchEvents++; });
  return window.benchChunk.length;)";

std::string stream_script(const std::string& command, int mib, bool begin_download) {
  std::ostringstream js;
  js << "const invoke = window.__KELTO__.core.invoke;\n";
  if (begin_download) {
    js << "await invoke('kelto_update_begin', {filename: 'bench.deb', total: " << mib << " * 1048576});\n";
  }
  js << "const start = performance.now();\n"
     << "let last = null;\n"
     << "for (let i = 0; i < " << mib << "; ++i) last = await invoke('" << command
     << "', {data: window.benchChunk});\n"
     << "return {ms: performance.now() - start, last};";
  return js.str();
}

// One chunk of 64 MiB of Base64 text (48 MiB of bytes), kept by the page:
// 3 MiB of bytes encode without padding, so their text can be repeated.
constexpr int kBigChunkMiB = 64;
constexpr int kOversizedChunkMiB = 256;
constexpr char kPrepareBigChunk[] = R"(
  const bytes = new Uint8Array(3 << 20);
  let x = 88172645;
  for (let i = 0; i < bytes.length; ++i) {
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    bytes[i] = x & 0xff;
  }
  let binary = '';
  for (let i = 0; i < bytes.length; i += 8192) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
  }
  window.bigChunk = btoa(binary).repeat(16);
  return window.bigChunk.length;)";

constexpr char kSendBigChunk[] = R"(
  const start = performance.now();
  const received = await window.__KELTO__.core.invoke('kelto_update_chunk', {data: window.bigChunk});
  return {ms: performance.now() - start, received};)";

// --- Processes ----------------------------------------------------------------

std::string proc_field(int pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

long kib_field(int pid, const std::string& key) {
  const std::string value = proc_field(pid, "status", key);
  return value.empty() ? -1 : std::strtol(value.c_str(), nullptr, 10);
}

// The peak resident size starts again from the current one (clear_refs 5).
void reset_peak(int pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
}

// Descendants of this process whose name is WebKit's web process.
std::vector<int> web_processes() {
  std::map<int, int> parent_of;
  std::map<int, std::string> name_of;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      const int pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      const std::string ppid = proc_field(pid, "status", "PPid");
      if (ppid.empty()) continue;
      parent_of[pid] = std::atoi(ppid.c_str());
      std::string name = proc_field(pid, "status", "Name");
      name.erase(0, name.find_first_not_of(" \t"));
      name_of[pid] = name;
    }
    closedir(dir);
  }
  const int self = getpid();
  std::vector<int> found;
  for (const auto& [pid, name] : name_of) {
    if (name.rfind("WebKitWebProces", 0) != 0) continue;
    for (int p = parent_of[pid]; p > 1; p = parent_of.count(p) ? parent_of[p] : 0) {
      if (p == self) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// --- Measurement --------------------------------------------------------------

struct Figures {
  std::string phase;
  int mib = 0;
  double seconds = 0;
  long shell_peak_kib = 0;
  long web_peak_kib = 0;
  double mib_per_second() const { return seconds > 0 ? mib / seconds : 0; }
};

class UpdateBench : public ShellTest {
 public:
  void TestBody() override {}

  bool start() {
    start_shell("<!doctype html><p>panel</p>");
    if (!wait_for_load()) return false;
    const auto length = run_js(kPrepareChunk, 60000);
    web_ = web_processes();
    std::printf("chunk: 1 MiB as %s Base64 characters; web processes found: %zu\n", length.dump().c_str(),
                web_.size());
    return length.is_number();
  }

  Figures measure(const std::string& phase, const std::string& command, int mib, bool begin_download) {
    reset_peak(getpid());
    for (int pid : web_) reset_peak(pid);
    const auto result = run_js(stream_script(command, mib, begin_download), 30 * 60 * 1000);
    Figures figures;
    figures.phase = phase;
    figures.mib = mib;
    figures.seconds = result.value("ms", 0.0) / 1000.0;
    figures.shell_peak_kib = kib_field(getpid(), "VmHWM");
    for (int pid : web_) figures.web_peak_kib = std::max(figures.web_peak_kib, kib_field(pid, "VmHWM"));
    if (begin_download && result.value("last", 0LL) != static_cast<long long>(mib) * 1048576) {
      std::printf("warning: %s ended with received %s\n", phase.c_str(), result["last"].dump().c_str());
    }
    return figures;
  }

  // The shell's peak resident size over one big chunk, beside what it held
  // right before.
  struct BigChunk {
    long before_kib = 0;
    long peak_kib = 0;
    double seconds = 0;
    long long received = 0;
  };
  bool prepare_big_chunk() {
    const auto length = run_js(kPrepareBigChunk, 120000);
    return length == static_cast<long long>(kBigChunkMiB) << 20;
  }
  BigChunk send_big_chunk() {
    run_js("return window.__KELTO__.core.invoke('kelto_update_begin', {filename: 'bench64.deb', total: " +
           std::to_string((kBigChunkMiB / 4 * 3) << 20) + "});");
    BigChunk figures;
    reset_peak(getpid());
    figures.before_kib = kib_field(getpid(), "VmRSS");
    const auto result = run_js(kSendBigChunk, 10 * 60 * 1000);
    figures.peak_kib = kib_field(getpid(), "VmHWM");
    figures.seconds = result.value("ms", 0.0) / 1000.0;
    figures.received = result.value("received", 0LL);
    return figures;
  }

  // The shell's peak over a chunk larger than any call may carry.
  BigChunk send_oversized_chunk() {
    run_js("window.oversized = 'A'.repeat(" + std::to_string(kOversizedChunkMiB) + " << 20); return 0;", 120000);
    BigChunk figures;
    reset_peak(getpid());
    figures.before_kib = kib_field(getpid(), "VmRSS");
    const auto result = run_js(R"(
      const start = performance.now();
      let answer;
      try { answer = await window.__KELTO__.core.invoke('kelto_update_chunk', {data: window.oversized}); }
      catch (e) { answer = e; }
      return {ms: performance.now() - start, answer};)", 10 * 60 * 1000);
    figures.peak_kib = kib_field(getpid(), "VmHWM");
    figures.seconds = result.value("ms", 0.0) / 1000.0;
    std::printf("one %d MiB chunk: answered in %.2f s with %s; shell VmRSS before %.1f MiB, VmHWM %.1f MiB, "
                "rise %.1f MiB\n",
                kOversizedChunkMiB, figures.seconds, result["answer"].dump().c_str(),
                static_cast<double>(figures.before_kib) / 1024.0, static_cast<double>(figures.peak_kib) / 1024.0,
                static_cast<double>(figures.peak_kib - figures.before_kib) / 1024.0);
    return figures;
  }

  void finish() { TearDown(); }

 private:
  std::vector<int> web_;
};

double mib_of(long kib) { return static_cast<double>(kib) / 1024.0; }

void print_row(const Figures& f) {
  std::printf("%-22s %5d %9.2f %9.1f %14.1f %14.1f\n", f.phase.c_str(), f.mib, f.seconds, f.mib_per_second(),
              mib_of(f.shell_peak_kib), mib_of(f.web_peak_kib));
}

// The fastest round, and the highest peaks seen in any round.
void keep_best(Figures& best, const Figures& round) {
  const long shell_peak = std::max(best.shell_peak_kib, round.shell_peak_kib);
  const long web_peak = std::max(best.web_peak_kib, round.web_peak_kib);
  if (best.seconds <= 0 || round.seconds < best.seconds) best = round;
  best.shell_peak_kib = shell_peak;
  best.web_peak_kib = web_peak;
}

}  // namespace

// One 64 MiB chunk through the real page path, a few rounds; the highest
// rise counts.
bool report_big_chunk(UpdateBench& bench) {
  if (!bench.prepare_big_chunk()) {
    std::fprintf(stderr, "the page could not build the 64 MiB chunk\n");
    return false;
  }
  constexpr double kChunkKib = kBigChunkMiB * 1024.0;
  long highest_rise_kib = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto figures = bench.send_big_chunk();
    const long rise = figures.peak_kib - figures.before_kib;
    highest_rise_kib = std::max(highest_rise_kib, rise);
    std::printf("one %d MiB chunk, round %d: %.2f s, received %lld, shell VmRSS before %.1f MiB, "
                "VmHWM %.1f MiB, rise %.1f MiB = %.2f x the chunk\n",
                kBigChunkMiB, round + 1, figures.seconds, figures.received, mib_of(figures.before_kib),
                mib_of(figures.peak_kib), mib_of(rise), static_cast<double>(rise) / kChunkKib);
  }
  std::printf("one %d MiB Base64 chunk (%d MiB decoded): shell peak rises %.1f MiB, %.2f x the chunk\n",
              kBigChunkMiB, kBigChunkMiB / 4 * 3, mib_of(highest_rise_kib),
              static_cast<double>(highest_rise_kib) / kChunkKib);
  return true;
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const bool single_chunk_only = argc > 1 && std::strcmp(argv[1], "--single-chunk") == 0;
  TempDir tmp;
  setenv("TMPDIR", tmp.path().c_str(), 1);

  UpdateBench bench;
  if (!bench.start()) {
    std::fprintf(stderr, "the panel page did not load\n");
    return 1;
  }
  if (single_chunk_only) {
    const bool reported = report_big_chunk(bench);
    bench.send_oversized_chunk();
    bench.finish();
    return reported ? 0 : 1;
  }
  bench.measure("warm-up", "app.name", 4, false);

  // Rounds alternate the two commands so that drift in the machine's load
  // hits both alike; the summary takes each command's best round.
  std::map<int, std::pair<Figures, Figures>> best;  // MiB -> {no-op, update}
  std::printf("%-22s %5s %9s %9s %14s %14s\n", "phase", "MiB", "seconds", "MiB/s", "shell VmHWM MiB",
              "web VmHWM MiB");
  for (int mib : kSizesMiB) {
    for (int round = 0; round < kRounds; ++round) {
      auto noop = bench.measure("no-op (app.name)", "app.name", mib, false);
      print_row(noop);
      auto update = bench.measure("kelto_update_chunk", "kelto_update_chunk", mib, true);
      print_row(update);
      keep_best(best[mib].first, noop);
      keep_best(best[mib].second, update);
    }
  }

  for (const auto& [mib, pair] : best) {
    const double noop = pair.first.mib_per_second();
    const double ratio = noop > 0 ? pair.second.mib_per_second() / noop : 0;
    std::printf("%d MiB, best of %d: update %.1f MiB/s, no-op %.1f MiB/s, ratio %.2f (goal: at least 0.80)\n",
                mib, kRounds, pair.second.mib_per_second(), noop, ratio);
  }
  const auto& small = best[kSizesMiB[0]].second;
  const auto& large = best[kSizesMiB[1]].second;
  std::printf("update peak memory (highest of the rounds), %d -> %d MiB installer: "
              "shell %+.1f MiB, web process %+.1f MiB\n",
              small.mib, large.mib, mib_of(large.shell_peak_kib - small.shell_peak_kib),
              mib_of(large.web_peak_kib - small.web_peak_kib));
  const bool reported = report_big_chunk(bench);
  bench.send_oversized_chunk();
  bench.finish();
  return reported ? 0 : 1;
}
