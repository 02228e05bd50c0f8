// The application's life: set-up hook, exit requests and fatal stops.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <thread>

#include "kelto/config/config.h"
#include "kelto/runtime/app.h"
#include "kelto/testing/settings.h"
#include "test_runtime.h"

namespace kelto::runtime {
namespace {

std::unique_ptr<App> build_with(SetupHook hook, RuntimeOptions options = kelto::testing::build_tree_options()) {
  auto config = config::materialise();
  EXPECT_TRUE(config.ok());
  Builder builder;
  builder.setup(std::move(hook));
  builder.options(std::move(options));
  auto app = builder.build(std::move(config).value());
  EXPECT_TRUE(app.ok());
  return std::move(app).value();
}

WindowDescription small_window() {
  WindowDescription window;
  window.label = "main";
  window.content = WindowContent::in_memory("<!doctype html>", std::string(kelto::testing::settings::kPanelOrigin) + "/");
  return window;
}

TEST(Lifecycle, SetUpRunsOnceInsideTheLoopAndAnExitFromAnotherThreadEndsIt) {
  int setups = 0;
  bool loop_running_at_setup = false;
  std::unique_ptr<App> app = build_with([&](App& running) -> Result<Unit> {
    ++setups;
    loop_running_at_setup = g_main_depth() > 0;
    EXPECT_EQ(kelto::testing::application_view("main"), nullptr) << "no window exists before the set-up hook";
    auto created = running.create_window(small_window());
    std::thread([handle = running.exit_handle()] { handle.request_exit(3); }).detach();
    return created;
  });
  EXPECT_EQ(app->run(), 3);
  EXPECT_EQ(setups, 1);
  EXPECT_TRUE(loop_running_at_setup);
}

// A command that ends the application a moment later learns the wait from
// its handle, here from the options rather than its own.
TEST(Lifecycle, ExitHandlesCarryTheExitDelayOfTheOptions) {
  using std::chrono::milliseconds;
  RuntimeOptions options = kelto::testing::build_tree_options();
  options.exit_delay = milliseconds(20);
  std::optional<milliseconds> told;
  std::unique_ptr<App> app = build_with(
      [&](App& running) -> Result<Unit> {
        auto created = running.create_window(small_window());
        const ExitHandle handle = running.exit_handle();
        told = handle.exit_delay(milliseconds(900));
        handle.request_exit(0);
        return created;
      },
      std::move(options));
  EXPECT_EQ(app->run(), 0);
  EXPECT_EQ(told, milliseconds(20));
}

TEST(Lifecycle, SharedStateKeepsTheFirstValueOfAType) {
  StateRegistry state;
  EXPECT_TRUE(state.manage(std::make_shared<int>(1)));
  EXPECT_FALSE(state.manage(std::make_shared<int>(2)));
  ASSERT_NE(state.try_get<int>(), nullptr);
  EXPECT_EQ(*state.try_get<int>(), 1);
  EXPECT_EQ(state.try_get<double>(), nullptr);
}

TEST(LifecycleDeathTest, AFailedSetUpStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto app = build_with([](App&) -> Result<Unit> { return fail("no window for you"); });
        app->run();
      },
      ::testing::KilledBySignal(SIGABRT),
      "Failed to setup app: error encountered during setup hook: no window for you");
}

}  // namespace
}  // namespace kelto::runtime
