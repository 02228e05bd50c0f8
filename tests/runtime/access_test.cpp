// The access decision over origin x window x key, with the shell's own
// compiled-in rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kelto/commands.h"
#include "kelto/config/config.h"
#include "kelto/runtime/access.h"
#include "kelto/runtime/builtin_commands.h"
#include "kelto/testing/settings.h"

namespace kelto {
namespace {

using runtime::PageOrigin;
namespace settings = testing::settings;

const std::string kDomain = settings::kProductDomain;

// Port 0 stands for an origin that names no port; the panel is permitted with it and refused with
// 8443.
PageOrigin remote(std::string scheme, std::string host, int port = 0) {
  return {PageOrigin::Kind::Remote, std::move(scheme), std::move(host), port};
}

runtime::AccessRules shell_rules() {
  auto rules = config::resolve_access_rules(config::permission_list(), config::main_capability());
  // ASSERT_TRUE would not compile here, as it returns without a value and this function returns
  // one.
  EXPECT_TRUE(rules.ok());
  return rules.value();
}

// Each row is one call judged against the same rules. The refused rows depart from a permitted
// call in origin, window or key, so a row that fails points to the check that changed; its name is
// printed with the failure.
TEST(AccessDecision, OriginWindowAndKey) {
  struct Case {
    const char* name;
    PageOrigin origin;
    const char* window;
    const char* key;
    bool permitted;
  };
  const PageOrigin panel = remote("https", settings::kPanelHost);
  // The host rows fix where a subdomain match begins. "docs." and "a.b.c." before the domain pass,
  // at whatever depth, but the bare domain has no label in front, "evil" joins on without a dot,
  // and "." has a dot with an empty label. Keys are compared exactly, so capitals or a trailing
  // blank refuse a command that is otherwise granted.
  const Case cases[] = {
      {"panel, speech", panel, "main", "tts_speak", true},
      {"panel, update", panel, "main", "kelto_update_install", true},
      {"panel, built-in", panel, "main", "event.listen", true},
      {"subdomain", remote("https", "docs." + kDomain), "main", "tts_available", true},
      {"subdomain at depth", remote("https", "a.b.c." + kDomain), "main", "kelto_update_chunk", true},
      {"local page", {PageOrigin::Kind::Local, "", "", 0}, "main", "kelto_update_begin", true},
      {"bare product domain", remote("https", kDomain), "main", "tts_available", false},
      {"plain http", remote("http", settings::kPanelHost), "main", "tts_available", false},
      {"other port", remote("https", settings::kPanelHost, 8443), "main", "tts_available", false},
      {"localhost", remote("http", "localhost", 5173), "main", "tts_available", false},
      {"loopback address", remote("https", "127.0.0.1"), "main", "tts_available", false},
      {"look-alike suffix", remote("https", "evil" + kDomain), "main", "tts_available", false},
      {"domain as a prefix", remote("https", std::string(settings::kPanelHost) + ".example.com"), "main", "tts_available", false},
      {"empty label", remote("https", "." + kDomain), "main", "tts_available", false},
      {"opaque", {}, "main", "tts_available", false},
      {"another window", panel, "settings", "tts_available", false},
      {"name in capitals", panel, "main", "TTS_AVAILABLE", false},
      {"trailing blank", panel, "main", "tts_available ", false},
      {"window-changing key", panel, "main", "window.close", false},
      {"unknown key", panel, "main", "tts_pause", false},
  };
  const auto rules = shell_rules();
  for (const auto& c : cases) {
    // The one label fills both label arguments, so no row tests a window and a webview with
    // different names.
    EXPECT_EQ(runtime::is_permitted(rules, c.key, c.window, c.window, c.origin), c.permitted) << c.name;
  }
}

// A call is permitted only if every document from the caller up to the top one would be. Checking
// just the two ends is not enough: product, third party, panel is refused although its first and
// last documents are both permitted alone.
TEST(AccessDecision, EveryDocumentOfTheCallingChain) {
  struct Case {
    const char* name;
    std::vector<PageOrigin> chain;  // the caller first
    bool permitted;
  };
  const PageOrigin panel = remote("https", settings::kPanelHost);
  const PageOrigin product = remote("https", "docs." + kDomain);
  const PageOrigin third_party = remote("https", "ads.example");
  const PageOrigin local{PageOrigin::Kind::Local, "", "", 0};
  // The empty chain needs its own row, because a plain "all documents pass" test is true for an
  // empty list, while the answer must be a refusal.
  const Case cases[] = {
      {"top document", {panel}, true},
      {"product page in the panel", {product, panel}, true},
      {"product page in a local page", {product, local}, true},
      {"product page in a third party", {product, third_party}, false},
      {"third party between", {product, third_party, panel}, false},
      {"opaque framer", {panel, PageOrigin{}}, false},
      {"third party in the panel", {third_party, panel}, false},
      {"no documents", {}, false},
  };
  const auto rules = shell_rules();
  for (const auto& c : cases) {
    EXPECT_EQ(runtime::is_permitted(rules, "tts_speak", "main", "main", c.chain), c.permitted) << c.name;
    // The window's own documents are the ones with rights, judged alike.
    EXPECT_EQ(runtime::is_own_document(rules, "main", "main", c.chain), c.permitted) << c.name;
    // Even the chains permitted in "main" are refused here, so ownership depends on the window's
    // label as well as on the documents.
    EXPECT_FALSE(runtime::is_own_document(rules, "settings", "settings", c.chain)) << c.name << ", another window";
  }
}

TEST(AccessDecision, DeniedTableWinsOverAGrant) {
  auto capability = config::main_capability();
  // Changes a local copy of the capability; its grants stay as they are. The deny entry therefore
  // meets an existing grant for tts_speak and must win, while tts_stop, which it does not name,
  // stays permitted.
  capability.deny_permissions = {"deny-tts-speak"};
  auto rules = config::resolve_access_rules(config::permission_list(), capability);
  ASSERT_TRUE(rules.ok());
  const PageOrigin panel = remote("https", settings::kPanelHost);
  EXPECT_FALSE(runtime::is_permitted(rules.value(), "tts_speak", "main", "main", panel));
  EXPECT_TRUE(runtime::is_permitted(rules.value(), "tts_stop", "main", "main", panel));
}

TEST(AccessRules, ResolvedTablesOfTheShell) {
  const auto rules = shell_rules();
  EXPECT_TRUE(rules.denied.empty());
  // The sum holds only if the two tables share no command name, since a shared name would be a
  // single key. A new command in either table must also be granted to keep this true.
  ASSERT_EQ(rules.allowed.size(), commands::kAll.size() + runtime::builtin::kAll.size())
      << "every command of both tables";
  for (const auto& [key, entries] : rules.allowed) {
    // The order is fixed: local pages, the panel's exact host, then subdomains of the product
    // domain. The size is asserted first because the lines below index all three entries.
    ASSERT_EQ(entries.size(), 3u) << key;
    EXPECT_FALSE(entries[0].remote.has_value()) << key << ": local pages come first";
    EXPECT_EQ(entries[1].remote->host, settings::kPanelHost) << key;
    EXPECT_FALSE(entries[1].remote->any_subdomain) << key;
    EXPECT_EQ(entries[2].remote->host, kDomain) << key;
    EXPECT_TRUE(entries[2].remote->any_subdomain) << key;
    for (const auto& entry : entries) {
      EXPECT_EQ(entry.windows, std::vector<std::string>{"main"});
      // With no webviews listed, the window label "main" is what ties an entry to a place.
      EXPECT_TRUE(entry.webviews.empty());
    }
  }
}

TEST(AccessRules, PermissionListNamesEachCommandTwice) {
  const auto list = config::permission_list();
  // One allow and one deny permission for each of the shell's own commands; the runtime's built-in
  // commands are not counted here. Identifiers use hyphens where command names use underscores, so
  // "deny-tts-stop" denies "tts_stop".
  ASSERT_EQ(list.size(), 2 * commands::kAll.size());
  EXPECT_EQ(list[0].identifier, "allow-kelto-update-begin");
  EXPECT_EQ(list[0].allows, std::vector<std::string>{"kelto_update_begin"});
  const auto deny_stop = std::find_if(list.begin(), list.end(),
                                      [](const config::Permission& p) { return p.identifier == "deny-tts-stop"; });
  // Stops the test before the iterator is dereferenced if the permission was not found.
  ASSERT_NE(deny_stop, list.end());
  EXPECT_EQ(deny_stop->denies, std::vector<std::string>{"tts_stop"});
  EXPECT_EQ(runtime::refusal_text("tts_speak"), "Command tts_speak not allowed by ACL");
}

// The expected values are constants kept apart from the configuration, so changing the name,
// identifier or version means changing both places.
TEST(Configuration, Identity) {
  EXPECT_EQ(config::kProductName, settings::kProductName);
  EXPECT_EQ(config::kIdentifier, settings::kIdentifier);
  EXPECT_EQ(config::kVersion, settings::kVersion) << "the program and its package tell one version";
}

}  // namespace
}  // namespace kelto
