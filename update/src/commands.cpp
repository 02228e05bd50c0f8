#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "kelto/page_texts.h"
#include "kelto/runtime/os_error.h"
#include "kelto/runtime/process.h"
#include "kelto/runtime/version.h"
#include "kelto/update/signature.h"
#include "kelto/update/update.h"
#include "desktop.h"
#include "staging.h"

namespace kelto::update {
namespace {

using detail::Fd;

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
  // A directory that is gone cannot hold a complete download.
  auto dir = detail::open_safe_directory(path.parent_path(), page_texts::kIncompleteDownload);
  if (!dir) return Error{dir.error()};
  // O_NONBLOCK: a planted FIFO must not hang the call.
  Fd file(::openat(dir.value().get(), path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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
Result<Unit> check_installer(InstallerKind kind, int fd, std::uint64_t size, const std::string& name,
                             const InstallOptions& options) {
  auto prefix = read_prefix(fd);
  if (!prefix) return Error{prefix.error()};
  auto content = check_installer_content(kind, prefix.value());
  if (!content) return content;
  if (options.public_key.empty()) return Unit{};
  if (!options.signature) return fail(page_texts::kMissingSignature);
  return verify_minisign(fd, size, *options.signature, options.public_key,
                         SignedRelease{name, options.running_version});
}

// The last moment before a start: the options' hook, then the application
// gives up its identity so that what starts next comes up on its own.
void before_start(const UpdateOptions& update_options, const InstallOptions& options) {
  if (update_options.before_start) update_options.before_start();
  if (options.release_identity) options.release_identity();
}

// This program's own AppImage file, replaced with the checked installer, or
// nothing (said on standard error) when it cannot be: the staged file then
// starts as it would for any other program.
std::optional<Fd> replace_running_appimage(const std::filesystem::path& appimage, const StagedFile& staged,
                                           const std::filesystem::path& staged_path) {
  auto replaced = detail::replace_file(appimage, staged.file.get(), staged.size);
  if (replaced) return std::move(replaced.value());
  std::fprintf(stderr, "kelto: could not replace %s with the update (%s); starting the update from %s\n",
               appimage.c_str(), replaced.error().c_str(), staged_path.c_str());
  return std::nullopt;
}

// Made executable through the checked descriptor and run from it. The mode
// change may fail silently: the start that follows reports any real problem.
// When this program runs as an AppImage, its file becomes the update, so the
// next start is the new version as well.
Result<Unit> start_appimage(const std::filesystem::path& path, const StagedFile& staged,
                            const UpdateOptions& update_options, const InstallOptions& options) {
  auto checked =
      check_installer(InstallerKind::AppImage, staged.file.get(), staged.size, path.filename().string(), options);
  if (!checked) return checked;
  if (::fchmod(staged.file.get(), 0755) != 0) {
    // Ignored: a start that then fails tells the page why.
  }
  if (const auto appimage = detail::running_appimage()) {
    if (auto replaced = replace_running_appimage(*appimage, staged, path)) {
      before_start(update_options, options);
      return spawn_detached_from_fd(replaced->get(), ProcessSpec{{appimage->string()}, ChildOutput::Null, std::nullopt});
    }
  }
  before_start(update_options, options);
  return spawn_detached_from_fd(staged.file.get(), ProcessSpec{{path.string()}, ChildOutput::Null, std::nullopt});
}

// This download's private copy from an earlier install when it still holds
// the checked bytes, else a fresh one in place of it: one copy per download.
Result<detail::PrivateCopy> package_copy(UpdateSlot& slot, const std::filesystem::path& path,
                                         const StagedFile& staged) {
  const auto name = path.filename().string();
  if (slot.package_copy) {
    if (auto earlier = detail::reopen_private_copy(*slot.package_copy, name, staged.file.get(), staged.size)) {
      return std::move(*earlier);
    }
    detail::remove_private_copy(*slot.package_copy, name);
    slot.package_copy.reset();
  }
  auto copy = detail::copy_privately(staged.file.get(), staged.size, name, temporary_base());
  if (copy) slot.package_copy = copy.value().dir;
  return copy;
}

// The private copy that was handed over, until the hand-over is told.
struct HandOver {
  UpdateSlot* slot;
  detail::PrivateCopy copy;
  IdentityRelease release_identity;
  detail::HandedOver then;
};

// The application may read the copy long after we have exited, so it stays
// unless nothing took it; only a copy that was taken lets this program leave.
void conclude(HandOver& hand_over, Result<Unit> taken) {
  if (taken) {
    if (hand_over.release_identity) hand_over.release_identity();
  } else {
    std::lock_guard lock(hand_over.slot->mutex);
    // A begin meanwhile has forgotten it already.
    if (hand_over.slot->package_copy == hand_over.copy.dir) hand_over.slot->package_copy.reset();
    hand_over.copy.remove();
  }
  hand_over.then(std::move(taken));
}

// The desktop's application for packages takes a path, so it gets one that
// no one else can swap: a private copy, which is also the file that is
// checked. It goes only to a desktop that has such an application, and only
// a start that was made (or that the application on the bus accepted)
// counts: `then` learns that from the main loop. An error here means that
// nothing was handed over.
Result<Unit> start_debian_package(UpdateSlot& slot, const std::filesystem::path& path, const StagedFile& staged,
                                  const InstallOptions& options, detail::HandedOver then) {
  auto copy = package_copy(slot, path, staged);
  if (!copy) return Error{copy.error()};
  auto& private_copy = copy.value();
  auto checked = check_installer(InstallerKind::DebianPackage, private_copy.file.get(), staged.size,
                                 path.filename().string(), options);
  const auto handler = checked ? detail::debian_package_handler() : runtime::GObjectPtr<GAppInfo>();
  if (checked && !handler) checked = fail(page_texts::kNoPackageOpener);
  if (!checked) {
    private_copy.remove();
    slot.package_copy.reset();
    return checked;
  }
  if (slot.options.before_start) slot.options.before_start();
  const auto copy_path = private_copy.path;
  auto hand_over = std::make_shared<HandOver>(
      HandOver{&slot, std::move(private_copy), options.release_identity, std::move(then)});
  detail::hand_to_package_handler(handler.get(), copy_path, options.launch_context.get(),
                                  [hand_over](Result<Unit> taken) { conclude(*hand_over, std::move(taken)); });
  return Unit{};
}

// Windows installers start from the checked descriptor too, with the
// arguments of a silent update.
Result<Unit> start_windows_installer(InstallerKind kind, const std::filesystem::path& path,
                                     const StagedFile& staged, const UpdateOptions& update_options,
                                     const InstallOptions& options) {
  auto checked = check_installer(kind, staged.file.get(), staged.size, path.filename().string(), options);
  if (!checked) return checked;
  before_start(update_options, options);
  return spawn_detached_from_fd(staged.file.get(),
                                ProcessSpec{{path.string(), "/S", "/UPDATE", "/R"}, ChildOutput::Null, std::nullopt});
}

// The kinds that start at once; a package is handed over (start_staged()).
Result<Unit> start_installer(const std::filesystem::path& path, const StagedFile& staged,
                             const UpdateOptions& update_options, const InstallOptions& options) {
  const auto kind = installer_kind(detail::path_text(path.filename()));
  if (!kind) return fail(page_texts::kUnsupportedInstaller);
  switch (*kind) {
    case InstallerKind::AppImage:
      return start_appimage(path, staged, update_options, options);
    case InstallerKind::DebianPackage:
      break;
    case InstallerKind::WindowsExecutable:
    case InstallerKind::WindowsInstaller:
      return start_windows_installer(*kind, path, staged, update_options, options);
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
    const auto deadline = std::chrono::steady_clock::now() + request_exit.exit_delay(kExitDelay);
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
      std::this_thread::sleep_for(deadline - now);
    }
    request_exit.request_exit(0);
  }).detach();
}

// Whether the copy installed this way takes an installer of this name.
Result<Unit> installer_fits(InstallMode mode, std::string_view filename) {
  const auto name = installer_name(filename);
  const auto kind = name ? installer_kind(name.value()) : std::nullopt;
  switch (mode) {
    case InstallMode::Flatpak:
      return fail(page_texts::updated_by_store("Flatpak"));
    case InstallMode::Snap:
      return fail(page_texts::updated_by_store("Snap"));
    case InstallMode::AppImage:
      if (kind && *kind != InstallerKind::AppImage) return fail(page_texts::kAppImageTakesAppImage);
      return Unit{};
    case InstallMode::DebianPackage:
      if (kind && *kind != InstallerKind::DebianPackage) return fail(page_texts::kPackageTakesPackage);
      return Unit{};
    case InstallMode::Unknown:
      return Unit{};
  }
  return Unit{};
}

}  // namespace

std::filesystem::path default_staging_directory() { return temporary_base() / "kelto-update"; }

Result<std::string> begin(UpdateSlot& slot, std::string_view filename, std::uint64_t total) {
  return begin_installed_as(slot, install_mode(slot.options.places), filename, total);
}

void begin_when_found(UpdateSlot& slot, std::string filename, std::uint64_t total, BeginAnswer begun) {
  // The slot lives as long as the application, past any call's answer.
  find_install_mode(slot.options.places, [&slot, filename = std::move(filename), total,
                                          begun = std::move(begun)](InstallMode mode) {
    begun(begin_installed_as(slot, mode, filename, total));
  });
}

Result<std::string> begin_installed_as(UpdateSlot& slot, InstallMode mode, std::string_view filename,
                                       std::uint64_t total) {
  auto fits = installer_fits(mode, filename);
  if (!fits) return fail(fits.error());
  auto name = installer_name(filename);
  if (!name) return fail(name.error());

  const auto dir_path =
      slot.options.staging_directory.empty() ? default_staging_directory() : slot.options.staging_directory;
  auto dir = detail::create_safe_directory(dir_path);
  if (!dir) return Error{dir.error()};
  if (!has_room_for(dir.value().get(), name.value(), total)) return fail(page_texts::kNoRoom);
  Fd file(::openat(dir.value().get(), name.value().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                   0600));
  if (!file.valid()) return fail(last_os_error_text());
  file = Fd();

  const auto path = dir_path / name.value();
  std::lock_guard lock(slot.mutex);
  slot.path = path;
  slot.total = total;
  slot.received = 0;
  slot.package_copy.reset();
  return detail::path_text(path);
}

// A chunk of up to this many decoded bytes (the panel sends one megabyte at
// a time) is decoded whole before the lock, in the decoder's one pass, and
// written at once. A larger one is checked by a scan first and then decoded
// a megabyte at a time: tens of megabytes never have their whole output in
// memory beside their text.
constexpr std::size_t kWholeChunkBytes = std::size_t{4} << 20;
constexpr std::size_t kChunkWriteBuffer = std::size_t{1} << 20;

// Without an announced size the begin could not check the room; each chunk
// does, so a full disk is told as such rather than as a failed write.
Result<Unit> check_room_for_chunk(const UpdateSlot& slot, int dir_fd, std::uint64_t bytes) {
  if (slot.total != 0 || bytes == 0) return Unit{};
  const auto available = detail::free_space(dir_fd);
  if (available && bytes > *available) return fail(page_texts::kNoRoom);
  return Unit{};
}

// An announced size is a bound from the first chunk on: what would pass it
// is refused before it is written, not found out at the install.
Result<Unit> check_within_total(const UpdateSlot& slot, std::uint64_t bytes) {
  if (slot.total == 0 || (slot.received <= slot.total && bytes <= slot.total - slot.received)) return Unit{};
  return fail(page_texts::past_announced_size(slot.received, bytes, slot.total));
}

// The web process refuses a longer text before it is sent; this is the
// second line, and the two bounds are one.
static_assert(kMaxChunkText == page_texts::kLongestCallPart);

// The bytes of a chunk, once its text is known to be valid: either all of
// them already decoded, or the text to decode while writing.
struct ChunkBytes {
  std::uint64_t size = 0;
  std::span<const std::uint8_t> decoded;  // when whole
  std::string_view text;                  // otherwise
};

// Writes the chunk's bytes to `fd`, counting what was written.
Result<Unit> write_chunk(int fd, const ChunkBytes& bytes, std::uint64_t& appended) {
  if (bytes.text.empty()) {
    appended = bytes.decoded.size();
    return detail::write_all(fd, bytes.decoded);
  }
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kChunkWriteBuffer);
  Result<Unit> written = Unit{};
  decode_base64_in_pieces(bytes.text, std::span<std::uint8_t>(buffer.get(), kChunkWriteBuffer),
                          [&](std::span<const std::uint8_t> piece) {
                            written = detail::write_all(fd, piece);
                            appended += piece.size();
                            return written.ok();
                          });
  return written;
}

// Appends the bytes under the slot's lock; the report for the progress
// event comes back.
Result<UpdateProgress> append_chunk(UpdateSlot& slot, const ChunkBytes& bytes) {
  std::lock_guard lock(slot.mutex);
  if (!slot.path) return fail(page_texts::kNoDownload);
  if (auto within = check_within_total(slot, bytes.size); !within) return fail(within.error());
  auto dir = detail::open_safe_directory(slot.path->parent_path());
  if (!dir) return Error{dir.error()};
  Fd file(::openat(dir.value().get(), slot.path->filename().c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return fail(last_os_error_text());
  auto room = check_room_for_chunk(slot, dir.value().get(), bytes.size);
  if (!room) return fail(room.error());
  std::uint64_t appended = 0;
  if (auto written = write_chunk(file.get(), bytes, appended); !written) {
    // What part of the chunk did land is cut off again, so the file keeps
    // matching `received` and the same chunk can simply be sent again.
    if (::ftruncate(file.get(), static_cast<off_t>(slot.received)) != 0) {
      // The install's size check still refuses the longer file.
    }
    return fail(written.error());
  }
  slot.received += appended;
  UpdateProgress report;
  report.received = slot.received;
  report.total = slot.total;
  return report;
}

Result<std::uint64_t> chunk(UpdateSlot& slot, std::string_view data, const ProgressSink& progress) {
  if (data.size() > kMaxChunkText) return fail(page_texts::kChunkTooLarge);
  ChunkBytes bytes;
  std::unique_ptr<std::uint8_t[]> whole;
  const std::size_t whole_size = 3 * (data.size() / 4) + 3;
  if (whole_size <= kWholeChunkBytes) {
    whole = std::make_unique_for_overwrite<std::uint8_t[]>(whole_size);
    const std::span<std::uint8_t> buffer(whole.get(), whole_size);
    // The buffer holds the whole output, so it comes as one piece.
    const bool valid = decode_base64_in_pieces(data, buffer, [&](std::span<const std::uint8_t> piece) {
      bytes.decoded = piece;
      return true;
    });
    if (!valid) return fail(page_texts::kBadBase64);
    bytes.size = bytes.decoded.size();
  } else {
    const auto size = decoded_size(data);
    if (!size) return fail(page_texts::kBadBase64);
    bytes.size = *size;
    bytes.text = data;
  }

  auto appended = append_chunk(slot, bytes);
  if (!appended) return Error{appended.error()};
  UpdateProgress report = appended.value();
  report.percent = progress_percent(report.received, report.total);
  if (progress) progress(report);
  return report.received;
}

namespace {

// What an install answers at once: the path of a started installer, or why
// nothing started; nothing for a package that is being handed over.
std::optional<Result<std::string>> start_staged(UpdateSlot& slot, const ExitRequest& request_exit,
                                                const InstallOptions& options, const InstallAnswer& answer) {
  // Held from the check to the start, so that a begin or chunk of ours
  // cannot change the checked file before it runs.
  std::lock_guard lock(slot.mutex);
  if (!slot.path) return fail(page_texts::kNoDownload);
  const auto path = *slot.path;
  auto staged = open_staged(path, slot.received, slot.total);
  if (!staged) return fail(staged.error());
  if (installer_kind(detail::path_text(path.filename())) == InstallerKind::DebianPackage) {
    auto handing = start_debian_package(slot, path, staged.value(), options,
                                        [request_exit, answer, text = detail::path_text(path)](Result<Unit> taken) {
                                          if (!taken) return answer(fail(taken.error()));
                                          request_exit_after_delay(request_exit);
                                          answer(text);
                                        });
    if (!handing) return fail(handing.error());
    return std::nullopt;
  }
  auto started = start_installer(path, staged.value(), slot.options, options);
  if (!started) return fail(started.error());
  request_exit_after_delay(request_exit);
  return detail::path_text(path);
}

}  // namespace

void install(UpdateSlot& slot, ExitRequest request_exit, InstallOptions options, InstallAnswer answer) {
  // Answered once the slot's lock is released.
  if (auto now = start_staged(slot, request_exit, options, answer)) answer(std::move(*now));
}

void install(UpdateSlot& slot, ExitRequest request_exit, IdentityRelease release_identity,
             runtime::GObjectPtr<GAppLaunchContext> launch_context, InstallAnswer answer) {
  InstallOptions options;
  options.launch_context = std::move(launch_context);
  options.public_key = compiled_public_key();
  options.running_version = runtime::kRuntimeVersion;
  options.release_identity = std::move(release_identity);
  {
    std::lock_guard lock(slot.mutex);
    options.signature = std::exchange(slot.signature, std::nullopt);
  }
  install(slot, std::move(request_exit), std::move(options), std::move(answer));
}

}  // namespace kelto::update
