// Kept-text benchmark: the cost of copying what the user types.
//   (a) The file alone, for documents of 1 KiB to 4 MiB: the time to build
//       the file's text (on the main loop) and to write it durably (in the
//       worker thread), and the bytes one copy every two seconds writes per
//       minute.
//   (b) The shell, typing ten keys a second into a text area that already
//       holds a document of that size: the main loop's time in the window's
//       handler for each copy the page sends (from the signal's emission to
//       its last handler), the copies written and the bytes per minute.
//
//   bench_kept_text [seconds-of-typing]   (default 12)
//
// Run it under tests/support/with-display.

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kelto/runtime/durable_files.h"
#include "kelto/runtime/gobject_ptr.h"
#include "kelto/runtime/kept_text.h"
#include "kelto/shell/shell.h"
#include "kelto/testing/settings.h"
#include "test_runtime.h"
#include "ui_helpers.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelto::runtime::KeptCopy;

[[noreturn]] void give_up(const char* why) {
  std::fprintf(stderr, "bench_kept_text: %s\n", why);
  std::fflush(nullptr);
  _exit(1);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double largest(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

constexpr std::size_t kSizes[] = {1024, 64 * 1024, 1024 * 1024, 4 * 1024 * 1024};

// Prose with line breaks and the odd character a key file escapes.
std::string document_of(std::size_t size) {
  const std::string line = "The quick brown fox = jumps [over] the lazy dog; نوشتن\n";
  std::string text;
  while (text.size() < size) text += line;
  text.resize(size);
  return kelto::runtime::within_limit({{"story", text}}, size).front().text;
}

void file_alone(const std::string& folder) {
  std::printf("(a) the file alone, %d runs each\n", 9);
  std::printf("%10s %14s %16s %12s %16s\n", "document", "build ms", "durable write ms", "file bytes", "MiB per minute");
  for (const std::size_t size : kSizes) {
    const std::string text = document_of(size);
    std::vector<double> build, write;
    std::size_t bytes = 0;
    for (int run = 0; run < 9; ++run) {
      auto started = Clock::now();
      KeptCopy copy{kelto::runtime::kKeptTextFormat, 0, "https://example.test/", {{"story", text}}};
      copy.fields = kelto::runtime::within_limit(std::move(copy.fields));
      const std::string file = kelto::runtime::kept_text_file(copy);
      build.push_back(ms_since(started));
      started = Clock::now();
      if (!kelto::runtime::write_durably(folder + "/bench.keep", file, "the benchmark's text")) give_up("no write");
      write.push_back(ms_since(started));
      bytes = file.size();
    }
    // One copy every two seconds while typing.
    std::printf("%10zu %14.3f %16.3f %12zu %16.2f\n", size, median(build), median(write), bytes,
                30.0 * static_cast<double>(bytes) / (1024 * 1024));
  }
  g_remove((folder + "/bench.keep").c_str());
}

// --- (b) the shell ----------------------------------------------------------

void spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit, const char* what) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) give_up(what);
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(500);
  }
}

struct HandlerTimes {
  Clock::time_point emitted;
  std::vector<double> copies_ms;
};

gboolean on_emission(GSignalInvocationHint*, guint, const GValue*, gpointer data) {
  static_cast<HandlerTimes*>(data)->emitted = Clock::now();
  return TRUE;
}

// Connected after the window's own handler: the time since the emission is
// the window's.
void after_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* times = static_cast<HandlerTimes*>(data);
  JSCValue* message = webkit_javascript_result_get_js_value(result);
  kelto::runtime::GObjectPtr<JSCValue> kind(jsc_value_object_get_property(message, "kind"));
  kelto::runtime::GCharPtr text(jsc_value_to_string(kind.get()));
  if (g_strcmp0(text.get(), "copy") == 0) times->copies_ms.push_back(ms_since(times->emitted));
}

struct DiskWatch {
  std::string folder;
  std::string last;  // name, size and time of the newest copy
  int writes = 0;
  std::size_t bytes = 0;
  void poll() {
    GDir* dir = g_dir_open(folder.c_str(), 0, nullptr);
    if (!dir) return;
    while (const char* name = g_dir_read_name(dir)) {
      if (!g_str_has_suffix(name, kelto::runtime::kKeptTextEnding)) continue;
      GStatBuf st{};
      if (g_stat((folder + "/" + name).c_str(), &st) != 0) continue;
      const std::string seen = std::string(name) + " " + std::to_string(st.st_size) + " " +
                               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
      if (seen == last) continue;
      last = seen;
      ++writes;
      bytes += static_cast<std::size_t>(st.st_size);
    }
    g_dir_close(dir);
  }
};

void the_shell(const std::string& data, int seconds) {
  const std::string page = R"(<!doctype html><textarea id="story" style="width:90%;height:300px"></textarea>
    <script>window.fill = (size) => { const story = document.getElementById('story');
      story.value = 'x'.repeat(size); story.focus(); story.setSelectionRange(size, size); };</script>)";
  kelto::runtime::RuntimeOptions options = kelto::testing::build_tree_options();
  options.set_up_when_built = true;
  auto app = kelto::shell::build_shell(
      kelto::runtime::WindowContent::in_memory(page, kelto::testing::settings::kPanelPage),
      std::move(options));
  WebKitWebView* view = kelto::testing::application_view("main");
  GtkWindow* window = kelto::testing::application_window("main");
  if (!view || !window) give_up("no main window");
  spin_until([&] { return !webkit_web_view_is_loading(view); }, std::chrono::seconds(30), "the page did not load");
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  HandlerTimes times;
  g_signal_add_emission_hook(g_signal_lookup("script-message-received", WEBKIT_TYPE_USER_CONTENT_MANAGER), 0,
                             on_emission, &times, nullptr);
  g_signal_connect_after(manager, "script-message-received::keltoKeptText", G_CALLBACK(after_message), &times);

  std::printf("\n(b) the shell, typing 10 keys a second for %d s\n", seconds);
  std::printf("%10s %8s %16s %16s %16s\n", "document", "copies", "handler ms med", "handler ms max", "MiB per minute");
  for (const std::size_t size : kSizes) {
    const std::string script = "fill(" + std::to_string(size) + ")";
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Filled by the page's script: no copy until the user types.
    spin_until([&] { return !webkit_web_view_is_loading(view); }, std::chrono::seconds(5), "the page is busy");
    times.copies_ms.clear();
    DiskWatch disk{data + "/" + kelto::testing::settings::kIdentifier + "/" + kelto::runtime::kKeptTextFolder, {}, 0,
                   0};
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    auto next_key = Clock::now();
    while (Clock::now() < end) {
      if (Clock::now() >= next_key) {
        kelto::testing::press_key(window, GDK_KEY_a, GdkModifierType(0));
        next_key += std::chrono::milliseconds(100);
      }
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(500);
      disk.poll();
    }
    std::printf("%10zu %8zu %16.3f %16.3f %16.2f\n", size, times.copies_ms.size(), median(times.copies_ms),
                largest(times.copies_ms),
                static_cast<double>(disk.bytes) * 60.0 / seconds / (1024 * 1024));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 12;
  char* raw = g_dir_make_tmp("bench-kept-text-XXXXXX", nullptr);
  if (!raw) give_up("no temporary folder");
  const std::string folder = raw;
  g_free(raw);
  file_alone(folder);
  // The shell's data folder, the benchmark's own.
  g_setenv("XDG_DATA_HOME", folder.c_str(), TRUE);
  gtk_init(nullptr, nullptr);
  the_shell(folder, seconds);
  std::fflush(nullptr);
  // The shell's files and folders go with the temporary folder.
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  return error ? 1 : 0;
}
