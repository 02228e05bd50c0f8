#pragma once

// Installers for the update tests: a real ELF program that records its runs,
// marked as an AppImage; a minimal Debian package; and minisign keys and
// signatures made by the real minisign program.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kelto/runtime/process.h"

namespace kelto::update::testing {

namespace fs = std::filesystem;

// Names the file that the fake installer appends its runs to.
inline constexpr char kRecordVariable[] = "KELTO_FAKE_INSTALLER_RECORD";
// Names the program that the test desktop's application for Debian
// packages runs (desktop_environment.cpp); unset, it does nothing.
inline constexpr char kPackageHandlerVariable[] = "KELTO_TEST_PACKAGE_HANDLER";

inline std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The fake installer as built, an ELF program without the AppImage mark.
inline std::string plain_elf() { return file_bytes(KELTO_FAKE_INSTALLER); }

// The fake installer with the type-2 AppImage mark in its ELF identification
// padding, which the loader ignores.
inline std::string fake_appimage() {
  std::string image = plain_elf();
  if (image.size() > 10) {
    image[8] = 'A';
    image[9] = 'I';
    image[10] = 2;
  }
  return image;
}

// One ar member header: name, date, owner, group, mode, size, end mark.
inline std::string ar_member_header(std::string_view name, std::size_t size) {
  auto field = [](std::string value, std::size_t width) {
    value.resize(width, ' ');
    return value;
  };
  return field(std::string(name), 16) + field("0", 12) + field("0", 6) + field("0", 6) + field("100644", 8) +
         field(std::to_string(size), 10) + "`\n";
}

// An ar archive that starts as a Debian package does, then `rest`.
inline std::string fake_debian_package(std::string_view rest = "") {
  return "!<arch>\n" + ar_member_header("debian-binary", 4) + "2.0\n" + std::string(rest);
}

// One run of the fake installer, from its record.
struct InstallerRun {
  long long at_ns = 0;
  int arguments = -1;
  std::string program;
};

// The whole lines of a record; a line still being written is left out.
inline std::vector<InstallerRun> installer_runs(const fs::path& record) {
  std::vector<InstallerRun> runs;
  std::istringstream lines(file_bytes(record));
  std::string line;
  while (std::getline(lines, line) && !lines.eof()) {
    std::istringstream fields(line);
    InstallerRun run;
    fields >> run.at_ns >> run.arguments;
    std::getline(fields >> std::ws, run.program);
    runs.push_back(run);
  }
  return runs;
}

// --- Desktop ----------------------------------------------------------------

// The system's shared data (MIME database, schemas, icons, dictionaries)
// seen through links in `target`, without its applications: a desktop on
// which only what a test registers opens Debian packages.
inline void link_system_data_without_applications(const fs::path& target) {
  fs::create_directories(target);
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/usr/share", ignored)) {
    if (entry.path().filename() == "applications") continue;
    fs::create_directory_symlink(entry.path(), target / entry.path().filename(), ignored);
  }
}

// --- minisign ---------------------------------------------------------------

inline bool minisign_available() { return fs::exists(KELTO_MINISIGN); }

inline bool run_minisign(const std::vector<std::string>& arguments) {
  // Appended after the program rather than inserted before the arguments:
  // GCC 12 at -O3 reports a false -Wnull-dereference inside the vector's
  // reallocation for an insert at the front.
  ProcessSpec minisign{{KELTO_MINISIGN}, ChildOutput::Null, std::nullopt};
  minisign.argv.insert(minisign.argv.end(), arguments.begin(), arguments.end());
  auto outcome = run_and_wait(minisign);
  return outcome.ok() && outcome.value().exited_normally && outcome.value().status == 0;
}

// A key pair without a password in `dir`; `public_key` is the base64 line of
// the .pub file, as the build setting takes it.
struct MinisignKeys {
  fs::path public_file;
  fs::path secret_file;
  std::string public_key;
};

inline MinisignKeys make_minisign_keys(const fs::path& dir) {
  fs::create_directories(dir);
  MinisignKeys keys{dir / "key.pub", dir / "key.sec", {}};
  if (!run_minisign({"-G", "-W", "-f", "-p", keys.public_file.string(), "-s", keys.secret_file.string()})) {
    return keys;
  }
  std::istringstream lines(file_bytes(keys.public_file));
  std::getline(lines, keys.public_key);
  std::getline(lines, keys.public_key);
  return keys;
}

// The text of a .minisig file for `file`; prehashed unless `legacy`.
inline std::string minisign_signature(const MinisignKeys& keys, const fs::path& file, bool legacy = false,
                                      const std::string& trusted_comment = "kelto update test") {
  const auto signature_file = fs::path(file.string() + ".minisig");
  std::vector<std::string> arguments = {"-S", "-s", keys.secret_file.string(), "-m", file.string(),
                                        "-x", signature_file.string(), "-t", trusted_comment};
  if (legacy) arguments.push_back("-l");
  if (!run_minisign(arguments)) return {};
  return file_bytes(signature_file);
}

}  // namespace kelto::update::testing
