#pragma once

// Receiving an installer from the page in Base64 chunks, and starting it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto/runtime/result.h"

namespace kelto::update {

// The one download of the process. Every field is read and written with
// `mutex` held.
struct UpdateSlot {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;  // absent: no download in progress
  std::uint64_t total = 0;                    // announced size, 0 for none
  std::uint64_t received = 0;                 // bytes appended since begin
};

// Payload of every "kelto://update-progress" event.
struct UpdateProgress {
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::int32_t percent = 0;
  // {"received":R,"total":T,"percent":P}, keys in this order, no blanks.
  std::string to_json() const;
};

enum class InstallerKind { WindowsExecutable, WindowsInstaller, AppImage, DebianPackage };

inline constexpr std::string_view kProgressEvent = "kelto://update-progress";

// --- Pure rules -----------------------------------------------------------

// The page's file name reduced to a safe installer name, or "bad installer
// name" / "unsupported installer kind".
Result<std::string> installer_name(std::string_view filename);
// Kind of an already sanitised installer name (by lower-case suffix).
std::optional<InstallerKind> installer_kind(std::string_view name);
// One-pass Base64 decoding: blanks skipped, "=" ends decoding, any other
// foreign byte fails with "bad base64".
Result<std::vector<std::uint8_t>> decode_base64(std::string_view data);
// 0..100 when total != 0, -1 otherwise.
std::int32_t progress_percent(std::uint64_t received, std::uint64_t total);

// --- Commands -------------------------------------------------------------

using ProgressSink = std::function<void(const UpdateProgress&)>;
// Must be callable from any thread.
using ExitRequest = std::function<void(int)>;

// Staging directory: "kelto-update" in $TMPDIR, else in /tmp.
std::filesystem::path staging_directory();

Result<std::string> begin(UpdateSlot& slot, std::string_view filename, std::uint64_t total);
// Appends one decoded chunk; on success calls `progress` once, after the
// slot's mutex is released, and returns the new received count.
Result<std::uint64_t> chunk(UpdateSlot& slot, std::string_view data, const ProgressSink& progress);
// Checks the staged file, starts it by kind and, on a successful start,
// requests exit code 0 from a thread of its own 900 ms later.
Result<std::string> install(UpdateSlot& slot, ExitRequest request_exit);

}  // namespace kelto::update
