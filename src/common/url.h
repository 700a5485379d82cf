#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/result.h"

namespace helmwise {

// An absolute URL split into its parts, normalised the way browsers do for
// http, https, ws and wss. Other schemes get the same authority handling
// (user, password, host, port) so proxy addresses such as socks5://h:1080
// parse too; their paths keep backslashes as written.
struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoding kept as written
  std::string password;
  std::string host;  // lower case; IPv4 dotted; IPv6 in brackets, e.g. "[::1]"; empty = none
  std::optional<std::uint16_t> port;    // none when absent or equal to the scheme's default
  std::string path;                     // "/" at least for http(s)/ws(s)
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // 80 for http/ws, 443 for https/wss, 0 for schemes without a known default.
  std::uint16_t port_or_default() const;
  // The canonical text form ("href").
  std::string serialize() const;
  // "localhost", 127.0.0.0/8, [::1] (and IPv4-mapped 127.0.0.0/8).
  bool host_is_loopback() const;
};

// The default port of a scheme, or none.
std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme);
// http, https, ws and wss: the schemes with a mandatory host and "/" paths.
bool is_special_scheme(std::string_view scheme);

// Decodes every "%XX" escape (either case); a "%" without two hex digits
// after it stays as written.
std::string percent_decode(std::string_view text);

// Parses an absolute URL. Relative references are refused.
Result<Url> parse_url(std::string_view text);

// The text without every "/" at its end: a service base to which a path is
// appended with a "/" of its own.
std::string_view strip_trailing_slashes(std::string_view text);

}  // namespace helmwise
