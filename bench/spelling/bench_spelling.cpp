// Spelling benchmark: how well the text fields' spell checking serves
// Persian prose, with the program's own dictionaries and with the system's
// alone (Debian's myspell-fa), as a user of either would see it.
//
// For each, it lays out enchant's folder as the runtime does when a field
// first takes focus (lay_out_spelling_directory(), for the shell's
// languages) and asks enchant as the engine does: the text is cut into
// words by ICU's word boundaries, every piece with a word status is a word,
// and a word is flagged when no dictionary accepts it. It prints
//   - the share of the text's word tokens that are flagged (goal: at most
//     3 % on ordinary prose),
//   - for every accepted Persian token of two letters or more, one typo of
//     each kind (a letter deleted, a letter inserted, a letter replaced,
//     two neighbours swapped, at places and with letters drawn from a fixed
//     seed), and the share of those typos that are flagged (goal: at least
//     70 %); a typo that makes another word cannot be caught by a
//     dictionary and counts as missed,
//   - what reading the dictionaries costs at first focus: the time
//     start_spell_checking() holds the main thread, the time until spell
//     checking is on (the reading runs off the main thread) and the
//     anonymous memory it adds, each measured in a fresh process of its own
//     (the engine keeps what it read for the whole process), median of five.
//
//   bench_spelling [text-file]     (default: prose-fa.txt beside this file)

#include <enchant.h>
#include <unicode/ubrk.h>
#include <unicode/ustring.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kelto/config/config.h"
#include "kelto/runtime/gobject_ptr.h"
#include "kelto/runtime/spelling.h"

namespace {

namespace fs = std::filesystem;
using kelto::runtime::SpellingPlaces;

constexpr char32_t kJoiner = 0x200C;
// The letters a Persian keyboard types, for inserted and replaced letters.
constexpr char32_t kLetters[] = U"آابپتثجچحخدذرزژسشصضطظعغفقکگلمنوهی";

struct DictionarySet {
  const char* name;
  std::string own_dictionaries;  // empty: the system's alone
};

std::vector<std::string> shell_languages() {
  auto config = kelto::config::materialise();
  return config ? config.value().spelling_languages : std::vector<std::string>{"fa_IR", "en_US"};
}

// enchant's folder for `set` under `scratch`, laid out as the runtime lays
// out its own; the user's enchant folder is an empty one of the scratch.
SpellingPlaces places_for(const DictionarySet& set, const fs::path& scratch) {
  const fs::path root = scratch / set.name;
  fs::create_directories(root / "no-dictionaries");
  return SpellingPlaces{(root / "spelling").string(), (root / "user-enchant").string(),
                        set.own_dictionaries.empty() ? (root / "no-dictionaries").string() : set.own_dictionaries,
                        kelto::runtime::system_dictionary_directories()};
}

// The engine's check: a word is right when any of the dictionaries takes it.
class Checker {
 public:
  Checker(const SpellingPlaces& places, const std::vector<std::string>& languages) {
    kelto::runtime::lay_out_spelling_directory(places, languages);
    g_setenv("ENCHANT_CONFIG_DIR", places.directory.c_str(), TRUE);
    broker_ = enchant_broker_init();
    for (const auto& language : languages) {
      if (!enchant_broker_dict_exists(broker_, language.c_str())) continue;
      if (EnchantDict* dict = enchant_broker_request_dict(broker_, language.c_str())) {
        dicts_.push_back(dict);
        loaded_ += " " + language;
      }
    }
    g_unsetenv("ENCHANT_CONFIG_DIR");
  }
  ~Checker() {
    for (EnchantDict* dict : dicts_) enchant_broker_free_dict(broker_, dict);
    enchant_broker_free(broker_);
  }
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  bool accepts(const std::string& word) const {
    return std::any_of(dicts_.begin(), dicts_.end(), [&](EnchantDict* dict) {
      return enchant_dict_check(dict, word.data(), static_cast<ssize_t>(word.size())) == 0;
    });
  }
  const std::string& loaded() const { return loaded_; }
  // The file enchant read a language's dictionary from.
  std::string words_file(const std::string& language, const SpellingPlaces& places) const {
    const fs::path link = fs::path(places.directory) / "hunspell" / (language + ".dic");
    std::error_code error;
    const fs::path target = fs::read_symlink(link, error);
    return error ? "(found by enchant itself)" : target.string();
  }

 private:
  EnchantBroker* broker_ = nullptr;
  std::vector<EnchantDict*> dicts_;
  std::string loaded_;
};

std::u16string utf16_of(const std::string& text) {
  std::u16string out(text.size() + 1, u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &length, text.data(), static_cast<int32_t>(text.size()),
                &status);
  out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
  return out;
}

std::string utf8_of(const std::u16string& text) {
  std::string out(text.size() * 3 + 1, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, text.data(), static_cast<int32_t>(text.size()),
              &status);
  out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
  return out;
}

// The words of `text` as the engine cuts them: ICU's word boundaries, the
// pieces that have a word status.
std::vector<std::string> words_of(const std::string& text) {
  const std::u16string wide = utf16_of(text);
  std::vector<std::string> words;
  UErrorCode status = U_ZERO_ERROR;
  UBreakIterator* breaks = ubrk_open(UBRK_WORD, "fa", wide.data(), static_cast<int32_t>(wide.size()), &status);
  if (U_FAILURE(status)) return words;
  int32_t start = ubrk_first(breaks);
  for (int32_t end = ubrk_next(breaks); end != UBRK_DONE; start = end, end = ubrk_next(breaks)) {
    if (ubrk_getRuleStatus(breaks) == UBRK_WORD_NONE) continue;
    words.push_back(utf8_of(wide.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start))));
  }
  ubrk_close(breaks);
  return words;
}

std::u32string code_points(const std::string& word) {
  std::u32string out;
  glong count = 0;
  gunichar* chars = g_utf8_to_ucs4_fast(word.c_str(), static_cast<glong>(word.size()), &count);
  for (glong i = 0; i < count; ++i) out.push_back(static_cast<char32_t>(chars[i]));
  g_free(chars);
  return out;
}

std::string utf8_of(const std::u32string& word) {
  std::string out;
  for (char32_t c : word) {
    char buffer[6];
    out.append(buffer, static_cast<std::size_t>(g_unichar_to_utf8(static_cast<gunichar>(c), buffer)));
  }
  return out;
}

bool is_persian_letter(char32_t c) { return c >= 0x0600 && c <= 0x06FF && g_unichar_isalpha(static_cast<gunichar>(c)); }

// A fixed sequence of draws, so that every run makes the same typos.
class Draws {
 public:
  std::size_t below(std::size_t bound) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>((state_ >> 33) % bound);
  }

 private:
  unsigned long long state_ = 20240601;
};

enum Kind { kDeletion, kInsertion, kSubstitution, kSwap, kKinds };
constexpr const char* kKindNames[kKinds] = {"deletion", "insertion", "substitution", "swap"};

// One typo of `kind` in `word`, at a letter (never the joiner); nothing when
// the word has no place for it.
std::optional<std::u32string> typo(const std::u32string& word, Kind kind, Draws& draws) {
  std::vector<std::size_t> letters;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] != kJoiner) letters.push_back(i);
  }
  constexpr std::size_t kLetterCount = std::size(kLetters) - 1;
  std::u32string out = word;
  switch (kind) {
    case kDeletion:
      out.erase(letters[draws.below(letters.size())], 1);
      return out;
    case kInsertion:
      out.insert(draws.below(word.size() + 1), 1, kLetters[draws.below(kLetterCount)]);
      return out;
    case kSubstitution: {
      const std::size_t at = letters[draws.below(letters.size())];
      char32_t letter = word[at];
      while (letter == word[at]) letter = kLetters[draws.below(kLetterCount)];
      out[at] = letter;
      return out;
    }
    case kSwap: {
      std::vector<std::size_t> pairs;
      for (std::size_t i = 0; i + 1 < word.size(); ++i) {
        if (word[i] != kJoiner && word[i + 1] != kJoiner && word[i] != word[i + 1]) pairs.push_back(i);
      }
      if (pairs.empty()) return std::nullopt;
      const std::size_t at = pairs[draws.below(pairs.size())];
      std::swap(out[at], out[at + 1]);
      return out;
    }
    case kKinds:
      break;
  }
  return std::nullopt;
}

double percent(std::size_t part, std::size_t whole) {
  return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

void measure_text(const DictionarySet& set, const std::vector<std::string>& languages,
                  const std::vector<std::string>& words, const fs::path& scratch) {
  const SpellingPlaces places = places_for(set, scratch);
  const Checker checker(places, languages);
  std::size_t flagged = 0;
  std::vector<std::string> flagged_words;
  std::size_t made[kKinds] = {};
  std::size_t caught[kKinds] = {};
  Draws draws;
  for (const auto& word : words) {
    if (!checker.accepts(word)) {
      ++flagged;
      if (std::find(flagged_words.begin(), flagged_words.end(), word) == flagged_words.end()) {
        flagged_words.push_back(word);
      }
      continue;
    }
    const std::u32string letters = code_points(word);
    const auto persian = std::count_if(letters.begin(), letters.end(), is_persian_letter);
    if (persian < 2) continue;
    for (int kind = 0; kind < kKinds; ++kind) {
      const auto changed = typo(letters, static_cast<Kind>(kind), draws);
      if (!changed) continue;
      ++made[kind];
      if (!checker.accepts(utf8_of(*changed))) ++caught[kind];
    }
  }
  std::size_t all_made = 0;
  std::size_t all_caught = 0;
  for (int kind = 0; kind < kKinds; ++kind) {
    all_made += made[kind];
    all_caught += caught[kind];
  }
  std::printf("\n%s (loaded:%s; Persian from %s)\n", set.name, checker.loaded().c_str(),
              checker.words_file("fa_IR", places).c_str());
  std::printf("  word tokens flagged: %zu of %zu = %.1f %%  (goal: at most 3 %%)\n", flagged, words.size(),
              percent(flagged, words.size()));
  std::printf("  typos caught: %zu of %zu = %.1f %%  (goal: at least 70 %%)\n", all_caught, all_made,
              percent(all_caught, all_made));
  for (int kind = 0; kind < kKinds; ++kind) {
    std::printf("    %-12s %4zu of %4zu = %.1f %%\n", kKindNames[kind], caught[kind], made[kind],
                percent(caught[kind], made[kind]));
  }
  std::string listed;
  for (const auto& word : flagged_words) listed += " " + word;
  std::printf("  flagged words (%zu distinct):%s\n", flagged_words.size(), listed.c_str());
}

long own_anonymous_kb() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Pss_Anon:", 0) == 0) return std::stol(line.substr(9));
  }
  return 0;
}

// In a process of its own: the runtime's spelling start for `set`, as the
// first focus runs it, on a web context of its own. Prints the time it held
// the main thread, the time until spell checking was on, both in ms, and
// the anonymous memory added, in kB.
int measure_load(const DictionarySet& set, const fs::path& scratch) {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  const SpellingPlaces places = places_for(set, scratch);
  g_setenv("ENCHANT_CONFIG_DIR", places.user_enchant.c_str(), TRUE);
  const auto languages = shell_languages();
  WebKitWebContext* context = webkit_web_context_new();
  kelto::runtime::enable_spell_checking(context, languages, places.directory, places.own_dictionaries);
  const long before_kb = own_anonymous_kb();
  const auto start = std::chrono::steady_clock::now();
  auto ms_since_start = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  kelto::runtime::start_spell_checking(context);
  const double held_ms = ms_since_start();
  while (!webkit_web_context_get_spell_checking_enabled(context)) g_main_context_iteration(nullptr, TRUE);
  const double ready_ms = ms_since_start();
  const long after_kb = own_anonymous_kb();
  std::printf("%.1f %.1f %ld\n", held_ms, ready_ms, after_kb - before_kb);
  g_object_unref(context);
  return 0;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void report_load_costs(const std::vector<DictionarySet>& sets, const char* self, const fs::path& scratch) {
  constexpr int kRuns = 5;
  std::vector<std::vector<double>> held(sets.size()), ready(sets.size()), memory(sets.size());
  for (int run = 0; run < kRuns; ++run) {
    for (std::size_t i = 0; i < sets.size(); ++i) {
      const std::string folder = (scratch / ("load-" + std::to_string(run) + "-" + std::to_string(i))).string();
      const std::string index = std::to_string(i);
      const char* argv[] = {self, "--load", index.c_str(), folder.c_str(), nullptr};
      gchar* out = nullptr;
      gint status = 0;
      if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                        nullptr, &status, nullptr) ||
          !g_spawn_check_wait_status(status, nullptr)) {
        g_free(out);
        continue;
      }
      double held_ms = 0, ready_ms = 0;
      long kb = 0;
      if (out && std::sscanf(out, "%lf %lf %ld", &held_ms, &ready_ms, &kb) == 3) {
        held[i].push_back(held_ms);
        ready[i].push_back(ready_ms);
        memory[i].push_back(static_cast<double>(kb) / 1024.0);
      }
      g_free(out);
    }
  }
  std::printf("\nfirst focus: the spelling start, each in a fresh process, median of %d\n", kRuns);
  for (std::size_t i = 0; i < sets.size(); ++i) {
    std::printf("  %-24s %7.1f ms on the main thread, %7.1f ms until on  %+6.1f MiB anonymous  (%zu runs)\n",
                sets[i].name, median(held[i]), median(ready[i]), median(memory[i]), held[i].size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<DictionarySet> sets{{"program's dictionaries", BENCH_OWN_DICTIONARIES},
                                        {"system's dictionaries", ""}};
  if (argc == 4 && std::string(argv[1]) == "--load") {
    const auto index = static_cast<std::size_t>(std::atoi(argv[2]));
    return index < sets.size() ? measure_load(sets[index], argv[3]) : 1;
  }
  const std::string text_file = argc > 1 ? argv[1] : BENCH_SPELLING_TEXT;
  std::ifstream in(text_file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "bench_spelling: cannot read %s\n", text_file.c_str());
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  const auto words = words_of(text.str());

  std::string pattern = (fs::temp_directory_path() / "kelto-bench-spelling-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path scratch(pattern);
  const auto languages = shell_languages();
  std::string listed;
  for (const auto& language : languages) listed += " " + language;
  std::printf("spelling benchmark: %s, %zu word tokens; languages:%s\n", text_file.c_str(), words.size(),
              listed.c_str());
  for (const auto& set : sets) measure_text(set, languages, words, scratch);
  report_load_costs(sets, argv[0], scratch);
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}
