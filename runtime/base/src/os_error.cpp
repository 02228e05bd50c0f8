#include "kelto/runtime/os_error.h"

#include <cerrno>
#include <cstring>

namespace kelto {

std::string os_error_text(int error_number) {
  // strerror_r's GNU form returns the message it chose, not necessarily buf.
  char buf[256];
  const char* text = strerror_r(error_number, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace kelto
