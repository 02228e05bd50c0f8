#pragma once

// The page-call interface that the shell's commands plug into. Nothing here
// needs WebKit or GTK, so command code and its tests build without them.

#include <nlohmann/json_fwd.hpp>

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

// Only pointers to it pass through here.
typedef struct _GAppLaunchContext GAppLaunchContext;

namespace kelto::runtime {

using Bytes = std::vector<std::uint8_t>;

// A string member of the arguments object that travelled beside the JSON
// text (an installer chunk is tens of megabytes). Its text stays in the
// memory of the call's message; `owner` keeps that alive.
struct LargeString {
  std::string name;
  std::string_view text;  // valid UTF-8
};

// The body of one page call: a JSON value (normally an object of named
// arguments) or a raw byte body from an ArrayBuffer or typed array.
class Payload {
 public:
  explicit Payload(nlohmann::json json);
  explicit Payload(Bytes bytes);
  // An arguments object whose large string members are kept as views.
  Payload(nlohmann::json json, std::vector<LargeString> large, std::shared_ptr<const void> owner);
  Payload(Payload&&) noexcept;
  Payload& operator=(Payload&&) noexcept;
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;
  ~Payload();

  bool is_bytes() const;
  // The whole JSON value, large members included; nullptr for a byte body.
  // Reading it copies the large members in once, so code that only needs
  // one large string should ask large_string() first.
  const nlohmann::json* json() const;
  const Bytes* bytes() const;
  // The large string member `key` without copying it, if the call sent one.
  std::optional<std::string_view> large_string(std::string_view key) const;

 private:
  // Out of line, so that this header needs only the JSON library's
  // declarations.
  struct Body;
  std::unique_ptr<Body> body_;
};

// Answers one page call exactly once. The first answer wins; later ones are
// ignored. A Reply destroyed unanswered rejects the call, so a page's promise
// is never left pending.
class Reply {
 public:
  // Receives (succeeded, the answer as JSON text).
  using Sink = std::function<void(bool, std::string)>;

  explicit Reply(Sink sink) : sink_(std::move(sink)) {}
  // The source is left answered: a moved-from std::function need not be
  // empty, and a Reply that still held the sink would reject the call twice.
  Reply(Reply&& other) noexcept : sink_(std::move(other.sink_)) { other.sink_ = nullptr; }
  Reply& operator=(Reply&&) = delete;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void resolve(const nlohmann::json& value) { answer(true, value); }
  void reject(const nlohmann::json& value) { answer(false, value); }
  void reject_text(std::string_view message);
  bool answered() const { return !sink_; }

 private:
  void answer(bool ok, const nlohmann::json& value);
  Sink sink_;
};

// Thread-safe, copyable handle that ends the application's event loop with
// an exit code. It may be kept and used by any thread.
class ExitHandle {
 public:
  using Request = std::function<void(int)>;
  explicit ExitHandle(Request request, std::optional<std::chrono::milliseconds> exit_delay = std::nullopt)
      : request_(std::move(request)), exit_delay_(exit_delay) {}
  void request_exit(int code) const { request_(code); }
  // How long a command that ends the application a moment from now waits
  // before its request: `usual`, the command's own wait, unless the
  // application runs with a wait of its caller's (RuntimeOptions::exit_delay).
  std::chrono::milliseconds exit_delay(std::chrono::milliseconds usual) const {
    return exit_delay_.value_or(usual);
  }

 private:
  Request request_;
  std::optional<std::chrono::milliseconds> exit_delay_;
};

// Shared application state keyed by type.
class StateRegistry {
 public:
  // Registers value under T unless a T is already registered; returns
  // whether this value was taken.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return states_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  // The registered T, or nullptr.
  template <class T>
  T* try_get() const {
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second).get();
  }

 private:
  std::unordered_map<std::type_index, std::any> states_;
};

// What a command sees of the running application.
class AppContext {
 public:
  virtual ~AppContext() = default;
  virtual StateRegistry& state() = 0;
  // Sends a named event to every listening frame of every page. The payload
  // is JSON text, passed on byte for byte, so its key order is kept.
  // Delivery failures are ignored. Main thread only.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  virtual ExitHandle exit_handle() = 0;
  // Stops answering for the application's identity on the desktop (its
  // well-known name on the session bus, and the socket a second launch
  // without a bus asks on), so that a program started from now on comes up
  // on its own instead of handing over to this one, which is about to
  // leave. Main thread only.
  virtual void release_identity() {}
  // A new launch context for a program the command hands a file to: the
  // windows' display and a startup notice. nullptr: GIO's plain one. The
  // caller owns it. Main thread only.
  virtual GAppLaunchContext* new_launch_context() { return nullptr; }
};

// One permitted page call, as delivered to the command handler.
struct Invocation {
  std::string_view command;
  const Payload& payload;
  Reply& reply;
  AppContext& app;
};

// The application's command handler: answers the call through its reply and
// returns true, or leaves it untouched and returns false ("not found").
using CommandHandler = bool (*)(Invocation&);

}  // namespace kelto::runtime
