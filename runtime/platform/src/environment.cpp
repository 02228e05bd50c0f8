#include "kelto/runtime/environment.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kelto/runtime/gobject_ptr.h"
#include "kelto/runtime/os_error.h"
#include "kelto/runtime/website_data.h"

namespace kelto::runtime {
namespace {

// Read by GLib, the toolkit and the engine for the user's own folders. The
// base-directory rules say a relative value is to be ignored; so is one a
// library cannot use as a file name in UTF-8.
constexpr std::array<const char*, 4> kUserDirectoryVariables = {"XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                                                "XDG_CACHE_HOME", "XDG_STATE_HOME"};

// Folders that only hold what can be made again (settings, caches, state):
// one that names something other than a folder is ignored as well, and the
// default under the home folder is used. The engine's sandbox would
// otherwise fail to bind it and end the program. The data folder is not
// among them: the website data is the user's, and using another folder for
// it without a word would hide it, so that one stops the start instead.
constexpr std::array<const char*, 3> kRemakeableDirectoryVariables = {"XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                                                      "XDG_STATE_HOME"};

std::string program_name() { return program_invocation_short_name; }

// A program that has started an installer leaves within a second.
constexpr std::chrono::milliseconds kPatienceWithLeavingProgram{3000};


std::optional<std::string> account_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  return usable_directory_value(found->pw_dir);
}

bool is_directory(const std::string& path) { return g_file_test(path.c_str(), G_FILE_TEST_IS_DIR); }

bool names_something_else_than_a_folder(const char* value) {
  return value && g_file_test(value, G_FILE_TEST_EXISTS) && !g_file_test(value, G_FILE_TEST_IS_DIR);
}

// The engine takes these three as the sign that it runs inside a Snap and
// then looks for its helpers inside $SNAP and gives up its sandbox. Outside
// one they only send it looking in the wrong place, so they count only when
// $SNAP is a mounted snap, which always holds its description.
bool snap_variables_hold() {
  const auto snap = usable_directory_value(g_getenv("SNAP"));
  const char* name = g_getenv("SNAP_NAME");
  const char* revision = g_getenv("SNAP_REVISION");
  if (!snap || !name || !*name || !revision || !*revision) return false;
  const GCharPtr description(g_build_filename(snap->c_str(), "meta", "snap.yaml", nullptr));
  return g_file_test(description.get(), G_FILE_TEST_IS_REGULAR);
}

// The toolkit, the engine and its sandbox all take a home folder that exists
// for granted; one that does not is told in one line rather than met as a
// crash later.
Result<Unit> check_named_home(const std::string& home) {
  if (is_directory(home)) return Unit{};
  const bool missing = !g_file_test(home.c_str(), G_FILE_TEST_EXISTS);
  return fail(program_name() + ": the home folder " + home + (missing ? " does not exist" : " is not a folder") +
              " (HOME)");
}

}  // namespace

void leave(const std::string& line, int status) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(nullptr);
  std::_Exit(status);
}

std::optional<std::string> usable_directory_value(const char* value) {
  if (!value || !*value || !g_path_is_absolute(value) || !g_utf8_validate(value, -1, nullptr)) return std::nullopt;
  return std::string(value);
}

Result<Unit> settle_environment() {
  if (!usable_directory_value(g_getenv("HOME"))) {
    // What GLib itself falls back on without HOME: the account's entry.
    const auto home = account_home();
    if (!home) {
      return fail(program_name() + ": no usable home directory: HOME is empty, relative or not UTF-8, "
                                   "and so is the account's");
    }
    g_setenv("HOME", home->c_str(), TRUE);
  } else if (auto home = check_named_home(g_getenv("HOME")); !home) {
    return home;
  }
  for (const char* name : kUserDirectoryVariables) {
    if (g_getenv(name) && !usable_directory_value(g_getenv(name))) g_unsetenv(name);
  }
  for (const char* name : kRemakeableDirectoryVariables) {
    if (names_something_else_than_a_folder(g_getenv(name))) g_unsetenv(name);
  }
  // GLib falls back on the cache directory without one.
  const auto runtime_dir = usable_directory_value(g_getenv("XDG_RUNTIME_DIR"));
  if (g_getenv("XDG_RUNTIME_DIR") && !(runtime_dir && is_directory(*runtime_dir))) g_unsetenv("XDG_RUNTIME_DIR");
  if (g_getenv("SNAP") && !snap_variables_hold()) {
    for (const char* name : {"SNAP", "SNAP_NAME", "SNAP_REVISION"}) g_unsetenv(name);
  }
  // An empty search path would mean the working directory to some and
  // nothing to others; the system's own default means the same to all.
  const char* path = g_getenv("PATH");
  if (!path || !*path) {
    const std::size_t size = confstr(_CS_PATH, nullptr, 0);
    std::string system_path(size > 0 ? size : 1, '\0');
    if (size > 0) confstr(_CS_PATH, system_path.data(), size);
    system_path.resize(std::strlen(system_path.c_str()));
    g_setenv("PATH", system_path.empty() ? "/usr/bin:/bin" : system_path.c_str(), TRUE);
  }
  // The spelling library would read its dictionaries from the working
  // directory; without the variable we give it a folder of our own.
  if (g_getenv("ENCHANT_CONFIG_DIR") && !usable_directory_value(g_getenv("ENCHANT_CONFIG_DIR"))) {
    g_unsetenv("ENCHANT_CONFIG_DIR");
  }
  return Unit{};
}

std::string data_directory_path(const std::string& identifier) {
  GCharPtr directory(g_build_filename(g_get_user_data_dir(), identifier.c_str(), nullptr));
  return directory.get();
}

Result<std::string> prepare_data_directory(const std::string& identifier) {
  const std::string path = data_directory_path(identifier);
  if (g_mkdir_with_parents(path.c_str(), 0700) == 0 && is_directory(path)) {
    // An older directory may have been made with more for others.
    keep_data_directory_private(path);
    return path;
  }
  const int error = errno;
  // Kept from being written is told in the window; what cannot be a
  // directory at all ends the start.
  if (error == EACCES || error == EPERM || error == EROFS || error == ENOSPC || error == EDQUOT) return path;
  return fail(program_name() + ": cannot use " + path + " for the website data: " + os_error_text(error));
}

void settle_environment_or_exit() {
  if (auto settled = settle_environment(); !settled) leave(settled.error(), 1);
}

std::optional<std::string> hold_data_directory(const std::string& directory, const std::string& already_running,
                                               const std::function<bool()>& ask_holder) {
  const std::string leaving_line = program_name() + ": " + already_running;
  if (claim_data_directory(directory, std::chrono::milliseconds{0}) != DataDirectoryClaim::HeldByAnother) {
    return std::nullopt;
  }
  // A program that runs answers at once and shows its window; only one that
  // does not answer may be leaving (after starting an installer), and is
  // given its time to let go.
  if (ask_holder && ask_holder()) return leaving_line;
  if (claim_data_directory(directory, kPatienceWithLeavingProgram) != DataDirectoryClaim::HeldByAnother) {
    return std::nullopt;
  }
  return leaving_line;
}

}  // namespace kelto::runtime
