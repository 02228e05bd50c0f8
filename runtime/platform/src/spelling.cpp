#include "kelto/runtime/spelling.h"

#include <glib/gstdio.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "kelto/runtime/ascii_text.h"
#include "kelto/runtime/gobject_ptr.h"
#include "kelto/runtime/languages.h"

namespace kelto::runtime {
namespace {

constexpr std::string_view kJoiner = "\u200c";

std::string_view language_of(std::string_view dictionary) { return dictionary.substr(0, dictionary.find('_')); }

bool is_bare_language(std::string_view dictionary) { return dictionary.find('_') == std::string_view::npos; }

// "fa-IR" is enchant's "fa_IR".
std::string dictionary_name(std::string_view locale_name) {
  std::string name = language_tag(locale_name);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The value of a line "KEYWORD value", or nothing for other lines.
// Calls `f` with each line of `text` (without its end of line) and where it
// starts.
template <class F>
void for_each_line(std::string_view text, F f) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    f(text.substr(start, end - start), start);
    start = end + 1;
  }
}

std::optional<std::string_view> value_of(std::string_view line, std::string_view keyword) {
  line = trimmed(line);
  if (!line.starts_with(keyword) || line.size() == keyword.size()) return std::nullopt;
  if (line[keyword.size()] != ' ' && line[keyword.size()] != '\t') return std::nullopt;
  return trimmed(line.substr(keyword.size()));
}

bool names_utf8(std::string_view encoding) {
  const std::string lower = ascii_lowercase(encoding);
  return lower == "utf-8" || lower == "utf8";
}

enum class Origin { User, Own, System };

// Where a dictionary's two files were found, and whose they are, which
// decides how the joiner is mended.
struct FoundDictionary {
  std::string affixes;
  std::string words;
  Origin origin = Origin::System;
};

std::optional<FoundDictionary> find_in(const std::string& dir, const std::string& name, Origin origin) {
  if (dir.empty()) return std::nullopt;
  GCharPtr affixes(g_build_filename(dir.c_str(), (name + ".aff").c_str(), nullptr));
  GCharPtr words(g_build_filename(dir.c_str(), (name + ".dic").c_str(), nullptr));
  if (!g_file_test(affixes.get(), G_FILE_TEST_IS_REGULAR) || !g_file_test(words.get(), G_FILE_TEST_IS_REGULAR)) {
    return std::nullopt;
  }
  GCharPtr real_affixes(g_canonicalize_filename(affixes.get(), nullptr));
  GCharPtr real_words(g_canonicalize_filename(words.get(), nullptr));
  return FoundDictionary{real_affixes.get(), real_words.get(), origin};
}

std::optional<FoundDictionary> find_dictionary(const SpellingPlaces& places, const std::string& name) {
  const std::string users = places.user_enchant.empty() ? "" : places.user_enchant + "/hunspell";
  if (auto found = find_in(users, name, Origin::User)) return found;
  if (auto found = find_in(places.own_dictionaries, name, Origin::Own)) return found;
  for (const auto& dir : places.system_dictionaries) {
    if (auto found = find_in(dir, name, Origin::System)) return found;
  }
  return std::nullopt;
}

// A symbolic link put in place whole, so that a second instance starting
// at the same moment never sees it half made.
bool replace_with_link(const std::string& link, const std::string& target) {
  const std::string temporary = link + ".new-" + std::to_string(getpid());
  g_unlink(temporary.c_str());
  if (symlink(target.c_str(), temporary.c_str()) != 0) return false;
  if (g_rename(temporary.c_str(), link.c_str()) == 0) return true;
  g_unlink(temporary.c_str());
  return false;
}

bool links_to(const std::string& link, const std::string& target) {
  GCharPtr now(g_file_read_link(link.c_str(), nullptr));
  return now && target == now.get();
}

std::string contents_of(const std::string& path) {
  gchar* raw = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &raw, &size, nullptr)) return {};
  GCharPtr text(raw);
  return std::string(text.get(), size);
}

// The affix file the engine reads for `found`: its own, or for a language
// written with the joiner, a copy that breaks words at it (the program's
// dictionaries, which know it) or ignores it (the system's, which do not).
bool place_affixes(const std::string& name, const FoundDictionary& found, const std::string& copy) {
  if (found.origin != Origin::User && writes_words_with_joiner(name)) {
    const std::string text = contents_of(found.affixes);
    const auto mended =
        found.origin == Origin::Own ? affixes_breaking_at_joiner(text) : affixes_ignoring_joiner(text);
    if (mended) {
      // The copy an earlier start wrote is kept while it still says the same.
      if (!g_file_test(copy.c_str(), G_FILE_TEST_IS_SYMLINK) && contents_of(copy) == *mended) return true;
      g_unlink(copy.c_str());
      return g_file_set_contents(copy.c_str(), mended->data(), static_cast<gssize>(mended->size()), nullptr);
    }
  }
  return links_to(copy, found.affixes) || replace_with_link(copy, found.affixes);
}

void place_dictionary(const SpellingPlaces& places, const std::string& hunspell_dir, const std::string& name) {
  const std::string affixes = hunspell_dir + "/" + name + ".aff";
  const std::string words = hunspell_dir + "/" + name + ".dic";
  const auto found = find_dictionary(places, name);
  const bool placed = found && place_affixes(name, *found, affixes) &&
                      (links_to(words, found->words) || replace_with_link(words, found->words));
  if (!placed) {
    // What an earlier start left must not shadow what is installed now;
    // enchant finds what there is (or nothing) on its own.
    g_unlink(words.c_str());
    g_unlink(affixes.c_str());
  }
}

// The words of a personal word list, one a line.
std::set<std::string> words_of(std::string_view list) {
  std::set<std::string> words;
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find('\n', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view word = trimmed(list.substr(start, end - start));
    if (!word.empty()) words.emplace(word);
    start = end + 1;
  }
  return words;
}

// Appends to the user's list the words of `ours` it lacks, as enchant
// itself adds a word: at the end, so that a list the user keeps as a link
// to another stays one.
bool add_missing_words(const std::string& ours, const std::string& users) {
  const std::string have = contents_of(users);
  const std::set<std::string> known = words_of(have);
  std::string missing;
  for (const auto& word : words_of(contents_of(ours))) {
    if (!known.count(word)) missing += word + "\n";
  }
  if (missing.empty()) return true;
  // One character, not the text "\n": GCC 12 at -O3 takes inserting a
  // string at the front for an overlapping copy (a false -Wrestrict, GCC
  // bug 105329).
  if (!have.empty() && have.back() != '\n') missing.insert(missing.begin(), '\n');
  FILE* out = fopen(users.c_str(), "a");
  if (!out) return false;
  const bool written = fwrite(missing.data(), 1, missing.size(), out) == missing.size();
  return fclose(out) == 0 && written;
}

// A personal word list of the runtime's folder becomes a link to the
// user's list of the same name, which enchant creates when it first opens
// it; a list of its own that an earlier version kept there is added to the
// user's first, and kept should that fail.
void keep_personal_list(const std::string& ours, const std::string& users) {
  if (links_to(ours, users)) return;
  GStatBuf status;
  const bool own_list = g_lstat(ours.c_str(), &status) == 0 && S_ISREG(status.st_mode);
  if (own_list && !add_missing_words(ours, users)) return;
  replace_with_link(ours, users);
}

}  // namespace

std::string user_enchant_directory() {
  if (const char* chosen = g_getenv("ENCHANT_CONFIG_DIR")) return chosen;
  GCharPtr dir(g_build_filename(g_get_user_config_dir(), "enchant", nullptr));
  return dir.get();
}

std::vector<std::string> system_dictionary_directories() {
  std::vector<std::string> dirs;
  for (const gchar* const* dir = g_get_system_data_dirs(); *dir; ++dir) {
    GCharPtr hunspell(g_build_filename(*dir, "hunspell", nullptr));
    dirs.emplace_back(hunspell.get());
  }
  return dirs;
}

bool lay_out_spelling_directory(const SpellingPlaces& places, std::span<const std::string> languages) {
  // A user who points enchant at this very folder has it as it is.
  if (places.directory.empty() || places.user_enchant == places.directory) return false;
  const std::string hunspell_dir = places.directory + "/hunspell";
  if (g_mkdir_with_parents(hunspell_dir.c_str(), 0700) != 0) return false;
  const bool user_folder = g_mkdir_with_parents(places.user_enchant.c_str(), 0700) == 0;
  for (const auto& name : languages) {
    place_dictionary(places, hunspell_dir, name);
    if (!user_folder) continue;
    for (const char* list : {".dic", ".exc"}) {
      keep_personal_list(places.directory + "/" + name + list, places.user_enchant + "/" + name + list);
    }
  }
  return true;
}

std::vector<std::string> spelling_languages(std::span<const std::string> locale_names,
                                            std::span<const std::string> extra) {
  std::vector<std::string> names;
  auto add = [&](std::string name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  };
  for (const auto& locale_name : locale_names) add(dictionary_name(locale_name));
  for (const auto& name : extra) add(name);
  std::erase_if(names, [&](const std::string& name) {
    return is_bare_language(name) && std::any_of(names.begin(), names.end(), [&](const std::string& other) {
             return !is_bare_language(other) && language_of(other) == name;
           });
  });
  return names;
}

bool writes_words_with_joiner(std::string_view dictionary) { return language_of(dictionary) == "fa"; }

std::optional<std::string> affixes_ignoring_joiner(std::string_view affixes) {
  bool utf8 = false;
  bool joiner_ignored = false;
  std::optional<std::size_t> ignore_line_end;
  for_each_line(affixes, [&](std::string_view line, std::size_t start) {
    if (auto encoding = value_of(line, "SET")) utf8 = names_utf8(*encoding);
    if (auto ignored = value_of(line, "IGNORE")) {
      if (ignored->find(kJoiner) != std::string_view::npos) joiner_ignored = true;
      ignore_line_end = start + line.find_last_not_of(" \t\r") + 1;
    }
  });
  if (joiner_ignored) return std::string(affixes);
  if (!utf8) return std::nullopt;
  std::string out(affixes);
  if (ignore_line_end) {
    // Hunspell takes one IGNORE line; a second would be an error.
    out.insert(*ignore_line_end, kJoiner);
    return out;
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += "IGNORE ";
  out += kJoiner;
  out += '\n';
  return out;
}

std::optional<std::string> affixes_breaking_at_joiner(std::string_view affixes) {
  bool utf8 = false;
  // Where the count of an existing BREAK table stands, and the count.
  std::optional<std::pair<std::size_t, std::size_t>> count_at;
  std::size_t count = 0;
  bool joiner_breaks = false;
  for_each_line(affixes, [&](std::string_view line, std::size_t) {
    if (auto encoding = value_of(line, "SET")) utf8 = names_utf8(*encoding);
    if (auto value = value_of(line, "BREAK")) {
      if (value->find(kJoiner) != std::string_view::npos) joiner_breaks = true;
      if (!count_at && value->find_first_not_of("0123456789") == std::string_view::npos) {
        const std::size_t at = static_cast<std::size_t>(value->data() - affixes.data());
        count_at = std::make_pair(at, value->size());
        count = std::stoul(std::string(*value));
      }
    }
  });
  if (joiner_breaks) return std::string(affixes);
  if (!utf8) return std::nullopt;
  const std::string joiner(kJoiner);
  const std::string breaks = "BREAK " + joiner + "\nBREAK ^" + joiner + "\nBREAK " + joiner + "$\n";
  std::string out(affixes);
  if (count_at) {
    // Hunspell reads the table's count first, then that many lines.
    const std::size_t line_end = out.find('\n', count_at->first);
    out.insert(line_end == std::string::npos ? out.size() : line_end + 1,
               line_end == std::string::npos ? "\n" + breaks : breaks);
    out.replace(count_at->first, count_at->second, std::to_string(count + 3));
    return out;
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  // A table of one's own replaces hunspell's default one, the hyphens'.
  out += "BREAK 6\nBREAK -\nBREAK ^-\nBREAK -$\n" + breaks;
  return out;
}

// What enable_spell_checking() leaves on the context for the first call of
// start_spell_checking().
struct PendingSpelling {
  std::vector<std::string> languages;
  std::string directory;
  std::string own_dictionaries;
};

constexpr char kPendingSpelling[] = "kelto-pending-spelling";

void enable_spell_checking(WebKitWebContext* context, std::span<const std::string> extra,
                           const std::string& directory, const std::string& own_dictionaries) {
  if (extra.empty()) return;
  std::vector<std::string> locale_names;
  for (const gchar* const* name = g_get_language_names(); *name; ++name) locale_names.emplace_back(*name);
  g_object_set_data_full(G_OBJECT(context), kPendingSpelling,
                         new PendingSpelling{spelling_languages(locale_names, extra), directory, own_dictionaries},
                         [](gpointer data) { delete static_cast<PendingSpelling*>(data); });
}

bool spell_checking_pending(WebKitWebContext* context) {
  return g_object_get_data(G_OBJECT(context), kPendingSpelling) != nullptr;
}

namespace {

// One reading of the dictionaries, from its start on the main thread to the
// engine's spell checking being switched on there.
struct Reading {
  // Held until the reading starts; then by Readings, on the main thread,
  // since the task and its data may go on the reading thread, where the
  // engine's objects must never be released.
  GObjectPtr<WebKitWebContext> context;
  WebKitWebContext* read_for = nullptr;
  PendingSpelling what;
  std::optional<std::string> users_choice;
  bool laid_out = false;
};

// Readings wait for the one under way: the engine has one checker for the
// whole program, and enchant's folder is named by the environment, which
// only the main thread changes.
struct Readings {
  std::deque<std::unique_ptr<Reading>> waiting;
  bool under_way = false;
  GObjectPtr<WebKitWebContext> read_for;  // the context of the reading under way
};

Readings& readings() {
  static Readings all;
  return all;
}

void start_next_reading();

// On a thread of its own, so that the main loop runs on: the engine reads
// every dictionary in this call, with an enchant broker of its own that
// nothing else uses, and stores the list it checks with as the last step.
// Spell checking is off until the main thread switches it on afterwards,
// so the pages ask for no checks meanwhile; a menu opened in a field then
// finds no dictionary and offers no spelling entries.
void read_dictionaries(GTask* task, gpointer, gpointer data, GCancellable*) noexcept {
  const auto* reading = static_cast<Reading*>(data);
  std::vector<const gchar*> list;
  for (const auto& name : reading->what.languages) list.push_back(name.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_spell_checking_languages(reading->read_for, list.data());
  // This thread has a malloc arena of its own, where what the reading used
  // only for a while would otherwise stay (about 2.5 MiB).
  malloc_trim(0);
  g_task_return_boolean(task, TRUE);
}

void on_dictionaries_read(GObject*, GAsyncResult* result, gpointer) noexcept {
  const auto* reading = static_cast<Reading*>(g_task_get_task_data(G_TASK(result)));
  // Put back so that programs started from here see the user's own folder.
  if (reading->laid_out) {
    if (reading->users_choice) {
      g_setenv("ENCHANT_CONFIG_DIR", reading->users_choice->c_str(), TRUE);
    } else {
      g_unsetenv("ENCHANT_CONFIG_DIR");
    }
  }
  Readings& all = readings();
  const GObjectPtr<WebKitWebContext> read_for = std::move(all.read_for);
  webkit_web_context_set_spell_checking_enabled(read_for.get(), TRUE);
  all.under_way = false;
  start_next_reading();
}

// The engine promises nothing about threads. Its setter in the 2.50
// releases only fills the one checker, which start_next_reading() makes on
// the main thread first, and stores the list it checks with as its last
// step; later releases are read on the main thread until they are checked
// the same way.
bool engine_reads_dictionaries_on_any_thread(guint major, guint minor) { return major == 2 && minor == 50; }

void start_next_reading() {
  Readings& all = readings();
  if (all.under_way || all.waiting.empty()) return;
  std::unique_ptr<Reading> reading = std::move(all.waiting.front());
  all.waiting.pop_front();
  if (const char* chosen = g_getenv("ENCHANT_CONFIG_DIR")) reading->users_choice = chosen;
  const SpellingPlaces places{reading->what.directory, user_enchant_directory(), reading->what.own_dictionaries,
                              system_dictionary_directories()};
  reading->laid_out = lay_out_spelling_directory(places, reading->what.languages);
  // Enchant takes its folder from the environment when the engine asks it
  // for a dictionary, and keeps the files it opened then.
  if (reading->laid_out) g_setenv("ENCHANT_CONFIG_DIR", reading->what.directory.c_str(), TRUE);
  // The engine's checker is made on the main thread, once for the program
  // (it opens enchant's modules); the reading thread only fills it.
  webkit_web_context_get_spell_checking_languages(reading->context.get());
  all.under_way = true;
  all.read_for = std::move(reading->context);
  reading->read_for = all.read_for.get();
  GTask* task = g_task_new(nullptr, nullptr, on_dictionaries_read, nullptr);
  g_task_set_task_data(task, reading.release(), [](gpointer data) { delete static_cast<Reading*>(data); });
  if (engine_reads_dictionaries_on_any_thread(webkit_get_major_version(), webkit_get_minor_version())) {
    g_task_run_in_thread(task, read_dictionaries);
  } else {
    // The main loop waits for the reading, as the engine expects.
    read_dictionaries(task, nullptr, g_task_get_task_data(task), nullptr);
  }
  g_object_unref(task);
}

}  // namespace

void start_spell_checking(WebKitWebContext* context) {
  auto* pending = static_cast<PendingSpelling*>(g_object_steal_data(G_OBJECT(context), kPendingSpelling));
  if (!pending) return;
  const std::unique_ptr<PendingSpelling> owned(pending);
  readings().waiting.push_back(
      std::make_unique<Reading>(Reading{GObjectPtr<WebKitWebContext>::ref(context), nullptr, std::move(*pending), {}, false}));
  start_next_reading();
}

}  // namespace kelto::runtime
