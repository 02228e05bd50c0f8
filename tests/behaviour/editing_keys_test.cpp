// The editing keys of a text editor, in each kind of text field, with the
// Latin layout alone and with the Persian layout first and active. Some are
// the engine's, some the window's (the ones the engine misses): either way
// each acts once, and a page that takes a key keeps it.

#include <gdk/gdkkeysyms.h>

#include <cstring>
#include <string>
#include <vector>

#include "keyboard_layouts.h"
#include "ui_helpers.h"

namespace kelto::testing {
namespace {

constexpr auto kCtrl = GDK_CONTROL_MASK;
constexpr auto kCtrlShift = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK);

struct Key {
  guint keyval;
  GdkModifierType modifiers;
};

// Three fields, a paragraph outside them, and a page that counts the keys
// it sees and takes the ones it is told to (by their key codes, the same in
// every layout).
constexpr char kPage[] = R"(<!doctype html>
<input id=input>
<textarea id=textarea></textarea>
<div id=rich contenteditable style="min-height: 2em"></div>
<p id=words>words outside the fields</p>
<script>
  window.__seen = [];
  window.__taken = [];
  addEventListener('keydown', (e) => {
    __seen.push(e.key);
    if (e.ctrlKey && __taken.includes((e.shiftKey ? 'Shift+' : '') + e.code)) e.preventDefault();
  });
  const field = (kind) => document.getElementById(kind);
  const plain = (text) => text.replace(/\u00a0/g, ' ');
  window.__text = (kind) => plain('value' in field(kind) ? field(kind).value : field(kind).textContent);
  window.__markup = (kind) => field(kind).innerHTML.replace(/&nbsp;/g, ' ');
  window.__select = (kind, start, end) => {
    const f = field(kind);
    f.focus();
    if ('value' in f) return f.setSelectionRange(start, end);
    getSelection().setBaseAndExtent(f.firstChild, start, f.firstChild, end);
  };
  window.__selected = (kind) => {
    const f = field(kind);
    return 'value' in f ? f.value.slice(f.selectionStart, f.selectionEnd) : plain(String(getSelection()));
  };
</script>)";

// The field's text after the edit every row starts from.
constexpr char kTyped[] = "one two three";

// The clipboard as a formatted copy leaves it: the text, and the same in HTML.
void copy_formatted_to_clipboard(const char* text, const char* html) {
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add(list, gdk_atom_intern_static_string("text/html"), 0, 1);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  struct Content {
    std::string text, html;
  };
  gtk_clipboard_set_with_data(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets, guint(count),
      [](GtkClipboard*, GtkSelectionData* data, guint info, gpointer content) {
        const auto& c = *static_cast<Content*>(content);
        if (info == 1) {
          gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                 reinterpret_cast<const guchar*>(c.html.data()), gint(c.html.size()));
        } else {
          gtk_selection_data_set_text(data, c.text.c_str(), -1);
        }
      },
      [](GtkClipboard*, gpointer content) { delete static_cast<Content*>(content); }, new Content{text, html});
  gtk_target_table_free(targets, count);
  gtk_target_list_unref(list);
}

std::string clipboard_text() {
  gchar* raw = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::string text = raw ? raw : "";
  g_free(raw);
  return text;
}

struct Layouts {
  const char* name;
  const char* layouts;
  bool persian_first;
};

class EditingKeys : public KeyboardLayouts, public ::testing::WithParamInterface<Layouts> {
 protected:
  void SetUp() override {
    start_shell(kPage);
    ASSERT_TRUE(wait_for_load());
    use_layouts(GetParam().layouts);
  }

  // The key as the active layout gives it: with the Persian layout first, a
  // letter comes with its Persian symbol and only its key code is Latin.
  void press(const Key& key) {
    if (GetParam().persian_first) {
      press_in_first_layout(key.keyval, key.modifiers);
    } else {
      press_key(window(), key.keyval, key.modifiers);
    }
  }

  // Keys reach the page one after another, each once the engine and the
  // window are done with the one before; once the page has seen F2, what
  // the keys before it did is done.
  void press_and_finish(const std::vector<Key>& keys) {
    run_js("__seen = []; return null;");
    for (const Key& key : keys) press(key);
    press_key(window(), GDK_KEY_F2, GdkModifierType(0));
    ASSERT_TRUE(wait_until([&] { return run_js("return __seen.includes('F2');") == true; }))
        << "the page never saw the keys";
  }

  // An empty field in which "one two three" was typed in one edit, with
  // the caret or the selection from `start` to `end`.
  void type_into(const std::string& kind, int start, int end) {
    run_js("const f = document.getElementById('" + kind + "'); f.focus();" +
           "if ('value' in f) f.value = ''; else f.textContent = ''; return null;");
    webkit_web_view_execute_editing_command_with_argument(view(), "InsertText", kTyped);
    ASSERT_TRUE(wait_until([&] { return run_js("return __text('" + kind + "');") == kTyped; }));
    run_js("__select('" + kind + "', " + std::to_string(start) + ", " + std::to_string(end) + "); return null;");
  }

  std::string text_of(const std::string& kind) { return run_js("return __text('" + kind + "');"); }
  std::string markup_of(const std::string& kind) { return run_js("return __markup('" + kind + "');"); }
};

constexpr int kEnd = 13;   // after "three"
constexpr int kThree = 8;  // before "three"
const Key kUndo{GDK_KEY_z, kCtrl};

struct Row {
  const char* name;
  std::vector<Key> keys;
  int start, end;                     // the caret or selection the keys are pressed with
  const char* text;                   // the field's text afterwards
  const char* rich_markup = nullptr;  // the rich field's markup, where it differs from the text
  const char* selected = nullptr;
  const char* clipboard = nullptr;
};

TEST_P(EditingKeys, EachKeyActsOnceInEveryKindOfField) {
  const std::vector<Row> rows = {
      {"Ctrl+Z undoes the edit", {kUndo}, kEnd, kEnd, ""},
      {"Ctrl+Shift+Z redoes it", {kUndo, {GDK_KEY_Z, kCtrlShift}}, kEnd, kEnd, kTyped},
      {"Ctrl+Y redoes it", {kUndo, {GDK_KEY_y, kCtrl}}, kEnd, kEnd, kTyped},
      {"Ctrl+B bolds the selection", {{GDK_KEY_b, kCtrl}}, kThree, kEnd, kTyped, "one two <b>three</b>"},
      {"Ctrl+I italicises it", {{GDK_KEY_i, kCtrl}}, kThree, kEnd, kTyped, "one two <i>three</i>"},
      {"Ctrl+U underlines it", {{GDK_KEY_u, kCtrl}}, kThree, kEnd, kTyped, "one two <u>three</u>"},
      {"Ctrl+A selects the field's text", {{GDK_KEY_a, kCtrl}}, kEnd, kEnd, kTyped, nullptr, kTyped},
      {"Ctrl+X cuts", {{GDK_KEY_x, kCtrl}}, kThree, kEnd, "one two ", nullptr, "", "three"},
      {"Ctrl+C copies", {{GDK_KEY_c, kCtrl}}, kThree, kEnd, kTyped, nullptr, "three", "three"},
      {"Ctrl+V pastes", {{GDK_KEY_v, kCtrl}}, kEnd, kEnd, "one two three four", "one two three <b>four</b>"},
      {"Ctrl+Shift+V pastes the text alone", {{GDK_KEY_V, kCtrlShift}}, kEnd, kEnd, "one two three four"},
      {"Ctrl+Backspace deletes the word before", {{GDK_KEY_BackSpace, kCtrl}}, kEnd, kEnd, "one two "},
      {"Ctrl+Delete deletes the word after", {{GDK_KEY_Delete, kCtrl}}, kThree, kThree, "one two "},
  };
  for (const char* kind : {"input", "textarea", "rich"}) {
    const bool rich = std::strcmp(kind, "rich") == 0;
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(kind) + ": " + row.name);
      copy_formatted_to_clipboard(" four", " <b>four</b>");
      type_into(kind, row.start, row.end);
      press_and_finish(row.keys);
      EXPECT_EQ(text_of(kind), row.text);
      if (rich) {
        EXPECT_EQ(markup_of(kind), row.rich_markup ? row.rich_markup : row.text);
      }
      if (row.selected) {
        EXPECT_EQ(run_js(std::string("return __selected('") + kind + "');"), row.selected);
      }
      if (row.clipboard) {
        EXPECT_EQ(clipboard_text(), row.clipboard);
      }
    }
  }
}

// Outside the fields the browser's keys stay the browser's: Ctrl+A selects
// the page, Ctrl+C copies the selection, and formatting keys change nothing.
TEST_P(EditingKeys, OutsideTheFieldsSelectAllAndCopyActOnThePage) {
  run_js("document.activeElement.blur(); getSelection().removeAllRanges(); return null;");
  press_and_finish({{GDK_KEY_a, kCtrl}});
  EXPECT_EQ(run_js("return String(getSelection()).includes('words outside the fields');"), true);

  run_js("getSelection().selectAllChildren(document.getElementById('words')); return null;");
  press_and_finish({{GDK_KEY_c, kCtrl}, {GDK_KEY_b, kCtrl}, {GDK_KEY_u, kCtrl}});
  EXPECT_EQ(clipboard_text(), "words outside the fields");
  EXPECT_EQ(run_js("return document.getElementById('words').innerHTML;"), "words outside the fields");
}

// A page that handles a key itself, with preventDefault() in its keydown,
// keeps it: neither the engine nor the window acts on it.
TEST_P(EditingKeys, APageThatTakesAKeyKeepsIt) {
  struct Taken {
    const char* code;  // as the page names it
    Key key;
  };
  const std::vector<Taken> keys = {
      {"KeyZ", kUndo},
      {"Shift+KeyZ", {GDK_KEY_Z, kCtrlShift}},
      {"KeyY", {GDK_KEY_y, kCtrl}},
      {"KeyB", {GDK_KEY_b, kCtrl}},
      {"KeyI", {GDK_KEY_i, kCtrl}},
      {"KeyU", {GDK_KEY_u, kCtrl}},
      {"Shift+KeyV", {GDK_KEY_V, kCtrlShift}},
  };
  copy_formatted_to_clipboard(" four", " <b>four</b>");
  for (const Taken& taken : keys) {
    SCOPED_TRACE(taken.code);
    run_js(std::string("__taken = ['") + taken.code + "']; return null;");
    type_into("rich", kThree, kEnd);
    press_and_finish({taken.key});
    EXPECT_EQ(markup_of("rich"), kTyped);
    EXPECT_EQ(run_js("return __selected('rich');"), "three");
  }
}

// The find bar's entry is the window's own text: editing keys typed there
// leave the page's field alone.
TEST_P(EditingKeys, KeysInTheFindBarLeaveThePageAlone) {
  copy_formatted_to_clipboard(" four", " <b>four</b>");
  type_into("rich", kThree, kEnd);
  press_key(window(), GDK_KEY_f, kCtrl);
  GtkWidget* focus = nullptr;
  ASSERT_TRUE(wait_until([&] { return GTK_IS_ENTRY(focus = gtk_window_get_focus(window())); }))
      << "the find bar took no focus";
  for (const Key& key : std::vector<Key>{kUndo, {GDK_KEY_b, kCtrl}, {GDK_KEY_u, kCtrl}, {GDK_KEY_V, kCtrlShift}}) {
    press(key);
  }
  spin_for(500);  // nothing is to happen, so nothing announces it
  EXPECT_EQ(markup_of("rich"), kTyped);
}

INSTANTIATE_TEST_SUITE_P(Layouts, EditingKeys,
                         ::testing::Values(Layouts{"Latin", "us", false},
                                           Layouts{"PersianFirst", "ir,us", true}),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

}  // namespace
}  // namespace kelto::testing
