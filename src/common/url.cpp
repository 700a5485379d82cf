/*
 * Parses absolute URLs into normalised parts, writes them back as text and recognises loopback
 * hosts. Parsing cleans the input, reads the scheme, cuts off the fragment and then the query, and
 * hands the rest to the authority and path steps. The scheme has to be known first, since it
 * decides on backslashes, the query's encode set and the default port. Hosts are brought to one
 * canonical spelling as an IPv4 address, an IPv6 address or an ASCII name, and the loopback test
 * relies on that spelling.
 */
#include "common/url.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "common/hex.h"
#include "common/utf8.h"

namespace helmwise {
namespace {

using Pieces = std::array<std::uint16_t, 8>;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return hex_digit_value(c) >= 0; }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

// Percent-encode sets, from the narrowest to the widest. '%' itself is never
// encoded: what the caller wrote as an escape stays an escape.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// The sets are not strictly nested, so the order of the tests matters: '`' is in Fragment but not
// in Query, and the single quote is in SpecialQuery alone. Each early return ends the list for its
// set, and what follows applies to the later ones.
bool in_set(unsigned char b, EncodeSet set) {
  // Bytes above 0x7E include DEL and every byte of a multi-byte UTF-8 character, so "é" is written
  // as %C3%A9.
  if (b < 0x20 || b > 0x7E) return true;
  if (set == EncodeSet::C0Control) return false;
  if (b == ' ' || b == '"' || b == '<' || b == '>') return true;
  if (set == EncodeSet::Fragment) return b == '`';
  if (b == '#') return true;
  if (set == EncodeSet::Query) return false;
  if (set == EncodeSet::SpecialQuery) return b == '\'';
  if (b == '?' || b == '`' || b == '{' || b == '}') return true;
  if (set == EncodeSet::Path) return false;
  switch (b) {
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

std::string percent_encode(std::string_view s, EncodeSet set) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (in_set(b, set)) {
      out += '%';
      append_hex_byte(out, b, HexCase::Upper);
    } else {
      out += c;
    }
  }
  return out;
}

// Yields one part more than there are separators, so the result is never empty and callers may use
// back() at once; "" gives one empty part. The parts point into s, whose text has to outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// One part of an IPv4 address: decimal, 0x-hex or 0-octal. Values beyond 32
// bits saturate so the range check below refuses them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // A lone "0" stays decimal, "0x" with nothing after it counts as 0, and "08" fails because 8 is
  // no octal digit.
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_digit_value(c);
    } else if ((radix == 10 && is_digit(c)) || (radix == 8 && c >= '0' && c <= '7')) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Clamping after each digit also keeps the next multiplication far from overflowing 64 bits,
    // however long the input is.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;
  }
  return value;
}

// Decides whether a host has to be an IPv4 address. One trailing dot is ignored, and an all-digit
// last part counts even if it does not parse: "a.09" is true here, so parse_host then refuses it
// rather than taking it as a name.
bool ends_in_a_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, where the last one fills all bytes the others leave: "127.1" is 127
// << 24 plus 1, or 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With two parts the last one may take three bytes, so the limit is 1 << 24; with four it is
  // 256. A single part gives 1 << 32, which is why the arithmetic is 64 bits wide.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

// Reads the text between the brackets. piece is the next slot to fill, and compress remembers the
// slot after "::", whose zeros are put in place at the end. Slots start at zero, so skipped ones
// need no writing.
std::optional<Pieces> parse_ipv6(std::string_view in) {
  Pieces address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  auto eof = [&] { return p >= in.size(); };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" takes up a slot of its own, so it stands for at least one zero piece.
    ++piece;
    compress = piece;
  }
  while (!eof()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !eof() && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits were read as hex, so go back and read them again as decimal.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!eof()) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (!eof() && is_digit(at(p))) {
          unsigned n = static_cast<unsigned>(at(p) - '0');
          if (!v4) {
            v4 = n;
          } else if (*v4 == 0) {
            return std::nullopt;
          } else {
            v4 = *v4 * 10 + n;
          }
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share a slot: 127 and then 0 give 0x7F00, and piece moves on after
        // the second and the fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (eof()) return std::nullopt;
    } else if (!eof()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces read after "::" to the end. For "::1", compress is 1 and piece is 2, so one
  // swap exchanges slots 1 and 7 and leaves 0:0:0:0:0:0:0:1.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Pieces& a) {
  // The first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> compress;
  // Starting at 1 leaves a lone zero piece written as "0", and the strict comparison below keeps
  // the first of two equal runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && a[i] == 0) continue;
    ignore_zero = false;
    if (compress && *compress == i) {
      // Past the first slot, the previous piece has already written its ":", so one more completes
      // the "::".
      out += (i == 0) ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(a[i]));
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Runs on the decoded name, so an escaped delimiter counts as well: "a%2Fb" becomes "a/b" and is
// refused.
bool forbidden_in_domain(unsigned char b) {
  if (b <= 0x20 || b == 0x7F) return true;
  switch (b) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// RFC 3492's encoding of one label's code points (bootstring with the
// punycode parameters); none when the label is too long to count.
std::optional<std::string> punycode(const std::u32string& label) {
  constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  constexpr std::uint32_t kMaxCount = 0x7FFFFFFF;
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
  // Derives the bias for the next number from the size of the last delta, which moves the digit
  // thresholds so that similar deltas need few digits.
  auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
  };
  std::string out;
  for (char32_t c : label) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  // Counted before the "-" goes in, since handled has to match the number of label characters
  // already written.
  const std::uint32_t basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  if (basic > 0) out += '-';
  std::uint32_t n = 0x80, delta = 0, bias = 72;
  while (handled < label.size()) {
    // Each round handles the smallest code point not yet written, so n only moves upwards.
    std::uint32_t m = 0x10FFFF;
    for (char32_t c : label) {
      if (c >= n && c < m) m = c;
    }
    // Tested by division before multiplying, so the sum below stays within kMaxCount.
    if ((m - n) > (kMaxCount - delta) / (handled + 1)) return std::nullopt;
    // For "bücher", n goes from 0x80 to 0xFC with five characters handled, so delta is 124 * 6 =
    // 744. The "b" before "ü" makes it 745, which the digit loop writes as "kva" after "bcher-".
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : label) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      std::uint32_t q = delta;
      // Writes delta as a number of variable length, least significant digit first. A digit below
      // its threshold t marks the end, so no separator is needed: 745 gives 10 ("k"), 21 ("v") and
      // 0 ("a").
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
        if (q < t) break;
        out += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

// A host name with letters beyond ASCII, as a browser sends it: lower-cased,
// each label that needs it written as "xn--" and its punycode.
Result<std::string> domain_to_ascii(std::string_view domain) {
  // Checked up front, because the decoder below would quietly put U+FFFD in place of bad bytes.
  if (!is_valid_utf8(domain)) return failure("invalid UTF-8 in host");
  const std::string lowered = lower_case_text(domain);
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = lowered.find('.', start);
    const std::string_view label =
        std::string_view(lowered).substr(start, dot == std::string::npos ? dot : dot - start);
    const std::u32string points = decode_utf8_lossy(label);
    // In UTF-8 a character beyond ASCII takes two to four bytes but is one code point, so equal
    // sizes mean the label is plain ASCII and can stay as it is.
    if (points.size() == label.size()) {
      out += label;
    } else {
      auto encoded = punycode(points);
      if (!encoded) return failure("invalid host");
      out += "xn--" + *encoded;
    }
    if (dot == std::string::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

// Turns host text into its canonical form. Outside brackets, percent-decoding has to come before
// the lower-casing, the character check and the number test, so that "%41.example" ends up as
// "a.example".
Result<std::string> parse_host(std::string_view input) {
  if (input.empty()) return failure("missing host");
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return failure("invalid IPv6 address");
    auto pieces = parse_ipv6(input.substr(1, input.size() - 2));
    if (!pieces) return failure("invalid IPv6 address");
    return serialize_ipv6(*pieces);
  }
  std::string domain = percent_decode(input);
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    domain = ascii_lower(domain);
  } else {
    auto converted = domain_to_ascii(domain);
    if (!converted) return converted;
    domain = std::move(*converted);
  }
  if (domain.empty()) return failure("missing host");
  for (char c : domain) {
    if (forbidden_in_domain(static_cast<unsigned char>(c))) {
      return failure("invalid character in host");
    }
  }
  if (ends_in_a_number(domain)) {
    auto v4 = parse_ipv4(domain);
    if (!v4) return failure("invalid IPv4 address");
    return serialize_ipv4(*v4);
  }
  return domain;
}

Result<std::optional<std::uint16_t>> parse_port(std::string_view text, std::string_view scheme) {
  if (text.empty()) return std::optional<std::uint16_t>{};
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return failure("invalid port");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing inside the loop keeps value small, so a long run of digits cannot wrap around into
    // the valid range.
    if (value > 65535) return failure("port out of range");
  }
  auto port = static_cast<std::uint16_t>(value);
  if (default_port_for_scheme(scheme) == port) return std::optional<std::uint16_t>{};
  return std::optional<std::uint16_t>{port};
}

// Escaped dots count as dots too, because percent_encode would otherwise pass "%2e" through as an
// ordinary segment.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// A hierarchical path with "." and ".." resolved. The input starts with "/"
// (or "\" for special schemes) or is empty.
std::string resolve_path(std::string_view input, bool special) {
  std::string text(input);
  if (special) {
    for (char& c : text) {
      if (c == '\\') c = '/';
    }
  }
  // An empty path stays empty for other schemes, while for special ones the split yields one empty
  // segment, which becomes "/".
  if (text.empty() && !special) return {};
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::vector<std::string> segments;
  auto parts = split(rest, '/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    std::string_view seg = parts[i];
    if (is_double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      // A final dot segment leaves an empty one behind, which keeps the trailing slash: "/a/b/.."
      // becomes "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(seg, EncodeSet::Path));
    }
  }
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

// Leading and trailing C0 controls and spaces go; tabs and newlines anywhere
// are dropped, as pasted URLs often carry them.
std::string clean_input(std::string_view text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) {
    char c = text[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    out += c;
  }
  return out;
}

// Fills user, password, host and port from the authority text.
Status parse_authority(std::string_view authority, Url& url) {
  // The last "@" ends the user part, so an earlier one belongs to it and is encoded: "a@b@h" gives
  // user "a%40b" and host "h".
  std::size_t at = authority.rfind('@');
  std::string_view host_port = authority;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    std::size_t colon = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) {
      url.password = percent_encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
    }
  }
  std::string_view host_text = host_port;
  std::string_view port_text;
  bool has_port = false;
  // An IPv6 address has colons of its own, so the port is looked for after the "]" only.
  if (!host_port.empty() && host_port.front() == '[') {
    std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) return failure("invalid IPv6 address");
    host_text = host_port.substr(0, close + 1);
    std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return failure("invalid character after IPv6 address");
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    std::size_t colon = host_port.find(':');
    if (colon != std::string_view::npos) {
      host_text = host_port.substr(0, colon);
      port_text = host_port.substr(colon + 1);
      has_port = true;
    }
  }
  if (host_text.empty()) return failure("missing host");
  auto host = parse_host(host_text);
  if (!host) return std::move(host).take_failure();
  url.host = std::move(host.value());
  if (has_port) {
    // url.scheme has to be filled in by now, as it decides which port is dropped.
    auto port = parse_port(port_text, url.scheme);
    if (!port) return std::move(port).take_failure();
    url.port = *port;
  }
  return {};
}

std::optional<Pieces> bracketed_ipv6(std::string_view host) {
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return std::nullopt;
  return parse_ipv6(host.substr(1, host.size() - 2));
}

std::optional<std::uint32_t> dotted_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.size() != 4) return std::nullopt;
  std::uint32_t a = 0;
  for (auto part : parts) {
    if (part.empty() || part.size() > 3) return std::nullopt;
    unsigned v = 0;
    for (char c : part) {
      if (!is_digit(c)) return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return std::nullopt;
    a = (a << 8) | v;
  }
  return a;
}

}  // namespace

// Works in one pass, so decoded text is not decoded again: "%2541" gives "%41". The result may
// hold any byte, including NUL and invalid UTF-8.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

std::uint16_t Url::port_or_default() const {
  if (port) return *port;
  return default_port_for_scheme(scheme).value_or(0);
}

// Writes the stored parts without encoding them again, so they have to be in the form parse_url
// leaves them in. User, password and port appear only if there is a host.
std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (!host.empty()) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
    // Without a host, "//" would read back as an authority.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

bool Url::host_is_loopback() const {
  if (iequals(host, "localhost")) return true;
  if (auto v4 = dotted_ipv4(host)) return (*v4 >> 24) == 127;
  if (auto v6 = bracketed_ipv6(host)) {
    const Pieces& a = *v6;
    bool upper_zero = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0 && a[4] == 0;
    if (upper_zero && a[5] == 0 && a[6] == 0 && a[7] == 1) return true;
    // ::ffff:127.x.y.z reaches the IPv4 loopback on dual-stack sockets.
    if (upper_zero && a[5] == 0xFFFF && (a[6] >> 8) == 127) return true;
  }
  return false;
}

Result<Url> parse_url(std::string_view text) {
  std::string input = clean_input(text);
  if (input.empty()) return failure("empty URL");
  if (!is_alpha(input[0])) return failure("not an absolute URL");
  std::size_t colon = 1;
  while (colon < input.size() &&
         (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
          input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  // The text before the first colon counts as a scheme even without "//": "localhost:8080" gives
  // scheme "localhost" and the opaque path "8080", with no host.
  if (colon >= input.size() || input[colon] != ':') return failure("not an absolute URL");

  Url url;
  url.scheme = ascii_lower(std::string_view(input).substr(0, colon));
  const bool special = is_special_scheme(url.scheme);
  std::string_view rest = std::string_view(input).substr(colon + 1);

  // Fragment first, then query: "#" ends a query, "?" inside a fragment is text.
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = percent_encode(rest.substr(question + 1),
                               special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    rest = rest.substr(0, question);
  }

  bool has_authority = false;
  if (special) {
    // Browsers read "http:host", "http:/host" and "http:\\host" as "http://host".
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    // A backslash ends the authority for special schemes only; resolve_path then turns it into
    // "/".
    std::size_t end = rest.find_first_of(special ? "/\\" : "/");
    auto status = parse_authority(rest.substr(0, end), url);
    if (!status) return std::move(status).take_failure();
    // npos means that nothing follows the authority; substr would throw if given it as a start.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    url.path = resolve_path(rest, special);
  } else if (!rest.empty() && rest.front() == '/') {
    url.path = resolve_path(rest, false);
  } else {
    url.path = percent_encode(rest, EncodeSet::C0Control);  // opaque, e.g. "about:blank"
  }
  return url;
}

// Returns a view into text, so the caller keeps the storage alive; a text made up of slashes alone
// gives an empty view.
std::string_view strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace helmwise
