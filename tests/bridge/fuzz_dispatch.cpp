// Fuzzes the command table and argument decoding: any command name and any
// payload in, exactly one answer out for each command of the table, none for
// anything else, and never a crash.
//
// Input: byte 0 chooses the shape of the call, the rest is payload text
// (JSON when it parses, else a raw byte body). With bit 7 set the command
// name is read from the input up to the first newline instead of being one of
// the table's; bit 6 leaves the update slot unregistered; bit 5 forces a byte
// body.
//
// The bodies are stand-ins that run only the pure rules behind each command:
// the real ones would start programs (an installer built from fuzz input,
// among them) and grow staging files without bound.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fake_app.h"
#include "kelto/bridge/dispatch.h"
#include "kelto/commands.h"

namespace {

using kelto::Result;
using kelto::Unit;
using nlohmann::json;

// The table's commands (commands/commands.cmake). The dispatch has a route
// for each, which its build checks; the dispatch test spells the names out.
constexpr auto& kCommands = kelto::commands::kAll;

bool is_a_command(std::string_view name) {
  for (std::string_view command : kCommands) {
    if (command == name) return true;
  }
  return false;
}

void check(bool condition) {
  if (!condition) __builtin_trap();
}

const kelto::bridge::CommandBodies kPureBodies{
    [] { return true; },
    [](const kelto::speech::SpeechRequest& request) -> Result<Unit> {
      const std::string text = kelto::speech::cut_text(request.text);
      if (request.lang) (void)kelto::speech::language_code(*request.lang);
      (void)kelto::speech::spd_rate(request.rate);
      if (kelto::speech::is_blank(text)) return Unit{};
      return kelto::fail("no tts backend");
    },
    []() -> Result<Unit> { return Unit{}; },
    [](kelto::update::UpdateSlot&, std::string filename, std::uint64_t total, kelto::update::BeginAnswer begun) {
      auto name = kelto::update::installer_name(filename);
      if (!name) return begun(kelto::Error{name.error()});
      (void)kelto::update::installer_kind(name.value());
      (void)kelto::update::progress_percent(0, total);
      begun("/staging/" + name.value());
    },
    [](kelto::update::UpdateSlot&, std::string_view data,
       const kelto::update::ProgressSink& progress) -> Result<std::uint64_t> {
      auto bytes = kelto::update::decode_base64(data);
      if (!bytes) return kelto::fail(bytes.error());
      const std::uint64_t received = bytes.value().size();
      progress(kelto::update::UpdateProgress{received, 0, -1});
      return received;
    },
    [](kelto::update::UpdateSlot&, kelto::update::ExitRequest request_exit,
       kelto::update::IdentityRelease, kelto::runtime::GObjectPtr<GAppLaunchContext>,
       kelto::update::InstallAnswer answer) {
      request_exit.request_exit(0);
      answer(std::string("/staging/installer"));
    },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t shape = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string_view command = kCommands[shape % std::size(kCommands)];
  if ((shape & 0x80) != 0) {
    const std::size_t end = rest.find('\n');
    command = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }

  json parsed = json::parse(rest, nullptr, /*allow_exceptions=*/false);
  const bool as_bytes = (shape & 0x20) != 0 || parsed.is_discarded();
  const kelto::runtime::Payload payload =
      as_bytes ? kelto::runtime::Payload(kelto::runtime::Bytes(rest.begin(), rest.end()))
               : kelto::runtime::Payload(std::move(parsed));

  kelto::bridge::testing::FakeApp app(/*with_update_slot=*/(shape & 0x40) == 0);
  const auto outcome = kelto::bridge::testing::run_call(
      [](kelto::runtime::Invocation& call) { return kelto::bridge::dispatch_with(kPureBodies, call); },
      app, command, payload);

  const bool expected = is_a_command(command);
  check(outcome.handled == expected);
  check(outcome.answers == (expected ? 1 : 0));
  if (outcome.handled) {
    const json answer = json::parse(outcome.answer, nullptr, /*allow_exceptions=*/false);
    check(!answer.is_discarded());
    // Every failure reaches the page as a string.
    check(outcome.ok || answer.is_string());
  }
  check(app.events.size() <= 1);
  check(app.events.empty() || (command == "kelto_update_chunk" && outcome.ok));
  return 0;
}
