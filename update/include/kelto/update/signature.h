#pragma once

// Checking an installer against a minisign signature.

#include <cstdint>
#include <string_view>

#include "kelto/runtime/result.h"

namespace kelto::update {

// Verifies the first `size` bytes of the open file `fd` (read with pread, so
// its offset is untouched) against `signature_text`, the whole text of a
// .minisig file, made with the key `public_key`, the base64 line of a
// minisign .pub file. Both the legacy and the prehashed form are accepted;
// the key id, the file's signature and the signature over the trusted
// comment must all match. Failure texts start with "bad signature" or, for
// the key, "bad public key".
Result<Unit> verify_minisign(int fd, std::uint64_t size, std::string_view signature_text,
                             std::string_view public_key);

}  // namespace kelto::update
