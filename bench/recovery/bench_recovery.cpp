// Recovery benchmark: how long the shell's window takes to show the panel
// once the panel's server can be reached again, measured from the moment its
// server starts listening to the panel's load handler (the load's end).
//   (a) with a network-monitor event right after the server starts, as when
//       the system's network comes back;
//   (b) without one, the server starting at a random moment of a wait, for
//       the first and the second wait of the backoff.
// The panel's server is a local HTTP server on a loopback port that is
// closed until the benchmark starts it; the network-monitor event is sent
// on a monitor of the benchmark's own, which the runtime listens to.
//
//   bench_recovery [runs-with-event] [runs-per-wait]   (default 10 and 4)
//
// Run it under tests/support/with-display.

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fake_network_monitor.h"
#include "kelto/runtime/app.h"
#include "kelto/runtime/gobject_ptr.h"
#include "kelto/shell/shell.h"
#include "test_runtime.h"

namespace {

using kelto::runtime::GObjectPtr;
using Clock = std::chrono::steady_clock;

constexpr char kPanelDocument[] = "<!doctype html><title>panel</title><p>panel</p>";

[[noreturn]] void give_up(const char* why) {
  std::fprintf(stderr, "bench_recovery: %s\n", why);
  std::fflush(nullptr);
  _exit(1);
}

// Runs the main loop until `done` holds; gives up after `limit`.
void spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit, const char* what) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) give_up(what);
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(500);
  }
}

void spin_for(std::chrono::milliseconds span) {
  const auto end = Clock::now() + span;
  while (Clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(500);
  }
}

int closed_port() {
  GObjectPtr<GSocket> socket(g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP,
                                          nullptr));
  GObjectPtr<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
  GObjectPtr<GSocketAddress> any_port(g_inet_socket_address_new(loopback.get(), 0));
  if (!socket || !g_socket_bind(socket.get(), any_port.get(), FALSE, nullptr)) give_up("no loopback port");
  GObjectPtr<GSocketAddress> bound(g_socket_get_local_address(socket.get(), nullptr));
  const int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound.get()));
  g_socket_close(socket.get(), nullptr);
  return port;
}

void answer_panel(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer) {
  soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
  soup_message_headers_replace(soup_server_message_get_response_headers(message), "Cache-Control", "no-store");
  soup_server_message_set_response(message, "text/html; charset=utf-8", SOUP_MEMORY_STATIC, kPanelDocument,
                                   std::strlen(kPanelDocument));
}

class PanelServer {
 public:
  explicit PanelServer(int port) : port_(port) {}
  void start() {
    soup_ = GObjectPtr<SoupServer>(soup_server_new(nullptr, nullptr));
    soup_server_add_handler(soup_.get(), nullptr, answer_panel, nullptr, nullptr);
    if (!soup_server_listen_local(soup_.get(), static_cast<guint>(port_), SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr)) {
      give_up("the panel's server cannot listen");
    }
  }
  void stop() {
    if (soup_) soup_server_disconnect(soup_.get());
    soup_ = {};
  }

 private:
  int port_;
  GObjectPtr<SoupServer> soup_;
};

// What the view is doing, from its signals.
struct Watch {
  std::string panel;
  std::string unreachable_document;
  int failures = 0;
  bool panel_committed = false;
  bool panel_loaded = false;
  Clock::time_point panel_loaded_at;
};

std::string main_document(WebKitWebView* view) {
  WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
  const char* uri = resource ? webkit_web_resource_get_uri(resource) : nullptr;
  return uri ? uri : "";
}

// The panel's load handler: the end of a load that committed the panel's
// document. (A failed load ends too, naming the address it failed on.)
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) noexcept {
  auto* watch = static_cast<Watch*>(data);
  if (event == WEBKIT_LOAD_STARTED) watch->panel_committed = false;
  if (event == WEBKIT_LOAD_COMMITTED) watch->panel_committed = main_document(view) == watch->panel;
  if (event != WEBKIT_LOAD_FINISHED || !watch->panel_committed) return;
  watch->panel_loaded = true;
  watch->panel_loaded_at = Clock::now();
}

gboolean count_failure(GSignalInvocationHint*, guint, const GValue*, gpointer data) {
  ++static_cast<Watch*>(data)->failures;
  return TRUE;
}

struct Figures {
  std::vector<double> ms;
  void add(Clock::duration d) { ms.push_back(std::chrono::duration<double, std::milli>(d).count()); }
  double at(double fraction) const {
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
  }
};

class Bench {
 public:
  Bench() : port_(closed_port()), server_(port_) {
    monitor_ = GObjectPtr<GNetworkMonitor>(kelto::testing::new_fake_network_monitor());
    kelto::runtime::RuntimeOptions options = kelto::testing::build_tree_options();
    options.set_up_when_built = true;
    options.windows.network_monitor = monitor_;
    app_ = kelto::shell::build_shell(kelto::runtime::WindowContent::in_memory(
        "<!doctype html><p>start</p>", "http://127.0.0.1:" + std::to_string(port_) + "/start"), std::move(options));
    view_ = kelto::testing::application_view("main");
    if (!view_) give_up("no main window");
    const auto& behaviour = kelto::shell::main_window_behaviour();
    // The product's own waits, as the options leave the retry waits alone: the
    // figures are what a user sits through.
    first_wait_ = behaviour.retry.first_wait;
    watch_.panel = "http://127.0.0.1:" + std::to_string(port_) + "/app/writing";
    watch_.unreachable_document =
        std::string(kelto::runtime::kAssetScheme) + "://localhost/" + behaviour.pages.unreachable->path;
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), &watch_);
    g_signal_add_emission_hook(g_signal_lookup("load-failed", WEBKIT_TYPE_WEB_VIEW), 0, count_failure, &watch_,
                               nullptr);
    spin_until([&] { return !webkit_web_view_is_loading(view_); }, std::chrono::seconds(20), "no first page");
  }

  std::chrono::milliseconds first_wait() const { return first_wait_; }

  // The panel fails to load and the unreachable page shows in its place;
  // then `failed_retries` automatic retries fail too.
  void fail_panel(int failed_retries) {
    server_.stop();
    watch_.panel_loaded = false;
    const int before = watch_.failures;
    webkit_web_view_load_uri(view_, watch_.panel.c_str());
    spin_until([&] { return watch_.failures > before + failed_retries && shows_unreachable_page(); },
               std::chrono::minutes(2), "the panel's failure was not shown");
  }

  // From the server's start to the panel's load handler.
  Clock::duration recover(bool with_event) {
    const auto started = Clock::now();
    server_.start();
    if (with_event) kelto::testing::report_network(monitor_.get(), true);
    spin_until([&] { return watch_.panel_loaded; }, std::chrono::minutes(2), "the panel did not come back");
    return watch_.panel_loaded_at - started;
  }

 private:
  bool shows_unreachable_page() {
    return main_document(view_) == watch_.unreachable_document && !webkit_web_view_is_loading(view_);
  }

  int port_;
  PanelServer server_;
  GObjectPtr<GNetworkMonitor> monitor_;
  std::unique_ptr<kelto::runtime::App> app_;
  WebKitWebView* view_ = nullptr;
  std::chrono::milliseconds first_wait_{};
  Watch watch_;
};

void print(const char* what, const Figures& figures) {
  std::printf("%-52s n=%zu  median %8.1f ms  max %8.1f ms  min %8.1f ms\n", what, figures.ms.size(),
              figures.at(0.5), figures.at(1.0), figures.at(0.0));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs_with_event = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int runs_per_wait = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  Bench bench;
  std::mt19937 random(std::random_device{}());

  Figures with_event;
  for (int run = 0; run < runs_with_event; ++run) {
    bench.fail_panel(0);
    // Somewhere in the first wait, well before its retry.
    spin_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 1000)(random)));
    with_event.add(bench.recover(true));
  }
  print("with a network-monitor event", with_event);

  for (int step = 0; step < 2; ++step) {
    const auto wait = bench.first_wait() * (1 << step);
    Figures without_event;
    double worst_share = 0;
    for (int run = 0; run < runs_per_wait; ++run) {
      bench.fail_panel(step);
      const auto into_wait =
          std::chrono::milliseconds(std::uniform_int_distribution<int>(0, static_cast<int>(wait.count()) - 1)(random));
      spin_for(into_wait);
      const auto took = bench.recover(false);
      without_event.add(took);
      worst_share = std::max(worst_share, std::chrono::duration<double>(took) / std::chrono::duration<double>(wait));
    }
    const std::string what = "without an event, during the " + std::to_string(wait.count()) + " ms wait";
    print(what.c_str(), without_event);
    std::printf("%-52s longest recovery = %.2f of the wait\n", "", worst_share);
  }
  std::fflush(nullptr);
  // The engine's processes go with this one.
  _exit(0);
}
