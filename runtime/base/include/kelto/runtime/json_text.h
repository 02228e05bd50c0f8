#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelto::runtime {

// Page scripts serialise strings with lone UTF-16 surrogates as "\uD83D"
// escapes, which strict JSON readers refuse. This replaces each escape of a
// lone surrogate with "\uFFFD", the way a UTF-8 decoder treats a broken
// sequence, and leaves everything else (paired surrogates included) as is.
std::string replace_lone_surrogate_escapes(std::string_view json_text);

// True when arrays and objects in `json_text` nest more than `limit` levels
// deep. It looks only at brackets outside strings, so it runs in one flat
// pass before any reader recurses over the text.
bool nests_deeper_than(std::string_view json_text, std::size_t limit);

}  // namespace kelto::runtime
