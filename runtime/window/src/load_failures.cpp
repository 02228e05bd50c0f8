// When the top document cannot be loaded for want of a network, a server or
// a secure connection: the window's unreachable page in its place, under the
// failed address, and that address tried again by itself, at once when the
// network comes back and on a growing wait while the failure lasts. Frames
// and the page's own requests fail as the page's business; certificates are
// never excused.

#include <exception>

#include "content.h"
#include "kelto/runtime/callback_boundary.h"
#include "kelto/runtime/navigation_rules.h"
#include "window_features.h"

namespace kelto::runtime {

// One window's retries. The timer, which can outlive the view, holds the
// window weakly; the monitor's connection goes with the view.
struct Retries {
  GObjectPtr<GNetworkMonitor> monitor;
  guint timer = 0;
  std::size_t attempts = 0;  // automatic retries since the address last loaded

  explicit Retries(GObjectPtr<GNetworkMonitor> network) : monitor(std::move(network)) {}
  Retries(const Retries&) = delete;
  Retries& operator=(const Retries&) = delete;
  ~Retries() { stop_timer(); }
  void stop_timer() {
    if (timer) g_source_remove(timer);
    timer = 0;
  }
};

namespace {

Retries& retries_of(const Window& window) { return *window.features.load_failures; }

const UnreachablePage& page_of(const Window& window) { return *window.behaviour.pages.unreachable; }

// The view shows the unreachable page: its document is the page's own
// address, which no remote document can reach, while the view's address is
// the failed one.
bool shows_unreachable_page(const Window& window) {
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

// A secure connection that failed is not mended by waiting, as a network
// or a server that is away may be: the user has something to check.
const FailureReason& next_for(const UnreachablePage& page, FailedLoad failure) {
  return failure == FailedLoad::SecureConnectionFailed ? page.what_to_check : page.comes_back_by_itself;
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

void show_unreachable_page(const Window& window, const char* failed_uri, FailedLoad failure,
                           unsigned tls_flags = 0) {
  const UnreachablePage& page = page_of(window);
  const FailureReason& reason = reason_for(page, failure);
  const FailureReason detail = certificate_detail(page, tls_flags);
  const FailureReason& next = next_for(page, failure);
  const std::pair<std::string_view, std::string_view> places[] = {
      {"{{address}}", failed_uri},   {"{{reason}}", reason.text},
      {"{{reason_beside}}", reason.text_beside}, {"{{detail}}", detail.text},
      {"{{detail_beside}}", detail.text_beside}, {"{{next}}", next.text},
      {"{{next_beside}}", next.text_beside}};
  const std::string html = fill_escaped(page.page_template, places);
  // Called from the failure's own signal, the engine keeps the history as
  // it was: the failed address is the current entry, and reloading it
  // loads that address again.
  webkit_web_view_load_alternate_html(window.view, html.c_str(), failed_uri, asset_uri(page.path).c_str());
}

void retry_now(const Window& window) {
  if (shows_unreachable_page(window)) webkit_web_view_reload(window.view);
}

void schedule_retry(const WindowRef& window);

gboolean on_retry_due(gpointer data) noexcept {
  if (WindowRef window = static_cast<WeakWindow*>(data)->lock()) {
    Retries& retries = retries_of(*window);
    retries.timer = 0;
    if (webkit_web_view_is_loading(window->view)) {
      // Something the user or the page started is under way; it must not
      // be cut short. Should it fail too, the wait starts over from here.
      schedule_retry(window);
    } else {
      ++retries.attempts;
      retry_now(*window);
    }
  }
  return G_SOURCE_REMOVE;
}

// The next automatic retry, unless one is already waiting: a failed retry
// the user asked for does not put off the one that was due.
void schedule_retry(const WindowRef& window) {
  Retries& retries = retries_of(*window);
  if (retries.timer) return;
  const LoadRetry& rules = window->behaviour.retry;
  const auto wait = retry_wait(rules.first_wait, rules.longest_wait, retries.attempts);
  if (wait <= std::chrono::milliseconds::zero()) return;
  retries.timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()), on_retry_due,
                                     new WeakWindow(window), delete_as<WeakWindow>);
}

void show_failure(const WindowRef& window, const char* failed_uri, FailedLoad failure, unsigned tls_flags = 0) {
  show_unreachable_page(*window, failed_uri, failure, tls_flags);
  schedule_retry(window);
}

// Handled, so the engine goes no further: no exception for the certificate
// is ever made, and the page says the secure connection failed and why.
gboolean on_tls_errors(WebKitWebView*, const char* failed_uri, GTlsCertificate*, GTlsCertificateFlags flags,
                       gpointer data) noexcept {
  try {
    if (failed_uri) {
      show_failure(connected_state<Window>(data), failed_uri, FailedLoad::SecureConnectionFailed, unsigned(flags));
    }
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
  }
  return TRUE;
}

// A document of anyone's that arrives ends the failure.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const Window& window = *connected_state<Window>(data);
  if (shows_unreachable_page(window)) return;
  Retries& retries = retries_of(window);
  retries.stop_timer();
  retries.attempts = 0;
}

// The network is back: try at once, and wait from the start again should
// the server need longer.
void on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) noexcept {
  if (!available) return;
  const Window& window = *connected_state<Window>(data);
  if (!shows_unreachable_page(window) || webkit_web_view_is_loading(window.view)) return;
  Retries& retries = retries_of(window);
  retries.stop_timer();
  retries.attempts = 0;
  retry_now(window);
}

}  // namespace

bool show_unreachable_page_instead(const WindowRef& window, const LoadFailure& failed) {
  if (!window->features.load_failures) return false;
  // A document that arrived and then broke off shows what it has; only a
  // load that never showed anything is replaced.
  const WebKitLoadEvent event = failed.event;
  if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED || !failed.uri || !failed.error) return false;
  if (!is_web_address(failed.uri)) return false;
  const FailedLoad failure =
      classify_failed_load(g_quark_to_string(failed.error->domain), failed.error->code,
                           g_network_monitor_get_network_available(retries_of(*window).monitor.get()));
  if (failure == FailedLoad::NotTheNetwork || failure == FailedLoad::CannotShow) return false;
  show_failure(window, failed.uri, failure);
  return true;
}

// The page's Try again link: only the unreachable page may use it.
bool follow_try_again_link(const WindowRef& shown, const PolicyQuestion& question) {
  if (question.type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !shown->features.load_failures) return false;
  const Window& window = *shown;
  const std::string& reload_path = window.behaviour.pages.reload_path;
  const char* uri = question.uri;
  if (!uri || reload_path.empty() || asset_uri(reload_path) != uri || !shows_unreachable_page(window)) {
    return false;
  }
  webkit_policy_decision_ignore(question.decision);
  retry_now(window);
  return true;
}

void install_load_failures(const WindowRef& window) {
  if (!window->behaviour.pages.unreachable) return;
  window->features.load_failures = std::make_shared<Retries>(window->network_monitor);
  connect(window->view, "load-failed-with-tls-errors", on_tls_errors, window);
  connect(window->view, "load-changed", on_load_changed, window);
  // The monitor outlives the window; the connection goes with the view.
  connect(window->features.load_failures->monitor.get(), "network-changed", on_network_changed, window,
          GConnectFlags(0), window->view);
}

}  // namespace kelto::runtime
