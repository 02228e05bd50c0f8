#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "kelto/page_texts.h"
#include "kelto/runtime/os_error.h"
#include "kelto/runtime/process.h"
#include "kelto/update/signature.h"
#include "kelto/update/update.h"
#include "staging.h"

namespace kelto::update {
namespace {

using detail::Fd;

constexpr auto kExitDelay = std::chrono::milliseconds(900);

std::filesystem::path temporary_base() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr ? std::filesystem::path(tmpdir) : "/tmp";
}

// The staged file, opened once. Every check reads `file`, and what starts is
// that same file (or a private copy made from it), never whatever the path
// names by then.
struct StagedFile {
  Fd file;
  std::uint64_t size = 0;
};

Result<StagedFile> open_staged(const std::filesystem::path& path, std::uint64_t received, std::uint64_t total) {
  auto dir = detail::open_safe_directory(path.parent_path());
  // A directory that is gone cannot hold a complete download.
  if (!dir.ok() && dir.os_errno != 0) return fail(page_texts::kIncompleteDownload);
  if (!dir.ok()) return fail(dir.failure);
  // O_NONBLOCK: a planted FIFO must not hang the call.
  Fd file(::openat(dir.fd.get(), path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return fail(page_texts::kIncompleteDownload);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(page_texts::kIncompleteDownload);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0 || size != received) return fail(page_texts::kIncompleteDownload);
  if (total != 0 && total != size) return fail(page_texts::kSizeMismatch);
  return StagedFile{std::move(file), size};
}

Result<std::vector<std::uint8_t>> read_prefix(int fd) {
  std::vector<std::uint8_t> prefix(kInstallerPrefixSize);
  ssize_t got = 0;
  do {
    got = ::pread(fd, prefix.data(), prefix.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(last_os_error_text());
  prefix.resize(static_cast<std::size_t>(got));
  return prefix;
}

// Content first, it is cheap; then the signature when the build wants one.
Result<Unit> check_installer(InstallerKind kind, int fd, std::uint64_t size, const InstallOptions& options) {
  auto prefix = read_prefix(fd);
  if (!prefix) return Error{prefix.error()};
  auto content = check_installer_content(kind, prefix.value());
  if (!content) return content;
  if (options.public_key.empty()) return Unit{};
  if (!options.signature) return fail(page_texts::kMissingSignature);
  return verify_minisign(fd, size, *options.signature, options.public_key);
}

void before_start(const InstallOptions& options) {
  if (options.before_start) options.before_start();
}

// Made executable through the checked descriptor and run from it. The mode
// change may fail silently: the start that follows reports any real problem.
Result<Unit> start_appimage(const std::filesystem::path& path, const StagedFile& staged,
                            const InstallOptions& options) {
  auto checked = check_installer(InstallerKind::AppImage, staged.file.get(), staged.size, options);
  if (!checked) return checked;
  if (::fchmod(staged.file.get(), 0755) != 0) {
    // Ignored: a start that then fails tells the page why.
  }
  before_start(options);
  return spawn_detached_from_fd(staged.file.get(), ProcessSpec{{path.string()}, ChildOutput::Null});
}

// The opener takes a path, so it gets one that no one else can swap: a
// private copy, which is also the file that is checked.
Result<Unit> start_debian_package(const std::filesystem::path& path, const StagedFile& staged,
                                  const InstallOptions& options) {
  auto copy = detail::copy_privately(staged.file.get(), staged.size, path.filename().string(), temporary_base());
  if (!copy) return Error{copy.error()};
  auto& private_copy = copy.value();
  auto started = check_installer(InstallerKind::DebianPackage, private_copy.file.get(), staged.size, options);
  if (started) {
    before_start(options);
    started = spawn_detached(ProcessSpec{{"xdg-open", private_copy.path.string()}, ChildOutput::Null});
  }
  // The opener may read the copy long after we have exited, so it stays
  // unless nothing was started.
  if (!started) private_copy.remove();
  return started;
}

// Windows installers start as they always have: by path, with the
// arguments of a silent update.
Result<Unit> start_windows_installer(InstallerKind kind, const std::filesystem::path& path,
                                     const StagedFile& staged, const InstallOptions& options) {
  auto checked = check_installer(kind, staged.file.get(), staged.size, options);
  if (!checked) return checked;
  before_start(options);
  return spawn_detached(ProcessSpec{{path.string(), "/S", "/UPDATE", "/R"}, ChildOutput::Null});
}

Result<Unit> start_installer(const std::filesystem::path& path, const StagedFile& staged,
                             const InstallOptions& options) {
  const auto kind = installer_kind(detail::path_text(path.filename()));
  if (!kind) return fail(page_texts::kUnsupportedInstaller);
  switch (*kind) {
    case InstallerKind::AppImage:
      return start_appimage(path, staged, options);
    case InstallerKind::DebianPackage:
      return start_debian_package(path, staged, options);
    case InstallerKind::WindowsExecutable:
    case InstallerKind::WindowsInstaller:
      return start_windows_installer(*kind, path, staged, options);
  }
  return fail(page_texts::kUnsupportedInstaller);
}

// Room for `total` bytes, counting the blocks of an earlier file of the same
// name that the begin is about to empty.
bool has_room_for(int dir_fd, const std::string& name, std::uint64_t total) {
  if (total == 0) return true;
  const auto available = detail::free_space(dir_fd);
  // A file system that cannot tell is left to fail the write itself.
  if (!available) return true;
  std::uint64_t reclaimed = 0;
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    reclaimed = static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return total <= *available || total - *available <= reclaimed;
}

void request_exit_after_delay(ExitRequest request_exit) {
  std::thread([request_exit = std::move(request_exit)] {
    // sleep_for may return early on a signal; keep going to the deadline.
    const auto deadline = std::chrono::steady_clock::now() + kExitDelay;
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
      std::this_thread::sleep_for(deadline - now);
    }
    request_exit(0);
  }).detach();
}

}  // namespace

std::filesystem::path staging_directory() { return temporary_base() / "kelto-update"; }

Result<std::string> begin(UpdateSlot& slot, std::string_view filename, std::uint64_t total) {
  auto name = installer_name(filename);
  if (!name) return fail(name.error());

  const auto dir_path = staging_directory();
  auto dir = detail::create_safe_directory(dir_path);
  if (!dir.ok()) return fail(dir.failure);
  if (!has_room_for(dir.fd.get(), name.value(), total)) return fail(page_texts::kNoRoom);
  Fd file(::openat(dir.fd.get(), name.value().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                   0600));
  if (!file.valid()) return fail(last_os_error_text());
  file = Fd();

  const auto path = dir_path / name.value();
  std::lock_guard lock(slot.mutex);
  slot.path = path;
  slot.total = total;
  slot.received = 0;
  return detail::path_text(path);
}

// Decoded bytes go to the file a megabyte at a time: a chunk of tens of
// megabytes never has its whole output in memory beside its text.
constexpr std::size_t kChunkWriteBuffer = std::size_t{1} << 20;

Result<std::uint64_t> chunk(UpdateSlot& slot, std::string_view data, const ProgressSink& progress) {
  if (!is_valid_base64(data)) return fail(page_texts::kBadBase64);

  UpdateProgress report;
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.path) return fail(page_texts::kNoDownload);
    auto dir = detail::open_safe_directory(slot.path->parent_path());
    if (!dir.ok()) return fail(dir.failure);
    Fd file(::openat(dir.fd.get(), slot.path->filename().c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) return fail(last_os_error_text());
    std::vector<std::uint8_t> buffer(std::min(kChunkWriteBuffer, 3 * (data.size() / 4) + 3));
    std::uint64_t appended = 0;
    Result<Unit> written = Unit{};
    decode_base64_in_pieces(data, buffer, [&](std::span<const std::uint8_t> piece) {
      written = detail::write_all(file.get(), piece);
      appended += piece.size();
      return written.ok();
    });
    if (!written) return fail(written.error());
    slot.received += appended;
    report.received = slot.received;
    report.total = slot.total;
  }
  report.percent = progress_percent(report.received, report.total);
  if (progress) progress(report);
  return report.received;
}

Result<std::string> install(UpdateSlot& slot, ExitRequest request_exit, InstallOptions options) {
  std::filesystem::path path;
  {
    // Held from the check to the start, so that a begin or chunk of ours
    // cannot change the checked file before it runs.
    std::lock_guard lock(slot.mutex);
    if (!slot.path) return fail(page_texts::kNoDownload);
    path = *slot.path;
    auto staged = open_staged(path, slot.received, slot.total);
    if (!staged) return fail(staged.error());
    auto started = start_installer(path, staged.value(), options);
    if (!started) return fail(started.error());
  }
  request_exit_after_delay(std::move(request_exit));
  return detail::path_text(path);
}

Result<std::string> install(UpdateSlot& slot, ExitRequest request_exit) {
  InstallOptions options;
  options.public_key = compiled_public_key();
  {
    std::lock_guard lock(slot.mutex);
    options.signature = std::exchange(slot.signature, std::nullopt);
  }
  return install(slot, std::move(request_exit), std::move(options));
}

}  // namespace kelto::update
