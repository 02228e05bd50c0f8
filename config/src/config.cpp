/*
 * Builds the AppConfig the runtime is started with, from compiled-in constants and the command
 * table, including the rules on which pages may call which commands. materialise() runs the chain:
 * permission_list() names an allow and a deny for each command, main_capability() picks from those
 * names, and resolve_access_rules() turns the pick into tables keyed by command. The two lists
 * meet only by string, so both spell names through permission_suffix(). Nothing is kept between
 * calls, and a failed step comes back as an Error with no partial configuration.
 */
#include "kelto/config/config.h"

#include <gio/gio.h>

#include <algorithm>

#include "kelto/commands.h"
#include "kelto/resource_paths.h"

extern "C" GResource* kelto_config_get_resource(void);

namespace kelto::config {
namespace {

// An allow- and a deny- permission for each command of the table, in its
// order.
constexpr const auto& kCommands = commands::kAll;

// Turns each underscore into a hyphen, so a command a_b_c gives allow-a-b-c; the permission still
// lists the command in its own spelling, which is the key the tables use.
std::string permission_suffix(std::string_view command) {
  std::string suffix(command);
  std::replace(suffix.begin(), suffix.end(), '_', '-');
  return suffix;
}

// The result points into `permissions` and holds only while that vector is left unchanged; null
// means no such identifier.
const Permission* find_permission(const std::vector<Permission>& permissions, std::string_view identifier) {
  auto it = std::find_if(permissions.begin(), permissions.end(),
                         [&](const Permission& p) { return p.identifier == identifier; });
  return it == permissions.end() ? nullptr : &*it;
}

Result<std::vector<runtime::AccessEntry>> entries_for(const Capability& capability) {
  std::vector<runtime::AccessEntry> entries;
  // An entry without a pattern stands for local pages; with the two remote patterns of
  // main_capability() that makes three entries for each granted key.
  if (capability.local) entries.push_back({std::nullopt, capability.windows, capability.webviews});
  for (const auto& text : capability.remote_patterns) {
    auto pattern = runtime::parse_remote_pattern(text);
    if (!pattern) return Error{pattern.error()};
    entries.push_back({pattern.value(), capability.windows, capability.webviews});
  }
  return entries;
}

}  // namespace

std::string_view product_domain() { return KELTO_PRODUCT_DOMAIN; }
std::string panel_host() { return "app." + std::string(product_domain()); }

std::vector<Permission> permission_list() {
  std::vector<Permission> list;
  for (auto command : kCommands) list.push_back({"allow-" + permission_suffix(command), {std::string(command)}, {}});
  for (auto command : kCommands) list.push_back({"deny-" + permission_suffix(command), {}, {std::string(command)}});
  return list;
}

Capability main_capability() {
  Capability capability;
  capability.windows = {std::string(kMainWindowLabel)};
  capability.local = true;
  capability.remote_patterns = {"https://" + panel_host(), "https://*." + std::string(product_domain())};
  capability.permissions = {std::string(kDefaultPermissionSet)};
  for (auto command : kCommands) capability.permissions.push_back("allow-" + permission_suffix(command));
  return capability;
}

Result<runtime::AccessRules> resolve_access_rules(const std::vector<Permission>& permissions,
                                                  const Capability& capability) {
  auto entries = entries_for(capability);
  if (!entries) return Error{entries.error()};
  runtime::AccessRules rules;
  // Appends rather than replaces: a key reached through two permissions carries the entries twice,
  // and an empty entry list still creates the key.
  auto grant = [&](auto& table, std::string_view key) {
    auto& slot = table[std::string(key)];
    slot.insert(slot.end(), entries.value().begin(), entries.value().end());
  };
  for (const auto& identifier : capability.permissions) {
    // The default set is no row of the permission list, so it has to be caught before the lookup,
    // which would report it as unknown.
    if (identifier == kDefaultPermissionSet) {
      for (auto key : runtime::kDefaultCommandKeys) grant(rules.allowed, key);
      continue;
    }
    const Permission* permission = find_permission(permissions, identifier);
    if (!permission) return fail("unknown permission " + identifier);
    for (const auto& key : permission->allows) grant(rules.allowed, key);
    for (const auto& key : permission->denies) grant(rules.denied, key);
  }
  // Only denies are taken here. main_capability() names none, and its allow- permissions carry no
  // denies, so its denied table stays empty.
  for (const auto& identifier : capability.deny_permissions) {
    const Permission* permission = find_permission(permissions, identifier);
    if (!permission) return fail("unknown permission " + identifier);
    for (const auto& key : permission->denies) grant(rules.denied, key);
  }
  return rules;
}

Result<runtime::AppConfig> materialise() {
  // Referencing the bundle keeps the linker from dropping its registration.
  if (!kelto_config_get_resource()) return fail("embedded assets are missing");
  auto rules = resolve_access_rules(permission_list(), main_capability());
  if (!rules) return Error{rules.error()};
  runtime::AppConfig config;
  config.product_name = kProductName;
  config.version = kVersion;
  config.identifier = kIdentifier;
  const std::string resources = resources::kApplicationPrefix;
  config.asset_resource_prefix = resources + "/assets";
  // The toolkit caps an X window's icon at 262144 values in all, fewer than
  // the 512 pixel picture alone needs, so that one would never arrive.
  config.default_icon_resources = {resources + "/icons/32x32.png", resources + "/icons/128x128.png",
                                   resources + "/icons/256x256.png"};
  // A Persian writing desk: Persian first, then English.
  config.fallback_languages = {"fa-IR", "en"};
  // After any other languages, English, as browsers offer it.
  config.then_languages = {"en-US", "en"};
  // Spelling in Persian and English besides the languages of the locale.
  config.spelling_languages = {"fa_IR", "en_US"};
  config.access = std::move(rules.value());
  return config;
}

}  // namespace kelto::config
