/*
 * Checks the update rules that need no desktop, process or signature: reducing a page's file name,
 * telling installer kinds by suffix, decoding base64 chunks, recognising content by its first
 * bytes, and reporting progress. Most tests walk a table whose rows hold an input and the exact
 * result or failure text, and print the row's label when a check fails. The content tests build
 * their input from elf_prefix and the Debian archive helper, and pass it on through bytes_of,
 * which only borrows the string.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "installers.h"
#include "kelto/runtime/gobject_ptr.h"
#include "kelto/update/update.h"

namespace kelto::update {
namespace {

// The ok flag decides how expected is read: as the reduced name when true, as the error text when
// false.
struct NameCase {
  const char* row;
  std::string filename;
  std::string expected;  // installer name, or the failure text
  bool ok;
};

// Only the part after the last slash or backslash counts, characters such as blanks and brackets
// are dropped, and dots at both ends are stripped before the length and the kind are judged. So
// ".deb" becomes "deb", which no longer has a suffix and is refused as an unsupported kind.
TEST(InstallerName, ReducesPageFileNames) {
  // Holds 124 characters; the ".deb" added in the rows brings the name to the limit of 128. With a
  // leading dot it is 129 long and still passes, because the length is measured after the dots are
  // stripped.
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
    // Must stop the test on a mismatch: the next line picks value() or error() by c.ok, which is
    // right only once both flags agree.
    ASSERT_EQ(name.ok(), c.ok) << c.row;
    EXPECT_EQ(c.ok ? name.value() : name.error(), c.expected) << c.row;
  }
}

// Letter case is ignored and only the last suffix counts, so "tool.deb.zip" has no kind although
// ".deb" occurs in it.
TEST(InstallerKind, ByLowerCaseSuffix) {
  EXPECT_EQ(installer_kind("Setup.EXE"), InstallerKind::WindowsExecutable);
  EXPECT_EQ(installer_kind("Setup.Msi"), InstallerKind::WindowsInstaller);
  EXPECT_EQ(installer_kind("tool.AppImage"), InstallerKind::AppImage);
  EXPECT_EQ(installer_kind("tool.DEB"), InstallerKind::DebianPackage);
  EXPECT_EQ(installer_kind("tool.deb.zip"), std::nullopt);
}

// The data is a std::string so that a row can hold a NUL byte, given with an explicit length.
struct DecodeCase {
  const char* row;
  std::string data;
  std::string expected;  // decoded bytes, or the failure text
  bool ok;
};

// Blanks may split a group anywhere, and the first "=" ends the data whatever follows it. Without
// padding, leftover characters give the whole bytes they hold: "QQ" carries 12 bits, so one byte,
// while the lone "R" in "QUJDR" carries 6 bits and yields nothing.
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
    // A decoded result is compared as a string built from both iterators, so zero or high bytes
    // would count like others.
    if (c.ok) {
      EXPECT_EQ(std::string(decoded.value().begin(), decoded.value().end()), c.expected) << c.row;
    } else {
      EXPECT_EQ(decoded.error(), c.expected) << c.row;
    }
  }
}

// Compares the decoder with GLib's and also with the bytes that were encoded, so an error shared
// by both decoders would still show. Sizes from 0 to 300 allow for all three padding lengths.
TEST(DecodeBase64, AgreesWithGLibOnRandomValidText) {
  // A fixed seed makes a failing round repeatable.
  std::mt19937 random(20240611);
  for (int round = 0; round < 500; ++round) {
    std::vector<guchar> bytes(std::uniform_int_distribution<std::size_t>(0, 300)(random));
    for (auto& b : bytes) b = static_cast<guchar>(random());
    // The temporary owner lives until the end of this statement, by which time the string has
    // copied the text.
    const std::string text = runtime::GCharPtr(g_base64_encode(bytes.data(), bytes.size())).get();
    gsize reference_size = 0;
    // GLib allocates the decoded bytes, so g_free must release them; their count comes from
    // reference_size, since they may contain zeros.
    const runtime::Owned<guchar, g_free> reference(g_base64_decode(text.c_str(), &reference_size));
    std::vector<std::uint8_t> expected(reference.get(), reference.get() + reference_size);

    auto decoded = decode_base64(text);
    ASSERT_TRUE(decoded.ok()) << "round " << round << ": " << text;
    EXPECT_EQ(decoded.value(), expected) << "round " << round << ": " << text;
    EXPECT_EQ(decoded.value(), std::vector<std::uint8_t>(bytes.begin(), bytes.end())) << "round " << round;
  }
}

// The first bytes of an ELF file: identification, then e_type.
std::string elf_prefix(std::uint8_t data_encoding, std::uint16_t type, std::string_view mark) {
  // The literal is split because a hex escape takes every hex digit after it, and the "E" would
  // otherwise become part of the escape.
  std::string bytes = "\x7f" "ELF";
  bytes += '\x02';  // 64-bit
  bytes += static_cast<char>(data_encoding);
  bytes += '\x01';  // version
  bytes += '\x00';  // system V
  // Eight bytes are in place by now, so the mark lands at offsets 8 to 10. Filling up to 16 then
  // puts e_type at offsets 16 and 17.
  bytes += mark;
  bytes.resize(16, '\0');
  // The type is written in the byte order that the encoding names: type 3 becomes 00 03 for
  // encoding 2 and 03 00 otherwise.
  const auto high = static_cast<char>(type >> 8), low = static_cast<char>(type & 0xff);
  bytes += data_encoding == 2 ? std::string{high, low} : std::string{low, high};
  bytes.resize(kInstallerPrefixSize, '\0');
  return bytes;
}

// The span does not own its bytes, so the string must outlive it. A temporary is fine only within
// the same full expression, as in the calls below.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(InstallerContent, AppImagesAndDebianPackagesByTheirFirstBytes) {
  const std::string mark2("AI\x02", 3), mark1("AI\x01", 3);
  const std::string dpkg_style = testing::fake_debian_package("control.tar.xz");
  std::string gnu_style = dpkg_style;
  // The archive magic takes 8 bytes and the member name field the next 16. The replacement is also
  // 16 long, so the later fields keep their offsets.
  gnu_style.replace(8, 16, "debian-binary/  ");
  std::string unterminated = dpkg_style;
  // The header starts at 8 and its fields take 16 + 12 + 6 + 6 + 8 + 10 = 58 bytes, so 66 is the
  // first byte of the end mark.
  unterminated[66] = ' ';
  struct Case {
    const char* row;
    std::string prefix;
    bool appimage, debian;
  };
  // An AppImage needs the ELF magic, a known byte order, mark type 1 or 2, and e_type 2 or 3. The
  // row cut to 17 bytes keeps just one of the two e_type bytes.
  const Case cases[] = {
      {"position-independent, type 2", elf_prefix(1, 3, mark2), true, false},
      {"executable, type 1", elf_prefix(1, 2, mark1), true, false},
      {"big-endian executable", elf_prefix(2, 2, mark2), true, false},
      {"ELF without the mark", elf_prefix(1, 3, ""), false, false},
      {"mark of an unknown type", elf_prefix(1, 3, std::string("AI\x03", 3)), false, false},
      {"relocatable object", elf_prefix(1, 1, mark2), false, false},
      {"core dump", elf_prefix(1, 4, mark2), false, false},
      {"byte order unknown", elf_prefix(0, 3, mark2), false, false},
      {"too short for e_type", elf_prefix(1, 3, mark2).substr(0, 17), false, false},
      {"shell script", "#!/bin/sh\necho AI\n", false, false},
      {"windows program", "MZ\x90\x00", false, false},
      {"dpkg-deb's archive", dpkg_style, false, true},
      {"GNU ar's name ending", gnu_style, false, true},
      {"another first member", "!<arch>\n" + testing::ar_member_header("control.tar.xz", 4), false, false},
      {"longer first name", "!<arch>\n" + testing::ar_member_header("debian-binaryx", 4), false, false},
      {"member header without its end mark", unterminated, false, false},
      {"archive magic alone", "!<arch>\n", false, false},
      {"empty", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_appimage(bytes_of(c.prefix)), c.appimage) << c.row;
    EXPECT_EQ(is_debian_package(bytes_of(c.prefix)), c.debian) << c.row;
  }
}

// The error follows the kind passed in, not what the bytes turn out to be: a Debian package
// offered as an AppImage is "not an AppImage".
TEST(InstallerContent, RefusalsNameTheKindTheNameClaims) {
  const std::string appimage = elf_prefix(1, 3, std::string("AI\x02", 3));
  const std::string deb = testing::fake_debian_package();
  EXPECT_TRUE(check_installer_content(InstallerKind::AppImage, bytes_of(appimage)).ok());
  EXPECT_EQ(check_installer_content(InstallerKind::AppImage, bytes_of(deb)).error(), "not an AppImage");
  EXPECT_TRUE(check_installer_content(InstallerKind::DebianPackage, bytes_of(deb)).ok());
  EXPECT_EQ(check_installer_content(InstallerKind::DebianPackage, bytes_of(appimage)).error(),
            "not a Debian package");
  // For the two Windows kinds the content is not judged, so arbitrary text passes.
  for (auto kind : {InstallerKind::WindowsExecutable, InstallerKind::WindowsInstaller}) {
    EXPECT_TRUE(check_installer_content(kind, bytes_of("not looked into")).ok());
  }
}

// Halves round up: 1 of 200 is 0.5 and gives 1, while 1 of 201 is just under and gives 0. Results
// stop at 100 even for a received count that would overflow when multiplied by 100, and a total of
// 0 gives -1.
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
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((UpdateProgress{3, 0, -1}.to_json()), R"({"received":3,"total":0,"percent":-1})");
  // The largest 64-bit count must appear digit for digit; passing it through a double would round
  // it.
  EXPECT_EQ((UpdateProgress{UINT64_MAX, 200, 100}.to_json()),
            R"({"received":18446744073709551615,"total":200,"percent":100})");
}

}  // namespace
}  // namespace kelto::update
