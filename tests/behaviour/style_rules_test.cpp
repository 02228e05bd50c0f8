// The kept zoom level's file and the desktop's colour-scheme values.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kelto/runtime/color_scheme.h"
#include "kelto/runtime/gobject_ptr.h"
#include "kelto/runtime/zoom_memory.h"

namespace kelto::runtime {
namespace {

// Each row is the whole text of a file, read for the window "main". A level counts only when it
// stands in the window's own group and is a finite number above zero.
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
  // The doubles are compared exactly, so "0.8" must parse to the same value as the literal 0.8.
  for (const auto& row : rows) EXPECT_EQ(kept_zoom_level(row.text, "main"), row.level) << row.name;
}

TEST(ZoomMemoryFile, KeepsALevelBesideTheOthers) {
  // The level is written as text and read back by kept_zoom_level, so 1.1 has to survive the round
  // trip without rounding, and the other window's 2 must stay.
  const std::string text = keeping_zoom_level("# kept\n[other]\nlevel=2\n", "main", 1.1);
  EXPECT_EQ(kept_zoom_level(text, "main"), 1.1) << text;
  EXPECT_EQ(kept_zoom_level(text, "other"), 2.0) << text;
  EXPECT_EQ(kept_zoom_level(keeping_zoom_level(text, "main", 0.67), "main"), 0.67);
  // This input can't be parsed as a key file, yet the new level must be readable afterwards.
  EXPECT_EQ(kept_zoom_level(keeping_zoom_level("\x01[[broken", "main", 1.5), "main"), 1.5)
      << "a damaged file is not replaced";
}

// Only an unsigned 1 or 2 states a preference, bare or inside one variant; 7, a string and a
// signed 1 all count as none.
TEST(ColorScheme, ReadsThePortalsValueAsBothReadsGiveIt) {
  struct Row {
    const char* name;
    GVariant* value;  // floating
    ColorScheme scheme;
  };
  const Row rows[] = {
      {"no preference", g_variant_new_uint32(0), ColorScheme::NoPreference},
      {"dark", g_variant_new_uint32(1), ColorScheme::Dark},
      {"light", g_variant_new_uint32(2), ColorScheme::Light},
      {"a value from a later version", g_variant_new_uint32(7), ColorScheme::NoPreference},
      {"dark, wrapped as Read gives it", g_variant_new_variant(g_variant_new_uint32(1)), ColorScheme::Dark},
      {"a value of another type", g_variant_new_string("dark"), ColorScheme::NoPreference},
      {"a signed number", g_variant_new_int32(1), ColorScheme::NoPreference},
  };
  for (const auto& row : rows) {
    // Sinking turns the floating reference into one that GVariantPtr releases at the end of each
    // pass.
    const GVariantPtr value(g_variant_ref_sink(row.value));
    EXPECT_EQ(portal_color_scheme(value.get()), row.scheme) << row.name;
  }
  EXPECT_EQ(portal_color_scheme(nullptr), ColorScheme::NoPreference);
  EXPECT_EQ(gnome_color_scheme("prefer-dark"), ColorScheme::Dark);
  EXPECT_EQ(gnome_color_scheme("prefer-light"), ColorScheme::Light);
  EXPECT_EQ(gnome_color_scheme("default"), ColorScheme::NoPreference);
  // No preference keeps what the user's own toolkit settings say.
  EXPECT_TRUE(prefers_dark(ColorScheme::NoPreference, true));
  // A stated preference wins over the toolkit's dark setting, passed as true.
  EXPECT_FALSE(prefers_dark(ColorScheme::Light, true));
}

}  // namespace
}  // namespace kelto::runtime
