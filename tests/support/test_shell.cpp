// The shell with an in-memory page instead of the panel address, for tests
// that need a whole process: exit status, restarts, fatal stops.
// KELTO_TEST_HTML_FILE names the page's file, KELTO_TEST_BASE_URI its address.

#include <glib.h>

#include <optional>
#include <string>

#include "kelto/runtime/testing.h"
#include "kelto/shell/shell.h"

int main() {
  kelto::runtime::testing::set_extension_directory(KELTO_WEBEXT_DIR);
  std::optional<kelto::runtime::WindowContent> content;
  const char* file = g_getenv("KELTO_TEST_HTML_FILE");
  const char* base = g_getenv("KELTO_TEST_BASE_URI");
  if (file && base) {
    char* html = nullptr;
    if (g_file_get_contents(file, &html, nullptr, nullptr)) {
      content = kelto::runtime::WindowContent::in_memory(html, base);
      g_free(html);
    }
  }
  kelto::shell::build_shell(content)->run_and_exit();
}
