// The spelling dictionaries are read when a text field first takes focus,
// in any frame, and not before: a window that is only read never pays for
// them. Pages cannot reach the script that tells the window.

#include <string>

#include "fixture.h"

namespace kelto::testing {
namespace {

constexpr char kPage[] = R"(<!doctype html>
<button id=button>button</button>
<input id=box type=checkbox>
<input id=read-only value="read only" readonly>
<input id=line value="a line">
<textarea id=area>some text</textarea>
<div id=editable contenteditable>editable text</div>
<div id=host></div>
<iframe id=frame srcdoc="<textarea id=inner>text in a frame</textarea>"></iframe>
<script>
  const root = document.getElementById('host').attachShadow({mode: 'open'});
  root.innerHTML = '<textarea id=shadowed>text in a shadow root</textarea>';
</script>)";

class SpellingStart : public ShellTest {
 protected:
  void start() {
    start_shell(kPage);
    ASSERT_TRUE(wait_for_load());
    gtk_widget_grab_focus(GTK_WIDGET(view()));
  }
  bool spelling_on() { return webkit_web_context_get_spell_checking_enabled(webkit_web_view_get_context(view())); }
  void focus(const std::string& find) { run_js("(" + find + ").focus(); return null;"); }
};

TEST_F(SpellingStart, NothingIsReadUntilAnEditableTakesFocus) {
  start();
  for (const char* find : {"document.getElementById('button')", "document.getElementById('box')",
                           "document.getElementById('read-only')"}) {
    focus(find);
  }
  // The window's script reports a focus before the page answers a later
  // script.
  page_round_trip();
  EXPECT_FALSE(spelling_on());
  EXPECT_EQ(run_js("return typeof window.webkit?.messageHandlers?.editableFocused;"), "undefined")
      << "the page can reach the window's own script";
}

// One editable a case: the engine's spell checking is one for the whole
// program, so once on it stays on.
struct Editable {
  const char* name;
  const char* find;
};

class FirstEditable : public SpellingStart, public ::testing::WithParamInterface<Editable> {};

TEST_P(FirstEditable, StartsIt) {
  start();
  EXPECT_FALSE(spelling_on());
  focus(GetParam().find);
  EXPECT_TRUE(wait_until([&] { return spelling_on(); }));
}

INSTANTIATE_TEST_SUITE_P(
    SpellingStart, FirstEditable,
    ::testing::Values(
        Editable{"TextField", "document.getElementById('line')"},
        Editable{"TextArea", "document.getElementById('area')"},
        Editable{"EditableContent", "document.getElementById('editable')"},
        Editable{"TextAreaInAShadowRoot", "document.getElementById('host').shadowRoot.getElementById('shadowed')"},
        Editable{"TextAreaInAFrame", "document.getElementById('frame').contentDocument.getElementById('inner')"}),
    [](const ::testing::TestParamInfo<Editable>& param_info) { return std::string(param_info.param.name); });

// A panel whose editor takes focus by itself as it loads (autofocus, or its
// own script before the window is active) gets spelling without a click.
struct FocusedAtLoad {
  const char* name;
  const char* page;
};

class FieldFocusedAtLoad : public SpellingStart, public ::testing::WithParamInterface<FocusedAtLoad> {};

TEST_P(FieldFocusedAtLoad, StartsIt) {
  start_shell(GetParam().page);
  ASSERT_TRUE(wait_for_load());
  gtk_widget_grab_focus(GTK_WIDGET(view()));
  EXPECT_TRUE(wait_until([&] { return spelling_on(); }));
}

INSTANTIATE_TEST_SUITE_P(
    SpellingStart, FieldFocusedAtLoad,
    ::testing::Values(FocusedAtLoad{"Autofocus", "<!doctype html><textarea autofocus>text</textarea>"},
                      FocusedAtLoad{"FocusedByThePage", "<!doctype html><div id=e contenteditable>text</div>"
                                                        "<script>document.getElementById('e').focus()</script>"}),
    [](const ::testing::TestParamInfo<FocusedAtLoad>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kelto::testing
