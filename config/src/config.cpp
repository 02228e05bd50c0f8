#include "kelto/config/config.h"

#include <gio/gio.h>

#include <algorithm>
#include <charconv>

#include "kelto/commands.h"
#include "kelto/resource_paths.h"

extern "C" GResource* kelto_config_get_resource(void);

namespace kelto::config {
namespace {

// An allow- and a deny- permission for each command of the table, in its
// order.
constexpr const auto& kCommands = commands::kAll;

std::string permission_suffix(std::string_view command) {
  std::string suffix(command);
  std::replace(suffix.begin(), suffix.end(), '_', '-');
  return suffix;
}

const Permission* find_permission(const std::vector<Permission>& permissions, std::string_view identifier) {
  auto it = std::find_if(permissions.begin(), permissions.end(),
                         [&](const Permission& p) { return p.identifier == identifier; });
  return it == permissions.end() ? nullptr : &*it;
}

Result<std::vector<runtime::AccessEntry>> entries_for(const Capability& capability) {
  std::vector<runtime::AccessEntry> entries;
  if (capability.local) entries.push_back({std::nullopt, capability.windows, capability.webviews});
  for (const auto& text : capability.remote_patterns) {
    auto pattern = runtime::parse_remote_pattern(text);
    if (!pattern) return Error{pattern.error()};
    entries.push_back({pattern.value(), capability.windows, capability.webviews});
  }
  return entries;
}

Result<unsigned> parse_number(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() ||
      (text.size() > 1 && text.front() == '0')) {
    return fail("invalid version number: " + std::string(text));
  }
  return value;
}

}  // namespace

std::string_view product_domain() { return KELTO_PRODUCT_DOMAIN; }
std::string panel_host() { return "app." + std::string(product_domain()); }

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build_metadata = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  const auto first = text.find('.');
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return fail("invalid version: " + std::string(text));
  auto major = parse_number(text.substr(0, first));
  auto minor = parse_number(text.substr(first + 1, second - first - 1));
  auto patch = parse_number(text.substr(second + 1));
  if (!major) return Error{major.error()};
  if (!minor) return Error{minor.error()};
  if (!patch) return Error{patch.error()};
  version.major = major.value();
  version.minor = minor.value();
  version.patch = patch.value();
  return version;
}

Result<PackageInfo> package_info() {
  auto version = parse_semantic_version(kVersion);
  if (!version) return Error{version.error()};
  return PackageInfo{std::string(kProductName), version.value(), "Kelto",
                     "Kelto desktop standalone \u2014 writing", "kelto_writing"};
}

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
  auto grant = [&](auto& table, std::string_view key) {
    auto& slot = table[std::string(key)];
    slot.insert(slot.end(), entries.value().begin(), entries.value().end());
  };
  for (const auto& identifier : capability.permissions) {
    if (identifier == kDefaultPermissionSet) {
      for (auto key : runtime::kDefaultCommandKeys) grant(rules.allowed, key);
      continue;
    }
    const Permission* permission = find_permission(permissions, identifier);
    if (!permission) return fail("unknown permission " + identifier);
    for (const auto& key : permission->allows) grant(rules.allowed, key);
    for (const auto& key : permission->denies) grant(rules.denied, key);
  }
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
