#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "kelto/runtime/os_error.h"
#include "kelto/runtime/process.h"
#include "kelto/update/update.h"
#include "staging.h"

namespace kelto::update {
namespace {

using detail::Fd;

constexpr auto kExitDelay = std::chrono::milliseconds(900);

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The program and arguments that start the staged file, by the kind its own
// name shows. An AppImage is made executable first; that step may fail
// silently, since the start that follows reports any real problem.
ProcessSpec launch_plan(const std::filesystem::path& path, int directory_fd) {
  const std::string name = ascii_lower(detail::path_text(path.filename()));
  const std::string_view view = name;
  if (view.size() >= 4 && (view.ends_with(".exe") || view.ends_with(".msi"))) {
    return ProcessSpec{{path.string(), "/S", "/UPDATE", "/R"}, ChildOutput::Null};
  }
  if (view.size() >= 9 && view.ends_with(".appimage")) {
    if (::fchmodat(directory_fd, path.filename().c_str(), 0755, 0) != 0) {
      // Ignored: a start that then fails tells the page why.
    }
    return ProcessSpec{{path.string()}, ChildOutput::Null};
  }
  return ProcessSpec{{"xdg-open", path.string()}, ChildOutput::Null};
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

std::filesystem::path staging_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::filesystem::path base = tmpdir != nullptr ? std::filesystem::path(tmpdir) : "/tmp";
  return base / "kelto-update";
}

Result<std::string> begin(UpdateSlot& slot, std::string_view filename, std::uint64_t total) {
  auto name = installer_name(filename);
  if (!name) return fail(name.error());

  const auto dir_path = staging_directory();
  auto dir = detail::create_safe_directory(dir_path);
  if (!dir.ok()) return fail(dir.failure);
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

Result<std::uint64_t> chunk(UpdateSlot& slot, std::string_view data, const ProgressSink& progress) {
  auto bytes = decode_base64(data);
  if (!bytes) return fail(bytes.error());

  UpdateProgress report;
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.path) return fail("no download in progress");
    auto dir = detail::open_safe_directory(slot.path->parent_path());
    if (!dir.ok()) return fail(dir.failure);
    Fd file(::openat(dir.fd.get(), slot.path->filename().c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) return fail(last_os_error_text());
    auto written = detail::write_all(file.get(), bytes.value());
    if (!written) return fail(written.error());
    slot.received += bytes.value().size();
    report.received = slot.received;
    report.total = slot.total;
  }
  report.percent = progress_percent(report.received, report.total);
  if (progress) progress(report);
  return report.received;
}

Result<std::string> install(UpdateSlot& slot, ExitRequest request_exit) {
  std::filesystem::path path;
  std::uint64_t total = 0;
  std::uint64_t received = 0;
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.path) return fail("no download in progress");
    path = *slot.path;
    total = slot.total;
    received = slot.received;
  }

  auto dir = detail::open_safe_directory(path.parent_path());
  // A directory that is gone cannot hold a complete download.
  if (!dir.ok() && dir.os_errno != 0) return fail("incomplete download");
  if (!dir.ok()) return fail(dir.failure);

  struct stat st {};
  if (::fstatat(dir.fd.get(), path.filename().c_str(), &st, 0) != 0) return fail("incomplete download");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0 || size != received) return fail("incomplete download");
  if (total != 0 && total != size) return fail("size mismatch");

  auto started = spawn_detached(launch_plan(path, dir.fd.get()));
  if (!started) return fail(started.error());
  request_exit_after_delay(std::move(request_exit));
  return detail::path_text(path);
}

}  // namespace kelto::update
