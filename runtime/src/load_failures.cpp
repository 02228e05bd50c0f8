// When the top document cannot be loaded for want of a network, a server or
// a secure connection: the window's unreachable page in its place, under the
// failed address, and that address tried again by itself, at once when the
// network comes back and on a growing wait while the failure lasts. Frames
// and the page's own requests fail as the page's business; certificates are
// never excused.

#include <exception>

#include "callback_boundary.h"
#include "content.h"
#include "kelto/runtime/testing_network.h"
#include "navigation_rules.h"
#include "window_features.h"

namespace kelto::runtime {
namespace {

GObjectPtr<GNetworkMonitor>& monitor_for_tests() {
  static GObjectPtr<GNetworkMonitor> monitor;
  return monitor;
}

GObjectPtr<GNetworkMonitor> network_monitor() {
  if (monitor_for_tests()) return monitor_for_tests();
  return GObjectPtr<GNetworkMonitor>::ref(g_network_monitor_get_default());
}

// One window's retries. Signals of the view hold it; the monitor and the
// timer, which can outlive the view, hold it weakly and are let go with it.
struct Retries {
  WindowRef window;
  GObjectPtr<GNetworkMonitor> monitor;
  gulong network_handler = 0;
  guint timer = 0;
  std::size_t attempts = 0;  // automatic retries since the address last loaded

  Retries(WindowRef shown, GObjectPtr<GNetworkMonitor> network)
      : window(std::move(shown)), monitor(std::move(network)) {}
  Retries(const Retries&) = delete;
  Retries& operator=(const Retries&) = delete;
  ~Retries() {
    if (network_handler) g_signal_handler_disconnect(monitor.get(), network_handler);
    stop_timer();
  }
  void stop_timer() {
    if (timer) g_source_remove(timer);
    timer = 0;
  }
};

using RetriesRef = std::shared_ptr<Retries>;
using WeakRetries = std::weak_ptr<Retries>;

const UnreachablePage& page_of(const WindowState& window) { return *window.behaviour.pages.unreachable; }

// The view shows the unreachable page: its document is the page's own
// address, which no remote document can reach, while the view's address is
// the failed one.
bool shows_unreachable_page(const WindowState& window) {
  WebKitWebResource* document = webkit_web_view_get_main_resource(window.view);
  const char* uri = document ? webkit_web_resource_get_uri(document) : nullptr;
  return uri && asset_uri(page_of(window).path) == uri;
}

const FailureReason& reason_for(const UnreachablePage& page, FailedLoad failure) {
  switch (failure) {
    case FailedLoad::NoNetwork:
      return page.no_network;
    case FailedLoad::SecureConnectionFailed:
      return page.secure_connection_failed;
    default:
      return page.server_unreachable;
  }
}

const FailureReason& reason_for(const UnreachablePage& page, CertificateProblem problem) {
  switch (problem) {
    case CertificateProblem::NotTrusted:
      return page.certificate_not_trusted;
    case CertificateProblem::WrongHost:
      return page.certificate_wrong_host;
    case CertificateProblem::Expired:
      return page.certificate_expired;
    case CertificateProblem::Revoked:
      return page.certificate_revoked;
  }
  return page.secure_connection_failed;
}

// The certificate's problems in both languages, a sentence each.
FailureReason certificate_detail(const UnreachablePage& page, unsigned tls_flags) {
  FailureReason detail;
  for (const CertificateProblem problem : certificate_problems(tls_flags)) {
    const FailureReason& reason = reason_for(page, problem);
    detail.text += (detail.text.empty() ? "" : " ") + reason.text;
    detail.text_beside += (detail.text_beside.empty() ? "" : " ") + reason.text_beside;
  }
  return detail;
}

void show_unreachable_page(const WindowState& window, const char* failed_uri, FailedLoad failure,
                           unsigned tls_flags = 0) {
  const UnreachablePage& page = page_of(window);
  const FailureReason& reason = reason_for(page, failure);
  const FailureReason detail = certificate_detail(page, tls_flags);
  const std::pair<std::string_view, std::string_view> places[] = {
      {"{{address}}", failed_uri},   {"{{reason}}", reason.text},
      {"{{reason_beside}}", reason.text_beside}, {"{{detail}}", detail.text},
      {"{{detail_beside}}", detail.text_beside}};
  const std::string html = fill_escaped(page.page_template, places);
  // Called from the failure's own signal, the engine keeps the history as
  // it was: the failed address is the current entry, and reloading it
  // loads that address again.
  webkit_web_view_load_alternate_html(window.view, html.c_str(), failed_uri, asset_uri(page.path).c_str());
}

void retry_now(const WindowState& window) {
  if (shows_unreachable_page(window)) webkit_web_view_reload(window.view);
}

void schedule_retry(const RetriesRef& retries);

gboolean on_retry_due(gpointer data) noexcept {
  if (RetriesRef retries = static_cast<WeakRetries*>(data)->lock()) {
    retries->timer = 0;
    const WindowState& window = *retries->window;
    if (webkit_web_view_is_loading(window.view)) {
      // Something the user or the page started is under way; it must not
      // be cut short. Should it fail too, the wait starts over from here.
      schedule_retry(retries);
    } else {
      ++retries->attempts;
      retry_now(window);
    }
  }
  return G_SOURCE_REMOVE;
}

// The next automatic retry, unless one is already waiting: a failed retry
// the user asked for does not put off the one that was due.
void schedule_retry(const RetriesRef& retries) {
  if (retries->timer) return;
  const LoadRetry& rules = retries->window->behaviour.retry;
  const auto wait = retry_wait(rules.first_wait, rules.longest_wait, retries->attempts);
  if (wait <= std::chrono::milliseconds::zero()) return;
  retries->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()), on_retry_due,
                                      new WeakRetries(retries), delete_as<WeakRetries>);
}

void show_failure(const RetriesRef& retries, const char* failed_uri, FailedLoad failure, unsigned tls_flags = 0) {
  show_unreachable_page(*retries->window, failed_uri, failure, tls_flags);
  schedule_retry(retries);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, const char* failed_uri, GError* error,
                        gpointer data) noexcept {
  // A document that arrived and then broke off shows what it has; only a
  // load that never showed anything is replaced.
  if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED || !failed_uri || !error) return FALSE;
  try {
    const RetriesRef& retries = connected_state<Retries>(data);
    if (!is_web_address(failed_uri)) return FALSE;
    const FailedLoad failure = classify_failed_load(g_quark_to_string(error->domain), error->code,
                                                    g_network_monitor_get_network_available(retries->monitor.get()));
    if (failure == FailedLoad::NotTheNetwork || failure == FailedLoad::CannotShow) return FALSE;
    show_failure(retries, failed_uri, failure);
    return TRUE;
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
    return FALSE;
  }
}

// Handled, so the engine goes no further: no exception for the certificate
// is ever made, and the page says the secure connection failed and why.
gboolean on_tls_errors(WebKitWebView*, const char* failed_uri, GTlsCertificate*, GTlsCertificateFlags flags,
                       gpointer data) noexcept {
  try {
    if (failed_uri) {
      show_failure(connected_state<Retries>(data), failed_uri, FailedLoad::SecureConnectionFailed, unsigned(flags));
    }
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
  }
  return TRUE;
}

// A document of anyone's that arrives ends the failure.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const RetriesRef& retries = connected_state<Retries>(data);
  if (shows_unreachable_page(*retries->window)) return;
  retries->stop_timer();
  retries->attempts = 0;
}

// The network is back: try at once, and wait from the start again should
// the server need longer.
void on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) noexcept {
  if (!available) return;
  if (RetriesRef retries = static_cast<WeakRetries*>(data)->lock()) {
    const WindowState& window = *retries->window;
    if (!shows_unreachable_page(window) || webkit_web_view_is_loading(window.view)) return;
    retries->stop_timer();
    retries->attempts = 0;
    retry_now(window);
  }
}

// The page's Try again link: only the unreachable page may use it.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) noexcept {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  try {
    const WindowState& window = *connected_state<Retries>(data)->window;
    const std::string& reload_path = window.behaviour.pages.reload_path;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!uri || reload_path.empty() || asset_uri(reload_path) != uri || !shows_unreachable_page(window)) {
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    retry_now(window);
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void listen_to_network(const RetriesRef& retries) {
  retries->network_handler = g_signal_connect_data(
      retries->monitor.get(), "network-changed", G_CALLBACK(on_network_changed), new WeakRetries(retries),
      [](gpointer data, GClosure*) { delete static_cast<WeakRetries*>(data); }, GConnectFlags(0));
}

}  // namespace

void install_load_failures(const WindowRef& window) {
  if (!window->behaviour.pages.unreachable) return;
  auto retries = std::make_shared<Retries>(window, network_monitor());
  connect(window->view, "decide-policy", on_decide_policy, retries);
  connect(window->view, "load-failed", on_load_failed, retries);
  connect(window->view, "load-failed-with-tls-errors", on_tls_errors, retries);
  connect(window->view, "load-changed", on_load_changed, retries);
  listen_to_network(retries);
}

namespace testing {

void use_network_monitor(GNetworkMonitor* monitor) { monitor_for_tests() = GObjectPtr<GNetworkMonitor>::ref(monitor); }

}  // namespace testing
}  // namespace kelto::runtime
