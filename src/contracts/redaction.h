#pragma once

// The filters that keep keys, tokens, URL user info and home folders out of
// failure texts, log lines and the diagnostics bundle.

#include <string>
#include <string_view>
#include <vector>

#include "os/result.h"

namespace re2 {
class RE2;
}

namespace helmwise {

// Marker pass for failure texts and lines shown to the user: the value after
// each "Bearer ", "token=" and "key=" (ASCII letter case ignored) becomes
// "[redacted]". A value ends at white space or one of " & ' , ;.
std::string redact_secrets(std::string_view text);

// The fuller pass for technical details, log lines and bundle files: bearer
// tokens, key assignments (query, JSON, colon forms), URL user info, Windows,
// mac and Linux home folders, and known token prefixes.
std::string redact_sensitive_text(std::string_view text);

struct SecretDetectionPattern {
  const re2::RE2* pattern;
  // A match that contains "[redacted]" was already masked and is let through.
  bool accepts_redacted;
};

// The bundle's second check, in the order it is applied. Compiled once and
// shared read-only.
const std::vector<SecretDetectionPattern>& secret_detection_set();

// Refuses a bundle file in which anything suspicious is left after redaction.
Status scan_bundle_for_secrets(std::string_view file_name, std::string_view text);

}  // namespace helmwise
