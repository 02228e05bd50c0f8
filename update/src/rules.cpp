#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include <span>

#include "kelto/page_texts.h"
#include "kelto/runtime/ascii_text.h"
#include "kelto/update/update.h"

namespace kelto::update {
namespace {

constexpr std::size_t kMaxInstallerName = 128;

bool is_installer_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// The file name after the last "/" or "\"; a trailing separator leaves nothing.
std::string_view last_component(std::string_view filename) {
  const auto separator = filename.find_last_of("/\\");
  return separator == std::string_view::npos ? filename : filename.substr(separator + 1);
}

// Classes of the bytes a chunk may contain.
enum : std::int8_t { kForeign = -1, kBlank = -2, kPadding = -3 };

constexpr std::array<std::int8_t, 256> make_base64_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = kForeign;
  for (int i = 0; i < 26; ++i) {
    table[static_cast<std::size_t>('A' + i)] = static_cast<std::int8_t>(i);
    table[static_cast<std::size_t>('a' + i)] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) table[static_cast<std::size_t>('0' + i)] = static_cast<std::int8_t>(52 + i);
  table[static_cast<std::size_t>('+')] = 62;
  table[static_cast<std::size_t>('/')] = 63;
  for (char blank : {'\t', '\n', '\r', ' '}) table[static_cast<std::size_t>(blank)] = kBlank;
  table[static_cast<std::size_t>('=')] = kPadding;
  return table;
}

constexpr auto kBase64Table = make_base64_table();

// For each place in a group of four characters: an alphabet character's six
// bits already shifted to that place, or kNotInGroup for any other byte.
constexpr std::uint32_t kNotInGroup = 1u << 24;
constexpr std::array<std::array<std::uint32_t, 256>, 4> make_group_tables() {
  std::array<std::array<std::uint32_t, 256>, 4> tables{};
  for (std::size_t place = 0; place < 4; ++place) {
    for (std::size_t c = 0; c < 256; ++c) {
      const std::int8_t value = kBase64Table[c];
      tables[place][c] = value < 0 ? kNotInGroup : static_cast<std::uint32_t>(value) << (6 * (3 - place));
    }
  }
  return tables;
}

constexpr auto kGroupTables = make_group_tables();

}  // namespace

std::optional<InstallerKind> installer_kind(std::string_view name) {
  const std::string lower = runtime::ascii_lowercase(name);
  const std::string_view view = lower;
  if (view.ends_with(".exe")) return InstallerKind::WindowsExecutable;
  if (view.ends_with(".msi")) return InstallerKind::WindowsInstaller;
  if (view.ends_with(".appimage")) return InstallerKind::AppImage;
  if (view.ends_with(".deb")) return InstallerKind::DebianPackage;
  return std::nullopt;
}

Result<std::string> installer_name(std::string_view filename) {
  std::string name;
  for (char c : last_component(filename)) {
    if (is_installer_name_char(c)) name.push_back(c);
  }
  const auto first = name.find_first_not_of('.');
  if (first == std::string::npos) return fail(page_texts::kBadInstallerName);
  name = name.substr(first, name.find_last_not_of('.') - first + 1);
  if (name.size() > kMaxInstallerName) return fail(page_texts::kBadInstallerName);
  if (!installer_kind(name)) return fail(page_texts::kUnsupportedInstaller);
  return name;
}

namespace {

// The one decoding pass. Output collects in `buffer`; whenever it could not
// take the next bytes, and at the end, it goes to `emit`, which returns false
// to stop. A foreign byte stops the pass with false as well.
template <class Emit>
bool decode_base64_pass(std::string_view data, std::span<std::uint8_t> buffer, Emit&& emit) {
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t size = data.size();
  std::size_t written = 0;
  // Only the pending bits and the byte above them matter, at most 14 bits;
  // the unsigned shift simply drops anything older.
  std::uint32_t accumulator = 0;
  unsigned pending = 0;
  const auto make_room = [&](std::size_t bytes) {
    if (written + bytes <= buffer.size()) return true;
    const bool go_on = emit(std::span<const std::uint8_t>(buffer.first(written)));
    written = 0;
    return go_on;
  };
  for (std::size_t i = 0; i < size;) {
    // Fast path: with no bits pending, four alphabet characters in a row
    // make exactly three bytes and leave nothing pending. A run of such
    // groups is decoded in one tight loop as far as the buffer has room;
    // the first group holding anything else (blank, "=", foreign) takes
    // the one-by-one path below, so the result is the same.
    if (pending == 0 && i + 4 <= size && buffer.size() > 4) {
      if (!make_room(4)) return false;
      const std::size_t groups = std::min((size - i) / 4, (buffer.size() - written - 1) / 3);
      std::uint8_t* out = buffer.data() + written;
      const unsigned char* group = in + i;
      const unsigned char* const end = group + 4 * groups;
      for (; group != end; group += 4, out += 3) {
        const std::uint32_t bits = kGroupTables[0][group[0]] | kGroupTables[1][group[1]] |
                                   kGroupTables[2][group[2]] | kGroupTables[3][group[3]];
        if (bits & kNotInGroup) break;
        // Four bytes stored, three kept: the fourth is overwritten next
        // (the room left above one byte for it).
        const std::uint32_t big_endian = __builtin_bswap32(bits << 8);
        std::memcpy(out, &big_endian, 4);
      }
      written = static_cast<std::size_t>(out - buffer.data());
      const auto decoded = static_cast<std::size_t>(group - (in + i));
      i += decoded;
      if (decoded != 0) continue;
    }
    const std::int8_t value = kBase64Table[in[i++]];
    if (value == kBlank) continue;
    if (value == kPadding) break;
    if (value == kForeign) return false;
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    if (pending < 2) {
      pending += 6;
    } else {
      pending -= 2;
      if (!make_room(1)) return false;
      buffer[written++] = static_cast<std::uint8_t>((accumulator >> pending) & 0xFFu);
    }
  }
  return written == 0 || emit(std::span<const std::uint8_t>(buffer.first(written)));
}

}  // namespace

bool is_valid_base64(std::string_view data) {
  for (const char c : data) {
    const std::int8_t value = kBase64Table[static_cast<unsigned char>(c)];
    if (value == kPadding) return true;
    if (value == kForeign) return false;
  }
  return true;
}

std::optional<std::uint64_t> decoded_size(std::string_view data) {
  std::uint64_t symbols = 0;
  for (const char c : data) {
    const std::int8_t value = kBase64Table[static_cast<unsigned char>(c)];
    if (value == kPadding) break;
    if (value == kForeign) return std::nullopt;
    if (value >= 0) ++symbols;
  }
  // Every symbol carries 6 bits; a byte comes out for each whole 8.
  return symbols * 6 / 8;
}

Result<std::vector<std::uint8_t>> decode_base64(std::string_view data) {
  std::vector<std::uint8_t> out(3 * (data.size() / 4) + 3);
  std::size_t size = 0;
  const bool valid = decode_base64_pass(data, out, [&](std::span<const std::uint8_t> piece) {
    size = piece.size();  // the buffer holds the whole output: one piece
    return true;
  });
  if (!valid) return fail(page_texts::kBadBase64);
  out.resize(size);
  return out;
}

bool decode_base64_in_pieces(std::string_view data, std::span<std::uint8_t> buffer,
                             const std::function<bool(std::span<const std::uint8_t>)>& emit) {
  return decode_base64_pass(data, buffer, emit);
}

std::int32_t progress_percent(std::uint64_t received, std::uint64_t total) {
  if (total == 0) return -1;
  const double percent = std::round(static_cast<double>(received) / static_cast<double>(total) * 100.0);
  return static_cast<std::int32_t>(std::fmin(percent, 100.0));
}

bool is_appimage(std::span<const std::uint8_t> prefix) {
  constexpr std::uint8_t kElfMagic[] = {0x7f, 'E', 'L', 'F'};
  constexpr std::size_t kDataEncoding = 5;  // 1: little-endian, 2: big-endian
  constexpr std::size_t kType = 16;         // e_type, two bytes
  constexpr unsigned kExecutable = 2;
  constexpr unsigned kSharedObject = 3;  // position-independent executables
  if (prefix.size() < kType + 2 || !std::equal(std::begin(kElfMagic), std::end(kElfMagic), prefix.begin())) {
    return false;
  }
  unsigned type = 0;
  if (prefix[kDataEncoding] == 1) {
    type = prefix[kType] | static_cast<unsigned>(prefix[kType + 1]) << 8;
  } else if (prefix[kDataEncoding] == 2) {
    type = static_cast<unsigned>(prefix[kType]) << 8 | prefix[kType + 1];
  } else {
    return false;
  }
  // The AppImage mark sits in the identification padding: 'A', 'I', type.
  const bool marked = prefix[8] == 'A' && prefix[9] == 'I' && (prefix[10] == 1 || prefix[10] == 2);
  return marked && (type == kExecutable || type == kSharedObject);
}

bool is_debian_package(std::span<const std::uint8_t> prefix) {
  constexpr std::string_view kArchiveMagic = "!<arch>\n";
  constexpr std::string_view kFirstMember = "debian-binary";
  constexpr std::size_t kNameField = 16;
  constexpr std::size_t kHeaderSize = 60;  // the header ends in "`\n"
  const std::string_view text(reinterpret_cast<const char*>(prefix.data()), prefix.size());
  if (text.size() < kArchiveMagic.size() + kHeaderSize || !text.starts_with(kArchiveMagic)) return false;
  const auto header = text.substr(kArchiveMagic.size(), kHeaderSize);
  if (!header.ends_with("`\n")) return false;
  // Blank-padded, with or without the "/" that GNU ar puts after names.
  std::string_view name = header.substr(0, kNameField);
  name = name.substr(0, name.find_last_not_of(' ') + 1);
  if (name.ends_with('/')) name.remove_suffix(1);
  return name == kFirstMember;
}

Result<Unit> check_installer_content(InstallerKind kind, std::span<const std::uint8_t> prefix) {
  switch (kind) {
    case InstallerKind::AppImage:
      if (!is_appimage(prefix)) return fail(page_texts::kNotAppImage);
      break;
    case InstallerKind::DebianPackage:
      if (!is_debian_package(prefix)) return fail(page_texts::kNotDebianPackage);
      break;
    case InstallerKind::WindowsExecutable:
    case InstallerKind::WindowsInstaller:
      break;
  }
  return Unit{};
}

std::string UpdateProgress::to_json() const {
  return "{\"received\":" + std::to_string(received) + ",\"total\":" + std::to_string(total) +
         ",\"percent\":" + std::to_string(percent) + "}";
}

}  // namespace kelto::update
