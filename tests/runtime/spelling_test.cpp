/*
 * Checks how spelling languages are chosen from locale names, how hunspell affix text is adapted
 * to the zero-width joiner character U+200C, and how dictionaries and personal word lists are laid
 * out on disk. The first tests are tables of input and expected text that touch no files. The
 * later ones share a fixture that builds a temporary folder tree, runs the layout on it, and then
 * looks at whether each resulting entry is a link, a file of its own or absent.
 */
#include "kelto/runtime/spelling.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace kelto::runtime {
namespace {

using Names = std::vector<std::string>;

// A codeset is dropped, and a bare language gives way to a regional name already taken:
// fa_IR.UTF-8, fa_IR, fa.UTF-8 and fa all come down to fa_IR. That is also in the extra list, so
// it appears once. Regions stay distinct, so en_GB does not displace en_US, and a @latin modifier
// becomes the script part in sr_Latn_RS.
TEST(SpellingLanguages, TheLocaleFirstThenTheExtraOnesEachDictionaryOnce) {
  const Names extra = {"fa_IR", "en_US"};
  struct Row {
    const char* name;
    Names locale_names;
    Names expected;
  };
  const Row rows[] = {
      {"C locale", {"C"}, {"fa_IR", "en_US"}},
      {"POSIX with a codeset", {"POSIX.UTF-8", "C"}, {"fa_IR", "en_US"}},
      {"Persian locale", {"fa_IR.UTF-8", "fa_IR", "fa.UTF-8", "fa", "C"}, {"fa_IR", "en_US"}},
      {"German locale", {"de_DE.UTF-8", "de_DE", "de.UTF-8", "de", "C"}, {"de_DE", "fa_IR", "en_US"}},
      {"bare language kept without a region", {"nl", "C"}, {"nl", "fa_IR", "en_US"}},
      {"English elsewhere", {"en_GB.UTF-8", "en_GB", "en", "C"}, {"en_GB", "fa_IR", "en_US"}},
      {"modifier", {"sr_RS@latin", "sr@latin", "C"}, {"sr_Latn_RS", "sr_Latn", "fa_IR", "en_US"}},
      {"LANGUAGE with several", {"fa_AF", "fa", "en_US", "en", "C"}, {"fa_AF", "en_US", "fa_IR"}},
  };
  for (const auto& row : rows) EXPECT_EQ(spelling_languages(row.locale_names, extra), row.expected) << row.name;
}

// C names no language, so with nothing extra the result is empty, with no default put in.
TEST(SpellingLanguages, NothingExtraMeansOnlyTheLocale) {
  EXPECT_EQ(spelling_languages(Names{"C"}, {}), Names{});
  EXPECT_EQ(spelling_languages(Names{"de_DE"}, {}), Names{"de_DE"});
}

TEST(SpellingLanguages, PersianIsWrittenWithTheJoiner) {
  EXPECT_TRUE(writes_words_with_joiner("fa_IR"));
  EXPECT_TRUE(writes_words_with_joiner("fa"));
  EXPECT_FALSE(writes_words_with_joiner("en_US"));
  EXPECT_FALSE(writes_words_with_joiner("fr"));
}

// The result is the whole affix text, or nullopt when its encoding is not declared as UTF-8, since
// the joiner is then not written as these bytes.
TEST(AffixesIgnoringJoiner, AddsTheJoinerToWhatHunspellIgnores) {
  const std::string joiner = "\u200c";
  struct Row {
    const char* name;
    std::string affixes;
    std::optional<std::string> expected;
  };
  // An existing IGNORE line takes the joiner before its trailing blanks and carriage return, so
  // the line's ending is kept. A new line goes at the end, after a newline is supplied if the text
  // lacks one. Text that already ignores the joiner comes back unchanged.
  const Row rows[] = {
      {"encoding only, as the Persian dictionary", "SET UTF-8\n", "SET UTF-8\nIGNORE " + joiner + "\n"},
      {"no final newline", "SET UTF-8", "SET UTF-8\nIGNORE " + joiner + "\n"},
      {"lower-case encoding, CRLF", "SET utf-8\r\nTRY abc\r\n", "SET utf-8\r\nTRY abc\r\nIGNORE " + joiner + "\n"},
      {"existing IGNORE line is extended",
       "SET UTF-8\nIGNORE \u064b\u064c  \r\nTRY x\n",
       "SET UTF-8\nIGNORE \u064b\u064c" + joiner + "  \r\nTRY x\n"},
      {"already ignored", "SET UTF-8\nIGNORE " + joiner + "\n", "SET UTF-8\nIGNORE " + joiner + "\n"},
      {"not UTF-8", "SET ISO8859-1\nTRY abc\n", std::nullopt},
      {"no encoding is ISO 8859-1 to hunspell", "TRY abc\n", std::nullopt},
      {"a word starting with SET is no encoding", "SETTING UTF-8\n", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(affixes_ignoring_joiner(row.affixes), row.expected) << row.name;
}

TEST(AffixesBreakingAtJoiner, LetsWordsBreakAndEndAtTheJoiner) {
  const std::string j = "\u200c";
  // Three patterns: a break at a joiner inside a word, at its start (^) and at its end ($).
  const std::string ours = "BREAK " + j + "\nBREAK ^" + j + "\nBREAK " + j + "$\n";
  struct Row {
    const char* name;
    std::string affixes;
    std::optional<std::string> expected;
  };
  // The number after BREAK must match the entries that follow. A table of 2 grows to 5, with the
  // new entries placed straight after the count. Without a table, hunspell's three default hyphen
  // patterns are written out too, giving 6, because a table replaces those defaults.
  const Row rows[] = {
      {"no table: hunspell's hyphens kept", "SET UTF-8\nTRY abc",
       "SET UTF-8\nTRY abc\nBREAK 6\nBREAK -\nBREAK ^-\nBREAK -$\n" + ours},
      {"a table of its own grows", "SET UTF-8\nBREAK 2\nBREAK -\nBREAK _\nTRY x\n",
       "SET UTF-8\nBREAK 5\n" + ours + "BREAK -\nBREAK _\nTRY x\n"},
      {"already breaking at the joiner", "SET UTF-8\nBREAK 1\nBREAK " + j + "\n",
       "SET UTF-8\nBREAK 1\nBREAK " + j + "\n"},
      {"not UTF-8", "SET ISO8859-1\n", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(affixes_breaking_at_joiner(row.affixes), row.expected) << row.name;
}

namespace fs = std::filesystem;

// A folder of the test's own, with the places spelling looks in under it.
class SpellingFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string.
    std::string pattern = (fs::temp_directory_path() / "kelto-spelling-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Only paths are set here; a test creates the folders it needs through write().
    places_ = {path("data/spelling"), path("config/enchant"), path("own"), {path("system-a"), path("system-b")}};
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string path(const std::string& relative) const { return (root_ / relative).string(); }
  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // code under test reads it.
  void write(const std::string& relative, const std::string& text) const {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }
  // A missing file reads as an empty string, so this alone cannot tell missing from empty.
  std::string read(const std::string& relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Where a file of the runtime's folder leads: the file it links to, or
  // "copy" for a file of its own.
  std::string leads_to(const std::string& relative) const {
    // Unlike in read() and write(), the name is taken below data/spelling.
    const fs::path file = root_ / "data/spelling" / relative;
    // symlink_status does not follow the link, so a link whose target is missing still counts as
    // present.
    if (!fs::exists(fs::symlink_status(file))) return "nothing";
    if (!fs::is_symlink(file)) return "copy";
    return fs::relative(fs::read_symlink(file), root_).string();
  }
  bool lay_out(std::vector<std::string> languages) { return lay_out_spelling_directory(places_, languages); }

  fs::path root_;
  SpellingPlaces places_;
};

TEST_F(SpellingFolders, EachLanguageIsReadFromTheFirstFolderThatHasItsDictionary) {
  const std::string ignoring = "SET UTF-8\nIGNORE \u200c\n";
  // The expected text comes from the function tested above, so this test checks which change is
  // applied, not its exact wording.
  const std::string breaking = *affixes_breaking_at_joiner("SET UTF-8\n");
  struct Row {
    const char* name;
    std::vector<std::string> holders;  // folders holding the language's two files
    std::string language;
    std::string affixes;  // where the runtime's affix file leads, or "copy"
    std::string words;
    std::string copied;  // what a copy holds
  };
  // The user's folder wins over the program's, and that over the system's, in list order. Only
  // Persian affixes from the program or the system are changed, hence copied; the word file is
  // linked even then.
  const Row rows[] = {
      {"the program's Persian over the system's, breaking at the joiner", {"own", "system-a"}, "fa_IR", "copy",
       "own/fa_IR.dic", breaking},
      {"the user's own over the program's, as it is", {"config/enchant/hunspell", "own"}, "fa_IR",
       "config/enchant/hunspell/fa_IR.aff", "config/enchant/hunspell/fa_IR.dic", ""},
      {"the system's Persian through a copy that ignores the joiner", {"system-b"}, "fa_IR", "copy",
       "system-b/fa_IR.dic", ignoring},
      {"English as it is, the first system folder first", {"system-a", "system-b"}, "en_US",
       "system-a/en_US.aff", "system-a/en_US.dic", ""},
      {"the program's English as it is", {"own"}, "en_US", "own/en_US.aff", "own/en_US.dic", ""},
      {"nowhere: nothing left from before", {}, "fa_IR", "nothing", "nothing", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one fixture, so without this a dictionary from an earlier row could win in a
    // later one.
    fs::remove_all(root_);
    for (const auto& holder : row.holders) {
      write(holder + "/" + row.language + ".aff", "SET UTF-8\n");
      write(holder + "/" + row.language + ".dic", "1\nword\n");
    }
    // What an earlier start laid out.
    write("data/spelling/hunspell/" + row.language + ".aff", "SET UTF-8\n");
    write("data/spelling/hunspell/" + row.language + ".dic", "1\nold\n");
    // Plain files already stand where the links should go; the layout has to replace them, or
    // remove them when no folder has the language.
    ASSERT_TRUE(lay_out({row.language}));
    EXPECT_EQ(leads_to("hunspell/" + row.language + ".aff"), row.affixes);
    EXPECT_EQ(leads_to("hunspell/" + row.language + ".dic"), row.words);
    if (row.affixes == "copy") {
      EXPECT_EQ(read("data/spelling/hunspell/" + row.language + ".aff"), row.copied);
    }
  }
}

TEST_F(SpellingFolders, PersonalWordListsAreTheUsersOwn) {
  // The user's list, whose last word has no line end, and the lists an
  // earlier version kept in the runtime's folder.
  write("config/enchant/fa_IR.dic", "کتاپ\nwrods");
  // One word the user already has, one new word given twice, and an empty line: only the new word
  // may be added, and once.
  write("data/spelling/fa_IR.dic", "wrods\nمدرصه\n\nمدرصه\n");
  write("data/spelling/en_US.dic", "speling\n");
  ASSERT_TRUE(lay_out({"fa_IR", "en_US", "de_DE"}));
  // The new word starts on its own line although the user's list did not end with a line end.
  EXPECT_EQ(read("config/enchant/fa_IR.dic"), "کتاپ\nwrods\nمدرصه\n");
  EXPECT_EQ(read("config/enchant/en_US.dic"), "speling\n");
  // No dictionary exists for these languages here, yet both lists of each are linked, including
  // the .exc ones that nothing wrote before.
  for (const char* list : {"fa_IR.dic", "fa_IR.exc", "en_US.dic", "en_US.exc", "de_DE.dic", "de_DE.exc"}) {
    EXPECT_EQ(leads_to(list), std::string("config/enchant/") + list) << list;
  }
  // A word learned since, through the link, stays with the next start.
  std::ofstream(root_ / "data/spelling/fa_IR.dic", std::ios::app) << "خوبب\n";
  // The second run finds links instead of plain files, and must neither lose the learned word nor
  // add the list to itself.
  ASSERT_TRUE(lay_out({"fa_IR", "en_US"}));
  EXPECT_EQ(read("config/enchant/fa_IR.dic"), "کتاپ\nwrods\nمدرصه\nخوبب\n");
  EXPECT_EQ(leads_to("fa_IR.dic"), "config/enchant/fa_IR.dic");
}

TEST_F(SpellingFolders, AUserWhoPointsEnchantAtTheRuntimesFolderHasItAsItIs) {
  // With both places the same, a link to the user's list would point at itself, so the layout
  // returns false and the list stays a plain file.
  places_.user_enchant = places_.directory;
  write("data/spelling/fa_IR.dic", "کتاپ\n");
  EXPECT_FALSE(lay_out({"fa_IR"}));
  EXPECT_EQ(leads_to("fa_IR.dic"), "copy");
  EXPECT_EQ(leads_to("hunspell/fa_IR.aff"), "nothing");
}

}  // namespace
}  // namespace kelto::runtime
