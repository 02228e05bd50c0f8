#include <algorithm>

#include "fixture.h"
#include "ui_helpers.h"

namespace kelto::testing {
namespace {

// Asks for the position and keeps the outcome: "position", or the error code
// (1 PERMISSION_DENIED; 2 POSITION_UNAVAILABLE when allowed on a machine
// without a location service).
constexpr char kAskForPosition[] = R"(
  window.__outcome = null;
  navigator.geolocation.getCurrentPosition(() => { window.__outcome = 'position'; },
                                           (e) => { window.__outcome = e.code; });
  return null;)";
constexpr char kPage[] = "<!doctype html><p>panel</p>";
const std::string kOtherOrigin = "https://other." + std::string(settings::kProductDomain);

class LocationPrompt : public ShellTest {
 protected:

  // Waits for the page's answer; fails the test on a dialog meanwhile.
  nlohmann::json outcome_without_prompt() {
    nlohmann::json outcome;
    bool prompted = false;
    wait_until([&] {
      prompted = prompted || !dialogs_over(window()).empty();
      outcome = run_js("return window.__outcome;");
      return prompted || !outcome.is_null();
    });
    EXPECT_FALSE(prompted) << "asked again although the answer was known";
    return outcome;
  }

  nlohmann::json outcome_after(GtkDialog* dialog, const std::function<void(GtkDialog*)>& choose) {
    choose(dialog);
    nlohmann::json outcome;
    EXPECT_TRUE(wait_until([&] { return !(outcome = run_js("return window.__outcome;")).is_null(); }))
        << "the page got no answer";
    return outcome;
  }
};

bool is_denied(const nlohmann::json& outcome) { return outcome == 1; }

struct AnswerRow {
  const char* name;
  std::function<void(GtkDialog*)> choose;
  bool denied;
  bool remembered;
};

const AnswerRow kAnswers[] = {
    {"Allow", [](GtkDialog* d) { EXPECT_TRUE(press_button(d, "Allow")); }, false, true},
    {"Deny", [](GtkDialog* d) { EXPECT_TRUE(press_button(d, "Deny")); }, true, true},
    {"ClosedWithoutAnAnswer", [](GtkDialog* d) { gtk_dialog_response(d, GTK_RESPONSE_DELETE_EVENT); }, true,
     false},
};

// Test output names the row, not the bytes of its functions.
void PrintTo(const AnswerRow& row, std::ostream* out) { *out << row.name; }

class LocationAnswer : public LocationPrompt, public ::testing::WithParamInterface<AnswerRow> {};

TEST_P(LocationAnswer, ReachesThePageAndHoldsForItsOrigin) {
  const AnswerRow& row = GetParam();
  start_shell(kPage);
  ASSERT_TRUE(wait_for_load());
  run_js(kAskForPosition);
  GtkDialog* prompt = wait_for_dialog();
  ASSERT_NE(prompt, nullptr) << "no location prompt";
  EXPECT_NE(dialog_text(prompt).find(settings::kPanelOrigin), std::string::npos) << dialog_text(prompt);
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(prompt)));
  const auto outcome = outcome_after(prompt, row.choose);
  EXPECT_EQ(is_denied(outcome), row.denied) << outcome;

  // A new document of the same origin: the engine asks again, and the shell
  // answers from memory when the user answered.
  load_html(kPage, kPanelUri);
  run_js(kAskForPosition);
  if (row.remembered) {
    EXPECT_EQ(is_denied(outcome_without_prompt()), row.denied);
  } else {
    GtkDialog* again = wait_for_dialog();
    ASSERT_NE(again, nullptr) << "no prompt after the dialog was closed";
    EXPECT_TRUE(is_denied(outcome_after(again, [](GtkDialog* d) { press_button(d, "Deny"); })));
  }

  // Another origin is asked about on its own.
  load_html(kPage, kOtherOrigin + "/");
  run_js(kAskForPosition);
  GtkDialog* other = wait_for_dialog();
  ASSERT_NE(other, nullptr) << "another origin was answered from this one's answer";
  EXPECT_NE(dialog_text(other).find(kOtherOrigin), std::string::npos) << dialog_text(other);
  outcome_after(other, [](GtkDialog* d) { press_button(d, "Deny"); });
}

INSTANTIATE_TEST_SUITE_P(Rows, LocationAnswer, ::testing::ValuesIn(kAnswers),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

TEST_F(LocationPrompt, RequestsWhileThePromptIsOpenShareItsAnswer) {
  // The frame has a document (and so a location request) of its own, of the
  // same origin.
  start_shell(R"(<!doctype html><iframe srcdoc="<p>frame</p>"></iframe>)");
  ASSERT_TRUE(wait_for_load());
  run_js(R"(
    window.__outcomes = [];
    for (const w of [window, document.querySelector('iframe').contentWindow]) {
      w.navigator.geolocation.getCurrentPosition(() => __outcomes.push('position'), (e) => __outcomes.push(e.code));
    }
    return null;)");
  GtkDialog* prompt = wait_for_dialog();
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(dialogs_over(window()).size(), 1u);
  // Closing is no answer to remember, so a request that was not waiting on
  // this dialog would raise a second one.
  gtk_dialog_response(prompt, GTK_RESPONSE_DELETE_EVENT);
  nlohmann::json outcomes;
  EXPECT_TRUE(wait_until([&] { return (outcomes = run_js("return __outcomes;")).size() == 2; }));
  EXPECT_EQ(outcomes, nlohmann::json({1, 1}));
  EXPECT_TRUE(dialogs_over(window()).empty());
}

}  // namespace
}  // namespace kelto::testing
