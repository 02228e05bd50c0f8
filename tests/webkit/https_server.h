#pragma once

// A local HTTPS server that a test's web view reaches under any host name,
// without a network: the view's proxy is a small CONNECT proxy on loopback
// that answers each tunnel itself with TLS (a certificate made at start-up)
// and hands it to a libsoup server. Hosts can be told to be unreachable, so
// the same server also stands in for a network that fails.
//
// Everything runs on the thread's default main context, which the fixture's
// waits drive.

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelto/runtime/gobject_ptr.h"

namespace kelto::testing {

// How the server answers one address.
struct HttpsAnswer {
  unsigned status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // each replaces a default of its name
  int delay_ms = 0;    // the answer waits this long
  bool never = false;  // no answer at all while the server lives
};

// What the proxy does with a tunnel to a host.
enum class HostMode {
  Serve,   // answered by this server (the default for every host)
  Refuse,  // the proxy says the host cannot be reached (502)
  Silent,  // the connection is taken and nothing ever comes back
};

class HttpsServer {
 public:
  // Makes the certificate and starts listening on 127.0.0.1 at a free port.
  // On failure, ok() is false and error() says why.
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int proxy_port() const { return port_; }
  GTlsCertificate* certificate() const { return certificate_.get(); }

  // Answers "https://<host><path>" (the path without the query). Anything
  // not answered gets 404.
  void answer(const std::string& host, const std::string& path, HttpsAnswer answer);
  void set_host_mode(const std::string& host, HostMode mode);

  // Sends all of the context's web traffic through this server's proxy and
  // trusts its certificate for these hosts. A host left out fails its TLS
  // check, as a server with a wrong certificate would. The network process
  // takes the proxy in its own time and cancels what it is loading then, so
  // load one page of this server and see it arrive before relying on it.
  void route(WebKitWebContext* context, const std::vector<std::string>& trusted_hosts);

  // "host/path" of each request that reached the server, oldest first.
  const std::vector<std::string>& requests() const { return requests_; }
  bool was_requested(const std::string& host, const std::string& path) const;
  // The host of each tunnel the proxy was asked for, whatever its mode.
  const std::vector<std::string>& tunnel_hosts() const { return tunnel_hosts_; }

 private:
  struct Tunnel;
  struct PendingAnswer;

  static gboolean on_incoming(GSocketService* service, GSocketConnection* connection, GObject* source,
                              gpointer self) noexcept;
  static void on_request_head(GObject* stream, GAsyncResult* result, gpointer held_tunnel) noexcept;
  static void on_request(SoupServer* server, SoupServerMessage* message, const char* path, GHashTable* query,
                         gpointer self) noexcept;
  static gboolean on_answer_due(gpointer pending) noexcept;

  void read_request_head(const std::shared_ptr<Tunnel>& tunnel);
  void open_tunnel(Tunnel* tunnel, const std::string& head);
  void close_tunnel(Tunnel* tunnel);
  HostMode mode_of(const std::string& host) const;

  std::string error_;
  int port_ = 0;
  runtime::GObjectPtr<GTlsCertificate> certificate_;
  runtime::GObjectPtr<SoupServer> soup_;
  runtime::GObjectPtr<GSocketService> proxy_;
  std::map<std::string, HttpsAnswer> answers_;  // "host/path"
  std::map<std::string, HostMode> modes_;
  std::vector<std::string> requests_;
  std::vector<std::string> tunnel_hosts_;
  std::vector<std::shared_ptr<Tunnel>> tunnels_;
  std::vector<std::unique_ptr<PendingAnswer>> pending_;
};

// The PEM text (certificate, then private key) of a fresh self-signed
// certificate for "localhost", or "" when none could be made.
std::string make_self_signed_pem(std::string* error);

}  // namespace kelto::testing
