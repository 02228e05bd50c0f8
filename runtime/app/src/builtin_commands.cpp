// The runtime's own commands: the application's identity and page events.

#include <cstring>
#include <iterator>
#include <optional>

#include <nlohmann/json.hpp>

#include "app_impl.h"
#include "kelto/page_texts.h"

namespace kelto::runtime {
namespace {

// The test goes byte by byte and ignores the locale, so the bytes of a non-ASCII letter are
// refused. "user:saved" passes, "user saved" fails at the space, and an empty name is refused.
bool is_valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!(g_ascii_isalnum(c) || std::strchr("-/:_.", c))) return false;
  }
  return true;
}

// Null when the payload is no JSON object or lacks the key. A key that holds JSON null still gives
// a pointer, and the value is not copied.
const nlohmann::json* member(const Payload& payload, const char* key) {
  const nlohmann::json* json = payload.json();
  if (!json || !json->is_object()) return nullptr;
  auto it = json->find(key);
  return it == json->end() ? nullptr : &*it;
}

// Events under the runtime's own prefix come from native code alone, so a
// listener can trust what they carry.
bool is_native_event(std::string_view name) { return name.starts_with(kNativeEventPrefix); }

// A missing, non-string or malformed name all come back as nullopt, so the callers answer them
// alike. The type is checked first because get<std::string>() throws on another type.
std::optional<std::string> event_name(const Payload& payload) {
  const nlohmann::json* value = member(payload, "event");
  if (!value || !value->is_string()) return std::nullopt;
  std::string name = value->get<std::string>();
  if (!is_valid_event_name(name)) return std::nullopt;
  return name;
}

using Body = void (*)(App::Impl&, const Payload&, Reply&);

struct Builtin {
  std::string_view name;
  Body run;
};

void answer_listen(App::Impl& impl, const Payload& payload, Reply& reply) {
  if (!event_name(payload)) return reply.reject_text(page_texts::kInvalidEventName);
  // One counter serves the whole application, so ids do not repeat between windows: the first
  // listener gets 1, the next 2.
  reply.resolve(impl.next_listener_id++);
}

void answer_unlisten(App::Impl&, const Payload& payload, Reply& reply) {
  if (!event_name(payload)) return reply.reject_text(page_texts::kInvalidEventName);
  reply.resolve(nullptr);
}

void answer_emit(App::Impl& impl, const Payload& payload, Reply& reply) {
  auto event = event_name(payload);
  if (!event) return reply.reject_text(page_texts::kInvalidEventName);
  if (is_native_event(*event)) return reply.reject_text(page_texts::native_event(*event));
  const nlohmann::json* value = member(payload, "payload");
  // An absent payload is sent as "null". With `replace`, invalid UTF-8 becomes the replacement
  // character, where the default handling would make dump() throw.
  impl.app->emit(*event, value ? value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "null");
  reply.resolve(nullptr);
}

// One row for each command of the table (runtime/calls/commands.cmake).
constexpr Builtin kBuiltins[] = {
    {builtin::kAppName, [](App::Impl& impl, const Payload&, Reply& reply) { reply.resolve(impl.config.product_name); }},
    {builtin::kAppVersion, [](App::Impl& impl, const Payload&, Reply& reply) { reply.resolve(impl.config.version); }},
    {builtin::kAppIdentifier,
     [](App::Impl& impl, const Payload&, Reply& reply) { reply.resolve(impl.config.identifier); }},
    {builtin::kAppRuntimeVersion,
     [](App::Impl&, const Payload&, Reply& reply) { reply.resolve(std::string(kRuntimeVersion)); }},
    {builtin::kEventListen, answer_listen},
    {builtin::kEventUnlisten, answer_unlisten},
    {builtin::kEventEmit, answer_emit},
};

// Finding every name catches a missing row, and comparing the sizes catches a surplus or doubled
// one: a repeated row would make the table longer than kAll.
constexpr bool every_command_has_a_row() {
  for (std::string_view name : builtin::kAll) {
    bool found = false;
    for (const Builtin& row : kBuiltins) found = found || row.name == name;
    if (!found) return false;
  }
  return std::size(kBuiltins) == builtin::kAll.size();
}
static_assert(every_command_has_a_row(), "each built-in command of the table needs exactly one row here");

}  // namespace

// True means that the name was found, even if the row rejected the call, so answer_page_call()
// does not pass a refused built-in on to the application's handler.
bool App::Impl::handle_builtin(std::string_view name, const Payload& payload, Reply& reply) {
  for (const Builtin& row : kBuiltins) {
    if (row.name == name) {
      row.run(*this, payload, reply);
      return true;
    }
  }
  return false;
}

}  // namespace kelto::runtime
