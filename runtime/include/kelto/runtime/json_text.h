#pragma once

#include <string>
#include <string_view>

namespace kelto::runtime {

// Page scripts serialise strings with lone UTF-16 surrogates as "\uD83D"
// escapes, which strict JSON readers refuse. This replaces each escape of a
// lone surrogate with "\uFFFD", the way a UTF-8 decoder treats a broken
// sequence, and leaves everything else (paired surrogates included) as is.
std::string replace_lone_surrogate_escapes(std::string_view json_text);

}  // namespace kelto::runtime
