/*
 * Checks the rules that decide what a window does with a navigation, an address or a failed load:
 * whether to retry and how long to wait, who may open another program, and what the failure page
 * says. The rules take plain values such as an address, an error's domain and code or a few flags,
 * so the tests need neither a page nor a server. Nearly all tests walk a table, one rule call or
 * two per row, and a row that fails prints its name or address while the rest still run. Where a
 * rule needs settings, product() supplies the shell's real ones, so those tests also pin the
 * configuration.
 */
#include "kelto/runtime/navigation_rules.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kelto/runtime/asset_scheme.h"
#include "kelto/shell/main_window.h"
#include "kelto/testing/settings.h"

namespace kelto::runtime {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Built on the first call and kept, so references that tests take into it, such as
// product().pages, stay valid until the program ends. It is const because the tests share it: none
// can change what another one sees.
const WindowBehaviour& product() {
  static const WindowBehaviour behaviour = shell::main_window_behaviour();
  return behaviour;
}

const std::string kDomain = testing::settings::kProductDomain;

// Lets the tables name GLib's error domains by their macros; the WebKit and libsoup domains are
// written out as text instead. The quark must not be 0, for which GLib returns null, and a
// std::string cannot be made from null.
std::string domain_of(GQuark quark) { return g_quark_to_string(quark); }

// The reason depends on domain, code and network state together. A refused connection is
// ServerUnreachable while the network is available and NoNetwork while it is not, but being
// offline does not change a TLS failure, a cancelled load or an error of an unknown domain.
TEST(FailedLoads, EachErrorHasItsReason) {
  struct Row {
    const char* name;
    std::string domain;
    int code;
    bool network_available;
    FailedLoad expected;
  };
  const std::string io = domain_of(G_IO_ERROR);
  // A code has a meaning only within its domain, and neighbouring codes can differ: in
  // WebKitNetworkError, 300 is ServerUnreachable, 301 is CannotShow and 302 is NotTheNetwork.
  // Matching on the domain alone would therefore merge rows that have to stay apart.
  const std::vector<Row> rows = {
      {"name not resolved", domain_of(G_RESOLVER_ERROR), G_RESOLVER_ERROR_NOT_FOUND, true, FailedLoad::NoNetwork},
      {"resolver could not ask", domain_of(G_RESOLVER_ERROR), G_RESOLVER_ERROR_TEMPORARY_FAILURE, true,
       FailedLoad::NoNetwork},
      {"network unreachable", io, G_IO_ERROR_NETWORK_UNREACHABLE, true, FailedLoad::NoNetwork},
      {"connection refused", io, G_IO_ERROR_CONNECTION_REFUSED, true, FailedLoad::ServerUnreachable},
      {"connection reset", io, G_IO_ERROR_CONNECTION_CLOSED, true, FailedLoad::ServerUnreachable},
      {"timed out", io, G_IO_ERROR_TIMED_OUT, true, FailedLoad::ServerUnreachable},
      {"host unreachable", io, G_IO_ERROR_HOST_UNREACHABLE, true, FailedLoad::ServerUnreachable},
      {"the proxy could not connect", io, G_IO_ERROR_PROXY_FAILED, true, FailedLoad::ServerUnreachable},
      {"refused while the system says offline", io, G_IO_ERROR_CONNECTION_REFUSED, false, FailedLoad::NoNetwork},
      {"the engine's transport failure", "WebKitNetworkError", 300, true, FailedLoad::ServerUnreachable},
      {"an answer that cannot be read", "soup-session-error-quark", 0, true, FailedLoad::ServerUnreachable},
      {"certificate not trusted", domain_of(G_TLS_ERROR), G_TLS_ERROR_BAD_CERTIFICATE, true,
       FailedLoad::SecureConnectionFailed},
      {"handshake failed", domain_of(G_TLS_ERROR), G_TLS_ERROR_HANDSHAKE, true, FailedLoad::SecureConnectionFailed},
      {"a TLS failure stays one while offline", domain_of(G_TLS_ERROR), G_TLS_ERROR_BAD_CERTIFICATE, false,
       FailedLoad::SecureConnectionFailed},
      {"mailto: and the like", "WebKitPolicyError", 101, true, FailedLoad::CannotShow},
      {"a scheme the network does not know", "WebKitNetworkError", 301, true, FailedLoad::CannotShow},
      {"cancelled by the engine", "WebKitNetworkError", 302, true, FailedLoad::NotTheNetwork},
      {"cancelled by GIO", io, G_IO_ERROR_CANCELLED, false, FailedLoad::NotTheNetwork},
      {"became a download", "WebKitPolicyError", 102, true, FailedLoad::NotTheNetwork},
      {"a type the view cannot show", "WebKitPolicyError", 100, true, FailedLoad::NotTheNetwork},
      {"a missing asset", io, G_IO_ERROR_NOT_FOUND, true, FailedLoad::NotTheNetwork},
      {"a missing file", "WebKitNetworkError", 303, true, FailedLoad::NotTheNetwork},
      {"too many redirects", "soup-session-error-quark", 2, true, FailedLoad::NotTheNetwork},
      {"someone else's error", "some-other-quark", 39, false, FailedLoad::NotTheNetwork},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(classify_failed_load(row.domain, row.code, row.network_available), row.expected) << row.name;
  }
}

// The wait is the first one doubled once per attempt and then held at the longest. With 3 s and 60
// s, attempt 4 waits 48 s, and attempt 5 would wait 96 s but gets 60 s. With 1500 ms and 5000 ms,
// attempt 2 would wait 6000 ms and gets 5000 ms.
TEST(Retries, WaitsDoubleUpToTheLongest) {
  struct Row {
    const char* name;
    milliseconds first, longest;
    // The index is the attempt number. The last wait is listed twice to show that it holds instead
    // of growing further or starting over.
    std::vector<milliseconds> waits;  // for attempts 0, 1, 2, ...
  };
  const std::vector<Row> rows = {
      {"doubling until the cap", seconds(3), seconds(60),
       {seconds(3), seconds(6), seconds(12), seconds(24), seconds(48), seconds(60), seconds(60)}},
      {"a cap that is not a doubling", milliseconds(1500), milliseconds(5000),
       {milliseconds(1500), milliseconds(3000), milliseconds(5000), milliseconds(5000)}},
      {"first equals the longest", seconds(5), seconds(5), {seconds(5), seconds(5)}},
      {"a longest below the first keeps the first", seconds(5), seconds(1), {seconds(5), seconds(5)}},
      {"no first wait: no automatic retries", milliseconds(0), seconds(60), {milliseconds(0), milliseconds(0)}},
  };
  for (const auto& row : rows) {
    for (std::size_t attempt = 0; attempt < row.waits.size(); ++attempt) {
      EXPECT_EQ(retry_wait(row.first, row.longest, attempt), row.waits[attempt])
          << row.name << ", attempt " << attempt;
    }
  }
  // However long the failure lasts, the wait stays at the cap.
  EXPECT_EQ(retry_wait(seconds(3), seconds(60), 10'000), seconds(60));
  // Here the cap is the largest value the type holds, so it cannot be passed in the ordinary way:
  // 1 ms doubled 200 times does not fit in the type. The expected result is the cap itself, not a
  // wrapped, negative or zero wait.
  EXPECT_EQ(retry_wait(milliseconds(1), milliseconds::max(), 200), milliseconds::max());
}

TEST(Retries, TheProductTriesAgainWithinSecondsAndAtLeastEveryMinute) {
  const LoadRetry& retry = product().retry;
  EXPECT_GE(retry.first_wait, seconds(1));
  EXPECT_LE(retry.first_wait, seconds(5));
  // By the doubling rule this holds only if longest_wait is at least twice first_wait. The next
  // check uses an attempt so late that the cap has surely been reached, which pins longest_wait to
  // exactly one minute.
  EXPECT_EQ(retry_wait(retry.first_wait, retry.longest_wait, 1), 2 * retry.first_wait);
  EXPECT_EQ(retry_wait(retry.first_wait, retry.longest_wait, 100), std::chrono::minutes(1));
}

// Other sites are named under ".invalid", a top-level domain that no build's
// product domain can be.
TEST(Hosts, TheDomainCoversItselfAndItsHostsOnly) {
  struct Row {
    const char* name;
    std::string uri;
    bool within;
  };
  // Only the host counts, compared label by label from its end. Case, port, scheme and a trailing
  // dot make no difference. "evil" put straight before the domain fails because no dot separates
  // them, and text before an @ is user info, not a host. A mailto address has no host at all, even
  // with the domain after its @.
  const std::vector<Row> rows = {
      {"the panel", testing::settings::kPanelPage, true},
      {"the domain itself", "https://" + kDomain + "/", true},
      {"another host under it", "https://help." + kDomain + "/a", true},
      {"upper case", "https://APP." + kDomain + "/", true},
      {"a port", "https://app." + kDomain + ":8443/", true},
      {"a trailing dot", "https://app." + kDomain + "./", true},
      {"plain http", "http://app." + kDomain + "/", true},
      {"a host that merely ends with the name", "https://evil" + kDomain + "/", false},
      {"the name as a label of another domain", "https://app." + kDomain + ".elsewhere.invalid/", false},
      {"the name in the path", "https://elsewhere.invalid/" + kDomain, false},
      {"the name as user info", "https://app." + kDomain + "@elsewhere.invalid/", false},
      {"another site", "https://elsewhere.invalid/", false},
      {"no host", "mailto:someone@" + kDomain, false},
  };
  // Taken from the product's settings rather than written here, so the rows expected to be within
  // also fail if the shell's own list lacks the product domain.
  const std::vector<std::string> domains = product().elsewhere.own_domains;
  for (const auto& row : rows) EXPECT_EQ(is_host_within(domains, row.uri), row.within) << row.name;
}

// Each row that stays differs from the first row in one respect only: the address, the click, the
// gesture, the redirect or the document. That shows every condition to be needed by itself, so a
// new condition deserves a row built the same way.
TEST(Links, OnlyClickedLinksToOtherSitesLeaveForTheBrowser) {
  struct Row {
    const char* name;
    std::string uri;
    bool link_clicked, user_gesture, redirect, in_top_document;
    bool leaves;
  };
  const std::string other = "https://elsewhere.invalid/article?id=7";
  const std::string own = "https://help." + kDomain + "/a";
  const std::vector<Row> rows = {
      {"a clicked link to another site", other, true, true, false, true, true},
      {"plain http to another site", "http://elsewhere.invalid/", true, true, false, true, true},
      {"a clicked link to the product's own host", own, true, true, false, true, false},
      {"a redirect to another site", other, true, true, true, true, false},
      {"a form or script navigation", other, false, true, false, true, false},
      {"a link followed without the user", other, true, false, false, true, false},
      {"a link clicked in a frame", other, true, true, false, false, false},
      {"a clicked link for another program", "mailto:someone@elsewhere.invalid", true, true, false, true, false},
      {"a clicked link to a local page", "kelto-app://localhost/index.html", true, true, false, true, false},
  };
  const auto& schemes = product().links.schemes;
  const auto& domains = product().elsewhere.own_domains;
  for (const auto& row : rows) {
    // Made afresh for each row so that nothing carries over from the row before; fields not set
    // here keep their defaults.
    NavigationFacts facts;
    facts.uri = row.uri;
    facts.link_clicked = row.link_clicked;
    facts.user_gesture = row.user_gesture;
    facts.redirect = row.redirect;
    facts.clicked_in_top_document = row.in_top_document;
    EXPECT_EQ(leaves_for_browser(facts, schemes, domains), row.leaves) << row.name;
  }
  // A window without domains of its own keeps every link.
  NavigationFacts clicked;
  clicked.uri = other;
  clicked.link_clicked = clicked.user_gesture = clicked.clicked_in_top_document = true;
  // These are the facts of the first row, which did leave, so the empty list alone changes the
  // outcome. A plain "not within the own domains" test would be true of every address when the
  // list is empty and would send them all to the browser.
  EXPECT_FALSE(leaves_for_browser(clicked, schemes, {}));
}

// The scheme decides, whatever its case and whether or not a host follows: zoommtg with a host is
// for another program. Schemes such as about, data, blob and javascript are not, and neither is
// text that has no scheme.
TEST(Links, AddressesOfOtherSchemesAreForOtherPrograms) {
  struct Row {
    std::string uri;
    bool for_another_program;
  };
  const std::vector<Row> rows = {
      {"mailto:someone@elsewhere.invalid", true},  {"tel:+982112345678", true},  {"MAILTO:someone@elsewhere.invalid", true},
      {"zoommtg://elsewhere.invalid/join", true},  {"https://elsewhere.invalid/", false}, {"HTTP://elsewhere.invalid/", false},
      {"file:///etc/hostname", false},       {std::string(kAssetScheme) + "://localhost/index.html", false},
      {"about:blank", false},                {"data:text/html,x", false},  {"blob:https://elsewhere.invalid/1", false},
      {"javascript:void(0)", false},         {"not an address", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_for_another_program(row.uri), row.for_another_program) << row.uri;
}

// Open is reserved for mailto, tel and sms when the window's own document asks; from another
// origin the same address gives Ask. Unlisted schemes give Ask for both, while file shares, help
// and manual schemes and text without a scheme give Refuse for both. "mailto-evil" shows that the
// scheme is compared whole, not by its beginning.
TEST(OtherProgramRules, EachSchemeOpensAsksOrNeverGoesByWhoAsks) {
  using Step = OtherProgramStep;
  struct Row {
    std::string uri;
    Step from_own_document;
    Step from_another_origin;
  };
  const std::vector<Row> rows = {
      {"mailto:someone@elsewhere.invalid", Step::Open, Step::Ask},
      {"MAILTO:someone@elsewhere.invalid", Step::Open, Step::Ask},
      {"tel:+982112345678", Step::Open, Step::Ask},
      {"sms:+982112345678?body=hi", Step::Open, Step::Ask},
      {"zoommtg://elsewhere.invalid/join", Step::Ask, Step::Ask},
      {"x-test:take-this", Step::Ask, Step::Ask},
      {"mailto-evil:someone", Step::Ask, Step::Ask},
      {"file:///etc/passwd", Step::Refuse, Step::Refuse},
      {"smb://127.0.0.1/share", Step::Refuse, Step::Refuse},
      {"SMB://127.0.0.1/share", Step::Refuse, Step::Refuse},
      {"sftp://nas.local/home", Step::Refuse, Step::Refuse},
      {"nfs://nas.local/export", Step::Refuse, Step::Refuse},
      {"afp://nas.local/share", Step::Refuse, Step::Refuse},
      {"ghelp:gnome-help", Step::Refuse, Step::Refuse},
      {"help:gnome-help/net", Step::Refuse, Step::Refuse},
      {"man:ls", Step::Refuse, Step::Refuse},
      {"info:coreutils", Step::Refuse, Step::Refuse},
      {"trash:///", Step::Refuse, Step::Refuse},
      {"not an address", Step::Refuse, Step::Refuse},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(other_program_step(row.uri, true), row.from_own_document) << row.uri;
    EXPECT_EQ(other_program_step(row.uri, false), row.from_another_origin) << row.uri;
  }
}

// The facts are weighed in order: the window's own load wins over everything, then a known
// referrer, then the gesture, and without a gesture whether a foreign document was ever used. When
// the facts leave doubt about a gesture, the answer is Foreign, unless unreported_gesture_is_own
// says otherwise.
TEST(OtherProgramRules, WhoAskedFromWhatTheWindowKnows) {
  struct Row {
    const char* name;
    AskingFacts facts;
    Asker expected;
  };
  // Applies a change to default facts, so that a row states only what matters to it. An unset
  // referrer_is_own is not the same as false: with a gesture in the own document, unset gives Own
  // and false gives Foreign.
  const auto facts = [](auto change) {
    AskingFacts f;
    change(f);
    return f;
  };
  const std::vector<Row> rows = {
      {"the window's own load, whatever else",
       facts([](AskingFacts& f) { f.window_load = true; f.referrer_is_own = false; f.foreign_activation_ever = true; }),
       Asker::Window},
      {"a request naming one of the window's own documents",
       facts([](AskingFacts& f) { f.referrer_is_own = true; f.user_gesture = true; f.last_activation_is_own = false; }),
       Asker::Own},
      {"a request naming another origin's document",
       facts([](AskingFacts& f) { f.referrer_is_own = false; f.user_gesture = true; f.last_activation_is_own = true; }),
       Asker::Foreign},
      {"a gesture in the window's own document",
       facts([](AskingFacts& f) { f.user_gesture = true; f.last_activation_is_own = true; }), Asker::Own},
      {"a gesture in another origin's document",
       facts([](AskingFacts& f) { f.user_gesture = true; f.last_activation_is_own = false; }), Asker::Foreign},
      {"a gesture in the own document just after one in another's",
       facts([](AskingFacts& f) {
         f.user_gesture = true;
         f.last_activation_is_own = true;
         // Without this fact the row would equal the earlier one that gives Own; a recent
         // activation in a foreign document overrides the later one in the own document.
         f.foreign_activation_recent = true;
       }),
       Asker::Foreign},
      {"a gesture nobody reported", facts([](AskingFacts& f) { f.user_gesture = true; }), Asker::Foreign},
      {"a gesture nobody reported, taken as the own document's",
       facts([](AskingFacts& f) { f.user_gesture = true; f.unreported_gesture_is_own = true; }), Asker::Own},
      {"no gesture, and no other origin's document was ever used", AskingFacts{}, Asker::Own},
      {"no gesture, after the user used another origin's document",
       facts([](AskingFacts& f) { f.foreign_activation_ever = true; f.last_activation_is_own = true; }),
       Asker::Foreign},
  };
  for (const auto& row : rows) EXPECT_EQ(who_asked(row.facts), row.expected) << row.name;
}

// The limit counts characters, not bytes, and includes the ellipsis: "abcdef" cut to 4 keeps three
// letters and adds the mark. In the Persian case "sms:?body=" takes 10 of the 13, the mark takes
// one, and two letters remain. Text exactly as long as the limit is left whole.
TEST(OtherProgramRules, AddressesAreCutByCharacters) {
  EXPECT_EQ(shortened("mailto:a@b", 200), "mailto:a@b");
  EXPECT_EQ(shortened("abcdef", 4), "abc\u2026");
  // Persian letters are two bytes each; none is cut in half.
  EXPECT_EQ(shortened("sms:?body=سلام دنیا", 13), "sms:?body=سل\u2026");
  EXPECT_EQ(shortened("abcd", 4), "abcd");
}

// A fragment is not sent with a request, so a clicked link may carry one that its request lacks.
// The query is part of the address and must match. An empty address, as when no link is known,
// does not match a real one.
TEST(Links, ALinkAndItsRequestAreTheSameAddressUpToTheFragment) {
  EXPECT_TRUE(is_same_address("https://elsewhere.invalid/a?b=1", "https://elsewhere.invalid/a?b=1"));
  EXPECT_TRUE(is_same_address("https://elsewhere.invalid/a#top", "https://elsewhere.invalid/a"));
  EXPECT_FALSE(is_same_address("https://elsewhere.invalid/a", "https://elsewhere.invalid/a?b=1"));
  EXPECT_FALSE(is_same_address("", "https://elsewhere.invalid/"));
}

// The text is filled in one pass, so inserted values are not searched for places again. Replacing
// one place after another would turn the row whose address is "{{reason}}" into "why why" instead
// of "{{reason}} why". The order of the list does not matter, and a place that occurs twice is
// filled twice.
TEST(UnreachablePage, EveryPlaceIsFilledOnceAndEscaped) {
  struct Row {
    const char* name;
    std::string text;
    // Views do not own their text. The rows use literals, which live as long as the program; a
    // temporary std::string here would leave a dangling view.
    std::vector<std::pair<std::string_view, std::string_view>> places;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"each place", "<h1>{{reason}}</h1><p>{{address}}</p>",
       {{"{{address}}", "https://x/?a=1&b='2'"}, {"{{reason}}", "Gone"}},
       "<h1>Gone</h1><p>https://x/?a=1&amp;b=&apos;2&apos;</p>"},
      {"markup in a value", "<p title=\"{{address}}\">{{address}}</p>", {{"{{address}}", "\"><script>"}},
       "<p title=\"&quot;&gt;&lt;script&gt;\">&quot;&gt;&lt;script&gt;</p>"},
      {"a value naming another place stays as it is", "{{address}} {{reason}}",
       {{"{{address}}", "{{reason}}"}, {"{{reason}}", "why"}}, "{{reason}} why"},
      {"an unknown place is left", "{{other}}", {{"{{address}}", "a"}}, "{{other}}"},
      {"no places", "plain", {}, "plain"},
  };
  for (const auto& row : rows) EXPECT_EQ(fill_escaped(row.text, row.places), row.expected) << row.name;
}

// The product's page says why in Persian and then in English, shows the
// address and offers the Try again link that only the runtime answers.
TEST(UnreachablePage, TheProductPageHasEveryPlaceAndTheTryAgainLink) {
  const auto& pages = product().pages;
  // Ends the test here if the product has no such page, because the next line dereferences it.
  ASSERT_TRUE(pages.unreachable);
  const UnreachablePage& page = *pages.unreachable;
  for (const char* place : {"{{address}}", "{{reason}}", "{{reason_beside}}", "{{detail}}", "{{detail_beside}}",
                            "{{next}}", "{{next_beside}}"}) {
    EXPECT_NE(page.page_template.find(place), std::string::npos) << place;
  }
  EXPECT_NE(page.page_template.find("dir=\"rtl\""), std::string::npos);
  // Built from the product's own reload_path, so changing the path in the settings without
  // changing the link in the template, or the reverse, fails here.
  const std::string reload_link = std::string(kAssetScheme) + "://localhost/" + pages.reload_path;
  EXPECT_NE(page.page_template.find("href=\"" + reload_link + "\""), std::string::npos);
  for (const FailureReason* reason :
       {&page.no_network, &page.server_unreachable, &page.secure_connection_failed, &page.certificate_not_trusted,
        &page.certificate_wrong_host, &page.certificate_expired, &page.certificate_revoked,
        &page.comes_back_by_itself, &page.what_to_check}) {
    EXPECT_FALSE(reason->text.empty());
    EXPECT_FALSE(reason->text_beside.empty());
  }
  // The loop above asks only for non-empty texts, so a reason copied from its neighbour would pass
  // it; these comparisons catch that.
  EXPECT_NE(page.no_network.text, page.server_unreachable.text);
  EXPECT_NE(page.server_unreachable.text, page.secure_connection_failed.text);
}

// The words the failure page has for a refused certificate.
TEST(Certificates, EachProblemIsNamedOnce) {
  using P = CertificateProblem;
  struct Row {
    const char* name;
    // A bit mask, since one certificate can have several problems at once; rows join them with |.
    unsigned flags;
    std::vector<P> expected;
  };
  // The result has a fixed order, NotTrusted before WrongHost, and the comparison depends on it.
  // Expired and not yet valid share one problem, so both flags together still give a single entry.
  // Flags without words of their own give an empty list, not an error.
  const std::vector<Row> rows = {
      {"an unknown authority", G_TLS_CERTIFICATE_UNKNOWN_CA, {P::NotTrusted}},
      {"another host's", G_TLS_CERTIFICATE_BAD_IDENTITY, {P::WrongHost}},
      {"expired", G_TLS_CERTIFICATE_EXPIRED, {P::Expired}},
      {"not valid yet", G_TLS_CERTIFICATE_NOT_ACTIVATED, {P::Expired}},
      {"expired and not valid yet at once", G_TLS_CERTIFICATE_EXPIRED | G_TLS_CERTIFICATE_NOT_ACTIVATED,
       {P::Expired}},
      {"revoked", G_TLS_CERTIFICATE_REVOKED, {P::Revoked}},
      {"self-signed for another host", G_TLS_CERTIFICATE_UNKNOWN_CA | G_TLS_CERTIFICATE_BAD_IDENTITY,
       {P::NotTrusted, P::WrongHost}},
      {"nothing the page can name", G_TLS_CERTIFICATE_INSECURE | G_TLS_CERTIFICATE_GENERIC_ERROR, {}},
  };
  for (const auto& row : rows) EXPECT_EQ(certificate_problems(row.flags), row.expected) << row.name;
}

// An escape is decoded only if it yields a whole, valid UTF-8 character that can be shown without
// changing how the address reads. Delimiters and the percent sign stay escaped, since a decoded
// %26 would look like a separator between fields. Control characters and direction overrides stay
// too, as they could break or reorder the displayed line.
TEST(Addresses, AreDecodedForReadingOnlyWhereThatIsSafe) {
  struct Row {
    const char* name;
    std::string uri;
    std::string expected;
  };
  // Bytes are judged one character at a time, so one bad byte does not spoil its neighbours: in
  // %D8%D8%B3 the first %D8 lacks its second byte and stays, while %D8%B3 after it becomes a
  // letter. %C2%85 is valid UTF-8 but encodes a control character, so it stays. A % without two
  // hex digits after it is kept as plain text.
  const std::vector<Row> rows = {
      {"Persian letters", "mailto:%D8%B3%D9%84%D8%A7%D9%85@example.invalid", "mailto:سلام@example.invalid"},
      {"escaped spaces", "mailto:a@example.invalid?subject=Hello%20there", "mailto:a@example.invalid?subject=Hello there"},
      {"delimiters stay escaped", "mailto:a@example.invalid?subject=%3F%26%3D%25%23", "mailto:a@example.invalid?subject=%3F%26%3D%25%23"},
      {"lower-case hex", "mailto:%d8%b3@x.invalid", "mailto:س@x.invalid"},
      {"invalid UTF-8 stays", "mailto:%D8%D8%B3@x.invalid", "mailto:%D8س@x.invalid"},
      {"a cut-off character stays", "mailto:x@y.invalid?body=%D8", "mailto:x@y.invalid?body=%D8"},
      {"an overlong slash stays", "mailto:%C0%AF@x.invalid", "mailto:%C0%AF@x.invalid"},
      {"a direction override stays", "mailto:%E2%80%AEmoc@x.invalid", "mailto:%E2%80%AEmoc@x.invalid"},
      {"a control character stays", "mailto:a@x.invalid?body=%0A%C2%85", "mailto:a@x.invalid?body=%0A%C2%85"},
      {"a broken escape is text", "mailto:100%@x.invalid%4", "mailto:100%@x.invalid%4"},
      {"nothing escaped", "tel:+982112345678", "tel:+982112345678"},
  };
  for (const auto& row : rows) EXPECT_EQ(address_for_reading(row.uri), row.expected) << row.name;
}

}  // namespace
}  // namespace kelto::runtime
