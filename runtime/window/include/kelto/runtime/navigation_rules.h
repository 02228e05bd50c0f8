#pragma once

// The display-free rules behind where a window's navigations go and what it
// does when its top document cannot be loaded: which failures are the
// network's, how long to wait before trying again, which clicked links leave
// for the browser, and filling in the unreachable page.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelto::runtime {

// What a failed load of the top document was, from the engine's error.
enum class FailedLoad {
  NotTheNetwork,           // cancelled, refused by policy, a download, a scheme's own error
  NoNetwork,               // offline, or no name could be resolved
  ServerUnreachable,       // refused, reset, timed out, a proxy that could not connect
  SecureConnectionFailed,  // any TLS failure, the certificate's included
  CannotShow,              // an address the engine has no way to show (mailto:, tel:)
};

// `error_domain` is the error's quark as a string ("g-io-error-quark"),
// `code` its code. A network failure counts as no network whenever the
// system says there is none, whatever the error says.
FailedLoad classify_failed_load(std::string_view error_domain, int code, bool network_available);

// The wait before automatic retry number `attempt` (0 for the first): the
// first wait, doubled for each attempt before, never over `longest`. Zero
// when there is no first wait.
std::chrono::milliseconds retry_wait(std::chrono::milliseconds first, std::chrono::milliseconds longest,
                                     std::size_t attempt);

// True for http and https addresses.
bool is_web_address(std::string_view uri);

// True for addresses another program takes: any scheme but the web's, the
// window's own pages', files and the engine's internal ones (about:, data:,
// blob:, javascript:).
bool is_for_another_program(std::string_view uri);

// What may become of an address for another program that a page asks for.
// A few schemes people expect to go straight to their programs (mail, calls,
// messages) do so from the window's own documents; the schemes of files, the
// local network and the desktop's own internals never leave a page, whoever
// asks; every other scheme, and every scheme that a document of another
// origin asks for, is asked about first.
enum class SchemeRule { Direct, Ask, Never };
SchemeRule scheme_rule(std::string_view uri);

// What the window does with such an address, given whether the document
// that asked for it is one of the window's own.
enum class OtherProgramStep { Open, Ask, Refuse };
OtherProgramStep other_program_step(std::string_view uri, bool asked_by_own_document);

// Who started a navigation or a new window, as far as the engine lets the
// window know.
enum class Asker {
  Window,   // the window itself: its content, a reload, the history
  Own,      // one of the window's own documents (the origins its access rules allow)
  Foreign,  // a document of another origin, or one nobody can vouch for
};

// What is known about one request when the engine asks about it.
struct AskingFacts {
  // The window asked for this load itself (the view already shows the
  // requested address as its pending one, or it is a reload or a step
  // through the history).
  bool window_load = false;
  // The request names the document that made it (its Referer): whether that
  // origin is one of the window's own. The header can be left out, but
  // never names another origin than the requester's.
  std::optional<bool> referrer_is_own;
  bool user_gesture = false;
  // The document the user last clicked or typed in, if any: whether it is
  // one of the window's own.
  std::optional<bool> last_activation_is_own;
  // How to take a gesture that no document reported a click or key for
  // (the window's own scripts, input the reports do not see).
  bool unreported_gesture_is_own = false;
  // A document of another origin had the user's click or key so recently
  // that a gesture could still be its own.
  bool foreign_activation_recent = false;
  // A document of another origin in the shown page has had the user's click
  // or key at all: the engine then lets it move the top document without a
  // gesture.
  bool foreign_activation_ever = false;
};

// The most likely asker: the window's own loads are the window's; a named
// requester is believed; a gesture belongs to the document the user just
// used, unless another origin's document had one so recently that it could
// be its; without a gesture, a request nobody names is the window's own
// document's only while no other origin's document could have made it.
Asker who_asked(const AskingFacts& facts);

// `text` cut to at most `max_characters` characters (not bytes), with an
// ellipsis at the end when it was cut.
std::string shortened(std::string_view text, std::size_t max_characters);

// True when the host of the address is one of `domains` (lower case) or
// under one of them, compared case-insensitively; ports do not matter.
bool is_host_within(std::span<const std::string> domains, std::string_view uri);

// One navigation of the window, as the engine reports it.
struct NavigationFacts {
  std::string_view uri;
  bool link_clicked = false;
  bool user_gesture = false;
  bool redirect = false;
  // The window's top document saw the user's click on a link to this
  // address, aimed at itself.
  bool clicked_in_top_document = false;
};

// True when the navigation is a link the user clicked in the top document to
// a web address (one of `web_schemes`) outside `own_domains`, which opens in
// the browser instead. Redirects, forms, scripts and frames stay.
bool leaves_for_browser(const NavigationFacts& navigation, std::span<const std::string> web_schemes,
                        std::span<const std::string> own_domains);

// The same address, compared as the engine and a page's links write it: a
// link's address and the engine's request differ at most in the fragment.
bool is_same_address(std::string_view a, std::string_view b);

// Replaces each place ("{{address}}") in `text` by its value, HTML-escaped,
// in one pass: text coming from a value is never expanded again.
std::string fill_escaped(std::string_view text, std::span<const std::pair<std::string_view, std::string_view>> places);

// An address as a person reads it: percent-escapes that spell characters
// beyond ASCII in valid UTF-8 (Persian in a mailto: address) and escaped
// spaces are decoded; every other escape stays, as do bytes that are not
// valid UTF-8 and characters that would hide or reorder text (controls,
// direction marks).
std::string address_for_reading(std::string_view uri);

// What was wrong with a server's certificate, from the engine's
// GTlsCertificateFlags, in the order the failure page tells them.
enum class CertificateProblem { NotTrusted, WrongHost, Expired, Revoked };
std::vector<CertificateProblem> certificate_problems(unsigned tls_flags);

}  // namespace kelto::runtime
