/*
 * Sorts a document into local, remote or opaque from WebKit's parsing of its address; a check that
 * fails returns the opaque default.
 */
#include "page_origin.h"

#include <webkit2/webkit2.h>

#include <cstring>
#include <memory>

#include "kelto/runtime/app.h"

namespace kelto::runtime {
namespace {

struct OriginDeleter {
  void operator()(WebKitSecurityOrigin* o) const { webkit_security_origin_unref(o); }
};

}  // namespace

PageOrigin page_origin_of(const char* frame_uri, const char* document_origin) {
  PageOrigin origin;  // opaque unless proven otherwise
  if (!frame_uri || !document_origin || std::strcmp(document_origin, "null") == 0) return origin;
  std::unique_ptr<WebKitSecurityOrigin, OriginDeleter> security(webkit_security_origin_new_for_uri(frame_uri));
  if (!security) return origin;
  // Both strings belong to `security` and last no longer than it does.
  const char* scheme = webkit_security_origin_get_protocol(security.get());
  const char* host = webkit_security_origin_get_host(security.get());
  // Tested before the scheme, so even an asset address needs a host to count as local.
  if (!scheme || !host || !*host) return origin;
  if (kAssetScheme == scheme) {
    origin.kind = PageOrigin::Kind::Local;
    return origin;
  }
  origin.kind = PageOrigin::Kind::Remote;
  origin.scheme = scheme;
  origin.host = host;
  // WebKit gives 0 for the scheme's default port: https with :443 yields 0, with :8443 yields
  // 8443.
  origin.port = webkit_security_origin_get_port(security.get());
  return origin;
}

}  // namespace kelto::runtime
