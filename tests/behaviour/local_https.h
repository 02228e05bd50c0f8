#pragma once

// Engine tests whose pages come from the local HTTPS server: the view is
// routed through the server's proxy before the test relies on it.

#include <string>
#include <vector>

#include "fixture.h"
#include "https_server.h"

namespace kelto::testing {

class LocalHttpsTest : public ShellTest {
 protected:
  // Sends the shell's web traffic through `server`, trusting its certificate
  // for `trusted_hosts`, and waits until a page of the server has arrived:
  // the network process takes the proxy in its own time.
  bool route_through(HttpsServer& server, std::vector<std::string> trusted_hosts) {
    const std::string probe_host = "probe.example";
    HttpsAnswer ready;
    ready.body = "<!doctype html><p>ready</p>";
    server.answer(probe_host, "/ready", ready);
    trusted_hosts.push_back(probe_host);
    server.route(web_context(), trusted_hosts);
    const std::string probe = "https://" + probe_host + "/ready";
    // No event says the proxy is taken, so the probe is loaded again after
    // each load that did not reach the server.
    const gint64 deadline = g_get_monotonic_time() + gint64(allowed_ms(15000)) * 1000;
    while (!server.was_requested(probe_host, "/ready")) {
      if (g_get_monotonic_time() > deadline) return false;
      SignalWait ended(view(), "load-changed", load_finished);
      webkit_web_view_load_uri(view(), probe.c_str());
      if (!ended.wait(15000)) return false;
    }
    return true;
  }
};

}  // namespace kelto::testing
