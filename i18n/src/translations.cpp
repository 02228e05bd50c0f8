#include "kelto/i18n/translations.h"

#include <mutex>

#include "kelto/runtime/build_tree.h"

namespace kelto::i18n {

std::string catalog_directory(const std::string& executable) {
  if (const auto tree = runtime::build_tree_of(executable)) return *tree + "/locale";
  return KELTO_LOCALE_INSTALL_DIR;
}

// No textdomain(): _() names our domain on every lookup, so the process's
// default domain stays whatever the toolkit expects.
void bind_translations() {
  static std::once_flag once;
  std::call_once(once, [] {
    bindtextdomain(GETTEXT_PACKAGE, catalog_directory(runtime::running_executable()).c_str());
    bind_textdomain_codeset(GETTEXT_PACKAGE, "UTF-8");
  });
}

}  // namespace kelto::i18n
