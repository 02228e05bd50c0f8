// The kept zoom level's file.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kelto/runtime/gobject_ptr.h"
#include "zoom_memory.h"

namespace kelto::runtime {
namespace {

TEST(ZoomMemoryFile, ReadsOnlyAGoodLevelOfItsOwnWindow) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<double> level;
  };
  const Row rows[] = {
      {"the window's level", "[main]\nlevel=1.25\n", 1.25},
      {"beside another window's", "[other]\nlevel=2\n\n[main]\nlevel=0.8\n", 0.8},
      {"only another window's", "[other]\nlevel=2\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"no key file", "level=1.25\n\x01\xff", std::nullopt},
      {"no number", "[main]\nlevel=large\n", std::nullopt},
      {"a decimal comma", "[main]\nlevel=1,25\n", std::nullopt},
      {"zero", "[main]\nlevel=0\n", std::nullopt},
      {"negative", "[main]\nlevel=-1.5\n", std::nullopt},
      {"not finite", "[main]\nlevel=inf\n", std::nullopt},
      {"not a number", "[main]\nlevel=nan\n", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(kept_zoom_level(row.text, "main"), row.level) << row.name;
}

TEST(ZoomMemoryFile, KeepsALevelBesideTheOthers) {
  const std::string text = keeping_zoom_level("# kept\n[other]\nlevel=2\n", "main", 1.1);
  EXPECT_EQ(kept_zoom_level(text, "main"), 1.1) << text;
  EXPECT_EQ(kept_zoom_level(text, "other"), 2.0) << text;
  EXPECT_EQ(kept_zoom_level(keeping_zoom_level(text, "main", 0.67), "main"), 0.67);
  EXPECT_EQ(kept_zoom_level(keeping_zoom_level("\x01[[broken", "main", 1.5), "main"), 1.5)
      << "a damaged file is not replaced";
}

}  // namespace
}  // namespace kelto::runtime
