// A long run of the panel's own calls: speech (speak, stop, available) and
// update cycles (begin and four 16 KiB chunks) from a page of the product's
// origin, as fast as the answers come, for a given time. Meanwhile a second
// loop in the page times a trivial call (tts_available, cached) every 50 ms.
//
// Printed: every 1,000 calls, the private memory (dirty private pages,
// which other processes mapping the same libraries do not move, as they
// move PSS) of the UI process (this one) and of the web process, and the open descriptors and threads of
// both; at the end, the growth per 1,000 calls from the first sample on
// (the first sample is taken after a warm-up of 1,000 calls), the memory
// of both processes over six stretches of the run with a slope fitted after
// the first, and the trivial call's latency under load.
//
// Run under tests/support/with-display:  bench_soak [seconds, default 60]

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using kelto::testing::ShellTest;
using kelto::testing::TempDir;

long status_number(const std::string& pid, const std::string& key) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

long private_kib(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Private_Dirty:", 0) == 0) return std::strtol(line.c_str() + 14, nullptr, 10);
  }
  return -1;
}

int descriptors(const std::string& pid) {
  int n = 0;
  if (DIR* dir = opendir(("/proc/" + pid + "/fd").c_str())) {
    while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
    closedir(dir);
  }
  return pid == "self" ? n - 1 : n;  // the directory stream's own
}

struct Sample {
  long calls = 0;
  long ui_private = 0;
  long web_private = 0;
  int ui_fds = 0;
  int web_fds = 0;
  long ui_threads = 0;
  long web_threads = 0;
};

Sample sample(long calls, const std::vector<pid_t>& web) {
  Sample s;
  s.calls = calls;
  s.ui_private = private_kib("self");
  s.ui_fds = descriptors("self");
  s.ui_threads = status_number("self", "Threads");
  for (const pid_t pid : web) {
    const std::string name = std::to_string(pid);
    s.web_private += std::max(0L, private_kib(name));
    s.web_fds += descriptors(name);
    s.web_threads += std::max(0L, status_number(name, "Threads"));
  }
  return s;
}

void print_sample(const Sample& s) {
  std::printf("%8ld calls  UI private %8.1f MiB  fds %4d  threads %3ld   web private %8.1f MiB  fds %4d  threads %3ld\n",
              s.calls, static_cast<double>(s.ui_private) / 1024.0, s.ui_fds, s.ui_threads,
              static_cast<double>(s.web_private) / 1024.0, s.web_fds, s.web_threads);
}

// The memory of the web process rises and falls with its collector, so the
// run is cut into six stretches and each shows the lowest and the middle
// sample of both processes: the lowest is what a process keeps. The slope
// is fitted to every sample after the first stretch, the warm-up.
long lowest_of(std::vector<long> values) { return *std::min_element(values.begin(), values.end()); }
long middle_of(std::vector<long> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

double slope_kib_per_1000(const std::vector<Sample>& samples, std::size_t from, long Sample::*field) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = from; i < samples.size(); ++i) {
    const double x = static_cast<double>(samples[i].calls) / 1000.0;
    const double y = static_cast<double>(samples[i].*field);
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double spread = n * sxx - sx * sx;
  return spread > 0 ? (n * sxy - sx * sy) / spread : 0;
}

void print_curve(const std::vector<Sample>& samples) {
  constexpr std::size_t kStretches = 6;
  if (samples.size() < kStretches * 2) return;
  std::printf("\nmemory over the run, in six stretches (MiB, lowest / middle sample):\n");
  std::printf("  %10s %22s %22s\n", "up to call", "UI private", "web private");
  for (std::size_t part = 0; part < kStretches; ++part) {
    const std::size_t begin = samples.size() * part / kStretches, end = samples.size() * (part + 1) / kStretches;
    std::vector<long> ui, web;
    for (std::size_t i = begin; i < end; ++i) {
      ui.push_back(samples[i].ui_private);
      web.push_back(samples[i].web_private);
    }
    std::printf("  %10ld %10.1f / %-10.1f %10.1f / %-10.1f\n", samples[end - 1].calls,
                static_cast<double>(lowest_of(ui)) / 1024.0, static_cast<double>(middle_of(ui)) / 1024.0,
                static_cast<double>(lowest_of(web)) / 1024.0, static_cast<double>(middle_of(web)) / 1024.0);
  }
  const std::size_t warm = samples.size() / kStretches;
  std::printf("fitted slope after the first stretch: UI private %+.2f kB, web private %+.2f kB per 1000 calls\n",
              slope_kib_per_1000(samples, warm, &Sample::ui_private),
              slope_kib_per_1000(samples, warm, &Sample::web_private));
}

// The page's two loops. The load loop counts its calls; the probe loop
// keeps the trivial call's round trips in milliseconds.
constexpr char kPage[] = R"(<!doctype html><meta charset="utf-8"><p>soak</p><script>
window.soak = {calls: 0, errors: 0, trivial: [], running: true};
const call = async (name, args) => {
  try { await window.__KELTO__.core.invoke(name, args); } catch (e) { soak.errors++; }
  soak.calls++;
};
const chunk = btoa('x'.repeat(12 * 1024)).repeat(1);
window.startSoak = async () => {
  let n = 0;
  (async () => {
    while (soak.running) {
      await new Promise(r => setTimeout(r, 50));
      const t = performance.now();
      await window.__KELTO__.core.invoke('tts_available');
      soak.trivial.push(performance.now() - t);
    }
  })();
  while (soak.running) {
    await call('tts_speak', {text: 'soak ' + (n++), lang: 'fa-IR', rate: 1.0});
    await call('tts_stop');
    await call('tts_available');
    await call('kelto_update_begin', {filename: 'soak.AppImage', total: 4 * 16384});
    for (let i = 0; i < 4; ++i) await call('kelto_update_chunk', {data: chunk});
  }
};
</script>)";

class SoakBench : public ShellTest {
 public:
  void TestBody() override {}
  bool start() {
    start_shell(kPage);
    return wait_for_load();
  }
  long calls() { return run_js("return soak.calls;").get<long>(); }
  void finish() {
    run_js("soak.running = false; return true;");
    ShellTest::TearDown();
  }
  using ShellTest::run_js;
  using ShellTest::spin_for;
};

double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 60;
  const std::string original_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  TempDir stubs;
  for (const char* name : {"which", "spd-say"}) {
    if (symlink(BENCH_SPEECH_STUB, stubs.file(name).c_str()) != 0) std::perror("symlink");
  }
  TempDir work;
  setenv("PATH", (stubs.path() + ":" + original_path).c_str(), 1);
  setenv("TMPDIR", work.path().c_str(), 1);
  setenv("HOME", work.path().c_str(), 1);
  setenv("XDG_DATA_HOME", work.file("data").c_str(), 1);
  setenv("XDG_CACHE_HOME", work.file("cache").c_str(), 1);

  SoakBench bench;
  if (!bench.start()) {
    std::fprintf(stderr, "the soak page did not load\n");
    return 1;
  }
  const std::vector<pid_t> web = kelto::testing::web_processes_below_this_one();
  std::printf("soak for %d s: speak, stop, available, update begin + 4 chunks of 16 KiB; web processes: %zu\n",
              seconds, web.size());
  bench.run_js("startSoak(); return true;");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<Sample> samples;
  long next = 1000;  // the first 1,000 calls warm up
  while (std::chrono::steady_clock::now() < end) {
    bench.spin_for(200);
    const long calls = bench.calls();
    if (calls < next) continue;
    samples.push_back(sample(calls, web));
    print_sample(samples.back());
    next = (calls / 1000 + 1) * 1000;
  }
  const auto trivial = bench.run_js("return soak.trivial;").get<std::vector<double>>();
  const long errors = bench.run_js("return soak.errors;").get<long>();
  bench.finish();
  if (samples.size() < 2) {
    std::printf("too few samples: run longer\n");
    return 1;
  }
  const Sample& first = samples.front();
  const Sample& last = samples.back();
  const double thousands = static_cast<double>(last.calls - first.calls) / 1000.0;
  std::printf("\n%ld calls (%ld failed) in %d s\n", last.calls, errors, seconds);
  std::printf("per 1000 calls after warm-up: UI private %+.2f kB, web private %+.2f kB, UI fds %+.3f, web fds %+.3f, "
              "UI threads %+.3f, web threads %+.3f\n",
              static_cast<double>(last.ui_private - first.ui_private) / thousands,
              static_cast<double>(last.web_private - first.web_private) / thousands,
              static_cast<double>(last.ui_fds - first.ui_fds) / thousands,
              static_cast<double>(last.web_fds - first.web_fds) / thousands,
              static_cast<double>(last.ui_threads - first.ui_threads) / thousands,
              static_cast<double>(last.web_threads - first.web_threads) / thousands);
  print_curve(samples);
  std::printf("trivial call (tts_available) under load: n=%zu median %.2f ms, p90 %.2f ms, max %.2f ms "
              "(baseline: 9 ms)\n",
              trivial.size(), percentile(trivial, 0.5), percentile(trivial, 0.9), percentile(trivial, 1.0));
  return 0;
}
