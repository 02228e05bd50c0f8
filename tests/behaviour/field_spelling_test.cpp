// Spelling on the word under the pointer: a right click on a misspelled word
// of an <input> or a <textarea>, with the caret elsewhere, offers that word's
// suggestions, and Learn, Ignore and a suggestion act on it; so does a right
// click on the word's last letter, there and in editable content. A right
// click inside a selection keeps the selection. Persian is checked with the
// program's own dictionary, which knows the commonest words and the
// zero-width non-joiner, and a learned word stays learned in a new start.

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <enchant.h>

#include "fixture.h"
#include "kelto/runtime/gobject_ptr.h"
#include "ui_helpers.h"

namespace kelto::testing {
namespace {

// The fields' fonts and lines are set, so that a test can tell where a word
// is drawn from the text alone.
constexpr char kPage[] = R"(<!doctype html>
<style>
  body { margin: 0 }
  input, textarea { position: absolute; left: 10px; width: 460px; padding: 4px; border: 2px solid;
                    font: 24px sans-serif; line-height: 32px; box-sizing: border-box }
  input { height: 44px }
  textarea { height: 100px }
</style>
<input id=line style="top:10px" spellcheck=true>
<textarea id=area style="top:70px" spellcheck=true></textarea>
<input id=persian-line dir=rtl lang=fa style="top:190px" spellcheck=true>
<textarea id=persian-area dir=rtl lang=fa style="top:250px" spellcheck=true></textarea>
<div id=rich contenteditable=true style="position:absolute;left:10px;top:360px;width:460px;font:24px sans-serif"></div>
)";

// Where the characters [start, start + length) of a field's value are drawn,
// in the view: the middle of their box, or with `inset` that many pixels
// inside their box's end in reading order. The field's lines are its value's
// lines (no wrapping), in one direction, so a word's place follows from the
// widths of the text before it on its line, measured in the field's font.
// Editable content has the boxes of its text itself.
constexpr char kWordPoint[] = R"JS(
  const field = document.getElementById(args.id);
  const style = getComputedStyle(field);
  const rtl = style.direction === 'rtl';
  let x, y;
  if (!('value' in field)) {
    const range = document.createRange();
    range.setStart(field.firstChild, args.start);
    range.setEnd(field.firstChild, args.start + args.length);
    const box = range.getBoundingClientRect();
    const along = args.inset === undefined ? box.width / 2 : box.width - args.inset;
    x = rtl ? box.right - along : box.left + along;
    y = box.top + box.height / 2;
    return [Math.round(x), Math.round(y)];
  }
  const context = document.createElement('canvas').getContext('2d');
  context.font = `${style.fontSize} ${style.fontFamily}`;
  const lineStart = field.value.lastIndexOf('\n', args.start - 1) + 1;
  const line = field.value.slice(0, lineStart).split('\n').length - 1;
  const before = context.measureText(field.value.slice(lineStart, args.start)).width;
  const word = context.measureText(field.value.substr(args.start, args.length)).width;
  const box = field.getBoundingClientRect();
  const along = before + (args.inset === undefined ? word / 2 : word - args.inset);
  x = rtl ? box.right - parseFloat(style.borderRightWidth) - parseFloat(style.paddingRight) - along
          : box.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft) + along;
  const lineHeight = parseFloat(style.lineHeight);
  y = field.localName === 'input'
      ? box.top + box.height / 2
      : box.top + parseFloat(style.borderTopWidth) + parseFloat(style.paddingTop) + lineHeight * (line + 0.5);
  return [Math.round(x), Math.round(y)];
)JS";

// One item of the menu as shown: its text without mnemonic marks.
struct ShownItem {
  GtkMenuItem* widget = nullptr;
  std::string label;
  WebKitContextMenuAction action = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
};

std::string describe(const std::vector<ShownItem>& items) {
  std::string out;
  for (const auto& item : items) out += "[" + item.label + "] ";
  return out;
}

// Learned words go to a personal word list of the test's own.
class FieldSpelling : public ShellTest {
 protected:
  void SetUp() override { setenv("ENCHANT_CONFIG_DIR", words_.path().c_str(), 1); }
  void TearDown() override {
    unsetenv("ENCHANT_CONFIG_DIR");
    ShellTest::TearDown();
  }

  void start() {
    start_shell(kPage);
    ASSERT_TRUE(wait_for_load());
    // After the shell's own handler: the menu as the shell leaves it.
    g_signal_connect(view(), "context-menu", G_CALLBACK(on_menu), this);
    gtk_widget_grab_focus(GTK_WIDGET(view()));
    // The dictionaries are read once a text field first takes focus.
    run_js("document.getElementById('line').focus(); return null;");
    WebKitWebContext* context = webkit_web_view_get_context(view());
    ASSERT_TRUE(wait_until([&] { return webkit_web_context_get_spell_checking_enabled(context); }));
  }

  // Gives field `id` (or editable content) its text and selection, focused.
  void fill(const std::string& id, const std::string& value, int start, int end) {
    run_js("const f = document.getElementById(" + nlohmann::json(id).dump() + "); const text = " +
           nlohmann::json(value).dump() + "; const start = " + std::to_string(start) + ", end = " +
           std::to_string(end) + R"(; f.focus();
      if ('value' in f) { f.value = text; f.setSelectionRange(start, end); return null; }
      f.textContent = text;
      getSelection().setBaseAndExtent(f.firstChild, start, f.firstChild, end);
      return null;)");
  }

  // The field's selection: [start, end, selected text].
  nlohmann::json selection(const std::string& id) {
    return run_js("const f = document.getElementById(" + nlohmann::json(id).dump() + R"();
      if ('value' in f) return [f.selectionStart, f.selectionEnd, f.value.slice(f.selectionStart, f.selectionEnd)];
      const s = getSelection();
      const [a, b] = [s.anchorOffset, s.focusOffset].sort((x, y) => x - y);
      return s.anchorNode === f.firstChild && s.focusNode === f.firstChild ? [a, b, s.toString()] : null;)");
  }

  // Where `part` starts in `text`, and how long `text` is, in the page's
  // characters (UTF-16 units), as fields count them.
  int index_of(const std::string& text, const std::string& part) {
    return run_js("return " + nlohmann::json(text).dump() + ".indexOf(" + nlohmann::json(part).dump() + ");")
        .get<int>();
  }
  int length_of(const std::string& text) {
    return run_js("return " + nlohmann::json(text).dump() + ".length;").get<int>();
  }
  nlohmann::json value_of(const std::string& id) {
    return run_js("return document.getElementById(" + nlohmann::json(id).dump() + ").value;");
  }

  // Right-clicks the characters [start, start + length) of field `id` (see
  // kWordPoint) and returns the menu shown there.
  std::vector<ShownItem> menu_on(const std::string& id, int start, int length, std::optional<int> inset = {}) {
    nlohmann::json args{{"id", id}, {"start", start}, {"length", length}};
    if (inset) args["inset"] = *inset;
    const auto point = run_js("const args = " + args.dump() + ";" + kWordPoint);
    if (!point.is_array()) return {};
    close_menu();
    items_.clear();
    click_at(view(), point[0].get<int>(), point[1].get<int>(), 3);
    GtkMenu* menu = nullptr;
    wait_until([&] {
      GList* menus = gtk_menu_get_for_attach_widget(GTK_WIDGET(view()));
      for (GList* m = menus; m; m = m->next) {
        if (gtk_widget_get_mapped(GTK_WIDGET(m->data))) menu = GTK_MENU(m->data);
      }
      return menu != nullptr && !items_.empty();
    });
    menu_ = menu;
    if (!menu) return {};
    // The engine's actions, in the order of the shown items.
    std::vector<ShownItem> items;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    std::size_t n = 0;
    for (GList* c = children; c; c = c->next) {
      if (!GTK_IS_MENU_ITEM(c->data) || GTK_IS_SEPARATOR_MENU_ITEM(c->data)) continue;
      ShownItem item;
      item.widget = GTK_MENU_ITEM(c->data);
      for (const char* p = gtk_menu_item_get_label(item.widget); p && *p; ++p) {
        if (*p != '_') item.label.push_back(*p);
      }
      if (n < items_.size()) item.action = items_[n++];
      items.push_back(std::move(item));
    }
    g_list_free(children);
    EXPECT_EQ(n, items_.size()) << "the shown menu is not the engine's: " << describe(items);
    return items;
  }

  // Closes the shown menu; the engine has handled its end once a script's
  // round trip through the web process is over.
  void close_menu() {
    if (!menu_) return;
    SignalWait closed(menu_, "deactivate");
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu_));
    EXPECT_TRUE(closed.wait()) << "the menu did not close";
    menu_ = nullptr;
    page_round_trip();
  }

  // Whether `word`, the whole value of field `id`, is flagged: the menu on
  // it offers to learn it.
  bool flagged(const std::string& id, const std::string& word) {
    fill(id, word, 0, 0);
    const auto items = menu_on(id, 0, length_of(word));
    EXPECT_FALSE(items.empty()) << "no menu on " << word;
    const bool learnable = find(items, WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING) != nullptr;
    close_menu();
    return learnable;
  }

  static const ShownItem* find(const std::vector<ShownItem>& items, WebKitContextMenuAction action) {
    auto found = std::find_if(items.begin(), items.end(), [&](const ShownItem& i) { return i.action == action; });
    return found == items.end() ? nullptr : &*found;
  }

  // What every personal word list holds.
  std::string learned() {
    std::string words;
    for (const char* name : {"en_US.dic", "fa_IR.dic", "fa.dic"}) words += read_file(words_.file(name));
    return words;
  }

  TempDir words_;

 private:
  // The actions of the menu's items that are not separators, as the shell
  // leaves them.
  static gboolean on_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                          gpointer data) {
    auto* self = static_cast<FieldSpelling*>(data);
    self->items_.clear();
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
      if (!webkit_context_menu_item_is_separator(item)) {
        self->items_.push_back(webkit_context_menu_item_get_stock_action(item));
      }
    }
    return FALSE;
  }
  std::vector<WebKitContextMenuAction> items_;
  GtkMenu* menu_ = nullptr;
};

enum class Act { Learn, Ignore, FirstSuggestion };

TEST_F(FieldSpelling, TheWordUnderThePointerIsCheckedAndActedOnWithTheCaretElsewhere) {
  struct Row {
    const char* name;
    const char* field;
    const char* value;
    const char* word;  // misspelled, once in the value
    int caret;         // away from the word
    Act act;
  };
  const Row rows[] = {
      {"English in a line, learned", "line", "first wrods here", "wrods", 0, Act::Learn},
      {"English on a textarea's second line, ignored", "area", "a first line\nsome speling here", "speling", 0,
       Act::Ignore},
      {"English in a textarea, a suggestion taken", "area", "the recieve word", "recieve", 16,
       Act::FirstSuggestion},
      {"Persian in a right-to-left line, learned", "persian-line", "این کتاپ خوب است", "کتاپ", 0, Act::Learn},
      {"Persian on a right-to-left textarea's second line, ignored", "persian-area", "سطر اول\nاین مدرصه خوب است",
       "مدرصه", 0, Act::Ignore},
  };
  start();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int start = index_of(row.value, row.word);
    const int length = length_of(row.word);
    fill(row.field, row.value, row.caret, row.caret);

    const auto items = menu_on(row.field, start, length);
    ASSERT_FALSE(items.empty()) << "no menu";
    const ShownItem* suggestion = find(items, WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS);
    const ShownItem* learn = find(items, WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING);
    const ShownItem* ignore = find(items, WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING);
    ASSERT_TRUE(learn && ignore) << describe(items);
    ASSERT_TRUE(suggestion || find(items, WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND)) << describe(items);
    // The word is what the entries act on.
    EXPECT_EQ(selection(row.field), (nlohmann::json{start, start + length, row.word}));

    std::string expected = row.value;
    switch (row.act) {
      case Act::Learn:
        gtk_menu_item_activate(learn->widget);
        break;
      case Act::Ignore:
        gtk_menu_item_activate(ignore->widget);
        break;
      case Act::FirstSuggestion:
        ASSERT_NE(suggestion, nullptr) << describe(items);
        expected.replace(expected.find(row.word), std::string(row.word).size(), suggestion->label);
        gtk_menu_item_activate(suggestion->widget);
        break;
    }
    close_menu();
    if (row.act == Act::Learn) {
      EXPECT_TRUE(wait_until([&] { return learned().find(row.word) != std::string::npos; }))
          << "the word under the pointer was not learned";
    }
    EXPECT_TRUE(wait_until([&] { return value_of(row.field) == expected; })) << value_of(row.field);
    if (row.act != Act::FirstSuggestion) {
      // Learned or ignored, the word is no longer flagged.
      fill(row.field, row.value, row.caret, row.caret);
      const auto again = menu_on(row.field, start, length);
      ASSERT_FALSE(again.empty()) << "no menu";
      EXPECT_EQ(find(again, WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING), nullptr) << describe(again);
      close_menu();
    }
  }
}

// The words Debian's Persian dictionary lacks are known, and words joined
// with the joiner are words; a typo is still a typo, in a joined word too.
TEST_F(FieldSpelling, PersianIsCheckedWithADictionaryThatKnowsIt) {
  struct Row {
    const char* word;
    bool misspelled;
  };
  const Row rows[] = {
      {"برای", false}, {"یک", false},    {"ندارد", false}, {"تأیید", false}, {"ارائه", false},
      {"خطای", false}, {"کتاب‌ها", false}, {"کتابها", false}, {"کتاب‌فروشی", false},
      // Being typed: the second part is still to come.
      {"تازه‌", false},
      {"کتاپ", true}, {"ارائهه", true}, {"کتاپ‌ها", true},
  };
  start();
  for (const auto& row : rows) {
    EXPECT_EQ(flagged("persian-line", row.word), row.misspelled) << row.word;
  }
}

// Learn puts the word in the user's personal word list, where the next
// start, and any other program that spells with enchant, finds it.
TEST_F(FieldSpelling, ALearnedWordIsKeptAfterARestart) {
  const std::string word = "مدرصه";
  start();
  ASSERT_TRUE(flagged("persian-line", word));
  fill("persian-line", word, 0, 0);
  const auto items = menu_on("persian-line", 0, length_of(word));
  const ShownItem* learn = find(items, WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING);
  ASSERT_NE(learn, nullptr) << describe(items);
  gtk_menu_item_activate(learn->widget);
  close_menu();
  ASSERT_TRUE(wait_until([&] { return read_file(words_.file("fa_IR.dic")).find(word) != std::string::npos; }))
      << "the word is not in the user's list";

  // A new start of the program, on a data directory of its own (the
  // running window holds this one), lays out its spelling folder when its
  // field takes focus; a new reader of that folder, as the engine of that
  // process reads it, knows the word.
  const std::string page = words_.file("page.html");
  std::ofstream(page) << "<!doctype html><textarea autofocus lang=fa>" << word << "</textarea>";
  const std::string data_home = words_.file("restarted");
  BackgroundProgram restarted({test_shell_executable()},
                              {"KELTO_TEST_HTML_FILE=" + page, std::string("KELTO_TEST_BASE_URI=") + kPanelUri,
                               "XDG_DATA_HOME=" + data_home, "XDG_CACHE_HOME=" + words_.file("cache"),
                               "GSETTINGS_BACKEND=memory"});
  ASSERT_TRUE(restarted.started());
  const std::string folder = data_home + "/" + settings::kIdentifier + "/spelling";
  ASSERT_TRUE(wait_until([&] { return g_file_test((folder + "/fa_IR.dic").c_str(), G_FILE_TEST_IS_SYMLINK); },
                         allowed_ms(30000)))
      << restarted.err();
  restarted.send(SIGTERM);
  restarted.wait(allowed_ms(10000));
  setenv("ENCHANT_CONFIG_DIR", folder.c_str(), 1);
  EnchantBroker* broker = enchant_broker_init();
  EnchantDict* dictionary = enchant_broker_request_dict(broker, "fa_IR");
  setenv("ENCHANT_CONFIG_DIR", words_.path().c_str(), 1);
  ASSERT_NE(dictionary, nullptr) << enchant_broker_get_error(broker);
  EXPECT_EQ(enchant_dict_check(dictionary, word.c_str(), -1), 0) << "the new start does not know the word";
  EXPECT_NE(enchant_dict_check(dictionary, "کتاپ", -1), 0);
  enchant_broker_free_dict(broker, dictionary);
  enchant_broker_free(broker);
}

// As in desktop editors, a right click inside a selection keeps it, and
// the menu's entries act on all of it.
TEST_F(FieldSpelling, ARightClickInsideASelectionKeepsIt) {
  struct Row {
    const char* name;
    const char* field;
    const char* value;
    const char* selected;  // once in the value
    const char* clicked;   // a word inside the selection
  };
  const Row rows[] = {
      {"two words of a line, one misspelled", "line", "first wrods here", "first wrods", "wrods"},
      {"Persian words of a right-to-left textarea", "persian-area", "سطر اول\nاین مدرصه خوب است", "مدرصه خوب",
       "خوب"},
  };
  start();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int start = index_of(row.value, row.selected);
    const int end = start + length_of(row.selected);
    fill(row.field, row.value, start, end);
    const auto items = menu_on(row.field, index_of(row.value, row.clicked), length_of(row.clicked));
    ASSERT_FALSE(items.empty()) << "no menu";
    EXPECT_EQ(selection(row.field), (nlohmann::json{start, end, row.selected}));
    const ShownItem* copy = find(items, WEBKIT_CONTEXT_MENU_ACTION_COPY);
    ASSERT_NE(copy, nullptr) << describe(items);
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, "", -1);
    gtk_menu_item_activate(copy->widget);
    close_menu();
    std::string copied;
    EXPECT_TRUE(wait_until([&] {
      runtime::GCharPtr text(gtk_clipboard_wait_for_text(clipboard));
      copied = text ? text.get() : "";
      return copied == row.selected;
    })) << copied;
  }
}

// The engine puts the caret at the boundary nearest the pointer, which for
// the trailing half of a word's last letter is the word's end, where it
// checks the next word. A right click anywhere on the word is on the word;
// where no menu entry takes the word, the caret is where the engine put it.
TEST_F(FieldSpelling, TheLastLetterOfAWordIsOnTheWord) {
  struct Row {
    const char* name;
    const char* field;
    const char* value;
    const char* word;  // once in the value
    bool misspelled;
  };
  const Row rows[] = {
      {"English line", "line", "first wrods here", "wrods", true},
      {"English at the end of a textarea", "area", "some text\nand wrods", "wrods", true},
      {"Persian right-to-left line", "persian-line", "این کتاپ خوب است", "کتاپ", true},
      {"editable content", "rich", "first wrods here", "wrods", true},
      {"a word spelled right", "line", "first words here", "words", false},
      {"a word spelled right in editable content", "rich", "first words here", "words", false},
  };
  start();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int start = index_of(row.value, row.word);
    const int end = start + length_of(row.word);
    fill(row.field, row.value, 0, 0);
    const auto items = menu_on(row.field, start, end - start, 3);
    ASSERT_FALSE(items.empty()) << "no menu";
    EXPECT_EQ(find(items, WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING) != nullptr, row.misspelled) << describe(items);
    if (row.misspelled) {
      EXPECT_EQ(selection(row.field), (nlohmann::json{start, end, row.word}));
    } else {
      EXPECT_TRUE(wait_until([&] { return selection(row.field) == nlohmann::json{end, end, ""}; }))
          << selection(row.field);
    }
    close_menu();
  }
}

// A page with a menu of its own gets the caret where the engine put it.
TEST_F(FieldSpelling, APageThatKeepsTheMenuFromShowingHasTheCaretWhereTheEngineMovedIt) {
  start();
  run_js("addEventListener('contextmenu', (e) => { e.preventDefault(); window.asked = true; }); return null;");
  fill("line", "first wrods here", 0, 0);
  const auto point = run_js(std::string("const args = {id: 'line', start: 6, length: 5, inset: 3};") + kWordPoint);
  ASSERT_TRUE(point.is_array()) << point;
  click_at(view(), point[0].get<int>(), point[1].get<int>(), 3);
  ASSERT_TRUE(wait_until([&] { return run_js("return window.asked === true;") == true; }));
  EXPECT_TRUE(wait_until([&] { return selection("line") == nlohmann::json{11, 11, ""}; })) << selection("line");
}

}  // namespace
}  // namespace kelto::testing
