#include <glib.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kelto/update/update.h"

namespace kelto::update {
namespace {

struct NameCase {
  const char* row;
  std::string filename;
  std::string expected;  // installer name, or the failure text
  bool ok;
};

TEST(InstallerName, ReducesPageFileNames) {
  const std::string stem128 = std::string(124, 'a');
  const NameCase cases[] = {
      {"relative path", "../../downloads/Setup.AppImage", "Setup.AppImage", true},
      {"windows path", "C:\\Users\\me\\Setup.EXE", "Setup.EXE", true},
      {"blanks and brackets", "my installer (2).deb", "myinstaller2.deb", true},
      {"dots around", ".update.deb.", "update.deb", true},
      {"msi", "tool.msi", "tool.msi", true},
      {"mixed separators", "a\\b/c\\x_y-1.2.deb", "x_y-1.2.deb", true},
      {"persian letters", "\xd8\xa8\xd8\xb1\xd9\x86\xd8\xa7\xd9\x85\xd9\x87.deb", "unsupported installer kind", false},
      {"128 characters", stem128 + ".deb", stem128 + ".deb", true},
      {"129 characters", stem128 + "a.deb", "bad installer name", false},
      {"129 before dots are stripped", "." + stem128 + ".deb", stem128 + ".deb", true},
      {"dots only", "...", "bad installer name", false},
      {"dots and blanks", ". . .", "bad installer name", false},
      {"empty", "", "bad installer name", false},
      {"trailing slash", "downloads/tool.deb/", "bad installer name", false},
      {"trailing backslash", "tool.deb\\", "bad installer name", false},
      {"zip", "notes.zip", "unsupported installer kind", false},
      {"suffix alone after strip", ".deb", "unsupported installer kind", false},
      {"kind word without dot", "setupexe", "unsupported installer kind", false},
  };
  for (const auto& c : cases) {
    auto name = installer_name(c.filename);
    ASSERT_EQ(name.ok(), c.ok) << c.row;
    EXPECT_EQ(c.ok ? name.value() : name.error(), c.expected) << c.row;
  }
}

TEST(InstallerKind, ByLowerCaseSuffix) {
  EXPECT_EQ(installer_kind("Setup.EXE"), InstallerKind::WindowsExecutable);
  EXPECT_EQ(installer_kind("Setup.Msi"), InstallerKind::WindowsInstaller);
  EXPECT_EQ(installer_kind("tool.AppImage"), InstallerKind::AppImage);
  EXPECT_EQ(installer_kind("tool.DEB"), InstallerKind::DebianPackage);
  EXPECT_EQ(installer_kind("tool.deb.zip"), std::nullopt);
}

struct DecodeCase {
  const char* row;
  std::string data;
  std::string expected;  // decoded bytes, or the failure text
  bool ok;
};

TEST(DecodeBase64, TableOfChunks) {
  const DecodeCase cases[] = {
      {"one group", "QUJD", "ABC", true},
      {"group split by a line feed", "QU\nJD", "ABC", true},
      {"all four blanks", "\tQ U\r\nJ D ", "ABC", true},
      {"padding", "QUI=", "AB", true},
      {"garbage after =", "QQ==!!-_*", "A", true},
      {"valid text after = is ignored", "QQ=QUJD", "A", true},
      {"unpadded pair", "QQ", "A", true},
      {"unpadded triple", "QUI", "AB", true},
      {"lone final character", "QUJDR", "ABC", true},
      {"empty", "", "", true},
      {"blanks only", " \n\t\r", "", true},
      {"only padding", "=", "", true},
      {"url-safe minus", "QU-D", "bad base64", false},
      {"url-safe underscore", "QU_D", "bad base64", false},
      {"other byte", "QUJD*", "bad base64", false},
      {"non-ascii byte", "QUJ\xc3\xa9", "bad base64", false},
      {"nul byte", std::string("QU\0D", 4), "bad base64", false},
      {"vertical tab is no blank", "QU\vJD", "bad base64", false},
      {"high bits", "////", "\xff\xff\xff", true},
  };
  for (const auto& c : cases) {
    auto decoded = decode_base64(c.data);
    ASSERT_EQ(decoded.ok(), c.ok) << c.row;
    if (c.ok) {
      EXPECT_EQ(std::string(decoded.value().begin(), decoded.value().end()), c.expected) << c.row;
    } else {
      EXPECT_EQ(decoded.error(), c.expected) << c.row;
    }
  }
}

TEST(DecodeBase64, AgreesWithGLibOnRandomValidText) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 500; ++round) {
    std::vector<guchar> bytes(std::uniform_int_distribution<std::size_t>(0, 300)(random));
    for (auto& b : bytes) b = static_cast<guchar>(random());
    gchar* encoded = g_base64_encode(bytes.data(), bytes.size());
    std::string text(encoded);
    g_free(encoded);
    gsize reference_size = 0;
    guchar* reference = g_base64_decode(text.c_str(), &reference_size);
    std::vector<std::uint8_t> expected(reference, reference + reference_size);
    g_free(reference);

    auto decoded = decode_base64(text);
    ASSERT_TRUE(decoded.ok()) << "round " << round << ": " << text;
    EXPECT_EQ(decoded.value(), expected) << "round " << round << ": " << text;
    EXPECT_EQ(decoded.value(), std::vector<std::uint8_t>(bytes.begin(), bytes.end())) << "round " << round;
  }
}

TEST(ProgressPercent, Rounding) {
  struct Case {
    const char* row;
    std::uint64_t received, total;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"half rounds up", 1, 200, 1},
      {"two thirds", 2, 3, 67},
      {"99.5 reports 100", 995, 1000, 100},
      {"just below half", 1, 201, 0},
      {"nothing yet", 0, 10, 0},
      {"complete", 10, 10, 100},
      {"more than total", 30, 10, 100},
      {"huge overrun", UINT64_MAX, 1, 100},
      {"no total", 5, 0, -1},
      {"no total, nothing", 0, 0, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_percent(c.received, c.total), c.expected) << c.row;
}

TEST(UpdateProgress, CompactJson) {
  EXPECT_EQ((UpdateProgress{3, 0, -1}.to_json()), R"({"received":3,"total":0,"percent":-1})");
  EXPECT_EQ((UpdateProgress{UINT64_MAX, 200, 100}.to_json()),
            R"({"received":18446744073709551615,"total":200,"percent":100})");
}

}  // namespace
}  // namespace kelto::update
