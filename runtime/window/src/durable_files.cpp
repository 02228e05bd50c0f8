/*
 * Replaces a file's text so that a crash leaves either the old or the new text whole, and renames
 * a damaged file out of the way. Failures are logged as warnings; only the write also reports them
 * to its caller.
 */
#include "kelto/runtime/durable_files.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>

#include "kelto/runtime/gobject_ptr.h"

namespace kelto::runtime {

bool write_durably(const std::string& path, std::string_view text, const char* what) {
  GCharPtr folder(g_path_get_dirname(path.c_str()));
  if (g_mkdir_with_parents(folder.get(), 0700) != 0) {
    // Copied at once, because the calls that print the warning may change errno.
    const int error = errno;
    g_warning("%s could not be kept: %s: %s", what, folder.get(), std::strerror(error));
    return false;
  }
  GError* raw = nullptr;
  // A new file, flushed to the disk, then renamed over the old one.
  const bool written = g_file_set_contents_full(
      path.c_str(), text.data(), static_cast<gssize>(text.size()),
      GFileSetContentsFlags(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE), 0600, &raw);
  GErrorPtr error(raw);
  if (!written) g_warning("%s could not be kept: %s", what, error ? error->message : "unknown error");
  return written;
}

void set_aside_damaged(const std::string& path, const char* what) {
  // The name is fixed, so a file set aside earlier is replaced and only the latest damaged one
  // remains.
  const std::string aside = path + ".damaged";
  if (g_rename(path.c_str(), aside.c_str()) == 0) {
    g_warning("%s in %s was damaged and has been set aside as %s", what, path.c_str(), aside.c_str());
  } else {
    const int error = errno;
    g_warning("%s in %s was damaged and could not be set aside: %s", what, path.c_str(), std::strerror(error));
  }
}

}  // namespace kelto::runtime
