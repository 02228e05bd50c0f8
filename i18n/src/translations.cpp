#include "kelto/i18n/translations.h"

#include <mutex>

#include "kelto/runtime/gobject_ptr.h"

namespace kelto::i18n {
namespace {

using Text = runtime::GCharPtr;

std::string running_executable() {
  Text path(g_file_read_link("/proc/self/exe", nullptr));
  return path ? path.get() : "";
}

}  // namespace

std::string catalog_directory(const std::string& executable) {
  // A build tree is recognised by CMake's cache at its top rather than by a
  // path compiled in, so that the installed program names no build
  // directory and stays reproducible.
  Text dir(g_path_get_dirname(executable.c_str()));
  std::string current = dir.get();
  while (!executable.empty() && current != "/" && current != ".") {
    Text cache(g_build_filename(current.c_str(), "CMakeCache.txt", nullptr));
    if (g_file_test(cache.get(), G_FILE_TEST_IS_REGULAR)) return current + "/locale";
    Text parent(g_path_get_dirname(current.c_str()));
    current = parent.get();
  }
  return KELTO_LOCALE_INSTALL_DIR;
}

// No textdomain(): _() names our domain on every lookup, so the process's
// default domain stays whatever the toolkit expects.
void bind_translations() {
  static std::once_flag once;
  std::call_once(once, [] {
    bindtextdomain(GETTEXT_PACKAGE, catalog_directory(running_executable()).c_str());
    bind_textdomain_codeset(GETTEXT_PACKAGE, "UTF-8");
  });
}

}  // namespace kelto::i18n
