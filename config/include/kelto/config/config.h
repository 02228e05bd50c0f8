#pragma once

// The shell's compiled-in configuration: identity, package information,
// embedded assets, default icon and access rules.

#include <string>
#include <string_view>
#include <vector>

#include "kelto/config/identity.h"
#include "kelto/runtime/access.h"
#include "kelto/runtime/app_config.h"
#include "kelto/runtime/result.h"

namespace kelto::config {

// kProductName, kIdentifier and kVersion come from kelto/config/identity.h.
inline constexpr std::string_view kMainWindowLabel = "main";

// Build settings.
std::string_view product_domain();
std::string panel_host();  // "app." + product domain

// One permission of the application's list.
struct Permission {
  std::string identifier;
  std::vector<std::string> allows;
  std::vector<std::string> denies;
};
// allow-/deny- for each command of commands/commands.cmake.
std::vector<Permission> permission_list();

inline constexpr std::string_view kDefaultPermissionSet = "default";

// The grant: which pages in which windows may use which permissions.
struct Capability {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = false;
  std::vector<std::string> remote_patterns;
  std::vector<std::string> permissions;  // kDefaultPermissionSet or identifiers
  std::vector<std::string> deny_permissions;
};
Capability main_capability();

// Resolves a capability against the permission list and the runtime's
// default set into the allowed and denied tables.
Result<runtime::AccessRules> resolve_access_rules(const std::vector<Permission>& permissions,
                                                  const Capability& capability);

// Everything above, in the form the runtime takes.
Result<runtime::AppConfig> materialise();

}  // namespace kelto::config
