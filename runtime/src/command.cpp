#include "kelto/runtime/command.h"

namespace kelto::runtime {

const nlohmann::json* Payload::json() const {
  auto* json = std::get_if<nlohmann::json>(&body_);
  if (json == nullptr || large_.empty()) return json;
  for (const LargeString& member : large_) (*json)[member.name] = std::string(member.text);
  large_.clear();
  return json;
}

std::optional<std::string_view> Payload::large_string(std::string_view key) const {
  for (const LargeString& member : large_) {
    if (member.name == key) return member.text;
  }
  return std::nullopt;
}

Reply::~Reply() {
  // A handler that took a call must answer it; never leave a promise pending.
  if (sink_) answer(false, nlohmann::json("command produced no answer"));
}

void Reply::answer(bool ok, const nlohmann::json& value) {
  if (!sink_) return;
  auto sink = std::move(sink_);
  sink_ = nullptr;
  // Replacement keeps invalid UTF-8 from a command from throwing here.
  sink(ok, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace kelto::runtime
