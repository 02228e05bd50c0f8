// The main window's keys are one table (kelto/shell/key_table.h): the window
// binds its keys, and the README, the manual page and the metainfo list
// its rows, each as the table writes them. A key added, changed or dropped
// in the table fails here until every document says the same; the message
// shows the lines the document should hold.

#include "kelto/shell/key_table.h"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "kelto/runtime/ascii_text.h"
#include "kelto/shell/main_window.h"

namespace kelto::shell {
namespace {

// The search resumes after the inserted text, so a replacement that contains `from` is not matched
// again. Turning "-" into "\-" in "a-b" finds index 1 and goes on at 3, the "b"; resuming at 1
// would find the same hyphen without end. `from` must not be empty.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Strips spaces and tabs. For "  <ul> " the first kept index is 2 and the last is 5, giving 5 - 2
// + 1 = 4 characters. A blank line returns early, so the second search always finds something.
std::string trimmed(const std::string& line) {
  const auto first = line.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return line.substr(first, line.find_last_not_of(" \t") - first + 1);
}

// A file that cannot be opened gives no lines, so its section comes out empty and the comparison
// with the table fails.
std::vector<std::string> lines_of(const std::string& relative_path) {
  std::ifstream in(std::string(KELTO_SOURCE_DIR) + "/" + relative_path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines after the first line `start` (compared trimmed) up to the first
// line for which `ends` holds; empty when `start` is missing.
std::vector<std::string> section(const std::vector<std::string>& lines, const std::string& start,
                                 const std::function<bool(const std::string&)>& ends) {
  auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return trimmed(l) == start; });
  std::vector<std::string> found;
  if (it == lines.end()) return found;
  // Stepping past the start line first matters for the manual page, where ".SH KEYS" would itself
  // satisfy `ends`. The closing line is left out, and without one the section runs to the end of
  // the file.
  for (++it; it != lines.end() && !ends(trimmed(*it)); ++it) found.push_back(trimmed(*it));
  return found;
}

// --- The three documents, each with the way it writes a row ---------------

std::vector<std::string> readme_rows() {
  // The separator directly follows the heading that section() starts from, so it counts as the
  // first expected line.
  std::vector<std::string> rows{"|---|---|"};
  for (const KeyRow& row : key_table()) rows.push_back("| " + written_keys(row) + " | " + row.description + " |");
  return rows;
}

std::vector<std::string> readme_section() {
  return section(lines_of("README.md"), "| Keys | What they do |",
                 [](const std::string& line) { return !line.starts_with("|"); });
}

// Backslashes go first. In the other order the backslash added for a hyphen would be escaped too,
// and "a-b" would end as "a\e-b".
std::string roff(const std::string& text) { return replaced(replaced(text, "\\", "\\e"), "-", "\\-"); }

std::vector<std::string> man_rows() {
  std::vector<std::string> rows;
  for (const KeyRow& row : key_table()) {
    std::string keys;
    for (const Key& key : row.keys) {
      if (!keys.empty()) keys += ", ";
      // The font escapes are added after roff() has run on the key, as it would otherwise escape
      // their backslashes. "Ctrl+keypad -" becomes "\fBCtrl+keypad \-\fR".
      keys += "\\fB" + roff(written_key(key)) + "\\fR";
    }
    const std::string words = roff(row.description);
    // The description must not be empty, because substr(1) throws on an empty string;
    // EachKeyDoesOneThing checks that for the table.
    rows.insert(rows.end(), {".TP", keys, runtime::ascii_uppercase(words.substr(0, 1)) + words.substr(1) + "."});
  }
  return rows;
}

std::vector<std::string> man_section() {
  return section(lines_of("config/packaging/kelto-writing.1.in"), ".SH KEYS",
                 [](const std::string& line) { return line.starts_with(".SH") || line == ".PP"; });
}

// The ampersand goes first, or the one in a new "&lt;" would be escaped again to "&amp;lt;".
std::string xml(const std::string& text) {
  return replaced(replaced(replaced(text, "&", "&amp;"), "<", "&lt;"), ">", "&gt;");
}

std::vector<std::string> metainfo_rows() {
  // The opening tag is expected but "</ul>" is not, since metainfo_section() stops before it.
  std::vector<std::string> rows{"<ul>"};
  for (const KeyRow& row : key_table()) {
    rows.push_back("<li>" + xml(written_keys(row) + ": " + row.description) + "</li>");
  }
  return rows;
}

std::vector<std::string> metainfo_section() {
  return section(lines_of("config/application.metainfo.xml.in"), "<p>Keyboard shortcuts:</p>",
                 [](const std::string& line) { return line == "</ul>"; });
}

// Pairs the lines built from the table with the lines read from the document; both are functions,
// so the work happens inside the test.
struct Document {
  const char* name;
  std::function<std::vector<std::string>()> expected;
  std::function<std::vector<std::string>()> found;
};

TEST(KeyDocs, EveryDocumentListsTheKeyTable) {
  const std::vector<Document> documents = {
      {"README.md, the table under \"| Keys | What they do |\"", readme_rows, readme_section},
      {"config/packaging/kelto-writing.1.in, the entries of .SH KEYS before any .PP", man_rows, man_section},
      {"config/application.metainfo.xml.in, the list after <p>Keyboard shortcuts:</p>", metainfo_rows,
       metainfo_section},
  };
  for (const Document& document : documents) {
    const std::string expected = joined(document.expected());
    EXPECT_EQ(joined(document.found()), expected) << document.name << " should read:\n" << expected;
  }
}

// --- The table itself ----------------------------------------------------

TEST(KeyTable, TheWindowBindsTheTablesKeys) {
  // Reduces a binding to values that compare with ==. The vectors are compared in order, so the
  // same bindings in another sequence fail too.
  auto tie = [](const runtime::KeyBinding& b) { return std::tuple(b.keyval, b.modifiers, b.action, b.after_page); };
  std::vector<std::tuple<std::uint32_t, runtime::KeyModifiers, runtime::WindowAction, bool>> window, table;
  for (const auto& binding : main_window_behaviour().keys) window.push_back(tie(binding));
  for (const auto& binding : key_bindings()) table.push_back(tie(binding));
  EXPECT_EQ(window, table);
}

TEST(KeyTable, EachKeyDoesOneThing) {
  // The action is left out of the tuple, so one key with two actions counts as a duplicate. The
  // same key and modifiers may appear twice if after_page differs.
  std::set<std::tuple<std::uint32_t, runtime::KeyModifiers, bool>> bound;
  for (const auto& binding : key_bindings()) {
    EXPECT_TRUE(bound.emplace(binding.keyval, binding.modifiers, binding.after_page).second)
        << "key value " << binding.keyval << " is bound twice";
  }
  // Checks the written names as well: two different key values that read the same would be
  // indistinguishable in the documents.
  std::set<std::string> written;
  for (const KeyRow& row : key_table()) {
    EXPECT_FALSE(row.keys.empty());
    EXPECT_FALSE(std::string(row.description).empty()) << written_keys(row);
    for (const Key& key : row.keys) EXPECT_TRUE(written.insert(written_key(key)).second) << written_key(key);
  }
}

TEST(KeyTable, KeysAreWrittenAsOnTheKeyboard) {
  // In "Ctrl++" the first plus is the separator and the second the key. Keypad keys carry the word
  // "keypad", which tells them from the same characters on the main keys.
  const std::vector<std::pair<Key, std::string>> cases = {
      {{GDK_KEY_F, runtime::KeyModifiers::Control}, "Ctrl+F"},
      {{GDK_KEY_G, runtime::KeyModifiers::ControlShift}, "Ctrl+Shift+G"},
      {{GDK_KEY_F3, runtime::KeyModifiers::Shift}, "Shift+F3"},
      {{GDK_KEY_Left, runtime::KeyModifiers::Alt}, "Alt+Left"},
      {{GDK_KEY_plus, runtime::KeyModifiers::Control}, "Ctrl++"},
      {{GDK_KEY_underscore, runtime::KeyModifiers::Control}, "Ctrl+_"},
      {{GDK_KEY_KP_Subtract, runtime::KeyModifiers::Control}, "Ctrl+keypad -"},
      {{GDK_KEY_KP_0, runtime::KeyModifiers::Control}, "Ctrl+keypad 0"},
      {{GDK_KEY_Escape, runtime::KeyModifiers::None}, "Escape"},
  };
  for (const auto& [key, written] : cases) EXPECT_EQ(written_key(key), written);
}

}  // namespace
}  // namespace kelto::shell
