// libFuzzer target: the chunk decoder and the installer name rules must
// never crash, and the decoder must agree with GLib on valid Base64.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "kelto/runtime/gobject_ptr.h"
#include "kelto/update/update.h"

namespace {

using kelto::update::decode_base64;
using kelto::update::installer_kind;
using kelto::update::installer_name;
using kelto::update::is_appimage;
using kelto::update::is_debian_package;

void check(bool condition) {
  if (!condition) std::abort();
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

void check_name(std::string_view input) {
  auto name = installer_name(input);
  if (!name) {
    check(name.error() == "bad installer name" || name.error() == "unsupported installer kind");
    return;
  }
  const std::string& value = name.value();
  check(!value.empty() && value.size() <= 128);
  check(value.front() != '.' && value.back() != '.');
  for (char c : value) check(is_name_char(c));
  check(installer_kind(value).has_value());
}

// Encodes the input with GLib, with line breaks when the first byte asks for
// them, and checks that both decoders give back the input.
void check_round_trip(const std::uint8_t* data, std::size_t size) {
  const bool break_lines = size > 0 && (data[0] & 1) != 0;
  // GLib's documented bound, plus one line feed per 76 characters.
  const std::size_t plain = (size / 3 + 1) * 4 + 4;
  std::vector<gchar> encoded(plain + plain / 76 + 1);
  gint state = 0;
  gint save = 0;
  gsize length = g_base64_encode_step(data, size, break_lines, encoded.data(), &state, &save);
  length += g_base64_encode_close(break_lines, encoded.data() + length, &state, &save);
  const std::string_view text(encoded.data(), length);

  auto decoded = decode_base64(text);
  check(decoded.ok());
  check(decoded.value() == std::vector<std::uint8_t>(data, data + size));

  std::string terminated(text);
  gsize reference_size = 0;
  const kelto::runtime::Owned<guchar, g_free> reference(g_base64_decode(terminated.c_str(), &reference_size));
  check(std::vector<std::uint8_t>(reference.get(), reference.get() + reference_size) == decoded.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = decode_base64(input);
  if (decoded) check(decoded.value().size() <= 3 * (size / 4) + 3);
  check(kelto::update::is_valid_base64(input) == decoded.ok());
  const auto size_only = kelto::update::decoded_size(input);
  check(size_only.has_value() == decoded.ok());
  if (decoded) check(*size_only == decoded.value().size());
  // Decoding through a small buffer gives the same bytes.
  std::vector<std::uint8_t> pieces;
  std::uint8_t buffer[5];
  const bool whole = kelto::update::decode_base64_in_pieces(input, buffer, [&](std::span<const std::uint8_t> piece) {
    pieces.insert(pieces.end(), piece.begin(), piece.end());
    return true;
  });
  check(whole == decoded.ok());
  if (decoded) check(pieces == decoded.value());
  check_name(input);
  check_round_trip(data, size);
  // The content checks read any prefix, short or long, and never both agree.
  const std::span<const std::uint8_t> prefix(data, size);
  check(!(is_appimage(prefix) && is_debian_package(prefix)));
  return 0;
}
