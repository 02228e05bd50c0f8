/*
 * Checks that a minisign signature is accepted only for the right file, key, file name and a newer
 * version, and that each refusal gives its exact reason. The suite's setup makes two key pairs and
 * a set of signatures once, and the tests only read them. Small text helpers then edit single
 * lines or bytes of those signatures, and verify runs each combination through a real file
 * descriptor. A separate test covers the parsing of the trusted comment's words and versions.
 */
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "installers.h"
#include "kelto/runtime/gobject_ptr.h"
#include "kelto/update/signature.h"

namespace kelto::update {
namespace {

namespace fs = std::filesystem;
using testing::MinisignKeys;

// The returned string is a copy, made before the owner releases GLib's buffer.
std::string base64(const std::string& bytes) {
  const runtime::GCharPtr encoded(g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
  return encoded.get();
}

// The length is passed on explicitly because decoded keys and signatures may contain zero bytes.
std::string unbase64(const std::string& text) {
  gsize length = 0;
  const runtime::Owned<guchar, g_free> decoded(g_base64_decode(text.c_str(), &length));
  return std::string(reinterpret_cast<const char*>(decoded.get()), length);
}

// The temporary stream is closed at the end of the statement, so the content is flushed before a
// caller signs or opens the file.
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

// The release command of the README, as the tests' signer runs it.
std::string release_comment(const std::string& file, const std::string& version) {
  return "file:" + file + " version:" + version;
}

constexpr char kRunning[] = "1.4.2";
// Used both as the name on disk and as the name the trusted comment has to give.
constexpr char kName[] = "tool.AppImage";

// Key pairs and signatures made once by the real minisign program, over a
// file larger than one read block, so that the streamed hash covers several.
class MinisignVerify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A writable array, since mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/kelto-signature-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(testing::minisign_available()) << "minisign is missing: install it (scripts/dev.sh test does)";
    signer_ = testing::make_minisign_keys(dir_ / "signer");
    stranger_ = testing::make_minisign_keys(dir_ / "stranger");
    // An empty public key is how make_minisign_keys reports that the program failed.
    ASSERT_FALSE(signer_.public_key.empty());
    ASSERT_FALSE(stranger_.public_key.empty());

    // This is 2621447 bytes, an odd number, so no even block size divides it and the last block
    // read is a short one.
    std::string content(5 * (1 << 19) + 7, '\0');
    // Computed from the index, the bytes vary along the file yet are the same in each run.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
    content_ = content;
    installer_ = dir_ / kName;
    write_file(installer_, content_);
    // Each call writes the same .minisig file beside the installer, so its text is read back
    // before the next call replaces it. A failure is recorded with EXPECT because ASSERT cannot be
    // used in a function that returns a value.
    const auto sign = [](const MinisignKeys& keys, const std::string& comment, bool legacy = false) {
      auto text = testing::minisign_signature(keys, installer_, legacy, comment);
      EXPECT_FALSE(text.empty()) << comment;
      return text;
    };
    prehashed_ = sign(signer_, release_comment(kName, "2.0.0"));
    legacy_ = sign(signer_, release_comment(kName, "2.0.0") + " legacy", true);
    by_stranger_ = sign(stranger_, release_comment(kName, "2.0.0"));
    older_ = sign(signer_, release_comment(kName, "1.4.1"));
    // The version comes before the file here, so the refusal for an equal version must not depend
    // on the order of the words.
    same_ = sign(signer_, "version:1.4.2 file:tool.AppImage");
    // Tabs separate the words, and 1.4.10 is newer than 1.4.2 only when the parts are compared as
    // numbers.
    patch_newer_ = sign(signer_, "timestamp:1767052800\tfile:tool.AppImage\tversion:1.4.10");
    other_file_ = sign(signer_, release_comment("other.AppImage", "2.0.0"));
    no_file_ = sign(signer_, "version:2.0.0");
    no_version_ = sign(signer_, "file:tool.AppImage");
    bad_version_ = sign(signer_, release_comment(kName, "2.0"));
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    // The error code overload keeps a failed removal from throwing during teardown.
    fs::remove_all(dir_, ignored);
  }

  // Verifies `signature` against a file holding `content`.
  static Result<Unit> verify(const std::string& content, const std::string& signature,
                             const std::string& public_key) {
    // Every call overwrites this one file, so the installer that was signed stays as it was.
    const auto path = dir_ / "checked";
    write_file(path, content);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The result is kept in a variable so that the descriptor can be closed before returning.
    auto result = verify_minisign(fd, content.size(), signature, public_key, SignedRelease{kName, kRunning});
    ::close(fd);
    return result;
  }

  // Static because the suite's static setup fills them once for all its tests; inline lets them be
  // defined inside the class.
  static inline fs::path dir_;
  static inline MinisignKeys signer_;
  static inline MinisignKeys stranger_;
  static inline std::string content_;
  static inline fs::path installer_;
  static inline std::string prehashed_, legacy_, by_stranger_, older_, same_, patch_newer_, other_file_, no_file_,
      no_version_, bad_version_;
};

TEST_F(MinisignVerify, AcceptsOnlyTheSignersUntouchedFileAndComment) {
  std::string tampered = content_;
  // Flipping one bit of the last byte keeps the size, so only a hash that reaches the end of the
  // file notices.
  tampered.back() = static_cast<char>(tampered.back() ^ 1);  // past the first read block
  const auto trusted = line_of(prehashed_, 2);
  // The signer's key id with the stranger's key: the id alone must not pass.
  const auto signer_key = unbase64(signer_.public_key);
  const auto stranger_key = unbase64(stranger_.public_key);
  // A decoded minisign public key is 2 algorithm bytes, an 8-byte key id and the key itself. The
  // first 10 bytes come from the signer and the rest from the stranger.
  const auto borrowed_id = base64(signer_key.substr(0, 10) + stranger_key.substr(10));
  // Swaps the first two bytes of the decoded signature line and leaves the key id and signature
  // bytes alone. "ED" marks the prehashed form and "Ed" the legacy one.
  const auto with_algorithm = [](const std::string& signature, const std::string& algorithm) {
    return with_line(signature, 1, base64(algorithm + unbase64(line_of(signature, 1)).substr(2)));
  };
  // The file that a prehashed signature really signs: the installer's hash.
  const auto hash_of_content = [&] {
    // The prehashed form signs the unkeyed 64-byte BLAKE2b hash of the file, which is libsodium's
    // longest generic hash.
    std::string hash(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(),
                       reinterpret_cast<const unsigned char*>(content_.data()), content_.size(), nullptr, 0);
    return hash;
  }();

  struct Case {
    const char* row;
    std::string content;
    std::string signature;
    std::string public_key;
    std::string expected;  // empty: verified
  };
  // The expected texts also fix the order of the checks. A comment moved over from the 1.4.1
  // signature is reported as altered, not as too old, so its words are judged only after its
  // signature holds. A legacy signature relabelled "ED" covers the file itself, not its hash, and
  // so does not match. The signature line given as a public key is valid base64 but decodes to 74
  // bytes instead of a key's 42.
  const Case cases[] = {
      {"prehashed", content_, prehashed_, signer_.public_key, ""},
      {"newer by the patch number, minisign's tab-separated words", content_, patch_newer_, signer_.public_key, ""},
      {"windows line endings", content_, crlf(prehashed_), signer_.public_key, ""},
      {"untrusted comment edited", content_, with_line(prehashed_, 0, "untrusted comment: anything"),
       signer_.public_key, ""},
      {"legacy form", content_, legacy_, signer_.public_key,
       "bad signature: legacy form, only prehashed signatures are taken"},
      {"algorithm bytes altered to the legacy form", content_, with_algorithm(prehashed_, "Ed"), signer_.public_key,
       "bad signature: algorithm bytes altered"},
      // What once verified: the 64-byte file that is the signed hash. It
      // claims the legacy form, and no legacy signature is taken.
      {"altered algorithm bytes over the installer's hash", hash_of_content, with_algorithm(prehashed_, "Ed"),
       signer_.public_key, "bad signature: legacy form, only prehashed signatures are taken"},
      {"legacy signature claiming the prehashed form", content_, with_algorithm(legacy_, "ED"), signer_.public_key,
       "bad signature: does not match the installer"},
      {"replay of an older version", content_, older_, signer_.public_key,
       "bad signature: not newer than the running version"},
      {"replay of the running version", content_, same_, signer_.public_key,
       "bad signature: not newer than the running version"},
      {"made for another file name", content_, other_file_, signer_.public_key, "bad signature: made for another file"},
      {"trusted comment without a file", content_, no_file_, signer_.public_key,
       "bad signature: trusted comment names no file"},
      {"trusted comment without a version", content_, no_version_, signer_.public_key,
       "bad signature: trusted comment names no version"},
      {"version not in x.y.z form", content_, bad_version_, signer_.public_key,
       "bad signature: trusted comment names no version"},
      {"older version's comment on a newer signature", content_, with_line(prehashed_, 2, line_of(older_, 2)),
       signer_.public_key, "bad signature: trusted comment altered"},
      {"tampered file", tampered, prehashed_, signer_.public_key, "bad signature: does not match the installer"},
      {"shorter file", content_.substr(1), prehashed_, signer_.public_key,
       "bad signature: does not match the installer"},
      {"another signer", content_, by_stranger_, signer_.public_key, "bad signature: made with another key"},
      {"key id without its key", content_, prehashed_, borrowed_id, "bad signature: does not match the installer"},
      {"tampered trusted comment", content_, with_line(prehashed_, 2, trusted + "x"), signer_.public_key,
       "bad signature: trusted comment altered"},
      {"garbage", content_, "this is not a signature", signer_.public_key, "bad signature: not in minisign format"},
      {"empty", content_, "", signer_.public_key, "bad signature: not in minisign format"},
      {"last line missing", content_, with_line(prehashed_, 3, ""), signer_.public_key,
       "bad signature: not in minisign format"},
      {"signature line not base64", content_, with_line(prehashed_, 1, "RUT!!!!"), signer_.public_key,
       "bad signature: not in minisign format"},
      {"unknown algorithm", content_, with_algorithm(prehashed_, "Xx"), signer_.public_key,
       "bad signature: not in minisign format"},
      {"no untrusted comment line", content_, with_line(prehashed_, 0, "comment: x"), signer_.public_key,
       "bad signature: not in minisign format"},
      {"public key garbage", content_, prehashed_, "RWQ-not-a-key", "bad public key"},
      {"public key of a signature", content_, prehashed_, line_of(prehashed_, 1), "bad public key"},
  };
  for (const auto& c : cases) {
    auto result = verify(c.content, c.signature, c.public_key);
    // Success is turned into an empty string, so one comparison covers both an unexpected refusal
    // and a wrong reason.
    EXPECT_EQ(result.ok() ? std::string() : result.error(), c.expected) << c.row;
  }
}

TEST(TrustedComment, FieldsAndVersions) {
  using detail::parse_release_version;
  using detail::parse_trusted_comment;
  // Mixes a tab and a double blank as separators and repeats the file word, so the later "b.deb"
  // must not replace "a.deb".
  const auto fields = parse_trusted_comment("timestamp:1\tfile:a.deb  version:1.2.3 file:b.deb");
  EXPECT_EQ(fields.file, "a.deb") << "the first word of a kind counts";
  EXPECT_EQ(fields.version, "1.2.3");
  // The text "file:x.deb" does occur here, but inside a longer word, so a plain substring search
  // would wrongly find it.
  EXPECT_FALSE(parse_trusted_comment("profile:x.deb").file.has_value()) << "whole words only";

  struct Case {
    const char* text;
    std::optional<detail::ReleaseVersion> expected;
  };
  // A version is exactly three numbers with nothing before, between or after. The 20-digit part is
  // larger than a 64-bit integer can hold and must give no version rather than a wrapped one.
  const Case cases[] = {
      {"1.2.3", detail::ReleaseVersion{1, 2, 3}}, {"10.0.12", detail::ReleaseVersion{10, 0, 12}},
      {"1.2", std::nullopt},  {"1.2.3.4", std::nullopt}, {"1.2.x", std::nullopt},
      {"v1.2.3", std::nullopt}, {"1..3", std::nullopt},  {"", std::nullopt},
      {"1.2.3-rc1", std::nullopt}, {"99999999999999999999.0.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_release_version(c.text), c.expected) << c.text;
  // Compared as text, "1.4.9" would come after "1.4.10"; the order has to be numeric.
  EXPECT_LT(*parse_release_version("1.4.9"), *parse_release_version("1.4.10"));
}

}  // namespace
}  // namespace kelto::update
