#include "kelto/runtime/instance_socket.h"

#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

namespace kelto::runtime {
namespace {

constexpr std::string_view kRequest = "present\n";
constexpr std::string_view kAcknowledgement = "presented\n";
// A peer gets this long to say what it wants, and no more room than a
// request needs.
constexpr guint kPeerTimeoutSeconds = 2;
constexpr std::size_t kLongestMessage = 32;

std::string socket_folder(const std::string& data_directory) { return data_directory + "/instance"; }

bool fits_a_socket_address(const std::string& path) { return path.size() < sizeof(sockaddr_un::sun_path); }

// A name of the data directory's own, short enough for any socket address.
std::string short_name_of(const std::string& data_directory) {
  const GCharPtr digest(g_compute_checksum_for_string(G_CHECKSUM_SHA256, data_directory.c_str(), -1));
  return std::string("kelto-instance-") + std::string(digest.get(), 24);
}

// Where the socket is: in the data directory's own folder when the path fits
// a socket address; else in the user's runtime folder, the user's alone; else
// an abstract address, which anyone could take, so that both sides check
// that the peer is this user (they always do).
struct SocketPlace {
  std::string name;
  bool in_data_directory = true;
  bool abstract = false;
};

SocketPlace socket_place(const std::string& data_directory) {
  const std::string own = socket_folder(data_directory) + "/socket";
  if (fits_a_socket_address(own)) return {own, true, false};
  const GCharPtr runtime_path(g_build_filename(g_get_user_runtime_dir(), (short_name_of(data_directory) + ".socket").c_str(), nullptr));
  const std::string in_runtime = runtime_path.get();
  if (fits_a_socket_address(in_runtime)) return {in_runtime, false, false};
  return {short_name_of(data_directory), false, true};
}

GObjectPtr<GSocketAddress> address_of(const SocketPlace& place) {
  if (!place.abstract) return GObjectPtr<GSocketAddress>(g_unix_socket_address_new(place.name.c_str()));
  return GObjectPtr<GSocketAddress>(g_unix_socket_address_new_with_type(place.name.c_str(), -1,
                                                                        G_UNIX_SOCKET_ADDRESS_ABSTRACT));
}

// Moves whatever is at `path` out of the way, under a name of its own
// beside it: what is there may be another user's, so it is not emptied.
bool move_aside(const std::string& path) {
  const std::string aside = path + ".in-the-way-" + std::to_string(g_get_real_time());
  return g_rename(path.c_str(), aside.c_str()) == 0;
}

// The folder for the socket, the user's alone. One that others may enter is
// closed to them; anything else in its place (a link, a file, another user's
// folder) is moved aside for a new folder.
bool private_folder(const std::string& folder, std::string& failure) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (g_mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      failure = g_strerror(errno);
      return false;
    }
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) {
      failure = g_strerror(errno);
      return false;
    }
    if (S_ISDIR(status.st_mode) && status.st_uid == ::geteuid()) {
      if ((status.st_mode & 077) == 0 || ::chmod(folder.c_str(), 0700) == 0) return true;
      failure = g_strerror(errno);
      return false;
    }
    if (!move_aside(folder)) {
      failure = std::string("something that is not the user's folder is in its place: ") + g_strerror(errno);
      return false;
    }
  }
  failure = "its place was taken again";
  return false;
}

// Whoever made a socket file still there has ended: this process holds the
// data directory. A folder in the socket's place is moved aside.
void clear_socket_place(const std::string& path) {
  if (g_unlink(path.c_str()) == 0 || errno == ENOENT) return;
  if (g_rmdir(path.c_str()) != 0) move_aside(path);
}

bool peer_is_this_user(GSocket* socket) {
  GError* raw = nullptr;
  GObjectPtr<GCredentials> credentials(g_socket_get_credentials(socket, &raw));
  GErrorPtr error(raw);
  if (!credentials) return false;
  const uid_t peer = g_credentials_get_unix_user(credentials.get(), &raw);
  error.reset(raw);
  return !error && peer == ::geteuid();
}

// One peer's request, read without blocking the main loop.
struct Request {
  GObjectPtr<GSocketConnection> connection;
  GObjectPtr<GCancellable> cancel;  // cancelled once the listener has gone
  PresentRequests::Listening* listening = nullptr;
  std::array<char, kLongestMessage> buffer{};
  std::size_t received = 0;
};

void read_more(std::unique_ptr<Request> request);

}  // namespace

struct PresentRequests::Listening {
  GObjectPtr<GSocketService> service;
  GObjectPtr<GCancellable> cancel;
  std::function<void()> present;

  void answer(GSocketConnection* connection) noexcept {
    try {
      present();
    } catch (...) {
      g_info("presenting the windows for another launch failed");
    }
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    g_output_stream_write_all(out, kAcknowledgement.data(), kAcknowledgement.size(), nullptr, nullptr, nullptr);
  }
};

namespace {

void on_read(GObject* stream, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<Request> request(static_cast<Request*>(data));
  GError* raw = nullptr;
  const gssize count = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, &raw);
  GErrorPtr error(raw);
  // Timed out, gone, or the listener has ended: nothing to answer.
  if (count <= 0 || g_cancellable_is_cancelled(request->cancel.get())) return;
  request->received += static_cast<std::size_t>(count);
  const std::string_view said(request->buffer.data(), request->received);
  if (said.find('\n') != std::string_view::npos) {
    if (said == kRequest) request->listening->answer(request->connection.get());
    g_io_stream_close(G_IO_STREAM(request->connection.get()), nullptr, nullptr);
    return;
  }
  if (request->received < request->buffer.size()) read_more(std::move(request));
}

void read_more(std::unique_ptr<Request> request) {
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(request->connection.get()));
  char* free_space = request->buffer.data() + request->received;
  const std::size_t room = request->buffer.size() - request->received;
  GCancellable* cancel = request->cancel.get();
  g_input_stream_read_async(in, free_space, room, G_PRIORITY_DEFAULT, cancel, on_read, request.release());
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) noexcept {
  auto* listening = static_cast<PresentRequests::Listening*>(data);
  GSocket* socket = g_socket_connection_get_socket(connection);
  // Dropping the connection here closes it.
  if (!peer_is_this_user(socket)) return TRUE;
  g_socket_set_timeout(socket, kPeerTimeoutSeconds);
  auto request = std::make_unique<Request>();
  request->connection = GObjectPtr<GSocketConnection>::ref(connection);
  request->cancel = listening->cancel;
  request->listening = listening;
  read_more(std::move(request));
  return TRUE;
}

}  // namespace

std::optional<std::string> instance_socket_path(const std::string& data_directory) {
  const SocketPlace place = socket_place(data_directory);
  if (place.abstract) return std::nullopt;
  return place.name;
}

GObjectPtr<GSocket> bind_instance_socket(const std::string& data_directory) {
  const SocketPlace place = socket_place(data_directory);
  std::string failure;
  if (place.in_data_directory && !private_folder(socket_folder(data_directory), failure)) {
    g_info("no socket for other launches in %s: %s", socket_folder(data_directory).c_str(), failure.c_str());
    return {};
  }
  if (!place.abstract) clear_socket_place(place.name);
  GObjectPtr<GSocketAddress> address = address_of(place);
  GError* raw = nullptr;
  GObjectPtr<GSocket> socket(g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, &raw));
  if (socket && g_socket_bind(socket.get(), address.get(), TRUE, &raw) && g_socket_listen(socket.get(), &raw)) {
    return socket;
  }
  GErrorPtr error(raw);
  g_info("no socket for other launches at %s: %s", place.name.c_str(), error ? error->message : "unknown error");
  return {};
}

std::unique_ptr<PresentRequests> PresentRequests::listen(const std::string& data_directory,
                                                         std::function<void()> present) {
  return listen_on(bind_instance_socket(data_directory).get(), std::move(present));
}

std::unique_ptr<PresentRequests> PresentRequests::listen_on(GSocket* socket, std::function<void()> present) {
  if (!socket) return nullptr;
  auto listening = std::make_unique<Listening>();
  listening->service = GObjectPtr<GSocketService>(g_socket_service_new());
  listening->cancel = GObjectPtr<GCancellable>(g_cancellable_new());
  listening->present = std::move(present);
  GError* raw = nullptr;
  if (!g_socket_listener_add_socket(G_SOCKET_LISTENER(listening->service.get()), socket, nullptr, &raw)) {
    GErrorPtr error(raw);
    g_info("no socket for other launches: %s", error ? error->message : "unknown error");
    return nullptr;
  }
  g_signal_connect(listening->service.get(), "incoming", G_CALLBACK(on_incoming), listening.get());
  g_socket_service_start(listening->service.get());
  return std::unique_ptr<PresentRequests>(new PresentRequests(std::move(listening)));
}

PresentRequests::PresentRequests(std::unique_ptr<Listening> listening) : listening_(std::move(listening)) {}

PresentRequests::~PresentRequests() {
  g_cancellable_cancel(listening_->cancel.get());
  GSocketService* service = listening_->service.get();
  g_signal_handlers_disconnect_by_data(service, listening_.get());
  g_socket_service_stop(service);
  g_socket_listener_close(G_SOCKET_LISTENER(service));
}

bool ask_holder_to_present(const std::string& data_directory, std::chrono::milliseconds patience) {
  const SocketPlace place = socket_place(data_directory);
  GObjectPtr<GSocketClient> client(g_socket_client_new());
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(patience).count();
  g_socket_client_set_timeout(client.get(), static_cast<guint>(seconds > 0 ? seconds : 1));
  GObjectPtr<GSocketAddress> address = address_of(place);
  GError* raw = nullptr;
  GObjectPtr<GSocketConnection> connection(
      g_socket_client_connect(client.get(), G_SOCKET_CONNECTABLE(address.get()), nullptr, &raw));
  GErrorPtr error(raw);
  if (!connection || !peer_is_this_user(g_socket_connection_get_socket(connection.get()))) return false;
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection.get()));
  if (!g_output_stream_write_all(out, kRequest.data(), kRequest.size(), nullptr, nullptr, nullptr)) return false;
  // Each read waits at most the client's timeout; the whole answer gets
  // `patience`.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection.get()));
  std::array<char, kLongestMessage> answer{};
  std::size_t received = 0;
  while (received < answer.size() && std::chrono::steady_clock::now() < deadline) {
    const gssize count = g_input_stream_read(in, answer.data() + received, answer.size() - received, nullptr, nullptr);
    if (count <= 0) break;
    received += static_cast<std::size_t>(count);
    if (std::string_view(answer.data(), received).find('\n') != std::string_view::npos) break;
  }
  return std::string_view(answer.data(), received) == kAcknowledgement;
}

}  // namespace kelto::runtime
