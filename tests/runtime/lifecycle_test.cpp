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
#include "fixture.h"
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

// Counts down as the objects it is given are finalised (an object's data
// goes only then, not when a widget is destroyed) and ends its wait at none.
struct Finalised {
  void watch(gpointer object) {
    ++left;
    g_object_set_qdata_full(G_OBJECT(object), g_quark_from_static_string("lifecycle-test-finalised"), this,
                            [](gpointer data) {
                              auto* self = static_cast<Finalised*>(data);
                              if (--self->left == 0) self->all.arrive();
                            });
  }
  int left = 0;
  kelto::testing::MainLoopWait all;
};

// The windows' handlers hold the application's record, so an application
// that ends with a window open closes it first; then nothing of either is
// left.
TEST(Lifecycle, AnApplicationEndedWithItsWindowOpenClosesItAndLeavesNothingAlive) {
  std::unique_ptr<App> app = build_with([&](App& running) -> Result<Unit> {
    auto created = running.create_window(small_window());
    running.exit_handle().request_exit(0);
    return created;
  });
  EXPECT_EQ(app->run(), 0);
  GtkWindow* window = kelto::testing::application_window("main");
  ASSERT_NE(window, nullptr) << "the window closed before the application ended";
  Finalised finalised;
  finalised.watch(window);
  finalised.watch(kelto::testing::application_view("main"));
  app.reset();
  EXPECT_TRUE(finalised.all.run(5000)) << finalised.left << " of the window and its view left";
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
