// The main window's zoom level survives a restart: the test zooms its own
// shell, then starts the program again on the same data directory, whose
// page reports its zoom (the window's width over the page's, which the zoom
// divides).

#include <gdk/gdkkeysyms.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "fixture.h"
#include "kelto/config/config.h"
#include "kelto/runtime/zoom_memory.h"
#include "ui_helpers.h"

namespace kelto::testing {
namespace {

constexpr char kPage[] = "<!doctype html><p>panel</p>";
// Reported once the window has kept its size for a while: while the window
// manager maximizes it, the window's width runs ahead of the page's.
constexpr char kReportingPage[] = R"(<!doctype html><p>panel</p><script>
  let quiet;
  const report = () => {
    clearTimeout(quiet);
    quiet = setTimeout(() => {
      document.title = 'done ' + (Math.round(outerWidth / innerWidth * 100) / 100);
    }, 700);
  };
  addEventListener('load', report);
  addEventListener('resize', report);
</script>)";
const std::string kLabel(config::kMainWindowLabel);

class ZoomMemory : public OwnDataShellTest {
 protected:
  std::string kept_directory() const { return data_folder(); }
  std::string kept_file() const { return kept_directory() + "/" + runtime::kZoomMemoryFile; }

  // A new start of the program on the same data directory: the zoom its
  // page loaded at, or nothing when it did not say.
  std::optional<double> zoom_after_restart() {
    const std::string page = dir_.file("page.html");
    std::ofstream(page) << kReportingPage;
    // The running window holds its data directory, so the new start gets a
    // copy of what was written there.
    const std::string copy = dir_.file("restart/" + std::to_string(++restarts_));
    const std::string copied_directory = copy + "/" + settings::kIdentifier;
    g_mkdir_with_parents(copied_directory.c_str(), 0700);
    gchar* kept = nullptr;
    gsize length = 0;
    if (g_file_get_contents(kept_file().c_str(), &kept, &length, nullptr)) {
      g_file_set_contents((copied_directory + "/" + runtime::kZoomMemoryFile).c_str(), kept,
                          static_cast<gssize>(length), nullptr);
      g_free(kept);
    }
    const auto run = run_process({test_shell_executable()},
                                 {"KELTO_TEST_HTML_FILE=" + page, std::string("KELTO_TEST_BASE_URI=") + kPanelUri,
                                  "KELTO_TEST_CLOSE_ON_TITLE=done", "XDG_DATA_HOME=" + copy,
                                  "XDG_CACHE_HOME=" + dir_.file("cache"), "GSETTINGS_BACKEND=memory"},
                                 60000);
    const std::string marker = "kelto-test-title: done ";
    const auto at = run.err.find(marker);
    if (at == std::string::npos) {
      ADD_FAILURE() << "the restarted program did not report its zoom:\n" << run.err;
      return std::nullopt;
    }
    return std::stod(run.err.substr(at + marker.size()));
  }
  void keep_text(const std::string& text) {
    ASSERT_EQ(g_mkdir_with_parents(kept_directory().c_str(), 0700), 0);
    ASSERT_TRUE(g_file_set_contents(kept_file().c_str(), text.data(), static_cast<gssize>(text.size()), nullptr));
  }
  double zoom() { return webkit_web_view_get_zoom_level(view()); }
  void press(guint keyval) { press_key(window(), keyval, GDK_CONTROL_MASK); }

  int restarts_ = 0;
};

TEST_F(ZoomMemory, TheLevelIsBackAfterARestart) {
  EXPECT_EQ(zoom_after_restart(), 1.0) << "a first start is at the normal size";
  start_shell(kPage);
  ASSERT_TRUE(wait_for_load());
  press(GDK_KEY_equal);
  press(GDK_KEY_equal);
  ASSERT_NEAR(zoom(), 1.25, 1e-9);
  EXPECT_EQ(zoom_after_restart(), 1.25);
  press(GDK_KEY_0);
  EXPECT_EQ(zoom_after_restart(), 1.0) << "the reset to the normal size is kept too";
}

// Whatever the file holds, the window starts, at the normal size or within
// its limits.
TEST_F(ZoomMemory, ADamagedFileIsStartedAfresh) {
  struct Row {
    const char* name;
    std::string text;
    double expected;
  };
  const Row rows[] = {
      {"not a key file", std::string("\x01\xff[[level\n= =\n", 14), 1.0},
      {"a level that is no number", "[" + kLabel + "]\nlevel=large\n", 1.0},
      {"beyond the largest step", "[" + kLabel + "]\nlevel=40\n", 3.0},
  };
  for (const auto& row : rows) {
    keep_text(row.text);
    EXPECT_EQ(zoom_after_restart(), row.expected) << row.name;
  }
  // The level is set before the first load, and the next step starts from
  // the limit.
  start_shell(kPage);
  EXPECT_DOUBLE_EQ(zoom(), 3.0);
  ASSERT_TRUE(wait_for_load());
  press(GDK_KEY_minus);
  EXPECT_EQ(runtime::kept_zoom_level(read_file(kept_file()), kLabel), 2.5);
}

}  // namespace
}  // namespace kelto::testing
