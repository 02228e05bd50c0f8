/*
 * Checks the files of a download from the proposed name to the finished file. The naming functions
 * are tried on plain strings, with no file touched. Reserving a partial file and moving it into
 * place are tried in a temporary folder that the fixture makes for each test and removes
 * afterwards. Throughout, a file the user already has keeps its content unless replacing it was
 * allowed, and a name fits in 255 bytes without a broken character.
 */
#include "kelto/runtime/download_files.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kelto/runtime/gobject_ptr.h"

namespace kelto::runtime {
namespace {

// A null and an empty download folder count the same: both give the home folder.
TEST(DownloadProposal, TheDownloadFolderOrElseHome) {
  EXPECT_EQ(proposed_folder("/home/u/Downloads", "/home/u"), "/home/u/Downloads");
  EXPECT_EQ(proposed_folder(nullptr, "/home/u"), "/home/u");
  EXPECT_EQ(proposed_folder("", "/home/u"), "/home/u");
}

TEST(DownloadProposal, TheSuggestedNameIsOneFileName) {
  struct Row {
    const char* name;
    std::string suggested;
    std::string proposed;
  };
  // With its extension the name is 304 bytes. The proposal keeps the 4 bytes of .pdf and cuts the
  // stem to 251, which makes 255.
  const std::string long_stem(300, 'a');
  const std::string persian = "\xd9\x86\xd8\xa7\xd9\x85\xd9\x87";  // four two-byte letters
  // Where cleaning leaves nothing, as with a trailing slash or dots alone, the name becomes
  // download. Each byte that is not UTF-8 turns into one replacement character of three bytes, so
  // two bad bytes give two of them.
  const std::vector<Row> rows = {
      {"a plain name", "report.txt", "report.txt"},
      {"folders are dropped", "../../etc/passwd", "passwd"},
      {"a trailing slash leaves nothing", "folder/", "download"},
      {"nothing at all", "", "download"},
      {"dots only", "..", "download"},
      {"a hidden name is made visible", ".bashrc", "bashrc"},
      {"blanks around the name", "  notes.txt  ", "notes.txt"},
      {"control characters", "a\nb\tc\x7f.txt", "abc.txt"},
      {"bytes that are not UTF-8", "r\xff\xfe.txt", "r\xef\xbf\xbd\xef\xbf\xbd.txt"},
      {"non-Latin names stay", persian + ".txt", persian + ".txt"},
      {"a long name keeps its extension", long_stem + ".pdf", std::string(251, 'a') + ".pdf"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(proposed_file_name(row.suggested), row.proposed) << row.name;
  }
}

TEST(DownloadProposal, LongNamesAreNeverCutInsideACharacter) {
  std::string name;
  // Each letter takes two bytes and the limit of 255 is odd, so a cut made by bytes alone would
  // split a letter. Whole letters reach 254 at most.
  for (int i = 0; i < 200; ++i) name += "\xd9\x86";  // 400 bytes
  const std::string proposed = proposed_file_name(name);
  EXPECT_LE(proposed.size(), 255u);
  EXPECT_TRUE(g_utf8_validate(proposed.data(), static_cast<gssize>(proposed.size()), nullptr));
  // The leading dot and .token.part take 12 bytes, which leaves 243 for the name. That is odd
  // again, so at most 121 letters fit.
  const std::string partial = partial_file_name(name, "token");
  EXPECT_LE(partial.size(), 255u);
  EXPECT_TRUE(g_utf8_validate(partial.data(), static_cast<gssize>(partial.size()), nullptr));
  // 11 is the length of .token.part: the cut has to fall on the name and never on the token or the
  // ending.
  EXPECT_EQ(partial.substr(partial.size() - 11), ".token.part");
  EXPECT_EQ(partial_file_name("report.txt", "abc"), ".report.txt.abc.part");
}

// --- The files ---------------------------------------------------------------

class DownloadFiles : public ::testing::Test {
 protected:
  DownloadFiles() {
    const runtime::GCharPtr dir(g_dir_make_tmp("kelto-download-XXXXXX", nullptr));
    folder_ = dir.get();
  }
  ~DownloadFiles() override { std::filesystem::remove_all(folder_); }

  std::string path(const std::string& name) const { return folder_ + "/" + name; }
  // The stream is a temporary that closes at the end of the statement, so the bytes can be read
  // back as soon as this returns.
  static void write(const std::string& path, const std::string& bytes) { std::ofstream(path) << bytes; }
  // A file that is not there reads as empty text.
  static std::string read(const std::string& path) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
  }
  // Hidden names are listed too, so a partial file left behind shows up.
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) names.insert(entry.path().filename());
    return names;
  }

  std::string folder_;
};

TEST_F(DownloadFiles, APartialFileIsNewEmptyHiddenAndBesideTheChosenName) {
  write(path("report.txt"), "old");
  std::set<std::string> partials;
  // None of the reserved files is removed between rounds, so each call has to find a name the
  // earlier ones have not taken.
  for (int i = 0; i < 20; ++i) {
    const auto partial = reserve_partial_file(path("report.txt"));
    ASSERT_TRUE(partial) << partial.error();
    EXPECT_EQ(std::filesystem::path(partial.value()).parent_path(), folder_);
    EXPECT_EQ(std::filesystem::path(partial.value()).filename().string().front(), '.');
    EXPECT_EQ(std::filesystem::file_size(partial.value()), 0u);
    partials.insert(partial.value());
  }
  EXPECT_EQ(partials.size(), 20u) << "a partial file was given out twice";
  EXPECT_EQ(read(path("report.txt")), "old");
}

TEST_F(DownloadFiles, APartialFileTakesTheUsersFileMode) {
  // The mask is fixed for this one call and put back before any assertion can leave the test. A
  // file made with 0666 under mask 022 gets 0644, while a private temporary file with 0600 would
  // fail here.
  const mode_t mask = umask(022);
  const auto partial = reserve_partial_file(path("report.txt"));
  umask(mask);
  ASSERT_TRUE(partial) << partial.error();
  struct stat st {};
  ASSERT_EQ(stat(partial.value().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(DownloadFiles, NoPartialFileInAFolderThatIsNotThere) {
  EXPECT_FALSE(reserve_partial_file(path("gone/report.txt")));
}

TEST_F(DownloadFiles, TheChosenNameIsReplacedOnlyWhenAllowed) {
  struct Row {
    const char* name;
    bool existing;
    bool may_replace;
    bool moved;
    std::string chosen_after;
  };
  const std::vector<Row> rows = {
      {"a new name", false, false, true, "new"},
      {"a new name that may be replaced", false, true, true, "new"},
      {"an existing name, not confirmed", true, false, false, "old"},
      {"an existing name, confirmed", true, true, true, "new"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The row before leaves files behind, so each row starts from a fresh, empty folder.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    if (row.existing) write(path("report.txt"), "old");
    write(path(".report.txt.x.part"), "new");
    // The content tells the outcome: new means the partial file took the name, old means the
    // user's file stayed.
    const auto moved = move_into_place(path(".report.txt.x.part"), path("report.txt"), row.may_replace);
    EXPECT_EQ(bool(moved), row.moved) << (moved ? "" : moved.error());
    EXPECT_EQ(read(path("report.txt")), row.chosen_after);
    // A refused move keeps the download where it was.
    const std::set<std::string> expected =
        row.moved ? std::set<std::string>{"report.txt"} : std::set<std::string>{"report.txt", ".report.txt.x.part"};
    EXPECT_EQ(files(), expected);
  }
}

}  // namespace
}  // namespace kelto::runtime
