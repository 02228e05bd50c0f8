#pragma once

// What an installation needs of the desktop around the program: its
// application for Debian packages, and the AppImage file that this program
// runs from.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kelto/runtime/gobject_ptr.h"
#include "kelto/runtime/result.h"
#include "staging.h"

typedef struct _GAppInfo GAppInfo;
typedef struct _GAppLaunchContext GAppLaunchContext;

namespace kelto::update::detail {

// The type of Debian packages, and the older name some applications still
// register for.
inline constexpr char kDebianPackageType[] = "application/vnd.debian.binary-package";
inline constexpr char kOldDebianPackageType[] = "application/x-deb";

// The desktop's default application for Debian packages, or null.
runtime::GObjectPtr<GAppInfo> debian_package_handler();

// Told on the main loop whether the application took the file.
using HandedOver = std::function<void(Result<Unit>)>;

// Starts `handler` on the file with `context` (null: a plain one), as the
// desktop starts an application for a file: spawned, or asked on the
// session bus when it is activatable there (GNOME Software is). It returns
// at once; `handed_over` learns later, from the main loop, whether the start
// was made or the application on the bus answered, and why not.
void hand_to_package_handler(GAppInfo* handler, const std::filesystem::path& file, GAppLaunchContext* context,
                             HandedOver handed_over);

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
