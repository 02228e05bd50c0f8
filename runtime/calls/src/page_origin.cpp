#include "kelto/runtime/page_origin.h"

#include <webkit2/webkit2.h>

#include <cstring>
#include <string_view>

#include "kelto/runtime/asset_scheme.h"
#include "kelto/runtime/gobject_ptr.h"

namespace kelto::runtime {
namespace {

using OriginPtr = Owned<WebKitSecurityOrigin, webkit_security_origin_unref>;

// A tuple origin as the engine reads it from an address; opaque when the
// address has no scheme and host.
PageOrigin tuple_origin(const char* uri) {
  PageOrigin origin;
  OriginPtr security(webkit_security_origin_new_for_uri(uri));
  if (!security) return origin;
  const char* scheme = webkit_security_origin_get_protocol(security.get());
  const char* host = webkit_security_origin_get_host(security.get());
  if (!scheme || !host || !*host) return origin;
  if (kAssetScheme == scheme) {
    origin.kind = PageOrigin::Kind::Local;
    return origin;
  }
  origin.kind = PageOrigin::Kind::Remote;
  origin.scheme = scheme;
  origin.host = host;
  origin.port = webkit_security_origin_get_port(security.get());
  return origin;
}

bool same_origin(const PageOrigin& a, const PageOrigin& b) {
  return a.kind == b.kind && a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Addresses whose documents take their origin from the document that made
// them rather than from the address itself.
bool inherits_origin(std::string_view url) {
  return url.starts_with("about:") || url.starts_with("blob:");
}

}  // namespace

PageOrigin page_origin_of(const char* document_url, const char* document_origin) {
  if (!document_url || !*document_url || !document_origin || std::strcmp(document_origin, "null") == 0) {
    return {};
  }
  const PageOrigin origin = tuple_origin(document_origin);
  if (origin.kind == PageOrigin::Kind::Opaque || inherits_origin(document_url)) return origin;
  // Belt and braces: the address must agree with the origin it produced.
  return same_origin(origin, tuple_origin(document_url)) ? origin : PageOrigin{};
}

PageOrigin framing_origin_of(const std::string& serialised_origin) {
  if (serialised_origin.empty() || serialised_origin == "null") return {};
  return tuple_origin(serialised_origin.c_str());
}

std::vector<PageOrigin> calling_chain(const char* document_url, const char* document_origin,
                                      const std::vector<std::string>& ancestor_origins) {
  std::vector<PageOrigin> chain{page_origin_of(document_url, document_origin)};
  for (const auto& origin : ancestor_origins) chain.push_back(framing_origin_of(origin));
  return chain;
}

}  // namespace kelto::runtime
