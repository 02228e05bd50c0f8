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

// The text of a hunspell affix file whose words may also be broken at the
// zero-width non-joiner, each part checked on its own, and may begin or end
// with it: for a dictionary that lists joined words with the joiner
// («کتاب‌ها»), so that a word being typed («تازه‌») and a compound of two
// known words («کتاب‌فروشی») are not flagged, while its suggestions keep the
// joiner. Hunspell's own breaks at hyphens are kept. Nothing when the file
// is not UTF-8.
std::optional<std::string> affixes_breaking_at_joiner(std::string_view affixes);

// Where spell checking finds its files.
struct SpellingPlaces {
  // The runtime's own folder for enchant (under the data directory): what
  // it reads while the engine loads the dictionaries.
  std::string directory;
  // The user's enchant folder: their personal word lists ("fa_IR.dic",
  // "fa_IR.exc"), and dictionaries of their own in "hunspell/".
  std::string user_enchant;
  // The program's own hunspell files, preferred to the system's.
  std::string own_dictionaries;
  // The system's folders of hunspell files, most preferred first.
  std::vector<std::string> system_dictionaries;
};

// The user's enchant folder: ENCHANT_CONFIG_DIR, else "enchant" in the
// user's configuration directory, as enchant itself takes it.
std::string user_enchant_directory();
// "hunspell" in each of the system's data directories, as enchant looks.
std::vector<std::string> system_dictionary_directories();

// Lays out `places.directory` for enchant to read `languages` from. Each
// language's dictionary is the first found in the user's own hunspell
// folder, the program's, then the system's, linked into "hunspell/" there;
// for a language written with the joiner, the program's own is read
// through a copy of its affix file that breaks words at it, and one of the
// system's through a copy that ignores it (the user's own are read as they
// are). The personal word lists there are links to the user's, so that
// words learned here are theirs everywhere; words an earlier version kept
// in lists of its own are added to the user's first. False when the folder
// cannot be used, and enchant should be left to its own folders.
bool lay_out_spelling_directory(const SpellingPlaces& places, std::span<const std::string> languages);

// Spell checking for the languages of the user's locale and `extra`
// (nothing when `extra` is empty), of which the engine uses whichever are
// installed, looked up as lay_out_spelling_directory() says, with
// `directory` the runtime's folder and `own_dictionaries` the program's
// hunspell files. Reading the dictionaries takes about 60 ms and 14 MiB for
// Persian and English, so they are read only when start_spell_checking() is
// called; until then nothing is checked.
void enable_spell_checking(WebKitWebContext* context, std::span<const std::string> extra,
                           const std::string& directory, const std::string& own_dictionaries);
// Starts reading the dictionaries that enable_spell_checking() named, off
// the main thread (the engine reads them all in one call, which would hold
// the main loop for that long), and switches the context's spell checking on
// from the main loop once they are read; later calls do nothing. Only the
// main thread touches the environment, which names enchant's folder while a
// reading is under way; one reading runs at a time.
void start_spell_checking(WebKitWebContext* context);
// Whether enable_spell_checking() named dictionaries that have not been read
// yet.
bool spell_checking_pending(WebKitWebContext* context);

}  // namespace kelto::runtime
