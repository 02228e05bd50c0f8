/*
 * Turns one call's payload into typed argument values, or into an error whose text the page sees.
 * Each public reader refuses a raw bytes payload first, then looks the key up in the JSON body and
 * checks the kind of value found. Every refusal ends in `invalid`, which puts the command and key
 * around the detail. Nothing is cached or changed between reads, so arguments may be read in any
 * order.
 */
#include "kelto/bridge/args.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "kelto/page_texts.h"

namespace kelto::bridge {
namespace {

using json = nlohmann::json;

// The rate conversion relies on IEEE rounding to nearest, with overflow to
// infinity, when a double is narrowed to float.
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

using page_texts::kExpectCount;
using page_texts::kExpectFloat;
using page_texts::kExpectString;

std::string dump_without_throwing(const json& value) {
  // A string built in code (not parsed) may hold invalid UTF-8; replace it
  // rather than throw while describing it.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// JSON has no text for non-finite numbers and the library dumps them as `null`, so they are named
// here before `dump` sees them.
std::string describe_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return dump_without_throwing(json(value));
}

}  // namespace

std::string describe_json_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + dump_without_throwing(value) + "`";
    case json::value_t::number_float:
      return "floating point `" + describe_float(value.get<double>()) + "`";
    case json::value_t::string:
      // `dump` supplies the quotes and escapes, so the text 2 reads `string "2"` and can't be
      // taken for the integer.
      return "string " + dump_without_throwing(value);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "byte array";
    case json::value_t::discarded:
      break;
  }
  return "discarded value";
}

// A key that is present with a JSON null yields a non-null pointer. That lets `required_string`
// report null as a wrong type and an absent key as missing, while the optional readers treat both
// alike.
const json* Arguments::member(std::string_view key) const {
  const json* body = payload_.json();
  if (body == nullptr || !body->is_object()) return nullptr;
  auto it = body->find(key);
  return it == body->end() ? nullptr : &*it;
}

Error Arguments::invalid(std::string_view key, std::string_view detail) const {
  return Error{page_texts::invalid_args(command_, key, detail)};
}

Error Arguments::missing(std::string_view key) const { return invalid(key, page_texts::missing_key(command_, key)); }

Error Arguments::bytes_payload(std::string_view key) const {
  return invalid(key, page_texts::bytes_payload(command_, key));
}

Error Arguments::mismatch(std::string_view key, const json& found, std::string_view expected) const {
  return invalid(key, page_texts::invalid_type(describe_json_value(found), expected));
}

Result<std::string_view> Arguments::required_string(std::string_view key) const {
  if (payload_.is_bytes()) return bytes_payload(key);
  // Asked before the JSON body: when the payload has a large string for this key, that view is the
  // answer and `member` is not consulted.
  if (auto large = payload_.large_string(key)) return *large;
  const json* value = member(key);
  if (value == nullptr) return missing(key);
  if (!value->is_string()) return mismatch(key, *value, kExpectString);
  // `get_ref` refers to the string inside the payload; `get<std::string>()` would make a temporary
  // and leave the view dangling.
  return std::string_view(value->get_ref<const std::string&>());
}

Result<std::optional<std::string_view>> Arguments::optional_string(std::string_view key) const {
  if (payload_.is_bytes()) return bytes_payload(key);
  const json* value = member(key);
  if (value == nullptr || value->is_null()) return std::optional<std::string_view>();
  if (!value->is_string()) return mismatch(key, *value, kExpectString);
  return std::optional<std::string_view>(value->get_ref<const std::string&>());
}

Result<float> Arguments::rate(std::string_view key) const {
  if (payload_.is_bytes()) return bytes_payload(key);
  const json* value = member(key);
  if (value == nullptr || value->is_null()) return 1.0f;
  // Each number kind is narrowed straight to float: going through double
  // first would round large integers twice.
  switch (value->type()) {
    case json::value_t::number_integer:
      return static_cast<float>(value->get<std::int64_t>());
    // For example, 2^60 + 2^36 + 1 lies just above the midpoint of two floats and rounds up to
    // 2^60 + 2^37. Through double the final 1 is lost, and the resulting tie falls to 2^60.
    case json::value_t::number_unsigned:
      return static_cast<float>(value->get<std::uint64_t>());
    case json::value_t::number_float:
      return static_cast<float>(value->get<double>());
    default:
      return mismatch(key, *value, kExpectFloat);
  }
}

Result<std::uint64_t> Arguments::optional_count(std::string_view key) const {
  if (payload_.is_bytes()) return bytes_payload(key);
  const json* value = member(key);
  if (value == nullptr || value->is_null()) return std::uint64_t{0};
  // Must come before the next test, because `is_number_integer` is also true for unsigned values:
  // 2^63 read as signed would turn negative and be refused.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    // Values built in code are signed even when non-negative; parsed
    // non-negative ones arrive as unsigned above.
    const auto signed_value = value->get<std::int64_t>();
    if (signed_value < 0) {
      return invalid(key, page_texts::invalid_value(describe_json_value(*value), kExpectCount));
    }
    return static_cast<std::uint64_t>(signed_value);
  }
  // Floating point values end here even when whole, such as 1.0. So does a literal of 2^64 or
  // more, which the parser stores as floating point.
  return mismatch(key, *value, kExpectCount);
}

}  // namespace kelto::bridge
