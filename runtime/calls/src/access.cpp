/*
 * Decides whether a page may use a key, given its window label, webview label and the origins
 * involved. Patterns for remote origins are parsed from text once and then compared field by
 * field. A check looks the key up in the denied table, then in the allowed one, and an entry
 * counts when both its origin and a label match. Checks over a chain of origins repeat this for
 * each origin in it.
 */
#include "kelto/runtime/access.h"

#include <algorithm>

#include "kelto/page_texts.h"
namespace kelto::runtime {
namespace {

bool label_matches(std::string_view pattern, std::string_view label) {
  return pattern == "*" || pattern == label;
}

bool any_label_matches(const std::vector<std::string>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return label_matches(p, label); });
}

bool holds_key(const std::map<std::string, std::vector<AccessEntry>, std::less<>>& table,
               std::string_view key, std::string_view window, std::string_view webview,
               const PageOrigin& origin) {
  // The table's transparent comparator lets the view be looked up without building a string.
  auto it = table.find(key);
  if (it == table.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const AccessEntry& e) { return e.matches(origin, window, webview); });
}

}  // namespace

bool RemotePattern::matches(const PageOrigin& origin) const {
  if (origin.kind != PageOrigin::Kind::Remote) return false;
  // A pattern has no port field, so an origin with an explicit port never matches.
  if (origin.scheme != scheme || origin.port != 0) return false;
  if (!any_subdomain) return origin.host == host;
  // "*.domain": at least one label before ".domain", any depth.
  const std::size_t suffix = host.size() + 1;
  // The dot test keeps "notexample.com" from matching "*.example.com".
  return origin.host.size() > suffix && origin.host.ends_with(host) &&
         origin.host[origin.host.size() - suffix] == '.';
}

Result<RemotePattern> parse_remote_pattern(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("pattern without scheme: " + std::string(text));
  RemotePattern pattern;
  pattern.scheme = std::string(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  if (rest.ends_with("/*")) rest.remove_suffix(2);
  if (rest.ends_with("/")) rest.remove_suffix(1);
  if (rest.starts_with("*.")) {
    pattern.any_subdomain = true;
    rest.remove_prefix(2);
  }
  // Runs after the affixes are cut, so a leftover path, port, user part or second wildcard fails
  // the parse.
  if (rest.empty() || rest.find_first_of("/:@*?#") != std::string_view::npos) {
    return fail("unsupported pattern host: " + std::string(text));
  }
  pattern.host = std::string(rest);
  return pattern;
}

bool AccessEntry::matches(const PageOrigin& origin, std::string_view window, std::string_view webview) const {
  const bool context_ok =
      remote ? remote->matches(origin) : origin.kind == PageOrigin::Kind::Local;
  if (!context_ok) return false;
  // Either label is enough; empty lists match nothing.
  return any_label_matches(webviews, webview) || any_label_matches(windows, window);
}

bool is_permitted(const AccessRules& rules, std::string_view key, std::string_view window,
                  std::string_view webview, const PageOrigin& origin) {
  // A matching denial wins over any allowance.
  if (holds_key(rules.denied, key, window, webview, origin)) return false;
  return holds_key(rules.allowed, key, window, webview, origin);
}

bool is_permitted(const AccessRules& rules, std::string_view key, std::string_view window,
                  std::string_view webview, const std::vector<PageOrigin>& chain) {
  // all_of is true for an empty chain, hence the separate test.
  return !chain.empty() && std::all_of(chain.begin(), chain.end(), [&](const PageOrigin& origin) {
    return is_permitted(rules, key, window, webview, origin);
  });
}

bool is_own_document(const AccessRules& rules, std::string_view window, std::string_view webview,
                     const std::vector<PageOrigin>& chain) {
  // One allowed key must hold for the whole chain; different keys cannot cover different origins.
  return std::any_of(rules.allowed.begin(), rules.allowed.end(), [&](const auto& row) {
    return is_permitted(rules, row.first, window, webview, chain);
  });
}

std::string refusal_text(std::string_view key) { return page_texts::refused(key); }

}  // namespace kelto::runtime
