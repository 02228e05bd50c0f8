/*
 * Checks a downloaded file against a detached minisign signature and decides whether it may serve
 * as an update to the running release. verify_minisign drives the work: it parses the key and the
 * signature text, matches their key ids, streams the file through BLAKE2b-512, then checks two
 * Ed25519 signatures, one over the hash and one over the trusted comment. The order matters,
 * because the file name and version in that comment mean nothing until its signature has been
 * verified. Malformed text travels up as an empty optional and becomes a user-facing error in
 * verify_minisign.
 */
#include "kelto/update/signature.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "kelto/page_texts.h"
#include "kelto/runtime/os_error.h"
#include "kelto/update/update.h"

#ifndef KELTO_UPDATE_PUBLIC_KEY
#define KELTO_UPDATE_PUBLIC_KEY ""
#endif

namespace kelto::update {
namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::size_t kKeyIdSize = 8;
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kReadBlock = 1 << 20;

// The id is a lookup label that tells which key made a signature; it proves nothing by itself. The
// proof comes from `key` in the verify calls.
struct PublicKey {
  std::array<unsigned char, kKeyIdSize> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// Holds parsed but unverified data. file_signature has two uses: it is checked against the file's
// hash, and it is also the first part of the message that comment_signature covers.
struct Signature {
  bool prehashed = false;
  std::array<unsigned char, kKeyIdSize> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> file_signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> comment_signature{};
};

Error malformed() { return fail(page_texts::kSignatureNotMinisign); }

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Strict standard Base64 of exactly `size` bytes.
std::optional<Bytes> decode_exactly(std::string_view text, std::size_t size) {
  text = trim_blanks(text);
  // The spare byte lets input that decodes to one byte too many reach the length test below;
  // anything longer makes the decoder itself fail. The resize at the end drops the spare.
  Bytes out(size + 1);
  std::size_t length = 0;
  const char* end = nullptr;
  // Because `end` is passed, libsodium stops at the first character it can't decode and still
  // reports success. Comparing `end` with the end of the text is what rejects trailing junk.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != size) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// The next line of `text` without its line ending; `text` moves past it.
std::optional<std::string_view> take_line(std::string_view& text) {
  // Empty text means no line is left, while a blank line gives an empty view. For "a\n" the first
  // call returns "a" and the second returns nothing.
  if (text.empty()) return std::nullopt;
  const auto newline = text.find('\n');
  std::string_view line = text.substr(0, newline);
  text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::optional<PublicKey> parse_public_key(std::string_view line) {
  // The layout is 2 algorithm bytes, 8 id bytes and 32 key bytes, so 42 bytes or 56 Base64
  // characters. With the length checked here, the fixed offsets below stay inside the buffer.
  const auto bytes = decode_exactly(line, 2 + kKeyIdSize + crypto_sign_PUBLICKEYBYTES);
  if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::nullopt;
  PublicKey key;
  std::memcpy(key.id.data(), bytes->data() + 2, kKeyIdSize);
  std::memcpy(key.key.data(), bytes->data() + 2 + kKeyIdSize, key.key.size());
  return key;
}

template <std::size_t N>
void copy_into(std::array<unsigned char, N>& target, const std::string& source) {
  // Reads N bytes without looking at the source's length, so callers must pass at least that many.
  // parse_signature_text cuts its strings to exactly these sizes.
  std::memcpy(target.data(), source.data(), N);
}

}  // namespace

namespace detail {

// Four lines: untrusted comment, algorithm + key id + file signature,
// trusted comment, signature over file signature and trusted comment.
std::optional<SignatureParts> parse_signature_text(std::string_view text) {
  const auto untrusted = take_line(text);
  const auto signature_line = take_line(text);
  const auto trusted = take_line(text);
  const auto comment_line = take_line(text);
  // Testing the fourth line covers the other three: once take_line runs out of text it keeps
  // returning nothing, so a fourth line implies the earlier ones exist and can be dereferenced.
  // Text after the fourth line is ignored.
  if (!comment_line || !untrusted->starts_with(kUntrustedPrefix) || !trusted->starts_with(kTrustedPrefix)) {
    return std::nullopt;
  }
  // 2 + 8 + 64 = 74 bytes, which is 100 Base64 characters including one "=".
  const auto signature = decode_exactly(*signature_line, 2 + kKeyIdSize + crypto_sign_BYTES);
  const auto comment_signature = decode_exactly(*comment_line, crypto_sign_BYTES);
  if (!signature || !comment_signature) return std::nullopt;
  // The count is passed explicitly because key ids and signatures are raw bytes and may contain
  // zeros, which would cut a C string short.
  const auto bytes = [](const Bytes& b, std::size_t from, std::size_t count) {
    return std::string(reinterpret_cast<const char*>(b.data()) + from, count);
  };
  SignatureParts parts;
  parts.algorithm = bytes(*signature, 0, 2);
  parts.key_id = bytes(*signature, 2, kKeyIdSize);
  parts.file_signature = bytes(*signature, 2 + kKeyIdSize, crypto_sign_BYTES);
  parts.trusted_comment = std::string(trusted->substr(kTrustedPrefix.size()));
  parts.comment_signature = bytes(*comment_signature, 0, crypto_sign_BYTES);
  return parts;
}

TrustedFields parse_trusted_comment(std::string_view comment) {
  TrustedFields fields;
  constexpr std::string_view kBlanks = " \t";
  for (std::size_t at = comment.find_first_not_of(kBlanks); at != std::string_view::npos;
       at = comment.find_first_not_of(kBlanks, at)) {
    // For the last word find_first_of returns npos, the largest size_t, so the minimum picks
    // comment.size().
    const auto end = std::min(comment.find_first_of(kBlanks, at), comment.size());
    const std::string_view word = comment.substr(at, end - at);
    at = end;
    // The first of each wins: a second "file:" cannot override the first.
    if (word.starts_with("file:") && !fields.file) fields.file = std::string(word.substr(5));
    // The prefix is 8 characters long, so "version:1.2.3" yields "1.2.3". A bare "version:" stores
    // an empty string, which still counts as the first one and later fails in
    // parse_release_version.
    if (word.starts_with("version:") && !fields.version) fields.version = std::string(word.substr(8));
  }
  return fields;
}

// Accepts exactly three unsigned decimal numbers joined by dots. "1.2.3" passes; "1.2" fails at
// the missing second dot, and "1.2.3-rc" fails because text is left over.
std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  std::uint64_t numbers[3] = {};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (!text.starts_with('.')) return std::nullopt;
      text.remove_prefix(1);
    }
    const auto* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, numbers[i]);
    // from_chars takes no sign or leading blank for an unsigned type, and reports a number too
    // large for 64 bits through `ec`, so an overflowing part is rejected and does not wrap.
    if (parsed.ec != std::errc() || parsed.ptr == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(parsed.ptr - text.data()));
  }
  if (!text.empty()) return std::nullopt;
  return ReleaseVersion{numbers[0], numbers[1], numbers[2]};
}

}  // namespace detail

namespace {

std::optional<Signature> parse_signature(std::string_view text) {
  const auto parts = detail::parse_signature_text(text);
  if (!parts) return std::nullopt;
  Signature parsed;
  // "ED" marks a signature over the file's hash and "Ed" the legacy one over the file's bytes.
  // Both are parsed here so that verify_minisign can give the legacy form its own error.
  if (parts->algorithm == "ED") {
    parsed.prehashed = true;
  } else if (parts->algorithm != "Ed") {
    return std::nullopt;
  }
  copy_into(parsed.key_id, parts->key_id);
  copy_into(parsed.file_signature, parts->file_signature);
  parsed.trusted_comment = parts->trusted_comment;
  copy_into(parsed.comment_signature, parts->comment_signature);
  return parsed;
}

// Reads exactly `size` bytes from `fd` in blocks, handing each to `take`.
template <class Take>
Result<Unit> read_blocks(int fd, std::uint64_t size, Take take) {
  Bytes block(kReadBlock);
  for (std::uint64_t offset = 0; offset < size;) {
    // The last request shrinks to what is left: for 2.5 MiB the full reads are 1, 1 and 0.5 MiB.
    // Bytes past `size` are not read, so they do not affect the hash.
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - offset));
    // pread leaves the descriptor's own position alone. A short read is fine, since the offset
    // advances by what actually arrived.
    const ssize_t got = ::pread(fd, block.data(), wanted, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    // End of file before `size` bytes must be an error; otherwise the loop would spin without
    // progress.
    if (got == 0) return fail(page_texts::kIncompleteDownload);
    take(block.data(), static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
  }
  return Unit{};
}

// BLAKE2b-512 of the file, streamed: the prehashed form signs this.
using Hash = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

Result<Hash> file_hash(int fd, std::uint64_t size) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  auto read = read_blocks(fd, size, [&state](const unsigned char* data, std::size_t length) {
    crypto_generichash_update(&state, data, length);
  });
  // After a failed read the state covers just part of the file, so it is dropped without being
  // finalised.
  if (!read) return Error{read.error()};
  Hash hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

bool signs_hash(const Signature& signature, const Hash& hash, const PublicKey& key) {
  return crypto_sign_verify_detached(signature.file_signature.data(), hash.data(), hash.size(), key.key.data()) ==
         0;
}

bool comment_signature_matches(const Signature& signature, const PublicKey& key) {
  // The signed message is the 64 raw bytes of the file signature followed by the comment text
  // without its prefix. This ties the comment to one file signature, so a validly signed comment
  // from another release does not verify here.
  Bytes signed_text(signature.file_signature.begin(), signature.file_signature.end());
  signed_text.insert(signed_text.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  return crypto_sign_verify_detached(signature.comment_signature.data(), signed_text.data(), signed_text.size(),
                                     key.key.data()) == 0;
}

// Only once the trusted comment is known to be the signer's are its fields
// believed.
Result<Unit> check_release(std::string_view trusted_comment, const SignedRelease& release) {
  const auto fields = detail::parse_trusted_comment(trusted_comment);
  if (!fields.file) return fail(page_texts::kSignatureNamesNoFile);
  if (!fields.version) return fail(page_texts::kSignatureNamesNoVersion);
  if (*fields.file != release.file_name) return fail(page_texts::kSignatureForOtherFile);
  const auto signed_version = detail::parse_release_version(*fields.version);
  if (!signed_version) return fail(page_texts::kSignatureNamesNoVersion);
  const auto running = detail::parse_release_version(release.running_version);
  // An equal version is refused too: running 1.4.0 rejects a file signed as 1.4.0. If the running
  // version can't be parsed, the update is also refused, since nothing shows that it is newer.
  if (!running || *signed_version <= *running) return fail(page_texts::kSignatureNotNewer);
  return Unit{};
}

}  // namespace

std::string_view compiled_public_key() { return KELTO_UPDATE_PUBLIC_KEY; }

Result<Unit> verify_minisign(int fd, std::uint64_t size, std::string_view signature_text,
                             std::string_view public_key, const SignedRelease& release) {
  // sodium_init returns 1 when the library is already initialised, so just a negative result is a
  // failure. It has to come before the other libsodium calls.
  if (sodium_init() < 0) return fail(page_texts::kNoCryptography);
  const auto key = parse_public_key(public_key);
  if (!key) return fail(page_texts::kBadPublicKey);
  const auto signature = parse_signature(signature_text);
  if (!signature) return malformed();
  // Comparing ids before hashing gives a precise error for a different key and avoids reading the
  // whole file for nothing.
  if (signature->key_id != key->id) return fail(page_texts::kSignatureOtherKey);

  // Computed before the form is examined because the legacy branch needs the hash as well.
  auto hash = file_hash(fd, size);
  if (!hash) return Error{hash.error()};
  if (!signature->prehashed) {
    // The legacy form signs the bytes themselves. It is refused outright; a
    // prehashed signature whose algorithm bytes were edited to the legacy
    // ones is told apart, since it still signs the file's hash.
    if (signs_hash(*signature, hash.value(), *key)) return fail(page_texts::kSignatureAlgorithmAltered);
    return fail(page_texts::kSignatureLegacyForm);
  }
  // The file signature goes first, then the comment's, then the comment's contents. Moving
  // check_release earlier would report on, and act on, fields nobody has vouched for.
  if (!signs_hash(*signature, hash.value(), *key)) return fail(page_texts::kSignatureMismatch);
  if (!comment_signature_matches(*signature, *key)) return fail(page_texts::kTrustedCommentAltered);
  return check_release(signature->trusted_comment, release);
}

}  // namespace kelto::update
