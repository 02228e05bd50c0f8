#include "kelto/update/signature.h"

#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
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

struct PublicKey {
  std::array<unsigned char, kKeyIdSize> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<unsigned char, kKeyIdSize> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> file_signature{};
  std::string_view trusted_comment;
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
  Bytes out(size + 1);
  std::size_t length = 0;
  const char* end = nullptr;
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
  if (text.empty()) return std::nullopt;
  const auto newline = text.find('\n');
  std::string_view line = text.substr(0, newline);
  text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::optional<PublicKey> parse_public_key(std::string_view line) {
  const auto bytes = decode_exactly(line, 2 + kKeyIdSize + crypto_sign_PUBLICKEYBYTES);
  if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::nullopt;
  PublicKey key;
  std::memcpy(key.id.data(), bytes->data() + 2, kKeyIdSize);
  std::memcpy(key.key.data(), bytes->data() + 2 + kKeyIdSize, key.key.size());
  return key;
}

// Four lines: untrusted comment, algorithm + key id + file signature,
// trusted comment, signature over file signature and trusted comment.
std::optional<Signature> parse_signature(std::string_view text) {
  const auto untrusted = take_line(text);
  const auto signature_line = take_line(text);
  const auto trusted = take_line(text);
  const auto comment_line = take_line(text);
  if (!comment_line || !untrusted->starts_with(kUntrustedPrefix) || !trusted->starts_with(kTrustedPrefix)) {
    return std::nullopt;
  }
  const auto signature = decode_exactly(*signature_line, 2 + kKeyIdSize + crypto_sign_BYTES);
  const auto comment_signature = decode_exactly(*comment_line, crypto_sign_BYTES);
  if (!signature || !comment_signature) return std::nullopt;

  Signature parsed;
  const char algorithm[2] = {static_cast<char>((*signature)[0]), static_cast<char>((*signature)[1])};
  if (std::string_view(algorithm, 2) == "ED") {
    parsed.prehashed = true;
  } else if (std::string_view(algorithm, 2) != "Ed") {
    return std::nullopt;
  }
  std::memcpy(parsed.key_id.data(), signature->data() + 2, kKeyIdSize);
  std::memcpy(parsed.file_signature.data(), signature->data() + 2 + kKeyIdSize, crypto_sign_BYTES);
  parsed.trusted_comment = trusted->substr(kTrustedPrefix.size());
  std::memcpy(parsed.comment_signature.data(), comment_signature->data(), crypto_sign_BYTES);
  return parsed;
}

// Reads exactly `size` bytes from `fd` in blocks, handing each to `take`.
template <class Take>
Result<Unit> read_blocks(int fd, std::uint64_t size, Take take) {
  Bytes block(kReadBlock);
  for (std::uint64_t offset = 0; offset < size;) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - offset));
    const ssize_t got = ::pread(fd, block.data(), wanted, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (got == 0) return fail(page_texts::kIncompleteDownload);
    take(block.data(), static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
  }
  return Unit{};
}

// BLAKE2b-512 of the file, streamed: the prehashed form signs this.
Result<std::array<unsigned char, crypto_generichash_BYTES_MAX>> file_hash(int fd, std::uint64_t size) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  auto read = read_blocks(fd, size, [&state](const unsigned char* data, std::size_t length) {
    crypto_generichash_update(&state, data, length);
  });
  if (!read) return Error{read.error()};
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

// The legacy form signs the file's bytes themselves, so they are mapped
// rather than read into memory of our own.
Result<bool> legacy_signature_matches(int fd, std::uint64_t size, const Signature& signature, const PublicKey& key) {
  if (size == 0) {
    return crypto_sign_verify_detached(signature.file_signature.data(), nullptr, 0, key.key.data()) == 0;
  }
  const auto length = static_cast<std::size_t>(size);
  void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return fail(last_os_error_text());
  const bool matches = crypto_sign_verify_detached(signature.file_signature.data(),
                                                   static_cast<const unsigned char*>(mapped), length,
                                                   key.key.data()) == 0;
  ::munmap(mapped, length);
  return matches;
}

Result<bool> file_signature_matches(int fd, std::uint64_t size, const Signature& signature, const PublicKey& key) {
  if (!signature.prehashed) return legacy_signature_matches(fd, size, signature, key);
  auto hash = file_hash(fd, size);
  if (!hash) return Error{hash.error()};
  return crypto_sign_verify_detached(signature.file_signature.data(), hash.value().data(), hash.value().size(),
                                     key.key.data()) == 0;
}

bool comment_signature_matches(const Signature& signature, const PublicKey& key) {
  Bytes signed_text(signature.file_signature.begin(), signature.file_signature.end());
  signed_text.insert(signed_text.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  return crypto_sign_verify_detached(signature.comment_signature.data(), signed_text.data(), signed_text.size(),
                                     key.key.data()) == 0;
}

}  // namespace

std::string_view compiled_public_key() { return KELTO_UPDATE_PUBLIC_KEY; }

Result<Unit> verify_minisign(int fd, std::uint64_t size, std::string_view signature_text,
                             std::string_view public_key) {
  if (sodium_init() < 0) return fail(page_texts::kNoCryptography);
  const auto key = parse_public_key(public_key);
  if (!key) return fail(page_texts::kBadPublicKey);
  const auto signature = parse_signature(signature_text);
  if (!signature) return malformed();
  if (signature->key_id != key->id) return fail(page_texts::kSignatureOtherKey);

  auto file_matches = file_signature_matches(fd, size, *signature, *key);
  if (!file_matches) return Error{file_matches.error()};
  if (!file_matches.value()) return fail(page_texts::kSignatureMismatch);
  if (!comment_signature_matches(*signature, *key)) return fail(page_texts::kTrustedCommentAltered);
  return Unit{};
}

}  // namespace kelto::update
