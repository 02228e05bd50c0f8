#include "fixture.h"

namespace kelto::testing {
namespace {

class PageCalls : public ShellTest {};

TEST_F(PageCalls, AppInformationReachesThePanel) {
  start_shell("<!doctype html><p>panel</p>");
  ASSERT_TRUE(wait_for_load());
  auto info = run_js(R"(
    const app = window.__KELTO__.app;
    return [await app.getName(), await app.getVersion(), await app.getIdentifier(),
            await app.getRuntimeVersion()];)");
  EXPECT_EQ(info, nlohmann::json({"Kelto-writing", "1.0.0", "io.kelto.desktop.writing", "1.0.0"}));
}

}  // namespace
}  // namespace kelto::testing
