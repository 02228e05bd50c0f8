/*
 * Works out what to do with an address or a failed load, from plain values and without touching a
 * window. A failed load is sorted into a FailedLoad by error domain and code, and retry_wait
 * spaces further attempts. Addresses are judged mostly by scheme and host: scheme_rule feeds
 * other_program_step, while lower_host and is_host_within feed leaves_for_browser. The rest
 * prepares text to be shown, shortening it, filling templates and unescaping addresses. The
 * functions here keep no state between calls, so each can be called alone and in any order.
 */
#include "kelto/runtime/navigation_rules.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <limits>

#include "kelto/runtime/ascii_text.h"
#include "kelto/runtime/asset_scheme.h"
#include "kelto/runtime/gobject_ptr.h"
#include "uri_scheme.h"

namespace kelto::runtime {
namespace {

// The engine's own error domains and the codes of theirs that matter here
// (WebKitNetworkError and WebKitPolicyError); this half of the runtime does
// not see the engine's headers.
constexpr std::string_view kEngineNetworkError = "WebKitNetworkError";
constexpr int kEngineTransportFailed = 300;
constexpr int kEngineUnknownProtocol = 301;
constexpr int kEngineNetworkFailed = 399;
constexpr std::string_view kEnginePolicyError = "WebKitPolicyError";
constexpr int kEngineCannotShowUri = 101;
// libsoup's: an answer that could not be read.
constexpr std::string_view kSoupSessionError = "soup-session-error-quark";
// Zero is a real code here, so a code means something only together with its domain.
constexpr int kSoupParsing = 0;
constexpr int kSoupEncoding = 1;

// The I/O errors of a connection that did not work out.
constexpr std::array kUnreachableIoErrors = {
    G_IO_ERROR_CONNECTION_REFUSED, G_IO_ERROR_HOST_UNREACHABLE, G_IO_ERROR_TIMED_OUT,
    G_IO_ERROR_CONNECTION_CLOSED,  G_IO_ERROR_NOT_CONNECTED,    G_IO_ERROR_PROXY_FAILED,
    G_IO_ERROR_PROXY_AUTH_FAILED,  G_IO_ERROR_PROXY_NEED_AUTH,  G_IO_ERROR_PROXY_NOT_ALLOWED,
};
// These mean NoNetwork even when the caller reports that a network is available.
constexpr std::array kNoNetworkIoErrors = {G_IO_ERROR_NETWORK_UNREACHABLE, G_IO_ERROR_HOST_NOT_FOUND};

template <std::size_t N>
bool is_one_of(const std::array<GIOErrorEnum, N>& codes, int code) {
  return std::find(codes.begin(), codes.end(), static_cast<GIOErrorEnum>(code)) != codes.end();
}

// Gives an empty string when the address does not parse or has no host, so callers must treat
// empty as "no host", not as a host that differs.
std::string lower_host(std::string_view uri) {
  // g_uri_parse needs a terminated string, which a string_view does not promise.
  const std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return {};
  const char* host = g_uri_get_host(parsed);
  // The host belongs to the parsed address, so it is copied before the unref below.
  std::string result = host ? ascii_lowercase(host) : "";
  g_uri_unref(parsed);
  // "app.example.com." names the same host as "app.example.com".
  if (result.ends_with('.')) result.pop_back();
  return result;
}

// What the error says when the system has a network.
FailedLoad network_failure_of(std::string_view domain, int code) {
  // Domains arrive as text and are compared with the names of GLib's quarks. Every resolver error
  // counts, whatever its code.
  if (domain == g_quark_to_string(G_RESOLVER_ERROR)) return FailedLoad::NoNetwork;
  if (domain == g_quark_to_string(G_TLS_ERROR)) return FailedLoad::SecureConnectionFailed;
  if (domain == g_quark_to_string(G_IO_ERROR)) {
    if (is_one_of(kNoNetworkIoErrors, code)) return FailedLoad::NoNetwork;
    if (is_one_of(kUnreachableIoErrors, code)) return FailedLoad::ServerUnreachable;
    // Other I/O errors, such as a cancelled operation, say nothing about the connection.
    return FailedLoad::NotTheNetwork;
  }
  if (domain == kEngineNetworkError && (code == kEngineTransportFailed || code == kEngineNetworkFailed)) {
    return FailedLoad::ServerUnreachable;
  }
  if (domain == kSoupSessionError && (code == kSoupParsing || code == kSoupEncoding)) {
    return FailedLoad::ServerUnreachable;
  }
  return FailedLoad::NotTheNetwork;
}

}  // namespace

// Addresses the engine cannot show are picked out first, since network_failure_of would report
// them as NotTheNetwork. The missing network then changes ServerUnreachable alone;
// SecureConnectionFailed and NotTheNetwork pass through as they are.
FailedLoad classify_failed_load(std::string_view error_domain, int code, bool network_available) {
  if ((error_domain == kEnginePolicyError && code == kEngineCannotShowUri) ||
      (error_domain == kEngineNetworkError && code == kEngineUnknownProtocol)) {
    return FailedLoad::CannotShow;
  }
  const FailedLoad failure = network_failure_of(error_domain, code);
  // Without a network every connection fails; that is the news, not how.
  // A certificate is still worth its own words: it came from somewhere.
  if (!network_available && failure == FailedLoad::ServerUnreachable) return FailedLoad::NoNetwork;
  return failure;
}

// Doubles the wait with each attempt, counted from zero, up to the longest. With first 500 ms and
// longest 5000 ms, attempts 0 to 4 give 500, 1000, 2000, 4000 and 5000. A first wait of zero or
// less means no wait, and a longest below first is ignored in favour of first.
std::chrono::milliseconds retry_wait(std::chrono::milliseconds first, std::chrono::milliseconds longest,
                                     std::size_t attempt) {
  if (first <= std::chrono::milliseconds::zero()) return std::chrono::milliseconds::zero();
  if (longest < first) return first;
  auto wait = first;
  for (std::size_t i = 0; i < attempt && wait < longest; ++i) {
    // Doubling past the limit would overflow long before the loop ends.
    wait = wait > longest / 2 ? longest : wait * 2;
  }
  return std::min(wait, longest);
}

bool is_web_address(std::string_view uri) {
  const std::string scheme = uri_scheme(uri);
  return scheme == "http" || scheme == "https";
}

// An address without a scheme is not for another program. Being true here does not mean it may be
// opened: scheme_rule decides that.
bool is_for_another_program(std::string_view uri) {
  constexpr std::string_view kShownHere[] = {"http", "https", "file", kAssetScheme, "about", "data", "blob",
                                             "javascript"};
  const std::string scheme = uri_scheme(uri);
  return !scheme.empty() && std::find(std::begin(kShownHere), std::end(kShownHere), scheme) == std::end(kShownHere);
}

namespace {

// What people expect a click to open in its own program: a message, a call.
constexpr std::string_view kDirectSchemes[] = {"mailto", "tel", "sms"};

// Files, shares and machines of the local network, and the desktop's own
// places and help: an address a page chooses must never reach them.
constexpr std::string_view kNeverSchemes[] = {
    "file",   "smb",   "sftp",  "ftp",      "ftps",    "nfs",   "afp",         "dav",
    "davs",   "ssh",   "fish",  "telnet",   "vnc",     "rdp",   "ghelp",       "help",
    "man",    "info",  "trash", "recent",   "computer", "network", "burn",     "admin",
    "mtp",    "gphoto2", "afc", "archive",  "obex",    "google-drive", "resource", "x-nautilus-desktop",
};

template <std::size_t N>
bool names_scheme(const std::string_view (&schemes)[N], const std::string& scheme) {
  return std::find(std::begin(schemes), std::end(schemes), scheme) != std::end(schemes);
}

}  // namespace

// Schemes in neither list fall to Ask, so a new one is never opened unasked. "mailto:" gives
// Direct, "smb:" gives Never, "geo:" gives Ask, and an address without a scheme gives Never.
SchemeRule scheme_rule(std::string_view uri) {
  const std::string scheme = uri_scheme(uri);
  if (scheme.empty() || names_scheme(kNeverSchemes, scheme)) return SchemeRule::Never;
  return names_scheme(kDirectSchemes, scheme) ? SchemeRule::Direct : SchemeRule::Ask;
}

// The asker matters for Direct schemes alone: a foreign document's "tel:" link is asked about,
// while the window's own opens at once. Being the own document never lifts a Never or skips the
// question of an Ask.
OtherProgramStep other_program_step(std::string_view uri, bool asked_by_own_document) {
  switch (scheme_rule(uri)) {
    case SchemeRule::Never:
      return OtherProgramStep::Refuse;
    case SchemeRule::Direct:
      return asked_by_own_document ? OtherProgramStep::Open : OtherProgramStep::Ask;
    case SchemeRule::Ask:
      break;
  }
  return OtherProgramStep::Ask;
}

// The facts are tried from strongest to weakest: a load by the window itself, then a known
// referrer, then the user's gesture, and last the history of activations. The first one present
// decides, so a known referrer outweighs whatever the gesture suggests.
Asker who_asked(const AskingFacts& facts) {
  if (facts.window_load) return Asker::Window;
  if (facts.referrer_is_own) return *facts.referrer_is_own ? Asker::Own : Asker::Foreign;
  if (facts.user_gesture) {
    // A reported activation is preferred to the fallback for unreported ones, but a recent foreign
    // activation makes the asker foreign in either case.
    const bool own = facts.last_activation_is_own.value_or(facts.unreported_gesture_is_own) &&
                     !facts.foreign_activation_recent;
    return own ? Asker::Own : Asker::Foreign;
  }
  // With no referrer and no gesture, a single foreign activation at any time is enough to count as
  // foreign.
  return facts.foreign_activation_ever ? Asker::Foreign : Asker::Own;
}

// The ellipsis counts towards the limit: "abcdefgh" with a limit of 5 becomes "abcd…".
std::string shortened(std::string_view text, std::size_t max_characters) {
  const std::string whole(text);
  // Text that is not valid UTF-8 is cut by bytes, without an ellipsis. An embedded null also fails
  // this check, so the null-terminated calls below see the whole text. A limit of zero must leave
  // here too, or max_characters - 1 would wrap around.
  if (!g_utf8_validate(whole.c_str(), static_cast<gssize>(whole.size()), nullptr) || max_characters == 0) {
    return whole.substr(0, max_characters);
  }
  if (static_cast<std::size_t>(g_utf8_strlen(whole.c_str(), -1)) <= max_characters) return whole;
  const char* end = g_utf8_offset_to_pointer(whole.c_str(), static_cast<glong>(max_characters - 1));
  return std::string(whole.c_str(), end) + "\u2026";
}

// A domain covers itself and its subdomains. The dot test keeps lookalikes out: for "example.com",
// "app.example.com" matches, but "badexample.com" has a 'd' where the dot must be. The host is
// lowercased and loses a trailing dot while the domains are compared as given, so they must
// already have that form.
bool is_host_within(std::span<const std::string> domains, std::string_view uri) {
  const std::string host = lower_host(uri);
  if (host.empty()) return false;
  return std::any_of(domains.begin(), domains.end(), [&](const std::string& domain) {
    return !domain.empty() &&
           (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                               host[host.size() - domain.size() - 1] == '.'));
  });
}

bool leaves_for_browser(const NavigationFacts& navigation, std::span<const std::string> web_schemes,
                        std::span<const std::string> own_domains) {
  // Without own domains every host would count as foreign and each clicked link would leave, so an
  // empty list turns this off.
  if (!navigation.link_clicked || !navigation.user_gesture || navigation.redirect ||
      !navigation.clicked_in_top_document || own_domains.empty()) {
    return false;
  }
  const std::string scheme = uri_scheme(navigation.uri);
  if (scheme.empty() || std::find(web_schemes.begin(), web_schemes.end(), scheme) == web_schemes.end()) {
    return false;
  }
  // is_host_within is false for an address without a host as well, so the host is checked first;
  // otherwise such an address would be taken for a foreign one.
  return !lower_host(navigation.uri).empty() && !is_host_within(own_domains, navigation.uri);
}

bool is_same_address(std::string_view a, std::string_view b) {
  const auto without_fragment = [](std::string_view uri) { return uri.substr(0, uri.find('#')); };
  return !a.empty() && without_fragment(a) == without_fragment(b);
}

// Replaces each place with its value escaped for markup, in one pass: "Hi {n}" with "{n}" as "a<b"
// gives "Hi a&lt;b". Inserted values are not searched again, so a value that contains another
// place's name stays as it is. The template's own text is copied unescaped and must already be
// valid markup.
std::string fill_escaped(std::string_view text,
                         std::span<const std::pair<std::string_view, std::string_view>> places) {
  std::string filled;
  filled.reserve(text.size());
  std::size_t from = 0;
  for (;;) {
    // The earliest place from here on, whichever it is.
    std::size_t at = std::string_view::npos;
    const std::pair<std::string_view, std::string_view>* found = nullptr;
    for (const auto& place : places) {
      // An empty name would be found everywhere without moving forward, and the loop would not
      // end.
      if (place.first.empty()) continue;
      const std::size_t position = text.find(place.first, from);
      // The comparison is strict, so of two places found at the same position the one listed first
      // wins; a place not found is npos and never wins.
      if (position < at) {
        at = position;
        found = &place;
      }
    }
    if (!found) break;
    filled.append(text.substr(from, at - from));
    GCharPtr escaped(
        g_markup_escape_text(found->second.data(), static_cast<gssize>(found->second.size())));
    filled.append(escaped.get());
    from = at + found->first.size();
  }
  filled.append(text.substr(from));
  return filled;
}

namespace {

// Gives -1 for a character that is no hex digit, which escaped_run relies on to find the end of a
// run.
int hex_value(char c) {
  return g_ascii_xdigit_value(c);
}

// The bytes of the run of escapes that starts at `at`, and where it ends.
std::string escaped_run(std::string_view uri, std::size_t& at) {
  std::string bytes;
  while (at + 2 < uri.size() && uri[at] == '%' && hex_value(uri[at + 1]) >= 0 && hex_value(uri[at + 2]) >= 0) {
    bytes.push_back(static_cast<char>(hex_value(uri[at + 1]) * 16 + hex_value(uri[at + 2])));
    at += 3;
  }
  return bytes;
}

// Characters that are invisible or reorder the text around them stay escaped, so the address shown
// cannot be rearranged by them.
bool readable(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:  // direction marks and embeddings, the joiners
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_escaped(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

// Only spaces and readable characters beyond ASCII are decoded. Escaped ASCII stays escaped, so
// "%2F" is not mistaken for a real slash; "%C3%A9" becomes "é".
void append_run_for_reading(std::string& out, const std::string& bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte == ' ') {
      out.push_back(' ');
      ++i;
      continue;
    }
    if (byte >= 0x80) {
      const gunichar c = g_utf8_get_char_validated(bytes.data() + i, static_cast<gssize>(bytes.size() - i));
      // For invalid or incomplete sequences GLib returns values above the Unicode range. Then just
      // one byte is escaped and decoding tries again at the next.
      if (c < 0x110000 && readable(c)) {
        const std::size_t length = static_cast<std::size_t>(g_unichar_to_utf8(c, nullptr));
        out.append(bytes, i, length);
        i += length;
        continue;
      }
    }
    append_escaped(out, byte);
    ++i;
  }
}

}  // namespace

// Escapes are gathered a run at a time because one character may be spread over several of them.
// The result is for display: decoded spaces and rewritten escapes mean it need not equal the
// address it came from.
std::string address_for_reading(std::string_view uri) {
  std::string out;
  std::size_t at = 0;
  while (at < uri.size()) {
    const std::size_t start = at;
    const std::string bytes = escaped_run(uri, at);
    // No complete escape starts here, so one byte is copied as it stands, including a stray '%';
    // this also keeps the loop moving.
    if (at == start) {
      out.push_back(uri[at++]);
    } else {
      append_run_for_reading(out, bytes);
    }
  }
  return out;
}

// One certificate can have several problems, listed in this fixed order. Expired also covers a
// certificate that is not valid yet, and is listed once even if both flags are set. Other flags
// add nothing, so the list can be empty although tls_flags is not zero.
std::vector<CertificateProblem> certificate_problems(unsigned tls_flags) {
  std::vector<CertificateProblem> problems;
  if (tls_flags & G_TLS_CERTIFICATE_UNKNOWN_CA) problems.push_back(CertificateProblem::NotTrusted);
  if (tls_flags & G_TLS_CERTIFICATE_BAD_IDENTITY) problems.push_back(CertificateProblem::WrongHost);
  if (tls_flags & (G_TLS_CERTIFICATE_EXPIRED | G_TLS_CERTIFICATE_NOT_ACTIVATED)) {
    problems.push_back(CertificateProblem::Expired);
  }
  if (tls_flags & G_TLS_CERTIFICATE_REVOKED) problems.push_back(CertificateProblem::Revoked);
  return problems;
}

}  // namespace kelto::runtime
