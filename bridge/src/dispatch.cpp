#include "kelto/bridge/dispatch.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <iterator>
#include <memory>
#include <string>
#include <optional>
#include <type_traits>
#include <utility>

#include "kelto/commands.h"
#include "kelto/page_texts.h"

namespace kelto::bridge {
namespace {

using runtime::Invocation;
using runtime::Reply;

using Handler = void (*)(const CommandBodies&, Invocation&);

struct Route {
  std::string_view name;
  Handler run;
};

template <class T>
void answer_with(Reply& reply, const Result<T>& result) {
  if (result.ok()) {
    reply.resolve(result.value());
  } else {
    reply.reject_text(result.error());
  }
}

void answer_with(Reply& reply, bool value) { reply.resolve(value); }

void answer_with(Reply& reply, const Result<Unit>& result) {
  if (result.ok()) {
    reply.resolve(nullptr);
  } else {
    reply.reject_text(result.error());
  }
}

void answer_escaped(Reply& reply, const char* what) noexcept {
  try {
    reply.reject_text(page_texts::internal_error(what));
  } catch (...) {
    // Out of memory even for the message: the reply rejects on destruction.
  }
}

// Speech waits for programs, so its body runs on speech's worker, after the
// speech calls made before it, and the call is answered from the main loop
// once its own work has ended: later, but still exactly once, and with the
// same value. The arguments are decoded here first, on the main thread,
// while the call's message holds them.
template <class Body>
void answer_after_speech(Invocation& call, Body body) {
  auto reply = std::make_shared<Reply>(std::move(call.reply));
  speech::in_order([reply = std::move(reply), body = std::move(body)]() mutable -> speech::Answer {
    try {
      return [reply, result = body()] { answer_with(*reply, result); };
    } catch (const std::exception& e) {
      return [reply, what = std::string(e.what())] { answer_escaped(*reply, what.c_str()); };
    } catch (...) {
      return [reply] { answer_escaped(*reply, page_texts::kUnknownException); };
    }
  });
}

// The slot is registered by the set-up step before any window exists, so a
// missing one is a wiring fault; the call still gets its answer.
update::UpdateSlot* update_slot(Invocation& call) {
  auto* slot = call.app.state().try_get<update::UpdateSlot>();
  if (slot == nullptr) call.reply.reject_text(page_texts::kNoUpdateState);
  return slot;
}

void run_tts_available(const CommandBodies& bodies, Invocation& call) {
  answer_after_speech(call, bodies.tts_available);
}

void run_tts_speak(const CommandBodies& bodies, Invocation& call) {
  const Arguments args(call.command, call.payload);
  const auto text = args.required_string("text");
  if (!text) return call.reply.reject_text(text.error());
  const auto lang = args.optional_string("lang");
  if (!lang) return call.reply.reject_text(lang.error());
  const auto rate = args.rate("rate");
  if (!rate) return call.reply.reject_text(rate.error());

  speech::SpeechRequest request;
  request.text = std::string(text.value());
  if (lang.value()) request.lang = std::string(*lang.value());
  request.rate = rate.value();
  answer_after_speech(call, [speak = bodies.tts_speak, request = std::move(request)] { return speak(request); });
}

void run_tts_stop(const CommandBodies& bodies, Invocation& call) { answer_after_speech(call, bodies.tts_stop); }

void run_update_begin(const CommandBodies& bodies, Invocation& call) {
  const Arguments args(call.command, call.payload);
  const auto filename = args.required_string("filename");
  if (!filename) return call.reply.reject_text(filename.error());
  const auto total = args.optional_count("total");
  if (!total) return call.reply.reject_text(total.error());

  auto* slot = update_slot(call);
  if (slot == nullptr) return;
  // Answered once the package manager has said how this copy was installed;
  // dropped unanswered, the reply rejects the call.
  auto reply = std::make_shared<Reply>(std::move(call.reply));
  bodies.update_begin(*slot, std::string(filename.value()), total.value(),
                      [reply](Result<std::string> begun) { answer_with(*reply, begun); });
}

void run_update_chunk(const CommandBodies& bodies, Invocation& call) {
  const Arguments args(call.command, call.payload);
  const auto data = args.required_string("data");
  if (!data) return call.reply.reject_text(data.error());

  auto* slot = update_slot(call);
  if (slot == nullptr) return;
  runtime::AppContext& app = call.app;
  const update::ProgressSink progress = [&app](const update::UpdateProgress& p) {
    app.emit(update::kProgressEvent, p.to_json());
  };
  answer_with(call.reply, bodies.update_chunk(*slot, data.value(), progress));
}

void run_update_install(const CommandBodies& bodies, Invocation& call) {
  // Only a build with a signing key takes an argument here; one without
  // reads nothing, as the page has always called it.
  std::optional<std::string> signature;
  if (!update::compiled_public_key().empty()) {
    const Arguments args(call.command, call.payload);
    const auto text = args.required_string("signature");
    if (!text) return call.reply.reject_text(text.error());
    signature = std::string(text.value());
  }

  auto* slot = update_slot(call);
  if (slot == nullptr) return;
  if (signature) {
    std::lock_guard lock(slot->mutex);
    slot->signature = std::move(signature);
  }
  // The exit comes later from another thread, so it holds its own handle
  // rather than a reference into this call.
  update::ExitRequest request_exit = call.app.exit_handle();
  // Used on the main thread, during the call or from its loop later; the
  // application outlives both.
  runtime::AppContext& app = call.app;
  update::IdentityRelease release_identity = [&app] { app.release_identity(); };
  runtime::GObjectPtr<GAppLaunchContext> launch_context(call.app.new_launch_context());
  // A package's answer comes once the desktop's application took it, so the
  // reply goes with the call; dropped unanswered, it rejects the call.
  auto reply = std::make_shared<Reply>(std::move(call.reply));
  bodies.update_install(*slot, std::move(request_exit), std::move(release_identity), std::move(launch_context),
                        [reply](Result<std::string> installed) { answer_with(*reply, installed); });
}

// Arguments are decoded in the order the rows' handlers list them.
constexpr Route kRoutes[] = {
    {commands::kTtsAvailable, &run_tts_available},
    {commands::kTtsSpeak, &run_tts_speak},
    {commands::kTtsStop, &run_tts_stop},
    {commands::kUpdateBegin, &run_update_begin},
    {commands::kUpdateChunk, &run_update_chunk},
    {commands::kUpdateInstall, &run_update_install},
};

constexpr bool has_route(std::string_view name) {
  for (const Route& route : kRoutes) {
    if (route.name == name) return true;
  }
  return false;
}

constexpr bool every_command_has_a_route() {
  for (std::string_view name : commands::kAll) {
    if (!has_route(name)) return false;
  }
  return std::size(kRoutes) == commands::kAll.size();
}

static_assert(every_command_has_a_route(), "one route for each command of commands/commands.cmake, and no other");

const Route* find_route(std::string_view name) noexcept {
  for (const Route& route : kRoutes) {
    if (route.name == name) return &route;
  }
  return nullptr;
}

}  // namespace

bool dispatch_with(const CommandBodies& bodies, Invocation& call) noexcept {
  const Route* route = find_route(call.command);
  if (route == nullptr) return false;
  try {
    route->run(bodies, call);
  } catch (const std::exception& e) {
    answer_escaped(call.reply, e.what());
  } catch (...) {
    answer_escaped(call.reply, page_texts::kUnknownException);
  }
  if (!call.reply.answered()) answer_escaped(call.reply, page_texts::kNoAnswer);
  return true;
}

bool dispatch(Invocation& call) noexcept { return dispatch_with(kShellBodies, call); }

static_assert(std::is_convertible_v<decltype(&dispatch), runtime::CommandHandler>,
              "dispatch is registered as the runtime's command handler");

}  // namespace kelto::bridge
