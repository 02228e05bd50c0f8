#pragma once

// A stand-in for the running application, for driving the command dispatch
// without a window: records events and exit requests, counts answers.

#include <glib.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelto/runtime/command.h"
#include "kelto/update/update.h"

namespace kelto::bridge::testing {

// Exit requests may arrive from another thread.
class ExitLog {
 public:
  void record(int code) {
    {
      std::lock_guard lock(mutex_);
      codes_.push_back(code);
    }
    arrived_.notify_all();
  }
  // Blocks until the first request has arrived.
  int wait_first() {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [this] { return !codes_.empty(); });
    return codes_.front();
  }
  std::vector<int> codes() {
    std::lock_guard lock(mutex_);
    return codes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<int> codes_;
};

class FakeApp final : public runtime::AppContext {
 public:
  explicit FakeApp(bool with_update_slot = true) {
    if (with_update_slot) state_.manage(std::make_shared<update::UpdateSlot>());
  }

  runtime::StateRegistry& state() override { return state_; }
  void emit(std::string_view event, std::string payload_json) override {
    events.emplace_back(std::string(event), std::move(payload_json));
  }
  runtime::ExitHandle exit_handle() override {
    return runtime::ExitHandle([log = exits](int code) { log->record(code); });
  }

  std::vector<std::pair<std::string, std::string>> events;
  std::shared_ptr<ExitLog> exits = std::make_shared<ExitLog>();

 private:
  runtime::StateRegistry state_;
};

struct CallOutcome {
  bool handled = false;
  int answers = 0;  // counted once the call has been answered
  bool ok = false;
  std::string answer;  // JSON text
};

inline gboolean note_time_up(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// Runs one call through `handler` and reports what it answered: by the time
// it returned, or, for a call answered later from the main loop (speech),
// once that answer has come, turning the default main context meanwhile.
// Counted before the reply's own unanswered-on-destruction fallback.
template <class Handler>
CallOutcome run_call(Handler&& handler, runtime::AppContext& app, std::string_view command,
                     const runtime::Payload& payload) {
  auto outcome = std::make_shared<CallOutcome>();
  runtime::Reply reply([outcome](bool ok, std::string json) {
    ++outcome->answers;
    outcome->ok = ok;
    outcome->answer = std::move(json);
  });
  runtime::Invocation call{command, payload, reply, app};
  outcome->handled = handler(call);
  if (outcome->handled && outcome->answers == 0) {
    bool time_up = false;
    const guint timer = g_timeout_add(30000, note_time_up, &time_up);
    while (outcome->answers == 0 && !time_up) g_main_context_iteration(nullptr, TRUE);
    if (!time_up) g_source_remove(timer);
  }
  // A second answer would be waiting there too.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  CallOutcome seen = *outcome;
  return seen;
}

}  // namespace kelto::bridge::testing
