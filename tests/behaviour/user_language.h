#pragma once

// The user's language for one test, set the way a desktop session sets it.

#include <gtk/gtk.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

namespace kelto::testing {

// LANGUAGE with a UTF-8 locale of its own for the whole process, and the
// old values back at the end. glibc looks at LANGUAGE under any locale but
// the plain C one, so C.UTF-8 serves where no Persian locale is generated.
// The toolkit decides the direction of its widgets from its own catalog when
// it starts; for a process whose toolkit started earlier this decides again,
// with the toolkit's own function.
class UserLanguage {
 public:
  explicit UserLanguage(const char* language, const char* locale = "C.UTF-8")
      : language_(saved("LANGUAGE")), all_(saved("LC_ALL")), direction_(gtk_widget_get_default_direction()) {
    setenv("LANGUAGE", language, 1);
    setenv("LC_ALL", locale, 1);
    apply();
  }
  ~UserLanguage() {
    restore("LANGUAGE", language_);
    restore("LC_ALL", all_);
    std::setlocale(LC_ALL, "");
    gtk_widget_set_default_direction(direction_);
  }
  UserLanguage(const UserLanguage&) = delete;
  UserLanguage& operator=(const UserLanguage&) = delete;

 private:
  static std::optional<std::string> saved(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  static void apply() {
    // Also tells gettext that its cached lookups are stale.
    std::setlocale(LC_ALL, "");
    gtk_widget_set_default_direction(gtk_get_locale_direction());
  }

  std::optional<std::string> language_;
  std::optional<std::string> all_;
  GtkTextDirection direction_;
};

}  // namespace kelto::testing
