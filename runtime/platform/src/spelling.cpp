#include "kelto/runtime/spelling.h"

#include <glib/gstdio.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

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

// The installed files of a dictionary, where enchant looks for them after
// its own directory.
struct InstalledDictionary {
  std::string affixes;
  std::string words;
};

std::optional<InstalledDictionary> find_installed(const std::string& name) {
  for (const gchar* const* dir = g_get_system_data_dirs(); *dir; ++dir) {
    GCharPtr affixes(g_build_filename(*dir, "hunspell", (name + ".aff").c_str(), nullptr));
    GCharPtr words(g_build_filename(*dir, "hunspell", (name + ".dic").c_str(), nullptr));
    if (g_file_test(affixes.get(), G_FILE_TEST_IS_REGULAR) && g_file_test(words.get(), G_FILE_TEST_IS_REGULAR)) {
      GCharPtr real_words(g_canonicalize_filename(words.get(), nullptr));
      return InstalledDictionary{affixes.get(), real_words.get()};
    }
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

// Gives enchant a copy of the dictionary that ignores the joiner, ahead of
// the installed one; without an installed dictionary, or should the copy
// fail, enchant finds what is installed (or nothing) on its own.
void read_dictionary_through_copy(const std::string& name, const std::string& hunspell_dir) {
  const std::string affixes_copy = hunspell_dir + "/" + name + ".aff";
  const std::string words_link = hunspell_dir + "/" + name + ".dic";
  const auto installed = find_installed(name);
  gchar* raw = nullptr;
  gsize size = 0;
  std::optional<std::string> affixes;
  if (installed && g_file_get_contents(installed->affixes.c_str(), &raw, &size, nullptr)) {
    GCharPtr text(raw);
    affixes = affixes_ignoring_joiner(std::string_view(text.get(), size));
  }
  const bool made = affixes && g_file_set_contents(affixes_copy.c_str(), affixes->data(),
                                                   static_cast<gssize>(affixes->size()), nullptr) &&
                    replace_with_link(words_link, installed->words);
  if (!made) {
    // A copy left from an earlier start must not shadow what is installed
    // now.
    g_unlink(words_link.c_str());
    g_unlink(affixes_copy.c_str());
  }
}

}  // namespace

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
  std::optional<std::size_t> ignore_line_end;
  std::size_t start = 0;
  while (start < affixes.size()) {
    std::size_t end = affixes.find('\n', start);
    if (end == std::string_view::npos) end = affixes.size();
    const std::string_view line = affixes.substr(start, end - start);
    if (auto encoding = value_of(line, "SET")) utf8 = names_utf8(*encoding);
    if (auto ignored = value_of(line, "IGNORE")) {
      if (ignored->find(kJoiner) != std::string_view::npos) return std::string(affixes);
      ignore_line_end = start + line.find_last_not_of(" \t\r") + 1;
    }
    start = end + 1;
  }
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

// What enable_spell_checking() leaves on the context for the first call of
// start_spell_checking().
struct PendingSpelling {
  std::vector<std::string> languages;
  std::string directory;
};

constexpr char kPendingSpelling[] = "kelto-pending-spelling";

void enable_spell_checking(WebKitWebContext* context, std::span<const std::string> extra,
                           const std::string& directory) {
  if (extra.empty()) return;
  std::vector<std::string> locale_names;
  for (const gchar* const* name = g_get_language_names(); *name; ++name) locale_names.emplace_back(*name);
  g_object_set_data_full(G_OBJECT(context), kPendingSpelling,
                         new PendingSpelling{spelling_languages(locale_names, extra), directory},
                         [](gpointer data) { delete static_cast<PendingSpelling*>(data); });
}

bool spell_checking_pending(WebKitWebContext* context) {
  return g_object_get_data(G_OBJECT(context), kPendingSpelling) != nullptr;
}

void start_spell_checking(WebKitWebContext* context) {
  auto* pending = static_cast<PendingSpelling*>(g_object_steal_data(G_OBJECT(context), kPendingSpelling));
  if (!pending) return;
  const std::unique_ptr<PendingSpelling> owned(pending);
  // A directory the user chose for enchant is kept, and so are its
  // dictionaries as they are.
  if (!g_getenv("ENCHANT_CONFIG_DIR")) {
    const std::string hunspell_dir = pending->directory + "/hunspell";
    if (g_mkdir_with_parents(hunspell_dir.c_str(), 0700) == 0) {
      for (const auto& name : pending->languages) {
        if (writes_words_with_joiner(name)) read_dictionary_through_copy(name, hunspell_dir);
      }
    }
    // Read by enchant whenever the engine asks it for a dictionary, the
    // next line included.
    g_setenv("ENCHANT_CONFIG_DIR", pending->directory.c_str(), TRUE);
  }
  std::vector<const gchar*> list;
  for (const auto& name : pending->languages) list.push_back(name.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_spell_checking_enabled(context, TRUE);
  webkit_web_context_set_spell_checking_languages(context, list.data());
}

}  // namespace kelto::runtime
