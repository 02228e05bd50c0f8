/*
 * Serves HTTPS pages to WebKit from inside the test process, through an HTTP proxy on a loopback
 * port. route() points a web context at that proxy; each CONNECT the engine sends is read, checked
 * against the host's mode, wrapped in TLS and handed to a libsoup server, which answers from a
 * table keyed by host and path. Everything runs in callbacks of the main loop, so the loop must
 * run for anything to be served. One self-signed certificate covers all hosts, so route() has to
 * name those the engine shall accept it for.
 */
#include "https_server.h"

#include <glib/gstdio.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelto/runtime/ascii_text.h"

#ifndef KELTO_OPENSSL_PROGRAM
// A bare name is looked up in PATH, which the spawn flags below ask for.
#define KELTO_OPENSSL_PROGRAM "openssl"
#endif

namespace kelto::testing {

using runtime::GCharPtr;
using runtime::GErrorPtr;
using runtime::GObjectPtr;

namespace {

// Checked after each read of at most 1024 bytes, so a head of exactly 8192 bytes still gets one
// more read and can grow to 9216.
constexpr std::size_t kMaxRequestHead = 8192;

// A file that cannot be opened gives an empty string, which make_self_signed_pem() counts as a
// failure when both files are missing.
std::string whole_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void remove_tree(const std::string& dir) {
  // Links inside are removed, never followed.
  std::error_code ignored;
  // A guard against a wrong argument: an empty string, "/tmp" and "/tmp/" have at most five
  // characters and are left alone.
  if (dir.size() > 5) std::filesystem::remove_all(dir, ignored);
}

// "CONNECT host:443 HTTP/1.1" -> "host"; "" for anything else.
std::string connect_target_host(const std::string& head) {
  const std::string verb = "CONNECT ";
  // rfind() from position 0 can match only at the start, so this tests for a prefix.
  if (head.rfind(verb, 0) != 0) return {};
  const auto end = head.find(' ', verb.size());
  if (end == std::string::npos) return {};
  std::string authority = head.substr(verb.size(), end - verb.size());
  // The last colon separates the port, so "[::1]:443" gives "[::1]".
  const auto colon = authority.rfind(':');
  if (colon != std::string::npos) authority.resize(colon);
  // Host names ignore case, but the lookup of modes does not, so set_host_mode() must be given the
  // name in lower case.
  return runtime::ascii_lowercase(authority);
}

// Writes synchronously, so the main loop stands still until the text is out; false means that not
// all of it was written.
bool write_text(GSocketConnection* connection, std::string_view text) {
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  return g_output_stream_write_all(out, text.data(), text.size(), nullptr, nullptr, nullptr);
}

void apply_answer(SoupServerMessage* message, const HttpsAnswer& answer) {
  soup_server_message_set_status(message, answer.status, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  // Every answer is fresh: the views keep their cache between tests. An
  // answer's own header of a name takes the place of this one.
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  for (const auto& [name, value] : answer.headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
  // A 204 answer has no body, so neither its content type nor its body is set.
  if (answer.status != SOUP_STATUS_NO_CONTENT) {
    // libsoup gets its own copy of the body, because a delayed answer is destroyed as soon as its
    // message is resumed.
    soup_server_message_set_response(message, answer.content_type.c_str(), SOUP_MEMORY_COPY, answer.body.data(),
                                     answer.body.size());
  }
}

}  // namespace

std::string make_self_signed_pem(std::string* error) {
  GCharPtr dir(g_dir_make_tmp("kelto-cert-XXXXXX", nullptr));
  if (!dir) {
    if (error) *error = "no temporary directory";
    return {};
  }
  const std::string key = std::string(dir.get()) + "/key.pem";
  const std::string cert = std::string(dir.get()) + "/cert.pem";
  // The key is left without a passphrase (-nodes), since nobody is there to type one. Two days of
  // validity are enough because every server makes a new certificate.
  const char* argv[] = {KELTO_OPENSSL_PROGRAM, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                        "-keyout", key.c_str(), "-out", cert.c_str(), nullptr};
  int status = 0;
  GError* raw = nullptr;
  const bool ran = g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr,
                                GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                            G_SPAWN_STDERR_TO_DEV_NULL),
                                nullptr, nullptr, nullptr, nullptr, &status, &raw);
  GErrorPtr spawn_error(raw);
  std::string pem;
  // The certificate and its private key go into one text, because GIO reads both from the same PEM
  // and a TLS server needs the key.
  if (ran && g_spawn_check_wait_status(status, nullptr)) pem = whole_file(cert) + whole_file(key);
  remove_tree(dir.get());
  // An empty result covers a program that did not start, which has a spawn error to quote, and one
  // that ran but gave no certificate, which has none.
  if (pem.empty() && error) {
    *error = spawn_error ? spawn_error->message : "openssl could not make a certificate";
  }
  return pem;
}

// One client connection of the proxy, from its CONNECT line to the hand-over.
struct HttpsServer::Tunnel {
  HttpsServer* server = nullptr;  // cleared when the server goes first
  GObjectPtr<GSocketConnection> connection;
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  std::string head;
  char buffer[1024] = {};
};

// An answer that waits, holding its paused message.
struct HttpsServer::PendingAnswer {
  HttpsServer* server = nullptr;
  GObjectPtr<SoupServerMessage> message;
  HttpsAnswer answer;
  // Stays 0 for an answer that never comes, which tells the destructor that there is no timer to
  // remove.
  guint timeout = 0;
};

// Each step that fails leaves its reason in error_ and returns, so the members set by later steps
// stay empty. The destructor therefore tests proxy_ and soup_ before using them.
HttpsServer::HttpsServer() {
  if (!g_tls_backend_supports_tls(g_tls_backend_get_default())) {
    error_ = "GIO has no TLS backend (glib-networking)";
    return;
  }
  const std::string pem = make_self_signed_pem(&error_);
  if (pem.empty()) return;
  GError* raw = nullptr;
  certificate_ = GObjectPtr<GTlsCertificate>(g_tls_certificate_new_from_pem(pem.c_str(), -1, &raw));
  if (!certificate_) {
    error_ = std::string("certificate: ") + (raw ? raw->message : "unreadable");
    if (raw) g_error_free(raw);
    return;
  }

  // This server listens on no port of its own; its connections come from open_tunnel(). The null
  // path below makes on_request() the handler for every path.
  soup_ = GObjectPtr<SoupServer>(soup_server_new(nullptr, nullptr));
  soup_server_add_handler(soup_.get(), nullptr, on_request, this, nullptr);

  proxy_ = GObjectPtr<GSocketService>(g_socket_service_new());
  GObjectPtr<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
  // Port 0 lets the system choose a free port, so servers in parallel tests do not collide. The
  // chosen one is read back from the bound address.
  GObjectPtr<GSocketAddress> wanted(g_inet_socket_address_new(loopback.get(), 0));
  GSocketAddress* bound = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(proxy_.get()), wanted.get(), G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &raw)) {
    error_ = std::string("proxy: ") + (raw ? raw->message : "cannot listen");
    if (raw) g_error_free(raw);
    return;
  }
  GObjectPtr<GSocketAddress> bound_address(bound);
  port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_signal_connect(proxy_.get(), "incoming", G_CALLBACK(on_incoming), this);
  g_socket_service_start(proxy_.get());
}

HttpsServer::~HttpsServer() {
  if (proxy_) {
    // Comes first so that no new connection can reach a server that is being destroyed.
    g_signal_handlers_disconnect_by_data(proxy_.get(), this);
    g_socket_service_stop(proxy_.get());
    g_socket_listener_close(G_SOCKET_LISTENER(proxy_.get()));
  }
  for (auto& tunnel : tunnels_) {
    // A cancelled read still calls on_request_head() later from the main loop. The read keeps its
    // tunnel alive, and the cleared pointer tells the callback to leave the server alone.
    tunnel->server = nullptr;
    g_cancellable_cancel(tunnel->cancellable.get());
    g_io_stream_close(G_IO_STREAM(tunnel->connection.get()), nullptr, nullptr);
  }
  for (auto& pending : pending_) {
    // The timers hold plain pointers to these entries, so they must go before the list is cleared.
    if (pending->timeout) g_source_remove(pending->timeout);
  }
  pending_.clear();
  if (soup_) {
    soup_server_remove_handler(soup_.get(), nullptr);
    soup_server_disconnect(soup_.get());
  }
}

void HttpsServer::answer(const std::string& host, const std::string& path, HttpsAnswer answer) {
  // The key is host and path joined, as in "a.test" and "/x" giving "a.test/x". A second answer
  // for the same key replaces the first.
  answers_[host + path] = std::move(answer);
}

void HttpsServer::set_host_mode(const std::string& host, HostMode mode) { modes_[host] = mode; }

HostMode HttpsServer::mode_of(const std::string& host) const {
  const auto it = modes_.find(host);
  // A host without a mode of its own is served.
  return it == modes_.end() ? HostMode::Serve : it->second;
}

void HttpsServer::route(WebKitWebContext* context, const std::vector<std::string>& trusted_hosts) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port_);
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(context),
                                                         WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
  for (const auto& host : trusted_hosts) {
    // The certificate is self-signed and names localhost, so the engine would refuse it for any
    // host without this exception.
    webkit_web_context_allow_tls_certificate_for_host(context, certificate_.get(), host.c_str());
  }
}

bool HttpsServer::was_requested(const std::string& host, const std::string& path) const {
  // Requests are recorded before the lookup of an answer, so one that got a 404 counts as well.
  return std::find(requests_.begin(), requests_.end(), host + path) != requests_.end();
}

gboolean HttpsServer::on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self) noexcept {
  auto* server = static_cast<HttpsServer*>(self);
  auto tunnel = std::make_shared<Tunnel>();
  tunnel->server = server;
  // The tunnel takes its own reference, because the service's reference is not kept for it after
  // this handler.
  tunnel->connection = GObjectPtr<GSocketConnection>::ref(connection);
  server->tunnels_.push_back(tunnel);
  server->read_request_head(tunnel);
  return TRUE;
}

void HttpsServer::read_request_head(const std::shared_ptr<Tunnel>& tunnel) {
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(tunnel->connection.get()));
  // The read keeps its tunnel (and the buffer it fills) alive, even past
  // the server.
  g_input_stream_read_async(in, tunnel->buffer, sizeof tunnel->buffer, G_PRIORITY_DEFAULT, tunnel->cancellable.get(),
                            on_request_head, new std::shared_ptr<Tunnel>(tunnel));
}

void HttpsServer::on_request_head(GObject* stream, GAsyncResult* result, gpointer data) noexcept {
  // Owns the pointer that read_request_head() allocated, so the tunnel lives until this function
  // returns, even after it has been erased from the list.
  std::unique_ptr<std::shared_ptr<Tunnel>> held(static_cast<std::shared_ptr<Tunnel>*>(data));
  Tunnel* tunnel = held->get();
  GError* raw = nullptr;
  const gssize read = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, &raw);
  GErrorPtr error(raw);
  HttpsServer* server = tunnel->server;
  if (!server) return;  // the server is gone
  // Zero is the end of the stream and a negative count an error; either way no complete head can
  // come any more.
  if (read <= 0) {
    server->close_tunnel(tunnel);
    return;
  }
  // The head is gathered over several reads and searched as a whole, since the blank line that
  // ends it may be split between two of them.
  tunnel->head.append(tunnel->buffer, static_cast<std::size_t>(read));
  // The client sends nothing past the head until the proxy has answered.
  if (tunnel->head.find("\r\n\r\n") != std::string::npos) {
    server->open_tunnel(tunnel, tunnel->head);
  } else if (tunnel->head.size() > kMaxRequestHead) {
    server->close_tunnel(tunnel);
  } else {
    server->read_request_head(*held);
  }
}

void HttpsServer::open_tunnel(Tunnel* tunnel, const std::string& head) {
  GSocketConnection* connection = tunnel->connection.get();
  const std::string host = connect_target_host(head);
  if (host.empty()) {
    write_text(connection, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    close_tunnel(tunnel);
    return;
  }
  // Recorded before the mode is looked at, so refused and silent hosts are in the list too.
  tunnel_hosts_.push_back(host);
  switch (mode_of(host)) {
    case HostMode::Silent:
      return;  // held open, unanswered, until the server ends
    case HostMode::Refuse:
      write_text(connection, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      close_tunnel(tunnel);
      return;
    case HostMode::Serve:
      break;
  }
  // This line must go out unencrypted and before the TLS stream is made: the client starts its
  // handshake only after reading it.
  if (!write_text(connection, "HTTP/1.1 200 Connection established\r\n\r\n")) {
    close_tunnel(tunnel);
    return;
  }
  GError* raw = nullptr;
  // Wraps the same socket without any handshake yet; that happens once libsoup reads from the
  // stream.
  GObjectPtr<GIOStream> tls(g_tls_server_connection_new(G_IO_STREAM(connection), certificate_.get(), &raw));
  GErrorPtr error(raw);
  if (tls) {
    GObjectPtr<GSocketAddress> local(g_socket_connection_get_local_address(connection, nullptr));
    GObjectPtr<GSocketAddress> remote(g_socket_connection_get_remote_address(connection, nullptr));
    // A client that has already hung up has no address left; libsoup would
    // only complain about the connection it can no longer serve.
    if (local && remote) soup_server_accept_iostream(soup_.get(), tls.get(), local.get(), remote.get(), nullptr);
  }
  // The libsoup server holds the stream from here on.
  std::erase_if(tunnels_, [&](const std::shared_ptr<Tunnel>& t) { return t.get() == tunnel; });
}

// Erasing the list's entry can drop the last reference but one; the caller, on_request_head(),
// still holds the tunnel, so the pointer stays valid until it returns.
void HttpsServer::close_tunnel(Tunnel* tunnel) {
  g_io_stream_close(G_IO_STREAM(tunnel->connection.get()), nullptr, nullptr);
  std::erase_if(tunnels_, [&](const std::shared_ptr<Tunnel>& t) { return t.get() == tunnel; });
}

void HttpsServer::on_request(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                             gpointer self) noexcept {
  auto* server = static_cast<HttpsServer*>(self);
  GUri* uri = soup_server_message_get_uri(message);
  const char* host = uri ? g_uri_get_host(uri) : nullptr;
  const char* path = uri ? g_uri_get_path(uri) : nullptr;
  // The query is not part of the path, so a request for "/a?x=1" on a.test is looked up as
  // "a.test/a".
  const std::string key = std::string(host ? host : "") + (path ? path : "");
  // An exception must not pass through libsoup's C code, and in this noexcept function it would
  // end the program.
  try {
    server->requests_.push_back(key);
    const auto it = server->answers_.find(key);
    if (it == server->answers_.end()) {
      soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
      return;
    }
    const HttpsAnswer& answer = it->second;
    if (answer.delay_ms <= 0 && !answer.never) {
      apply_answer(message, answer);
      return;
    }
    // Without the pause, libsoup would send the response as soon as this handler returns, before
    // the answer has been filled in.
    soup_server_message_pause(message);
    auto pending = std::make_unique<PendingAnswer>();
    pending->server = server;
    pending->message = GObjectPtr<SoupServerMessage>::ref(message);
    // A copy, so a later answer() for the same key does not change one that is already waiting.
    pending->answer = answer;
    if (!answer.never) pending->timeout = g_timeout_add(static_cast<guint>(answer.delay_ms), on_answer_due,
                                                         pending.get());
    // Moving the owner into the list does not move the object itself, so the pointer given to the
    // timer stays good.
    server->pending_.push_back(std::move(pending));
  } catch (const std::exception&) {
    soup_server_message_set_status(message, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
  }
}

gboolean HttpsServer::on_answer_due(gpointer data) noexcept {
  auto* pending = static_cast<PendingAnswer*>(data);
  HttpsServer* server = pending->server;
  // Status, headers and body must be complete before the message is resumed, because libsoup may
  // send them from then on.
  apply_answer(pending->message.get(), pending->answer);
  soup_server_message_unpause(pending->message.get());
  // This destroys the entry, so nothing after it may use the pointer. With the entry gone, the
  // destructor will not try to remove a timer that has already ended.
  std::erase_if(server->pending_, [&](const std::unique_ptr<PendingAnswer>& p) { return p.get() == pending; });
  return G_SOURCE_REMOVE;
}

}  // namespace kelto::testing
