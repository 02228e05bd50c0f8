// First-keystroke benchmark: how long the shell's main loop is kept from
// running, from the start of the program to the first letter typed into a
// text field being on the screen, with spell checking in the shell's
// languages (the program's Persian dictionary and English).
//
// Each round is a fresh process (the engine keeps the dictionaries it read
// for the whole process) with a data folder of its own. It runs the shell
// in-process with a beat every 5 ms on the main loop, at a priority above
// the engine's and the toolkit's work, and records the longest time between
// two beats. The page holds one text field, not focused; once the page has
// been painted the round clicks into the field (its first focus, which
// starts spell checking), types a real key as soon as the page says the
// field has the focus, and the page reports the letter after the next
// frame. It prints, per round and as the spread over the rounds:
//   - the longest stall between two beats, from the first beat to the
//     letter painted, and in which stretch it fell (loading the page, the
//     click, the key);
//   - the time from exec to the first beat (the process's start and the
//     shell's set-up, before the main loop first runs) and to the letter;
//   - the longest stall in the second after the letter, where work put off
//     by the first focus would show;
//   - the process's RSS and PSS once the page is painted, before the first
//     focus, and after that second; and whether spell checking was on.
//
//   bench_first_key [rounds]     (default 7)
//
// Run it under tests/support/with-display.

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kelto/runtime/gobject_ptr.h"
#include "kelto/shell/shell.h"
#include "kelto/testing/settings.h"
#include "test_runtime.h"
#include "ui_helpers.h"

namespace {

constexpr int kBeatMs = 5;
constexpr int kAfterLetterMs = 1000;
constexpr int kRoundTimeoutMs = 60000;
constexpr char kExecVariable[] = "BENCH_FIRST_KEY_EXEC_US";

[[noreturn]] void give_up(const char* why) {
  std::fprintf(stderr, "bench_first_key: %s\n", why);
  std::fflush(nullptr);
  _exit(1);
}

// The field sits where the round clicks; the page tells the window, through
// its title, when it has been painted, when the field has the focus and when
// the first typed letter has been painted (the frame after the one that
// drew it has begun).
constexpr char kPage[] = R"(<!doctype html>
<textarea id=field lang=fa dir=rtl spellcheck=true
  style="position:absolute;left:10px;top:10px;width:400px;height:150px;font:20px sans-serif"></textarea>
<script>
  const field = document.getElementById('field');
  const afterPaint = (title) => requestAnimationFrame(() => requestAnimationFrame(() => { document.title = title; }));
  addEventListener('load', () => afterPaint('ready'));
  field.addEventListener('focus', () => { document.title = 'focused'; });
  field.addEventListener('input', () => afterPaint('painted'), {once: true});
</script>)";
constexpr int kClickX = 60;
constexpr int kClickY = 40;

// The stretches of a round, in order.
enum Stretch { kLoading, kClicked, kTyped, kAfter, kStretches };
constexpr const char* kStretchNames[kStretches] = {"while the page loads", "after the click", "after the key",
                                                   "in the second after the letter"};

struct Beats {
  gint64 last_us = 0;
  gint64 first_us = 0;
  Stretch stretch = kLoading;
  std::array<double, kStretches> longest_ms{};
};

gboolean on_beat(gpointer data) {
  auto* beats = static_cast<Beats*>(data);
  const gint64 now = g_get_monotonic_time();
  if (beats->last_us) {
    const double gap = static_cast<double>(now - beats->last_us) / 1000.0;
    beats->longest_ms[beats->stretch] = std::max(beats->longest_ms[beats->stretch], gap);
  } else {
    beats->first_us = now;
  }
  beats->last_us = now;
  return G_SOURCE_CONTINUE;
}

struct Title {
  std::string text;
  gint64 at_us = 0;
};

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* title = static_cast<Title*>(data);
  const char* text = webkit_web_view_get_title(view);
  title->text = text ? text : "";
  title->at_us = g_get_monotonic_time();
}

void run_until(const std::function<bool()>& done, const char* what) {
  const gint64 deadline = g_get_monotonic_time() + kRoundTimeoutMs * 1000LL;
  while (!done()) {
    if (g_get_monotonic_time() > deadline) give_up(what);
    g_main_context_iteration(nullptr, TRUE);
  }
}

// This process's resident and proportional set sizes, in kB.
std::pair<long, long> own_memory_kb() {
  long rss = 0, pss = 0;
  std::ifstream in("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Rss:", 0) == 0) rss = std::stol(line.substr(4));
    if (line.rfind("Pss:", 0) == 0) pss = std::stol(line.substr(4));
  }
  return {rss, pss};
}

// One round, in this process; prints its figures on one line.
int round_in_this_process(gint64 exec_us) {
  Beats beats;
  g_timeout_add_full(G_PRIORITY_HIGH, kBeatMs, on_beat, &beats, nullptr);
  gtk_init(nullptr, nullptr);
  kelto::runtime::RuntimeOptions options = kelto::testing::build_tree_options();
  options.set_up_when_built = true;
  auto app = kelto::shell::build_shell(
      kelto::runtime::WindowContent::in_memory(kPage, kelto::testing::settings::kPanelPage), std::move(options));
  WebKitWebView* view = kelto::testing::application_view("main");
  GtkWindow* window = kelto::testing::application_window("main");
  if (!view || !window) give_up("no main window");
  Title title;
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), &title);

  run_until([&] { return title.text == "ready"; }, "the page was not painted");
  const auto before = own_memory_kb();
  beats.stretch = kClicked;
  kelto::testing::click_at(view, kClickX, kClickY);
  run_until([&] { return title.text == "focused"; }, "the field did not take the focus");
  beats.stretch = kTyped;
  kelto::testing::press_key(window, GDK_KEY_a, GdkModifierType(0));
  run_until([&] { return title.text == "painted"; }, "the letter was not painted");
  const gint64 painted_us = title.at_us;
  beats.stretch = kAfter;
  const gint64 settled_us = g_get_monotonic_time() + kAfterLetterMs * 1000LL;
  run_until([&] { return g_get_monotonic_time() >= settled_us; }, "");
  const auto after = own_memory_kb();
  const bool spelling = webkit_web_context_get_spell_checking_enabled(webkit_web_view_get_context(view));

  std::printf("%.1f %.1f %.1f %.1f %.1f %.1f %ld %ld %ld %ld %d\n", beats.longest_ms[kLoading],
              beats.longest_ms[kClicked], beats.longest_ms[kTyped], beats.longest_ms[kAfter],
              static_cast<double>(beats.first_us - exec_us) / 1000.0,
              static_cast<double>(painted_us - exec_us) / 1000.0, before.first, before.second, after.first,
              after.second, spelling ? 1 : 0);
  std::fflush(stdout);
  // The engine's processes end with this one's connection to them.
  _exit(0);
}

struct Round {
  std::array<double, kStretches> longest_ms{};
  double first_beat_ms = 0;
  double letter_ms = 0;
  long rss_kb = 0, pss_kb = 0, rss_after_kb = 0, pss_after_kb = 0;
  int spelling = 0;
};

std::optional<Round> run_round(const char* self, const std::string& folder) {
  gchar** env = g_get_environ();
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    env = g_environ_setenv(env, name, (folder + "/" + name).c_str(), TRUE);
  }
  env = g_environ_unsetenv(env, "ENCHANT_CONFIG_DIR");
  env = g_environ_setenv(env, kExecVariable, std::to_string(g_get_monotonic_time()).c_str(), TRUE);
  const char* argv[] = {self, nullptr};
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), env, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                                &err, &status, nullptr) &&
                   g_spawn_check_wait_status(status, nullptr);
  g_strfreev(env);
  const kelto::runtime::GCharPtr owned(out);
  const kelto::runtime::GCharPtr owned_err(err);
  // The engine's warnings are shown only when they may say why a round failed.
  if (!ran && err) std::fputs(err, stderr);
  Round round;
  if (!ran || !out ||
      std::sscanf(out, "%lf %lf %lf %lf %lf %lf %ld %ld %ld %ld %d", &round.longest_ms[kLoading],
                  &round.longest_ms[kClicked], &round.longest_ms[kTyped], &round.longest_ms[kAfter],
                  &round.first_beat_ms, &round.letter_ms, &round.rss_kb, &round.pss_kb, &round.rss_after_kb,
                  &round.pss_after_kb, &round.spelling) != 11) {
    return std::nullopt;
  }
  return round;
}

void print_spread(const char* what, std::vector<double> values, const char* unit) {
  if (values.empty()) return;
  std::sort(values.begin(), values.end());
  std::printf("  %-44s min %8.1f  median %8.1f  max %8.1f %s\n", what, values.front(), values[values.size() / 2],
              values.back(), unit);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* exec_us = g_getenv(kExecVariable)) {
    const gint64 at = g_ascii_strtoll(exec_us, nullptr, 10);
    g_unsetenv(kExecVariable);
    return round_in_this_process(at);
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  char* raw = g_dir_make_tmp("bench-first-key-XXXXXX", nullptr);
  if (!raw) give_up("no temporary folder");
  const std::string scratch = raw;
  g_free(raw);

  std::printf("first keystroke: %d rounds, a beat every %d ms on the main loop\n", rounds, kBeatMs);
  std::printf("longest stall in ms while the page loads, after the click, after the key, in the second after;\n"
              "times from exec in ms; memory in kB, before the first focus and a second after the letter\n");
  std::printf("%5s %8s %8s %8s %8s %10s %10s %9s %9s %9s %9s %8s\n", "round", "loading", "click", "key", "after",
              "1st beat", "letter", "RSS", "PSS", "RSS aft", "PSS aft", "spelling");
  std::vector<Round> done;
  for (int i = 0; i < rounds; ++i) {
    const std::string folder = scratch + "/round-" + std::to_string(i);
    g_mkdir_with_parents(folder.c_str(), 0700);
    const auto round = run_round(argv[0], folder);
    if (!round) {
      std::printf("%6d failed\n", i + 1);
      continue;
    }
    std::printf("%5d %8.1f %8.1f %8.1f %8.1f %10.1f %10.1f %9ld %9ld %9ld %9ld %8s\n", i + 1,
                round->longest_ms[kLoading], round->longest_ms[kClicked], round->longest_ms[kTyped],
                round->longest_ms[kAfter], round->first_beat_ms, round->letter_ms, round->rss_kb, round->pss_kb,
                round->rss_after_kb, round->pss_after_kb, round->spelling ? "on" : "off");
    std::fflush(stdout);
    done.push_back(*round);
  }
  auto column = [&](auto field) {
    std::vector<double> values;
    for (const auto& round : done) values.push_back(static_cast<double>(field(round)));
    return values;
  };
  std::printf("\nover %zu rounds:\n", done.size());
  print_spread("longest stall, first beat to letter painted", column([](const Round& r) {
                 return std::max({r.longest_ms[kLoading], r.longest_ms[kClicked], r.longest_ms[kTyped]});
               }),
               "ms");
  for (std::size_t s = kLoading; s < kStretches; ++s) {
    const std::string what = std::string("  of which ") + kStretchNames[s];
    print_spread(what.c_str(), column([&](const Round& r) { return r.longest_ms[s]; }), "ms");
  }
  print_spread("exec to first beat", column([](const Round& r) { return r.first_beat_ms; }), "ms");
  print_spread("exec to letter painted", column([](const Round& r) { return r.letter_ms; }), "ms");
  print_spread("RSS before the first focus", column([](const Round& r) { return static_cast<double>(r.rss_kb) / 1024.0; }), "MiB");
  print_spread("PSS before the first focus", column([](const Round& r) { return static_cast<double>(r.pss_kb) / 1024.0; }), "MiB");
  print_spread("RSS a second after the letter", column([](const Round& r) { return static_cast<double>(r.rss_after_kb) / 1024.0; }),
               "MiB");
  print_spread("PSS a second after the letter", column([](const Round& r) { return static_cast<double>(r.pss_after_kb) / 1024.0; }),
               "MiB");
  std::fflush(nullptr);
  const std::string remove = "rm -rf '" + scratch + "'";
  return std::system(remove.c_str()) == 0 && done.size() == static_cast<std::size_t>(rounds) ? 0 : 1;
}
