#pragma once

// Spell checking in the pages' text fields. The engine checks with enchant,
// which reads hunspell dictionaries; the rules for which dictionaries and
// how Persian's joiner is treated are plain functions with unit tests.

#include <webkit2/webkit2.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::runtime {

// Dictionary names as enchant knows them ("fa_IR", "sr_Latn_RS") for the
// user's locale names (GLib's list, most preferred first) followed by
// `extra`, each once. A bare language ("fa") is left out when the list also
// has it with a region, so that one dictionary is not loaded twice under
// two names.
std::vector<std::string> spelling_languages(std::span<const std::string> locale_names,
                                            std::span<const std::string> extra);

// Whether words of this dictionary's language are written with the
// zero-width non-joiner (U+200C) between their parts, as Persian's are.
bool writes_words_with_joiner(std::string_view dictionary);

// The text of a hunspell affix file that also ignores the zero-width
// non-joiner, in words and in the dictionary alike: the Persian dictionary
// lists most joined words without it ("کتابها"), so the correct spelling
// with it ("کتاب‌ها") would be flagged for the joiner alone. Nothing when the
// file is not UTF-8, where the character cannot be named.
std::optional<std::string> affixes_ignoring_joiner(std::string_view affixes);

// Spell checking for the languages of the user's locale and `extra`
// (nothing when `extra` is empty), of which the engine uses whichever are
// installed. Dictionaries of languages written with the joiner are read
// through copies of their affix files under `directory`, which also becomes
// enchant's own directory (its personal word lists). The engine reads the
// dictionaries at once, which takes about half a second for Persian, so
// they are read only when start_spell_checking() is called; until then
// nothing is checked.
void enable_spell_checking(WebKitWebContext* context, std::span<const std::string> extra,
                           const std::string& directory);
// Reads the dictionaries that enable_spell_checking() named; later calls do
// nothing.
void start_spell_checking(WebKitWebContext* context);
// Whether enable_spell_checking() named dictionaries that have not been read
// yet.
bool spell_checking_pending(WebKitWebContext* context);

}  // namespace kelto::runtime
