/*
 * Holds a page call's body and delivers its single answer. Every answer, the rejection from
 * Reply's destructor included, goes through Reply::answer, while Payload keeps large strings as
 * views until json() is asked for the whole value.
 */
#include "kelto/runtime/command.h"

#include <nlohmann/json.hpp>

#include <variant>

#include "kelto/page_texts.h"

namespace kelto::runtime {

struct Payload::Body {
  std::variant<nlohmann::json, Bytes> value;
  std::vector<LargeString> large;
  std::shared_ptr<const void> owner;
};

Payload::Payload(nlohmann::json json) : body_(new Body{std::move(json), {}, {}}) {}
Payload::Payload(Bytes bytes) : body_(new Body{std::move(bytes), {}, {}}) {}
Payload::Payload(nlohmann::json json, std::vector<LargeString> large, std::shared_ptr<const void> owner)
    : body_(new Body{std::move(json), std::move(large), std::move(owner)}) {}
Payload::Payload(Payload&&) noexcept = default;
Payload& Payload::operator=(Payload&&) noexcept = default;
Payload::~Payload() = default;

bool Payload::is_bytes() const { return std::holds_alternative<Bytes>(body_->value); }

const Bytes* Payload::bytes() const { return std::get_if<Bytes>(&body_->value); }

// Constness does not reach through body_, so the first call merges the large members into the
// stored JSON and clears the list. From then on large_string() finds nothing; views it gave out
// earlier stay valid while the body lives, because `owner` is kept.
const nlohmann::json* Payload::json() const {
  auto* json = std::get_if<nlohmann::json>(&body_->value);
  if (json == nullptr || body_->large.empty()) return json;
  for (const LargeString& member : body_->large) (*json)[member.name] = std::string(member.text);
  body_->large.clear();
  return json;
}

std::optional<std::string_view> Payload::large_string(std::string_view key) const {
  for (const LargeString& member : body_->large) {
    if (member.name == key) return member.text;
  }
  return std::nullopt;
}

Reply::~Reply() {
  // A handler that took a call must answer it; never leave a promise pending.
  if (sink_) answer(false, nlohmann::json(page_texts::kNoAnswer));
}

void Reply::reject_text(std::string_view message) { answer(false, nlohmann::json(std::string(message))); }

void Reply::answer(bool ok, const nlohmann::json& value) {
  if (!sink_) return;
  // The sink is cleared before it runs, so a second answer made from inside it is ignored.
  auto sink = std::move(sink_);
  sink_ = nullptr;
  // Replacement keeps invalid UTF-8 from a command from throwing here.
  sink(ok, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace kelto::runtime
