#pragma once

// The languages pages are offered (navigator.languages, Accept-Language),
// worked out from the user's locale without the engine's help, so that the
// rules have unit tests.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::runtime {

// One locale name as a BCP 47 tag: "fa_IR.UTF-8" is "fa-IR", "sr_RS@latin"
// is "sr-Latn-RS", "de" is "de". Empty for the C and POSIX locales (with any
// codeset) and for names that are no language.
std::string language_tag(std::string_view locale_name);

// The tags of `locale_names` (GLib's list for the user's locale, most
// preferred first), each once and in order, then those of `then` whose
// language the user's tags do not name already: `then` is what a reader of
// any language is served more often than nothing (English), and a user who
// reads English chose its place and variety already. `message_locale` is the
// locale that texts are looked up in: under "C" or "POSIX", as when nothing
// names a language, the user has chosen none and `fallback` takes the place
// of the user's tags.
std::vector<std::string> preferred_languages(std::string_view message_locale,
                                             std::span<const std::string> locale_names,
                                             std::span<const std::string> fallback,
                                             std::span<const std::string> then);

}  // namespace kelto::runtime
