#pragma once

// The application's command handler: the commands that pages may call,
// routed through one table, with their arguments decoded before any body runs.

#include <cstdint>
#include <string>
#include <string_view>

#include "kelto/bridge/args.h"
#include "kelto/runtime/command.h"
#include "kelto/runtime/result.h"
#include "kelto/speech/speech.h"
#include "kelto/update/update.h"

namespace kelto::bridge {

// The bodies behind the command names. The shell uses the speech and update
// implementations; tests and the fuzzer put harmless stand-ins here to drive
// the same table and decoding without starting programs or writing files.
struct CommandBodies {
  bool (*tts_available)();
  Result<Unit> (*tts_speak)(const speech::SpeechRequest&);
  Result<Unit> (*tts_stop)();
  void (*update_begin)(update::UpdateSlot&, std::string filename, std::uint64_t total, update::BeginAnswer);
  Result<std::uint64_t> (*update_chunk)(update::UpdateSlot&, std::string_view data,
                                        const update::ProgressSink&);
  void (*update_install)(update::UpdateSlot&, update::ExitRequest, update::IdentityRelease,
                         runtime::GObjectPtr<GAppLaunchContext>, update::InstallAnswer);
};

inline constexpr CommandBodies kShellBodies{
    &speech::available, &speech::speak,  &speech::stop,
    &update::begin_when_found, &update::chunk, &update::install,
};

// Takes a call for one of the command names, answers it exactly once and returns
// true; any other name is left untouched and gets false. Never throws. The
// update commands answer before they return, but for a begin that asks the
// package manager how this copy was installed and for the install of a
// Debian package, which are answered later from the main loop; the speech
// commands, which wait for programs, take the call's reply with them and
// answer it later from the default main context (speech::in_order()), in
// the order they were called.
bool dispatch_with(const CommandBodies& bodies, runtime::Invocation& call) noexcept;

// The handler registered with the runtime.
bool dispatch(runtime::Invocation& call) noexcept;

}  // namespace kelto::bridge
