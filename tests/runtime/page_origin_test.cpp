// Frame addresses turned into origins by the engine.

#include <gtest/gtest.h>

#include "page_origin.h"

namespace kelto::runtime {
namespace {

TEST(PageOrigin, FromFrameAddresses) {
  using Kind = PageOrigin::Kind;
  struct Case {
    const char* name;
    const char* uri;
    const char* document_origin;
    Kind kind;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"panel", "https://app.kelto.io/app/writing?standalone=1", "https://app.kelto.io", Kind::Remote,
       "app.kelto.io", 0},
      {"host in capitals", "https://APP.Kelto.IO/x", "https://app.kelto.io", Kind::Remote, "app.kelto.io", 0},
      {"explicit default port", "https://app.kelto.io:443/", "https://app.kelto.io", Kind::Remote,
       "app.kelto.io", 0},
      {"other port", "https://app.kelto.io:8443/", "https://app.kelto.io:8443", Kind::Remote, "app.kelto.io",
       8443},
      {"user information", "https://me:pw@app.kelto.io/", "https://app.kelto.io", Kind::Remote, "app.kelto.io",
       0},
      {"asset page", "kelto-app://localhost/index.html", "kelto-app://localhost", Kind::Local, "", 0},
      {"sandboxed frame", "https://app.kelto.io/frame", "null", Kind::Opaque, "", 0},
      {"the panel's about:blank", "about:blank", "https://app.kelto.io", Kind::Remote, "app.kelto.io", 0},
      {"the panel's srcdoc", "about:srcdoc", "https://app.kelto.io", Kind::Remote, "app.kelto.io", 0},
      {"the panel's blob", "blob:https://app.kelto.io/0b2c", "https://app.kelto.io", Kind::Remote,
       "app.kelto.io", 0},
      {"blank without an origin", "about:blank", "null", Kind::Opaque, "", 0},
      {"data address", "data:text/html,<p>x", "null", Kind::Opaque, "", 0},
      {"data address claiming an origin", "data:text/html,<p>x", "https://app.kelto.io", Kind::Opaque, "", 0},
      {"address and origin disagree", "https://ads.example/", "https://app.kelto.io", Kind::Opaque, "", 0},
      {"no longer shown", "", "null", Kind::Opaque, "", 0},
      {"empty address", "", "https://app.kelto.io", Kind::Opaque, "", 0},
  };
  for (const auto& c : cases) {
    const PageOrigin origin = page_origin_of(c.uri, c.document_origin);
    EXPECT_EQ(origin.kind, c.kind) << c.name;
    if (c.kind == Kind::Remote) {
      EXPECT_EQ(origin.scheme, "https") << c.name;
      EXPECT_EQ(origin.host, c.host) << c.name;
      EXPECT_EQ(origin.port, c.port) << c.name;
    }
  }
}

}  // namespace
}  // namespace kelto::runtime
