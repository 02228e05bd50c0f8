// Where the program looks for its catalog: in the build tree it runs from,
// or where the package installs it.

#include "kelto/i18n/translations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelto/runtime/gobject_ptr.h"

namespace kelto::i18n {
namespace {

// A build tree of CMake's shape: a cache at the top, programs below it.
class BuildTree : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::GCharPtr dir(g_dir_make_tmp("kelto-catalog-XXXXXX", nullptr));
    ASSERT_TRUE(dir);
    top_ = dir.get();
    ASSERT_EQ(g_mkdir_with_parents((top_ + "/tests/shell").c_str(), 0700), 0);
    std::ofstream(top_ + "/CMakeCache.txt") << "# CMake's cache\n";
  }
  void TearDown() override {
    if (!top_.empty()) std::filesystem::remove_all(top_);
  }
  std::string top_;
};

TEST_F(BuildTree, ProgramsInsideUseItsCatalogsAndOthersTheInstalledOnes) {
  struct Row {
    const char* name;
    std::string executable;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"the program at the top", top_ + "/kelto-writing", top_ + "/locale"},
      {"a test two levels down", top_ + "/tests/shell/translations_test", top_ + "/locale"},
      {"the installed program", "/usr/bin/kelto-writing", KELTO_TEST_LOCALE_INSTALL_DIR},
      {"a program beside the build tree", top_ + "-other/kelto-writing", KELTO_TEST_LOCALE_INSTALL_DIR},
      {"no executable known", "", KELTO_TEST_LOCALE_INSTALL_DIR},
  };
  for (const Row& row : rows) EXPECT_EQ(catalog_directory(row.executable), row.expected) << row.name;
}

}  // namespace
}  // namespace kelto::i18n
