#pragma once

// Checking an installer against a minisign signature.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelto/runtime/result.h"

namespace kelto::update {

// What a signature must vouch for besides the installer's bytes: the file it
// was made for and that it is newer than what runs now, so that a genuine
// signature of an older release, or of another file, cannot be replayed.
struct SignedRelease {
  std::string_view file_name;        // the staged installer's name
  std::string_view running_version;  // "x.y.z" of this program
};

// Verifies the first `size` bytes of the open file `fd` (read with pread, so
// its offset is untouched) against `signature_text`, the whole text of a
// .minisig file, made with the key `public_key`, the base64 line of a
// minisign .pub file. Only the prehashed form is accepted; the key id, the
// file's signature and the signature over the trusted comment must all
// match, and the trusted comment must hold "file:<name>" naming
// `release.file_name` and "version:<x.y.z>" newer than
// `release.running_version`. Failure texts start with "bad signature" or,
// for the key, "bad public key".
Result<Unit> verify_minisign(int fd, std::uint64_t size, std::string_view signature_text,
                             std::string_view public_key, const SignedRelease& release);

namespace detail {

// The parts of a .minisig text, for the parser's own tests and fuzzer.
struct SignatureParts {
  std::string algorithm;  // two characters: "ED" prehashed, "Ed" legacy
  std::string key_id;     // 8 bytes
  std::string file_signature;
  std::string trusted_comment;
  std::string comment_signature;
};
std::optional<SignatureParts> parse_signature_text(std::string_view text);

// The fields of a trusted comment: blank-separated "name:value" words.
struct TrustedFields {
  std::optional<std::string> file;
  std::optional<std::string> version;
};
TrustedFields parse_trusted_comment(std::string_view comment);

// "x.y.z" with three decimal numbers, or nothing.
struct ReleaseVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const ReleaseVersion&) const = default;
};
std::optional<ReleaseVersion> parse_release_version(std::string_view text);

}  // namespace detail
}  // namespace kelto::update
