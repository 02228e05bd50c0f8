// The fixture's own promises: GLib criticals and unexpected ends of the web
// process fail the test, and waits end at their deadline.

#include <gtest/gtest-spi.h>

#include "fixture.h"

namespace kelto::testing {
namespace {

class Fixture : public ShellTest {};

TEST_F(Fixture, AGLibCriticalFailsTheTest) {
  EXPECT_NONFATAL_FAILURE((void)g_source_remove(0), "GLib critical from GLib");
}

TEST_F(Fixture, AnUnexpectedEndOfTheWebProcessFailsTheTest) {
  start_shell("<!doctype html><p>panel</p>");
  ASSERT_TRUE(wait_for_load());
  ::testing::TestPartResultArray failures;
  {
    const ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    webkit_web_view_terminate_web_process(view());
    wait_until([&] { return failures.size() > 0; });
  }
  ASSERT_EQ(failures.size(), 1);
  EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("the web process ended unexpectedly"),
            std::string::npos);
}

TEST_F(Fixture, WaitsSeeWhatTheLoopDoesAndEndAtTheirDeadline) {
  bool fired = false;
  auto fire = [](gpointer data) -> gboolean {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
  };
  g_timeout_add(20, fire, &fired);
  EXPECT_TRUE(wait_until([&] { return fired; }));
  EXPECT_FALSE(wait_until([] { return false; }, 50));
}

}  // namespace
}  // namespace kelto::testing
