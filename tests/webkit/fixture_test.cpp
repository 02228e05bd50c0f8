// The fixture's own promises: GLib warnings and criticals, unexpected ends
// of the web process and what a test leaves alive fail the test, and waits
// end at their event or their deadline.

#include <gtest/gtest-spi.h>

#include "fixture.h"
#include "kelto/runtime/gobject_ptr.h"

namespace kelto::testing {
namespace {

using runtime::GObjectPtr;

class Fixture : public ShellTest {};

// EXPECT_NONFATAL_FAILURE passes only when its statement reports exactly one nonfatal failure
// whose text holds the given words. Source id 0 is not a valid id, so GLib logs a critical under
// its own domain "GLib" and removes nothing.
TEST_F(Fixture, AGLibCriticalFailsTheTest) {
  EXPECT_NONFATAL_FAILURE((void)g_source_remove(0), "GLib critical from GLib");
}

TEST_F(Fixture, AnUnexpectedEndOfTheWebProcessFailsTheTest) {
  start_shell("<!doctype html><p>panel</p>");
  ASSERT_TRUE(wait_for_load());
  // Only the program's warning is expected here, not the end of the process itself. That leaves
  // one failure for the count below, and the test also fails if the program never warns.
  expect_warning(G_LOG_DOMAIN, "the web process ended");
  ::testing::TestPartResultArray failures;
  {
    // The reporter takes failures away from this test for as long as it lives. The inner block
    // ends it before the assertions below, whose own failures would otherwise land in the array.
    const ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    webkit_web_view_terminate_web_process(view());
    wait_until([&] { return failures.size() > 0; });
  }
  // Checked with ASSERT because reading result 0 from an empty array would abort the whole
  // program.
  ASSERT_EQ(failures.size(), 1);
  EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("the web process ended unexpectedly"),
            std::string::npos);
}

// The failures `body` reports, without failing this test.
std::vector<std::string> failures_of(const std::function<void()>& body) {
  ::testing::TestPartResultArray failures;
  {
    const ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    body();
  }
  std::vector<std::string> messages;
  // The texts are copied out because the array, and the results in it, end with this function.
  for (int i = 0; i < failures.size(); ++i) messages.emplace_back(failures.GetTestPartResult(i).message());
  return messages;
}

TEST_F(Fixture, AWarningFailsTheTestUnlessTheTestExpectsIt) {
  const auto unexpected = failures_of([] { g_warning("a warning nobody expects"); });
  ASSERT_EQ(unexpected.size(), 1u);
  EXPECT_NE(unexpected[0].find("GLib warning from " G_LOG_DOMAIN ": a warning nobody expects"), std::string::npos)
      << unexpected[0];

  // The fragment "an expected" occurs in "an expected warning" but not in "a warning nobody
  // expects".
  expect_warning(G_LOG_DOMAIN, "an expected");
  EXPECT_TRUE(failures_of([] { g_warning("an expected warning"); }).empty());
  // Another domain with the same words is not the expected one.
  EXPECT_EQ(failures_of([] { g_log("Other", G_LOG_LEVEL_WARNING, "an expected warning"); }).size(), 1u);

  expect_warning(G_LOG_DOMAIN, "a warning that never comes");
  // TearDown() runs early here so that its failure can be caught. GoogleTest calls it once more
  // after the body, so it must bear a second run.
  const auto missing = failures_of([&] { TearDown(); });
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_NE(missing[0].find("a warning that never comes"), std::string::npos) << missing[0];
}

TEST_F(Fixture, WhatATestLeavesAliveFailsIt) {
  start_shell("<!doctype html><p>panel</p>");
  ASSERT_TRUE(wait_for_load());
  // This extra reference outlives the shell that TearDown() destroys, which is the leak the test
  // needs.
  WebKitWebView* kept = WEBKIT_WEB_VIEW(g_object_ref(view()));
  const auto failures = failures_of([&] { TearDown(); });
  // The view holds the web context, so neither goes; the window does.
  std::string all;
  for (const auto& failure : failures) all += failure + "\n";
  // One failure is for the view and one for the web context it holds; a third would mean that the
  // window stayed too.
  EXPECT_EQ(failures.size(), 2u) << all;
  EXPECT_NE(all.find("the view of the window main (1 refs) was not finalised"), std::string::npos) << all;
  EXPECT_NE(all.find("the web context"), std::string::npos) << all;
  g_object_unref(kept);
}

TEST_F(Fixture, ASignalWaitEndsAtItsFirstAcceptedEmissionAndThenLetsGo) {
  GObjectPtr<GSimpleAction> action(g_simple_action_new("a", G_VARIANT_TYPE_INT32));
  // args[0] is the action and args[1] the activation's parameter, so this watch takes the value 2
  // and lets 1 pass while staying connected.
  SignalWait second(action.get(), "activate", [](const GValue* args) {
    return g_variant_get_int32(g_value_get_variant(&args[1])) == 2;
  });
  g_action_activate(G_ACTION(action.get()), g_variant_new_int32(1));
  EXPECT_FALSE(second.arrived());
  // An emission during the step that causes it is caught.
  g_action_activate(G_ACTION(action.get()), g_variant_new_int32(2));
  EXPECT_TRUE(second.wait(50));
  // Asked before the next watch is made, since that one connects a handler to the same signal.
  EXPECT_FALSE(g_signal_has_handler_pending(action.get(), g_signal_lookup("activate", G_TYPE_SIMPLE_ACTION), 0, FALSE))
      << "the watch is still connected";

  SignalWait never(action.get(), "activate");
  EXPECT_FALSE(never.wait(50));
}

TEST_F(Fixture, ANegativeNeedsItsWitness) {
  GObjectPtr<GSimpleAction> unwanted_action(g_simple_action_new("unwanted", nullptr));
  GObjectPtr<GSimpleAction> witness_action(g_simple_action_new("witness", nullptr));
  const auto activate_later = [](GSimpleAction* action) {
    // Sources of equal priority run in the order they were added, which fixes the order of two
    // activations queued one after the other. The source owns a reference to its action until it
    // is removed.
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer data) -> gboolean {
      g_action_activate(G_ACTION(data), nullptr);
      return G_SOURCE_REMOVE;
    }, g_object_ref(action), g_object_unref);
  };
  {
    SignalWait unwanted(unwanted_action.get(), "activate");
    SignalWait witness(witness_action.get(), "activate");
    activate_later(witness_action.get());
    EXPECT_TRUE(came_first_and_alone(witness, unwanted));
  }
  {
    // Fresh watches are needed for each case because a watch that has arrived stays arrived.
    SignalWait unwanted(unwanted_action.get(), "activate");
    SignalWait witness(witness_action.get(), "activate");
    activate_later(unwanted_action.get());
    activate_later(witness_action.get());
    EXPECT_FALSE(came_first_and_alone(witness, unwanted));
  }
  SignalWait unwanted(unwanted_action.get(), "activate");
  SignalWait witness(witness_action.get(), "activate");
  // Neither action is activated, so the witness runs out of time. The result must be a failure
  // even though the unwanted signal did not come either.
  EXPECT_FALSE(came_first_and_alone(witness, unwanted, 50)) << "no witness, no negative";
}

TEST_F(Fixture, WaitsSeeWhatTheLoopDoesAndEndAtTheirDeadline) {
  bool fired = false;
  auto fire = [](gpointer data) -> gboolean {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
  };
  // The timer writes to a local variable, and it removes itself after its first run.
  g_timeout_add(20, fire, &fired);
  EXPECT_TRUE(wait_until([&] { return fired; }));
  EXPECT_FALSE(wait_until([] { return false; }, 50));
}

}  // namespace
}  // namespace kelto::testing
