// libFuzzer target: the .minisig parser, the trusted comment's fields and
// the version rule must never crash, and no text a fuzzer makes passes as a
// signature of a fixed file by a fixed key.
#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kelto/update/signature.h"

namespace {

using namespace kelto::update;

void check(bool condition) {
  if (!condition) std::abort();
}

// A well-formed public key line ("Ed", key id, 32 key bytes) of a key pair
// made once per run.
const std::string& public_key() {
  static const std::string line = [] {
    check(sodium_init() >= 0);
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(key, secret);
    std::string bytes = "Ed12345678";
    bytes.append(reinterpret_cast<const char*>(key), sizeof key);
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.find('\0'));
    return text;
  }();
  return line;
}

int installer_file() {
  static const int fd = [] {
    const int memfd = ::memfd_create("installer", MFD_CLOEXEC);
    check(memfd >= 0 && ::write(memfd, "installer", 9) == 9);
    return memfd;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto parts = detail::parse_signature_text(input)) {
    check(parts->algorithm.size() == 2 && parts->key_id.size() == 8);
    check(parts->file_signature.size() == crypto_sign_BYTES && parts->comment_signature.size() == crypto_sign_BYTES);
    check(parts->trusted_comment.find('\n') == std::string::npos);
  }
  const auto fields = detail::parse_trusted_comment(input);
  if (fields.file) check(fields.file->find_first_of(" \t") == std::string::npos);
  if (const auto version = detail::parse_release_version(input)) {
    check(!(*version < *version) && *version == *detail::parse_release_version(input));
  }
  const auto verified =
      verify_minisign(installer_file(), 9, input, public_key(), SignedRelease{"tool.AppImage", "1.0.0"});
  check(!verified.ok() && verified.error().starts_with("bad signature"));
  return 0;
}
