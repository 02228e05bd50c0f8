/*
 * Checks two things about the panel address: which content the window gets for a configured text,
 * and which failure name an address gets when it is not a valid absolute URL. Each test is a table
 * of named rows run through a loop, so a new case is a new row. The decision test calls
 * decide_window_content and compares either the content or the whole error text. The AbsoluteUrl
 * tests hand their tables to check_urls, which compares the bare failure name, or nullopt for a
 * valid address. The failure names are those of the URL Standard's validation errors.
 */
#include "kelto/shell/panel_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "kelto/testing/settings.h"

namespace {

using kelto::shell::absolute_url_failure;
using kelto::shell::decide_window_content;
using kelto::shell::WindowContent;
using Kind = WindowContent::Kind;

// One row of the decision table. When content is set the loop ignores error, so those rows leave
// it empty.
struct DecisionCase {
  const char* name;
  std::string panel_url;
  // Either the expected content or the expected error text.
  std::optional<WindowContent> content;
  std::string error;
};

// Copies the view into a string, so the expected content owns its address.
WindowContent external(std::string_view url) { return {Kind::External, std::string(url)}; }
const WindowContent kAppPage{Kind::AppPage, "index.html"};

TEST(PanelAddress, DecidesTheWindowContent) {
  // The row for this page expects External, so the setting has to begin with lower-case "http".
  const std::string page = kelto::testing::settings::kPanelPage;
  const std::string host = kelto::testing::settings::kPanelHost;
  const DecisionCase cases[] = {
      {"the panel page", page, external(page), ""},
      {"http with port and path", "http://localhost:5173/app",
       external("http://localhost:5173/app"), ""},
      {"https with default port", "https://" + host + ":443/", external("https://" + host + ":443/"), ""},
      {"special scheme without slashes", "http:" + host, external("http:" + host), ""},
      {"percent-encoded host", "http://ex%41mple.com/", external("http://ex%41mple.com/"), ""},
      {"capital scheme", "HTTPS://" + host + "/", kAppPage, ""},
      {"file address", "file:///tmp/x.html", kAppPage, ""},
      {"bare path", "/app/writing", kAppPage, ""},
      {"empty", "", kAppPage, ""},
      {"leading blanks hide the prefix", "  https://" + host + "/  ", kAppPage, ""},
      {"http alone", "http", std::nullopt,
       "invalid KELTO_PANEL_URL: missing-scheme-non-relative-URL"},
      {"no scheme separator", "httpfoo", std::nullopt,
       "invalid KELTO_PANEL_URL: missing-scheme-non-relative-URL"},
      {"empty host", "http://", std::nullopt, "invalid KELTO_PANEL_URL: host-missing"},
      {"credentials without host", "http://user@/x", std::nullopt,
       "invalid KELTO_PANEL_URL: host-missing"},
      {"port above range", "http://a:99999/", std::nullopt,
       "invalid KELTO_PANEL_URL: port-out-of-range"},
      {"port not a number", "http://a:12x/", std::nullopt, "invalid KELTO_PANEL_URL: port-invalid"},
      {"space in special host", "http://exa mple.com/", std::nullopt,
       "invalid KELTO_PANEL_URL: domain-invalid-code-point"},
      {"unclosed IPv6", "http://[::1/", std::nullopt, "invalid KELTO_PANEL_URL: IPv6-unclosed"},
      {"five IPv4 parts", "http://1.2.3.4.5/", std::nullopt,
       "invalid KELTO_PANEL_URL: IPv4-too-many-parts"},
      {"IPv4 part above 255", "http://999.1.1.1/", std::nullopt,
       "invalid KELTO_PANEL_URL: IPv4-out-of-range-part"},
      {"space in opaque host", "httpx://a b/", std::nullopt,
       "invalid KELTO_PANEL_URL: host-invalid-code-point"},
      {"invalid punycode label", "http://xn--a.com/", std::nullopt,
       "invalid KELTO_PANEL_URL: domain-to-ASCII"},
  };
  for (const auto& c : cases) {
    auto result = decide_window_content(c.panel_url);
    if (c.content) {
      // ASSERT leaves the test here on failure, so value() is not read from a failed result. The
      // message, with its call to error(), is evaluated only when the check fails.
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
      EXPECT_EQ(result.value().kind, c.content->kind) << c.name;
      EXPECT_EQ(result.value().address, c.content->address) << c.name;
    } else {
      // Stops before error() is read from a successful result.
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

struct UrlCase {
  const char* name;
  // A view with its own length, so a row can hold NUL bytes. Such rows need the sv suffix, since a
  // plain literal would end at its first NUL.
  std::string_view input;
  std::optional<std::string> failure;  // empty: a valid absolute URL
};

// Takes a pointer range so that tables of different lengths share one loop. EXPECT_EQ lets the
// later rows run after a mismatch, and the message names the row and its input.
void check_urls(const UrlCase* begin, const UrlCase* end) {
  for (const UrlCase* c = begin; c != end; ++c) {
    EXPECT_EQ(absolute_url_failure(c->input), c->failure)
        << c->name << " (" << c->input << ")";
  }
}

TEST(AbsoluteUrl, SchemesAndAuthority) {
  using namespace std::string_view_literals;
  const UrlCase cases[] = {
      {"empty", "", "missing-scheme-non-relative-URL"},
      {"digit first", "1http://a/", "missing-scheme-non-relative-URL"},
      {"colon first", ":a", "missing-scheme-non-relative-URL"},
      {"space in scheme", "ht tp://a/", "missing-scheme-non-relative-URL"},
      {"relative path", "/a/b", "missing-scheme-non-relative-URL"},
      {"blanks and controls stripped", " \x01http://a/\x1f "sv, std::nullopt},
      {"NUL stripped at the ends", "\0http://a/\0"sv, std::nullopt},
      {"tab and newline removed", "ht\ttp://a\n.b/\r"sv, std::nullopt},
      {"upper-case scheme", "HTTP://a/", std::nullopt},
      {"many slashes", "http:////a/", std::nullopt},
      {"backslashes", "http:\\\\a\\b", std::nullopt},
      {"only slashes", "https:///", "host-missing"},
      {"query right after scheme", "http://?q", "host-missing"},
      {"fragment right after scheme", "ws://#f", "host-missing"},
      {"empty host before port", "http://:80/", "host-missing"},
      {"credentials", "http://user:pa:ss@a/", std::nullopt},
      {"empty credentials", "http://@a/", std::nullopt},
      {"last at sign ends credentials", "http://a@b@c/", std::nullopt},
      {"at sign then nothing", "ftp://a@b@", "host-missing"},
      {"empty port", "http://a:/", std::nullopt},
      {"highest port", "http://a:65535/", std::nullopt},
      {"port just above range", "http://a:65536/", "port-out-of-range"},
      {"port overflowing any integer", "http://a:999999999999999999999999/", "port-out-of-range"},
      {"port with leading zeros", "http://a:000000000000000000080/", std::nullopt},
      {"second colon", "http://a:1:2/", "port-invalid"},
      {"host checked before port", "http://a b:x/", "domain-invalid-code-point"},
      {"non-special opaque path", "httpx:", std::nullopt},
      {"non-special path", "mailto:someone@example.com", std::nullopt},
      {"non-special rooted path", "httpx:/a b", std::nullopt},
      {"non-special empty host", "httpx://", std::nullopt},
      {"non-special empty host with path", "httpx:///p", std::nullopt},
      {"non-special empty host with port", "httpx://:1/", "host-missing"},
      {"non-special port range", "httpx://a:70000", "port-out-of-range"},
      {"non-special forbidden host", "httpx://a^b/", "host-invalid-code-point"},
      {"non-special backslash is in the host", "httpx://a\\b/", "host-invalid-code-point"},
      {"non-special host keeps percent", "httpx://a%zz/", std::nullopt},
      {"non-special IPv6", "httpx://[::1/", "IPv6-unclosed"},
      {"path may hold anything", "http://a/ <>^|%zz\x7f", std::nullopt},
  };
  check_urls(std::begin(cases), std::end(cases));
}

TEST(AbsoluteUrl, Domains) {
  using namespace std::string_view_literals;
  // The host is percent-decoded and mapped to ASCII before forbidden characters are looked for, so
  // "%2F" and the fullwidth solidus both fail as a slash. "%C2%AD" is a soft hyphen, which the
  // mapping drops, leaving an empty host. "%zz" is no code, so its percent sign stays and is
  // forbidden here, though the httpx row in the table above accepts it. Literals such as "\x7f"
  // "b/" are split because b is a hex digit and would otherwise join the escape.
  const UrlCase cases[] = {
      {"upper-case host", "http://EXAMPLE.com/", std::nullopt},
      {"unicode host", "http://espa\xc3\xb1ol.com/", std::nullopt},
      {"punycode host", "http://xn--espaol-zwa.com/", std::nullopt},
      {"upper-case punycode", "http://XN--ESPAOL-ZWA.com/", std::nullopt},
      {"empty labels", "http://a..b./", std::nullopt},
      {"empty punycode label", "http://xn--.com/", "domain-to-ASCII"},
      {"punycode decoding to a control", "http://xn--a.com/", "domain-to-ASCII"},
      {"ignored code point only", "http://%C2%AD/", "domain-to-ASCII"},
      {"not UTF-8 after decoding", "http://%FF.com/", "domain-to-ASCII"},
      {"percent without hex digits", "http://ex%zzmple.com/", "domain-invalid-code-point"},
      {"decoded slash", "http://a%2Fb/", "domain-invalid-code-point"},
      {"decoded NUL", "http://a%00b/", "domain-invalid-code-point"},
      {"raw NUL", "http://a\0b/"sv, "domain-invalid-code-point"},
      {"space beside non-ASCII", "http://exa mple.\xc3\xbc/", "domain-invalid-code-point"},
      {"fullwidth solidus maps to slash", "http://a\xef\xbc\x8f" "b/", "domain-invalid-code-point"},
      {"caret", "http://a^b/", "domain-invalid-code-point"},
      {"DEL", "http://a\x7f" "b/", "domain-invalid-code-point"},
      {"stray closing bracket", "http://a]/", "domain-invalid-code-point"},
      {"bracket after IPv6", "http://[::1]x/", "IPv6-unclosed"},
  };
  check_urls(std::begin(cases), std::end(cases));
}

TEST(AbsoluteUrl, Ipv4) {
  const UrlCase cases[] = {
      {"dotted quad", "http://1.2.3.4/", std::nullopt},
      {"trailing dot", "http://1.2.3.4./", std::nullopt},
      {"one number", "http://4294967295/", std::nullopt},
      {"hex and octal parts", "http://0x7f.0.01/", std::nullopt},
      {"label that is no number", "http://1.2.3.4a/", std::nullopt},
      {"five parts", "http://1.2.3.4.5/", "IPv4-too-many-parts"},
      {"five parts and trailing dot", "http://1.2.3.4.5./", "IPv4-too-many-parts"},
      {"word before the number", "http://a.1/", "IPv4-non-numeric-part"},
      {"bare hex prefix ends in a number", "http://foo.0x/", "IPv4-non-numeric-part"},
      {"empty part", "http://1..2/", "IPv4-non-numeric-part"},
      {"part above 255", "http://999.1.1.1/", "IPv4-out-of-range-part"},
      {"last part too big", "http://1.2.3.256/", "IPv4-out-of-range-part"},
      {"single number too big", "http://4294967296/", "IPv4-out-of-range-part"},
      {"huge hex number", "http://0xffffffffffffffffffff/", "IPv4-out-of-range-part"},
  };
  check_urls(std::begin(cases), std::end(cases));
}

TEST(AbsoluteUrl, Ipv6) {
  // An address has eight pieces, and an embedded IPv4 takes the place of two. After six pieces it
  // just fits, 6 + 2 = 8; after seven it is too late. Without "::" all eight must be written, so
  // "[1:2:3]" has too few. A piece holds at most four hex digits, so the 5 in "12345" is the
  // invalid character. Embedded parts are stricter than an IPv4 host: "01" is refused here but
  // accepted in the Ipv4 table.
  const UrlCase cases[] = {
      {"loopback", "http://[::1]/", std::nullopt},
      {"loopback with port", "http://[::1]:8080/", std::nullopt},
      {"full form", "http://[1:2:3:4:5:6:7:8]/", std::nullopt},
      {"embedded IPv4", "http://[::ffff:1.2.3.4]/", std::nullopt},
      {"embedded IPv4 at the last place", "http://[1:2:3:4:5:6:1.2.3.4]/", std::nullopt},
      {"unclosed", "http://[::1/", "IPv6-unclosed"},
      {"lone bracket", "http://[/", "IPv6-unclosed"},
      {"empty", "http://[]/", "IPv6-too-few-pieces"},
      {"single leading colon", "http://[:1]/", "IPv6-invalid-compression"},
      {"nine pieces", "http://[1:2:3:4:5:6:7:8:9]/", "IPv6-too-many-pieces"},
      {"two compressions", "http://[1::2::3]/", "IPv6-multiple-compression"},
      {"not hex", "http://[::g]/", "IPv6-invalid-code-point"},
      {"five hex digits", "http://[12345::]/", "IPv6-invalid-code-point"},
      {"trailing colon", "http://[1:]/", "IPv6-invalid-code-point"},
      {"three pieces", "http://[1:2:3]/", "IPv6-too-few-pieces"},
      {"IPv4 too late", "http://[1:2:3:4:5:6:7:1.2.3.4]/", "IPv4-in-IPv6-too-many-pieces"},
      {"IPv4 without a number", "http://[::.1.2.3]/", "IPv4-in-IPv6-invalid-code-point"},
      {"IPv4 letter", "http://[::1.2.3.x]/", "IPv4-in-IPv6-invalid-code-point"},
      {"IPv4 leading zero", "http://[::01.2.3.4]/", "IPv4-in-IPv6-invalid-code-point"},
      {"IPv4 five parts", "http://[::1.2.3.4.5]/", "IPv4-in-IPv6-invalid-code-point"},
      {"IPv4 part above 255", "http://[::1.2.3.256]/", "IPv4-in-IPv6-out-of-range-part"},
      {"IPv4 three parts", "http://[::1.2.3]/", "IPv4-in-IPv6-too-few-parts"},
  };
  check_urls(std::begin(cases), std::end(cases));
}

TEST(AbsoluteUrl, FileHosts) {
  const UrlCase cases[] = {
      {"no host", "file:///tmp/x.html", std::nullopt},
      {"no slashes", "file:x", std::nullopt},
      {"one slash", "file:/x", std::nullopt},
      {"host", "file://host/x", std::nullopt},
      {"localhost", "file://localhost/x", std::nullopt},
      {"drive letter", "file://C:/x", std::nullopt},
      {"drive letter with bar", "file://c|/x", std::nullopt},
      {"backslashes", "file:\\\\host\\x", std::nullopt},
      {"colon in host", "file://a:b/", "domain-invalid-code-point"},
      {"space in host", "file://a b/", "domain-invalid-code-point"},
      {"unclosed IPv6", "file://[::1/", "IPv6-unclosed"},
      {"five IPv4 parts", "file://1.2.3.4.5/", "IPv4-too-many-parts"},
  };
  check_urls(std::begin(cases), std::end(cases));
}

}  // namespace
