#pragma once

// The application's configuration as the runtime takes it, and the runtime's
// default permission set. Plain data, filled in by config/ without a display.

#include <string>
#include <vector>

#include "kelto/runtime/access.h"
#include "kelto/runtime/builtin_commands.h"

namespace kelto::runtime {

// The runtime's built-in commands (runtime/calls/commands.cmake): its default
// permission set.
inline constexpr const auto& kDefaultCommandKeys = builtin::kAll;

// Everything the runtime needs from the application's compiled-in
// configuration. It is owned by the runtime once the application is built.
struct AppConfig {
  std::string product_name;
  // The application's name as people read it, in the user's language: the
  // process's application name, which the desktop shows where it reads no
  // desktop file (notifications, screen readers, sound settings, print
  // queues). Empty: GLib's default, the identifier.
  std::string display_name;
  std::string version;
  std::string identifier;  // also names the website data directory
  // GResource path under which the embedded assets live, e.g.
  // "/io/kelto/desktop/writing/assets"; "index.html" is served from
  // "<prefix>/index.html" as kelto-app://localhost/index.html.
  std::string asset_resource_prefix;
  // GResource paths of the window icon's PNGs, one per size (the desktop
  // picks the size it shows).
  std::vector<std::string> default_icon_resources;
  // The languages pages are offered when the user's locale names none (the
  // C or POSIX locale), most preferred first, as BCP 47 tags; otherwise the
  // locale's own.
  std::vector<std::string> fallback_languages;
  // Offered after the user's languages unless those name their language
  // already, as BCP 47 tags: what most of the web is written in.
  std::vector<std::string> then_languages;
  // Spell checking in text fields: the dictionaries of the user's locale
  // and these (enchant's names, e.g. "fa_IR"), whichever are installed. No
  // spell checking when empty.
  std::vector<std::string> spelling_languages;
  AccessRules access;
  // Told on standard error by a second launch that finds the website data
  // held by a running instance (one the session bus did not find).
  std::string already_running;
};

}  // namespace kelto::runtime
