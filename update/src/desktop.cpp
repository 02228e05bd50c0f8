#include "desktop.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "kelto/page_texts.h"
#include "kelto/runtime/gobject_ptr.h"
#include "kelto/runtime/os_error.h"
#include "kelto/runtime/process.h"
#include "kelto/update/update.h"

namespace kelto::update::detail {
namespace {

bool is_regular_file(const char* path, struct stat& st) { return ::stat(path, &st) == 0 && S_ISREG(st.st_mode); }

// `inner` lies strictly below `dir`, both without symbolic links.
bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& dir) {
  const auto relative = inner.lexically_relative(dir);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

constexpr char kFlatpakMarker[] = "/.flatpak-info";
std::string or_default(const std::string& place, const char* fallback) { return place.empty() ? fallback : place; }

// The package manager is asked, as its database is its own: dpkg-query
// reads only the package's list, quickly, and fails for a package that is
// not installed. The bound is only for one that hangs, which then counts as
// not listing the program.
ProcessSpec package_listing() {
  return ProcessSpec{{"dpkg-query", "--listfiles", KELTO_PACKAGE_NAME}, ChildOutput::Capture,
                     std::chrono::milliseconds(5000)};
}

// Whether the listing's answer names `file` among the package's files.
bool lists(const Result<ProcessExit>& listed, const std::string& file) {
  if (!listed || !listed.value().exited_normally || listed.value().status != 0) return false;
  std::istringstream lines(listed.value().out);
  for (std::string line; std::getline(lines, line);) {
    if (line == file) return true;
  }
  return false;
}

// This program's executable, or "" when it cannot be told.
std::string own_executable() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : exe.string();
}

// The mode told without asking the package manager, if any.
std::optional<InstallMode> mode_without_package_manager(const InstallPlaces& places) {
  if (::access(or_default(places.flatpak_marker, kFlatpakMarker).c_str(), F_OK) == 0) return InstallMode::Flatpak;
  const char* snap = std::getenv("SNAP");
  if (snap != nullptr && snap[0] != '\0') return InstallMode::Snap;
  if (running_appimage()) return InstallMode::AppImage;
  return std::nullopt;
}

InstallMode mode_from_listing(const Result<ProcessExit>& listed, const std::string& exe) {
  return !exe.empty() && lists(listed, exe) ? InstallMode::DebianPackage : InstallMode::Unknown;
}

}  // namespace

runtime::GObjectPtr<GAppInfo> debian_package_handler() {
  for (const char* type : {kDebianPackageType, kOldDebianPackageType}) {
    runtime::GObjectPtr<GAppInfo> handler(g_app_info_get_default_for_type(type, FALSE));
    if (handler) return handler;
  }
  return {};
}

namespace {

void on_handed_over(GObject* handler, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<HandedOver> handed_over(static_cast<HandedOver*>(data));
  GError* raw = nullptr;
  Result<Unit> outcome = Unit{};
  if (!g_app_info_launch_uris_finish(G_APP_INFO(handler), result, &raw)) {
    const runtime::GErrorPtr error(raw);
    outcome = fail(page_texts::package_handler_failed(error ? error->message : "no reason given"));
  }
  try {
    (*handed_over)(std::move(outcome));
  } catch (const std::exception& e) {
    g_warning("the package's hand-over stopped: %s", e.what());
  }
}

}  // namespace

void hand_to_package_handler(GAppInfo* handler, const std::filesystem::path& file, GAppLaunchContext* context,
                             HandedOver handed_over) {
  const runtime::GCharPtr uri(g_filename_to_uri(file.c_str(), nullptr, nullptr));
  GList uris{uri.get(), nullptr, nullptr};
  g_app_info_launch_uris_async(handler, &uris, context, nullptr, on_handed_over,
                               new HandedOver(std::move(handed_over)));
}

// The file itself when $APPIMAGE names it through a symbolic link: the
// link stays and what it points to is replaced.
std::optional<std::filesystem::path> running_appimage() {
  const char* named = std::getenv("APPIMAGE");
  if (named == nullptr || named[0] != '/') return std::nullopt;
  std::error_code error;
  const auto resolved = std::filesystem::canonical(named, error);
  if (error) return std::nullopt;
  const char* appimage = resolved.c_str();
  struct stat file {};
  struct stat self {};
  if (!is_regular_file(appimage, file) || ::stat("/proc/self/exe", &self) != 0) return std::nullopt;
  if (file.st_dev == self.st_dev && file.st_ino == self.st_ino) return resolved;
  // Started through an AppImage runtime: the image runs from its mount.
  const char* appdir = std::getenv("APPDIR");
  if (appdir == nullptr || appdir[0] != '/') return std::nullopt;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  const auto mount = std::filesystem::canonical(appdir, error);
  if (error || !lies_inside(exe, mount)) return std::nullopt;
  return resolved;
}

Result<Fd> replace_file(const std::filesystem::path& target, int source_fd, std::uint64_t size) {
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) return fail(last_os_error_text());
  const auto folder = target.parent_path();
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(last_os_error_text());

  // Appended piece by piece: GCC 12 at -O3 takes `"." + std::string` for an
  // overlapping copy (a false -Wrestrict, GCC bug 105329).
  std::string hidden(".");
  hidden.append(target.filename().string()).append(".new-XXXXXX");
  std::string temporary = (folder / hidden).string();
  Fd written(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!written.valid()) return fail(last_os_error_text());
  const auto give_up = [&](std::string error) -> Result<Fd> {
    ::unlink(temporary.c_str());
    return fail(std::move(error));
  };
  auto copied = copy_bytes(source_fd, written.get(), size);
  if (!copied) return give_up(copied.error());
  if (::fchmod(written.get(), old.st_mode & 07777) != 0 || ::fsync(written.get()) != 0) {
    return give_up(last_os_error_text());
  }
  // Reopened for reading before the writable handle goes: a file still
  // open for writing cannot be started.
  Fd readable(::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!readable.valid()) return give_up(last_os_error_text());
  written = Fd();
  if (::rename(temporary.c_str(), target.c_str()) != 0) return give_up(last_os_error_text());
  ::fsync(dir.get());
  return readable;
}

}  // namespace kelto::update::detail

namespace kelto::update {

InstallMode install_mode(const InstallPlaces& places) {
  if (const auto mode = detail::mode_without_package_manager(places)) return *mode;
  return detail::mode_from_listing(run_and_wait(detail::package_listing()), detail::own_executable());
}

void find_install_mode(const InstallPlaces& places, InstallModeFound found) {
  if (const auto mode = detail::mode_without_package_manager(places)) return found(*mode);
  run_child(detail::package_listing(),
            [exe = detail::own_executable(), found = std::move(found)](Result<ProcessExit> listed) {
              found(detail::mode_from_listing(listed, exe));
            });
}

}  // namespace kelto::update
