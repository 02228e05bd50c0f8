#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "installers.h"
#include "kelto/runtime/gobject_ptr.h"
#include "kelto/update/signature.h"

namespace kelto::update {
namespace {

namespace fs = std::filesystem;
using testing::MinisignKeys;

std::string base64(const std::string& bytes) {
  const runtime::GCharPtr encoded(g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
  return encoded.get();
}

std::string unbase64(const std::string& text) {
  gsize length = 0;
  const runtime::Owned<guchar, g_free> decoded(g_base64_decode(text.c_str(), &length));
  return std::string(reinterpret_cast<const char*>(decoded.get()), length);
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Replaces line `index` (from 0) of a signature text.
std::string with_line(const std::string& text, int index, const std::string& replacement) {
  std::string result;
  std::size_t start = 0;
  for (int line = 0; start <= text.size(); ++line) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    result += line == index ? replacement : text.substr(start, end - start);
    if (end < text.size()) result += '\n';
    start = end + 1;
  }
  return result;
}

std::string line_of(const std::string& text, int index) {
  std::istringstream lines(text);
  std::string line;
  for (int i = 0; i <= index; ++i) std::getline(lines, line);
  return line;
}

std::string crlf(const std::string& text) {
  std::string result;
  for (char c : text) {
    if (c == '\n') result += '\r';
    result += c;
  }
  return result;
}

// Key pairs and signatures made once by the real minisign program, over a
// file larger than one read block, so that the streamed hash covers several.
class MinisignVerify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kelto-signature-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(testing::minisign_available()) << "minisign is missing: install it (scripts/dev.sh test does)";
    signer_ = testing::make_minisign_keys(dir_ / "signer");
    stranger_ = testing::make_minisign_keys(dir_ / "stranger");
    ASSERT_FALSE(signer_.public_key.empty());
    ASSERT_FALSE(stranger_.public_key.empty());

    std::string content(5 * (1 << 19) + 7, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
    content_ = content;
    installer_ = dir_ / "tool.AppImage";
    write_file(installer_, content_);
    prehashed_ = testing::minisign_signature(signer_, installer_);
    legacy_ = testing::minisign_signature(signer_, installer_, true, "kelto update test, legacy form");
    by_stranger_ = testing::minisign_signature(stranger_, installer_);
    ASSERT_FALSE(prehashed_.empty());
    ASSERT_FALSE(legacy_.empty());
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Verifies `signature` against a file holding `content`.
  static Result<Unit> verify(const std::string& content, const std::string& signature,
                             const std::string& public_key) {
    const auto path = dir_ / "checked";
    write_file(path, content);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto result = verify_minisign(fd, content.size(), signature, public_key);
    ::close(fd);
    return result;
  }

  static inline fs::path dir_;
  static inline MinisignKeys signer_;
  static inline MinisignKeys stranger_;
  static inline std::string content_;
  static inline fs::path installer_;
  static inline std::string prehashed_;
  static inline std::string legacy_;
  static inline std::string by_stranger_;
};

TEST_F(MinisignVerify, AcceptsOnlyTheSignersUntouchedFileAndComment) {
  std::string tampered = content_;
  tampered.back() = static_cast<char>(tampered.back() ^ 1);  // past the first read block
  const auto trusted = line_of(prehashed_, 2);
  // The signer's key id with the stranger's key: the id alone must not pass.
  const auto signer_key = unbase64(signer_.public_key);
  const auto stranger_key = unbase64(stranger_.public_key);
  const auto borrowed_id = base64(signer_key.substr(0, 10) + stranger_key.substr(10));

  struct Case {
    const char* row;
    std::string content;
    std::string signature;
    std::string public_key;
    std::string expected;  // empty: verified
  };
  const Case cases[] = {
      {"prehashed", content_, prehashed_, signer_.public_key, ""},
      {"legacy", content_, legacy_, signer_.public_key, ""},
      {"windows line endings", content_, crlf(prehashed_), signer_.public_key, ""},
      {"untrusted comment edited", content_, with_line(prehashed_, 0, "untrusted comment: anything"),
       signer_.public_key, ""},
      {"tampered file, prehashed", tampered, prehashed_, signer_.public_key,
       "bad signature: does not match the installer"},
      {"tampered file, legacy", tampered, legacy_, signer_.public_key, "bad signature: does not match the installer"},
      {"shorter file", content_.substr(1), prehashed_, signer_.public_key,
       "bad signature: does not match the installer"},
      {"another signer", content_, by_stranger_, signer_.public_key, "bad signature: made with another key"},
      {"key id without its key", content_, prehashed_, borrowed_id, "bad signature: does not match the installer"},
      {"tampered trusted comment", content_, with_line(prehashed_, 2, trusted + "x"), signer_.public_key,
       "bad signature: trusted comment altered"},
      {"trusted comment of another signature", content_, with_line(prehashed_, 2, line_of(legacy_, 2)),
       signer_.public_key, "bad signature: trusted comment altered"},
      {"garbage", content_, "this is not a signature", signer_.public_key, "bad signature: not in minisign format"},
      {"empty", content_, "", signer_.public_key, "bad signature: not in minisign format"},
      {"last line missing", content_, with_line(prehashed_, 3, ""), signer_.public_key,
       "bad signature: not in minisign format"},
      {"signature line not base64", content_, with_line(prehashed_, 1, "RUT!!!!"), signer_.public_key,
       "bad signature: not in minisign format"},
      {"unknown algorithm", content_,
       with_line(prehashed_, 1, base64("Xx" + unbase64(line_of(prehashed_, 1)).substr(2))), signer_.public_key,
       "bad signature: not in minisign format"},
      {"no untrusted comment line", content_, with_line(prehashed_, 0, "comment: x"), signer_.public_key,
       "bad signature: not in minisign format"},
      {"public key garbage", content_, prehashed_, "RWQ-not-a-key", "bad public key"},
      {"public key of a signature", content_, prehashed_, line_of(prehashed_, 1), "bad public key"},
  };
  for (const auto& c : cases) {
    auto result = verify(c.content, c.signature, c.public_key);
    EXPECT_EQ(result.ok() ? std::string() : result.error(), c.expected) << c.row;
  }
}

}  // namespace
}  // namespace kelto::update
