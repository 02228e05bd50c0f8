// The runtime's own commands: the application's identity and page events.

#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "app_impl.h"
#include "kelto/page_texts.h"

namespace kelto::runtime {
namespace {

// Letters and digits are judged as ASCII whatever the locale, so the bytes of an accented letter
// fail: "file:saved" passes, "größe" does not. An empty name is refused as well.
bool is_valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!(g_ascii_isalnum(c) || std::strchr("-/:_.", c))) return false;
  }
  return true;
}

// The pointer leads into the payload's own JSON, so it must not outlive the payload. Null means no
// JSON body, a body that is not an object, or no such key; a key whose value is JSON null still
// gives a pointer.
const nlohmann::json* member(const Payload& payload, const char* key) {
  const nlohmann::json* json = payload.json();
  if (!json || !json->is_object()) return nullptr;
  auto it = json->find(key);
  return it == json->end() ? nullptr : &*it;
}

// Events under the runtime's own prefix come from native code alone, so a
// listener can trust what they carry.
bool is_native_event(std::string_view name) { return name.starts_with(kNativeEventPrefix); }

// A missing, non-string or malformed name all end as nullopt, so callers have one refusal to make.
// The type check comes first because get<std::string>() throws on any other type.
std::optional<std::string> event_name(const Payload& payload) {
  const nlohmann::json* value = member(payload, "event");
  if (!value || !value->is_string()) return std::nullopt;
  std::string name = value->get<std::string>();
  if (!is_valid_event_name(name)) return std::nullopt;
  return name;
}

}  // namespace

// False leaves the reply unanswered, so the call can still go to another handler. Every branch
// that returns true has resolved or rejected the reply, and a new branch must do the same.
bool App::Impl::handle_builtin(std::string_view name, const Payload& payload, Reply& reply, Window&) {
  if (name == "app.name") {
    reply.resolve(config.product_name);
  } else if (name == "app.version") {
    reply.resolve(config.version);
  } else if (name == "app.identifier") {
    reply.resolve(config.identifier);
  } else if (name == "app.runtime_version") {
    reply.resolve(std::string(kRuntimeVersion));
  } else if (name == "event.listen") {
    if (!event_name(payload)) {
      reply.reject_text(page_texts::kInvalidEventName);
    } else {
      // The counter belongs to App::Impl, not to a window, so ids differ across windows too. A
      // refused name uses none up: a first valid listen gets 1, the next 2.
      reply.resolve(next_listener_id++);
    }
  } else if (name == "event.unlisten") {
    if (!event_name(payload)) {
      reply.reject_text(page_texts::kInvalidEventName);
    } else {
      reply.resolve(nullptr);
    }
  } else if (name == "event.emit") {
    auto event = event_name(payload);
    if (!event) {
      reply.reject_text(page_texts::kInvalidEventName);
    } else if (is_native_event(*event)) {
      reply.reject_text(page_texts::native_event(*event));
    } else {
      const nlohmann::json* value = member(payload, "payload");
      // A call without a payload emits the text null, the same as an explicit null. The replace
      // handler turns invalid UTF-8 into replacement characters where dump would otherwise throw.
      app->emit(*event, value ? value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "null");
      reply.resolve(nullptr);
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace kelto::runtime
