#pragma once

// Decoding of a command's named arguments from its payload. Pure functions
// over the payload: no display, no speech, no update state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelto/runtime/command.h"
#include "kelto/runtime/result.h"

namespace kelto::bridge {

// Reads the named arguments of one call. Every failure is the page-facing
// text "invalid args `KEY` for command `COMMAND`: DETAIL". Strings come back
// as views into the payload, so they are valid while the payload lives; a
// multi-megabyte update chunk is never copied here.
class Arguments {
 public:
  Arguments(std::string_view command, const runtime::Payload& payload)
      : command_(command), payload_(payload) {}

  // Present and a JSON string.
  Result<std::string_view> required_string(std::string_view key) const;
  // Absent or null: no value. Otherwise a JSON string (the empty one included).
  Result<std::optional<std::string_view>> optional_string(std::string_view key) const;
  // Absent or null: 1.0. Otherwise any JSON number, rounded to the nearest float.
  Result<float> rate(std::string_view key) const;
  // Absent or null: 0. Otherwise a JSON integer from 0 to 2^64 - 1.
  Result<std::uint64_t> optional_count(std::string_view key) const;

 private:
  // The member named `key`; nullptr when absent or the payload is not an object.
  const nlohmann::json* member(std::string_view key) const;
  Error invalid(std::string_view key, std::string_view detail) const;
  Error missing(std::string_view key) const;
  Error bytes_payload(std::string_view key) const;
  Error mismatch(std::string_view key, const nlohmann::json& found, std::string_view expected) const;

  std::string_view command_;
  const runtime::Payload& payload_;
};

// How a decoder names the JSON value it refused: "null", "boolean `true`",
// "integer `-1`", "floating point `1.5`", "string \"2\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

}  // namespace kelto::bridge
