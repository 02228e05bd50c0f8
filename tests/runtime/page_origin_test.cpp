// Frame addresses turned into origins by the engine.

#include <gtest/gtest.h>

#include <string>

#include "kelto/runtime/app.h"
#include "kelto/runtime/ascii_text.h"
#include "kelto/runtime/page_origin.h"
#include "kelto/testing/settings.h"

namespace kelto::runtime {
namespace {

// Pairs a frame's address with the origin its document reports and checks which PageOrigin comes
// out. An ordinary web address counts as Remote only if both strings name the same origin, while
// about: and blob: addresses take the reported one. A "null" origin, an empty address or a data:
// address gives Opaque, whatever the other string says. The second test feeds a caller and its
// framers through calling_chain and checks kind and order.
TEST(PageOrigin, FromFrameAddresses) {
  using Kind = PageOrigin::Kind;
  struct Case {
    const char* name;
    std::string uri;
    std::string document_origin;
    Kind kind;
    std::string host;
    // 0 stands for the scheme's default port: ":443" is expected back as 0, ":8443" as 8443.
    int port;
  };
  const std::string host = kelto::testing::settings::kPanelHost;
  const std::string panel = "https://" + host;
  const Case cases[] = {
      {"panel", kelto::testing::settings::kPanelPage, panel, Kind::Remote, host, 0},
      {"host in capitals", "https://" + ascii_uppercase(host) + "/x", panel, Kind::Remote, host, 0},
      {"explicit default port", panel + ":443/", panel, Kind::Remote, host, 0},
      {"other port", panel + ":8443/", panel + ":8443", Kind::Remote, host, 8443},
      {"user information", "https://me:pw@" + host + "/", panel, Kind::Remote, host, 0},
      {"asset page", "kelto-app://localhost/index.html", "kelto-app://localhost", Kind::Local, "", 0},
      {"sandboxed frame", panel + "/frame", "null", Kind::Opaque, "", 0},
      {"the panel's about:blank", "about:blank", panel, Kind::Remote, host, 0},
      {"the panel's srcdoc", "about:srcdoc", panel, Kind::Remote, host, 0},
      {"the panel's blob", "blob:" + panel + "/0b2c", panel, Kind::Remote, host, 0},
      {"blank without an origin", "about:blank", "null", Kind::Opaque, "", 0},
      {"data address", "data:text/html,<p>x", "null", Kind::Opaque, "", 0},
      {"data address claiming an origin", "data:text/html,<p>x", panel, Kind::Opaque, "", 0},
      {"address and origin disagree", "https://ads.example/", panel, Kind::Opaque, "", 0},
      {"no longer shown", "", "null", Kind::Opaque, "", 0},
      {"empty address", "", panel, Kind::Opaque, "", 0},
  };
  for (const auto& c : cases) {
    const PageOrigin origin = page_origin_of(c.uri.c_str(), c.document_origin.c_str());
    EXPECT_EQ(origin.kind, c.kind) << c.name;
    // Scheme, host and port are compared for Remote rows alone, so the "" and 0 in the other rows
    // are only fillers.
    if (c.kind == Kind::Remote) {
      EXPECT_EQ(origin.scheme, "https") << c.name;
      EXPECT_EQ(origin.host, c.host) << c.name;
      EXPECT_EQ(origin.port, c.port) << c.name;
    }
  }
}

TEST(PageOrigin, CallingChainIsTheCallerThenItsFramers) {
  using Kind = PageOrigin::Kind;
  const std::string host = kelto::testing::settings::kPanelHost;
  const std::string panel = "https://" + host;
  // The caller is given by address and origin, each framer by its origin alone. One caller and
  // five framers make the six entries, in the order given.
  const auto chain = calling_chain("https://ads.example/x", "https://ads.example",
                                   {panel, "null", "", std::string(kAssetScheme) + "://localhost", "not an origin"});
  // Fatal, because the indexing below would run past the end of a shorter chain.
  ASSERT_EQ(chain.size(), 6u);
  EXPECT_EQ(chain[0].host, "ads.example");
  EXPECT_EQ(chain[1].kind, Kind::Remote);
  EXPECT_EQ(chain[1].host, host);
  EXPECT_EQ(chain[2].kind, Kind::Opaque) << "a sandboxed framer";
  EXPECT_EQ(chain[3].kind, Kind::Opaque) << "nothing said";
  EXPECT_EQ(chain[4].kind, Kind::Local);
  EXPECT_EQ(chain[5].kind, Kind::Opaque);
  // Without framers the caller is still there, so the chain is never expected to be empty here.
  EXPECT_EQ(calling_chain(kelto::testing::settings::kPanelPage, panel.c_str(), {}).size(), 1u);
}

}  // namespace
}  // namespace kelto::runtime
