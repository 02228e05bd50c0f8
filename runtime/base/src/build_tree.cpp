/*
 * Finds the running program's path and walks up from it looking for the top of a CMake build tree.
 */
#include "kelto/runtime/build_tree.h"

#include <glib.h>

#include "kelto/runtime/gobject_ptr.h"

namespace kelto::runtime {

std::string running_executable() {
  const GCharPtr path(g_file_read_link("/proc/self/exe", nullptr));
  return path ? path.get() : "";
}

std::optional<std::string> build_tree_of(const std::string& executable) {
  if (executable.empty()) return std::nullopt;
  const GCharPtr dir(g_path_get_dirname(executable.c_str()));
  std::string current = dir.get();
  // The parent of "/" or "." is itself, so the walk must stop there; neither is searched. For
  // /b/app/prog it tests /b/app, then /b.
  while (current != "/" && current != ".") {
    const GCharPtr cache(g_build_filename(current.c_str(), "CMakeCache.txt", nullptr));
    if (g_file_test(cache.get(), G_FILE_TEST_IS_REGULAR)) return current;
    const GCharPtr parent(g_path_get_dirname(current.c_str()));
    current = parent.get();
  }
  return std::nullopt;
}

}  // namespace kelto::runtime
