#pragma once

// Which pages may call which commands. The data is the application's (it
// comes with the configuration); the decision is the runtime's and runs
// before a call's arguments are looked at.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto/runtime/result.h"

namespace kelto::runtime {

// A page's origin as the engine reports it.
struct PageOrigin {
  enum class Kind {
    Local,   // served by the runtime's own asset scheme
    Remote,  // a tuple origin (scheme, host, port)
    Opaque,  // about:blank, srcdoc, data:, sandboxed frames and the like
  };
  Kind kind = Kind::Opaque;
  std::string scheme;  // lower case
  std::string host;    // lower case, as the engine serialises it
  int port = 0;        // 0 for the scheme's default port
};

// A remote address pattern: one scheme, a host that is matched exactly or,
// written "*.domain", any host ending in ".domain" at any depth. Paths,
// queries and fragments are not restricted; only the default port matches.
struct RemotePattern {
  std::string scheme;
  std::string host;  // without the "*." prefix when any_subdomain
  bool any_subdomain = false;

  bool matches(const PageOrigin& origin) const;
};

// Parses "scheme://host" or "scheme://*.domain" (a trailing "/" or "/*" is
// allowed and means any path).
Result<RemotePattern> parse_remote_pattern(std::string_view text);

struct AccessEntry {
  std::optional<RemotePattern> remote;  // absent: local pages
  std::vector<std::string> windows;     // label patterns, "*" matches any
  std::vector<std::string> webviews;

  bool matches(const PageOrigin& origin, std::string_view window, std::string_view webview) const;
};

// The resolved tables, keyed by command key.
struct AccessRules {
  std::map<std::string, std::vector<AccessEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<AccessEntry>, std::less<>> denied;
};

// True when the call may go on to its handler.
bool is_permitted(const AccessRules& rules, std::string_view key, std::string_view window,
                  std::string_view webview, const PageOrigin& origin);

// True when the call may go on for every document of a calling chain (the
// caller first, then the documents it is framed in): a frame has no rights
// that any document around it lacks. An empty chain has none.
bool is_permitted(const AccessRules& rules, std::string_view key, std::string_view window,
                  std::string_view webview, const std::vector<PageOrigin>& chain);

// True when some command may be called from the window by every document
// of the chain: the documents that the window counts as its own.
bool is_own_document(const AccessRules& rules, std::string_view window, std::string_view webview,
                     const std::vector<PageOrigin>& chain);

// The text a refused call is rejected with.
std::string refusal_text(std::string_view key);

}  // namespace kelto::runtime
