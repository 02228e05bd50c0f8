#include "kelto/runtime/website_data.h"

namespace kelto::runtime {

std::string website_data_directory(const char* xdg_data_home, std::string_view home,
                                   std::string_view identifier) {
  std::string base;
  if (xdg_data_home && xdg_data_home[0] == '/') {
    base = xdg_data_home;
  } else {
    // A relative XDG_DATA_HOME is invalid by the base-directory rules and is
    // ignored, as if it were unset.
    base = std::string(home) + "/.local/share";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/" + std::string(identifier);
}

}  // namespace kelto::runtime
