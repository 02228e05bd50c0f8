#include "kelto/runtime/command.h"

namespace kelto::runtime {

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
