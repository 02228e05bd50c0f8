#include "kelto/shell/panel_address.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "kelto/runtime/ascii_text.h"
#include "kelto/runtime/gobject_ptr.h"

// The absolute-URL check walks the URL Standard's basic URL parser (no base URL, no state
// override) far enough to see every way it can fail. Everything from the path on can no longer
// fail, so the path, query and fragment are not looked at. The input is handled as bytes: every
// delimiter the parser reacts to is ASCII, and UTF-8 never puts an ASCII byte inside a longer
// sequence, so byte positions and code-point positions agree on every decision taken here.

namespace kelto::shell {
namespace {

using Failure = std::optional<std::string>;

constexpr std::size_t kNotFound = std::string_view::npos;

Failure failure(const char* name) { return std::string(name); }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_c0_control_or_space(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}
bool is_c0_control(char c) { return static_cast<unsigned char>(c) < 0x20; }

int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}


bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(char c) {
  return is_forbidden_host_code_point(c) || is_c0_control(c) || c == '%' || c == '\x7f';
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Leading and trailing C0 controls and spaces go, then every tab and newline anywhere.
std::string clean_input(std::string_view input) {
  while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex_digit(input[i + 1]) &&
        is_ascii_hex_digit(input[i + 2])) {
      out.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    if (dot == kNotFound) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// ---- IPv6 ------------------------------------------------------------------------------------

// The pieces' values never decide a failure, so only their count is kept.
Failure ipv6_failure(std::string_view input) {
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
  auto at_end = [&](std::size_t i) { return i >= input.size(); };

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return failure("IPv6-invalid-compression");
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (!at_end(pointer)) {
    if (piece_index == 8) return failure("IPv6-too-many-pieces");
    if (at(pointer) == ':') {
      if (compress) return failure("IPv6-multiple-compression");
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex_digit(at(pointer))) {
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return failure("IPv4-in-IPv6-invalid-code-point");
      pointer -= length;
      if (piece_index > 6) return failure("IPv4-in-IPv6-too-many-pieces");
      int numbers_seen = 0;
      while (!at_end(pointer)) {
        std::optional<std::uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return failure("IPv4-in-IPv6-invalid-code-point");
          }
        }
        if (!is_ascii_digit(at(pointer))) return failure("IPv4-in-IPv6-invalid-code-point");
        while (is_ascii_digit(at(pointer))) {
          auto number = static_cast<std::uint32_t>(at(pointer) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return failure("IPv4-in-IPv6-invalid-code-point");
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return failure("IPv4-in-IPv6-out-of-range-part");
          ++pointer;
        }
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return failure("IPv4-in-IPv6-too-few-parts");
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      if (at_end(pointer)) return failure("IPv6-invalid-code-point");
    } else if (!at_end(pointer)) {
      return failure("IPv6-invalid-code-point");
    }
    ++piece_index;
  }
  if (!compress && piece_index != 8) return failure("IPv6-too-few-pieces");
  return std::nullopt;
}

// ---- IPv4 ------------------------------------------------------------------------------------

// Values this large already fail every range check, so growth stops there instead of overflowing.
constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;

std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : input) {
    bool digit = radix == 16 ? is_ascii_hex_digit(c)
                 : radix == 8 ? (c >= '0' && c <= '7')
                              : is_ascii_digit(c);
    if (!digit) return std::nullopt;
    value = std::min(kSaturated, value * radix + static_cast<std::uint64_t>(hex_value(c)));
  }
  return value;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_on_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

Failure ipv4_failure(std::string_view domain) {
  auto parts = split_on_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return failure("IPv4-too-many-parts");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return failure("IPv4-non-numeric-part");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return failure("IPv4-out-of-range-part");
  }
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return failure("IPv4-out-of-range-part");
  return std::nullopt;
}

// ---- Domains ---------------------------------------------------------------------------------

using runtime::GCharPtr;

std::optional<std::string> glib_to_ascii(const std::string& name) {
  GCharPtr ascii(g_hostname_to_ascii(name.c_str()));
  if (!ascii) return std::nullopt;
  return std::string(ascii.get());
}

// GLib passes ASCII "xn--" labels through unchecked, while the Standard decodes them and rejects
// labels that are no valid Punycode or that decode to something IDNA would not produce. A label
// that survives decoding and re-encoding unchanged is such a valid label.
bool punycode_labels_valid(std::string_view ascii_domain) {
  for (std::string_view label : split_on_dots(ascii_domain)) {
    if (label.substr(0, 4) != "xn--") continue;
    std::string text(label);
    GCharPtr unicode(g_hostname_to_unicode(text.c_str()));
    if (!unicode) return false;
    auto again = glib_to_ascii(unicode.get());
    if (!again || *again != text) return false;
  }
  return true;
}

// Domain to ASCII with beStrict false, through GLib's IDNA, followed by the forbidden-code-point
// check. IDNA in the Standard leaves ASCII code points alone (apart from lower-casing), whereas
// GLib refuses spaces and controls in a name that also holds non-ASCII; so forbidden code points
// are stood in for by a digit (neutral for the bidi rules) while GLib looks at the name.
Failure domain_failure(const std::string& domain) {
  bool had_forbidden = false;
  std::string for_glib = domain;
  for (char& c : for_glib) {
    if (is_forbidden_domain_code_point(c)) {
      had_forbidden = true;
      c = '0';
    }
  }
  // Bytes that are no UTF-8 decode to U+FFFD, which IDNA disallows. (GLib also counts NUL as
  // invalid here, which is why the check comes after the stand-ins.)
  if (!g_utf8_validate_len(for_glib.data(), for_glib.size(), nullptr)) {
    return failure("domain-to-ASCII");
  }
  auto ascii = glib_to_ascii(for_glib);
  if (!ascii || ascii->empty() || !punycode_labels_valid(*ascii)) {
    return failure("domain-to-ASCII");
  }
  if (had_forbidden ||
      std::any_of(ascii->begin(), ascii->end(), is_forbidden_domain_code_point)) {
    return failure("domain-invalid-code-point");
  }
  if (ends_in_a_number(*ascii)) return ipv4_failure(*ascii);
  return std::nullopt;
}

// ---- Hosts -----------------------------------------------------------------------------------

Failure opaque_host_failure(std::string_view input) {
  if (std::any_of(input.begin(), input.end(), is_forbidden_host_code_point)) {
    return failure("host-invalid-code-point");
  }
  return std::nullopt;
}

Failure host_failure(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return failure("IPv6-unclosed");
    return ipv6_failure(input.substr(1, input.size() - 2));
  }
  if (is_opaque) return opaque_host_failure(input);
  return domain_failure(percent_decode(input));
}

Failure port_failure(std::string_view port) {
  std::uint32_t value = 0;
  for (char c : port) {
    if (!is_ascii_digit(c)) return failure("port-invalid");
    value = std::min<std::uint32_t>(65536, value * 10 + static_cast<std::uint32_t>(c - '0'));
  }
  if (value > 65535) return failure("port-out-of-range");
  return std::nullopt;
}

// The host state: the host ends at the first ":" outside brackets, the port follows it.
Failure host_and_port_failure(std::string_view host_and_port, bool special) {
  bool inside_brackets = false;
  std::size_t colon = kNotFound;
  for (std::size_t i = 0; i < host_and_port.size(); ++i) {
    char c = host_and_port[i];
    if (c == ':' && !inside_brackets) {
      colon = i;
      break;
    }
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
  }
  std::string_view host = host_and_port.substr(0, colon);
  if (colon != kNotFound) {
    if (host.empty()) return failure("host-missing");
    if (auto f = host_failure(host, !special)) return f;
    return port_failure(host_and_port.substr(colon + 1));
  }
  if (host.empty()) return special ? failure("host-missing") : std::nullopt;
  return host_failure(host, !special);
}

// The authority state: everything up to the last "@" is credentials, which cannot fail.
Failure authority_failure(std::string_view rest, bool special) {
  std::string_view authority = rest.substr(0, rest.find_first_of(special ? "/?#\\" : "/?#"));
  std::size_t at_sign = authority.rfind('@');
  if (at_sign != kNotFound) {
    authority.remove_prefix(at_sign + 1);
    if (authority.empty()) return failure("host-missing");
  }
  return host_and_port_failure(authority, special);
}

bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_slash(char c) { return c == '/' || c == '\\'; }

// The file, file slash and file host states. Without a base URL only the host can fail.
Failure file_failure(std::string_view rest) {
  if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view host = rest.substr(0, rest.find_first_of("/\\?#"));
  if (host.empty() || is_windows_drive_letter(host)) return std::nullopt;
  return host_failure(host, false);
}

}  // namespace

std::optional<std::string> absolute_url_failure(std::string_view input) {
  const std::string url = clean_input(input);

  std::size_t scheme_end = 0;
  if (!url.empty() && is_ascii_alpha(url[0])) {
    scheme_end = 1;
    while (scheme_end < url.size() &&
           (is_ascii_alpha(url[scheme_end]) || is_ascii_digit(url[scheme_end]) ||
            url[scheme_end] == '+' || url[scheme_end] == '-' || url[scheme_end] == '.')) {
      ++scheme_end;
    }
  }
  // Without a base URL, the "no scheme" state always fails.
  if (scheme_end == 0 || scheme_end == url.size() || url[scheme_end] != ':') {
    return failure("missing-scheme-non-relative-URL");
  }
  const std::string scheme = runtime::ascii_lowercase(std::string_view(url).substr(0, scheme_end));
  std::string_view rest = std::string_view(url).substr(scheme_end + 1);

  if (scheme == "file") return file_failure(rest);
  if (is_special_scheme(scheme)) {
    // The special authority slashes and ignore-slashes states skip any run of "/" and "\".
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    return authority_failure(rest, true);
  }
  if (rest.substr(0, 2) == "//") return authority_failure(rest.substr(2), false);
  return std::nullopt;  // a path, or an opaque path: neither can fail
}

Result<WindowContent> decide_window_content(std::string_view panel_url) {
  if (panel_url.size() >= 4 && panel_url.substr(0, 4) == "http") {
    if (auto name = absolute_url_failure(panel_url)) {
      return fail("invalid KELTO_PANEL_URL: " + *name);
    }
    return WindowContent{WindowContent::Kind::External, std::string(panel_url)};
  }
  return WindowContent{WindowContent::Kind::AppPage, "index.html"};
}

}  // namespace kelto::shell
