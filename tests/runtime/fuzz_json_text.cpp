// libFuzzer target: the repair of page-written JSON text and the nesting
// check must never crash, never break text that already parses, and agree
// with the JSON reader about depth.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kelto/runtime/json_text.h"

namespace {

using kelto::runtime::nests_deeper_than;
using kelto::runtime::replace_lone_surrogate_escapes;

void check(bool condition) {
  if (!condition) std::abort();
}

std::size_t depth_of(const nlohmann::json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& child : value) deepest = std::max(deepest, depth_of(child));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The text reaches the native side as a C string.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  const std::string repaired = replace_lone_surrogate_escapes(text);
  check(replace_lone_surrogate_escapes(repaired) == repaired);

  // Only the nesting check may look at unbounded depth; the reader below
  // recurses, so keep to what it can take.
  if (nests_deeper_than(text, 200)) return 0;
  const auto original = nlohmann::json::parse(text, nullptr, false);
  const auto fixed = nlohmann::json::parse(repaired, nullptr, false);
  if (!original.is_discarded()) {
    check(repaired == text);  // nothing that already parses is changed
    for (std::size_t limit : {0u, 1u, 2u, 5u}) check(nests_deeper_than(text, limit) == (depth_of(original) > limit));
  }
  if (!fixed.is_discarded()) check(!nests_deeper_than(repaired, 200));
  return 0;
}
