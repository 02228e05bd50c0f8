#pragma once

// What an installation needs of the desktop around the program: the opener
// for Debian packages, and the AppImage file that this program runs from.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "kelto/runtime/result.h"
#include "staging.h"

namespace kelto::update::detail {

inline constexpr char kDebianPackageType[] = "application/vnd.debian.binary-package";

// Whether the desktop has a default application for Debian packages.
bool desktop_opens_debian_packages();

// Starts "xdg-open <file>" and watches it for a moment: an opener that finds
// no handler gives up within that time with a non-zero status, one that is
// still running (or ended well) has handed the file over.
Result<Unit> hand_to_desktop_opener(const std::filesystem::path& file);

// The AppImage file this process runs from: $APPIMAGE, when it is an
// absolute path of a regular file and this process's image is that file or
// lies inside $APPDIR (where an AppImage's own runtime mounts it).
std::optional<std::filesystem::path> running_appimage();

// The file at `target`, replaced atomically with the first `size` bytes of
// `source_fd`: a new file beside it with the old one's mode, written and
// synced, then renamed over it. Answers the new file opened read-only (and
// close-on-exec), ready to be started.
Result<Fd> replace_file(const std::filesystem::path& target, int source_fd, std::uint64_t size);

}  // namespace kelto::update::detail
