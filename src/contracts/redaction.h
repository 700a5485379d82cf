#pragma once

// The filters that keep keys, tokens, URL user info and home folders out of
// failure texts, log lines and the diagnostics bundle.

#include <cstddef>
#include <cstdint>
#include <optional>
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

// Secret values that the running operation holds (a typed or stored gateway
// key, a platform key, tokens, passwords) are kept out of every text that
// `mask_outside_text` passes while the holder lives, from any thread. Values
// shorter than 6 bytes are not held: they would mask ordinary words.
class HeldSecrets {
 public:
  HeldSecrets() = default;
  ~HeldSecrets();
  HeldSecrets(const HeldSecrets&) = delete;
  HeldSecrets& operator=(const HeldSecrets&) = delete;

  void hold(std::string_view value);
  void hold(const std::string& value) { hold(std::string_view(value)); }
  void hold(const std::optional<std::string>& value);

 private:
  std::vector<std::uint64_t> ids_;
};

// The one pass for texts that came from outside (gateway answers, model ids,
// installer output) or may hold them, before they are shown, sent in an event
// or stored: every held secret becomes "[redacted]" wherever its exact value
// appears, then `redact_secrets`, then the secret patterns of
// `redact_sensitive_text` (home folders stay: the page shows paths). Last,
// control characters are escaped so that such a text cannot start a line of
// its own: LF, CR and tab as "\n", "\r", "\t", the other C0 controls, DEL
// and the C1 controls as "\u00XX", U+2028 and U+2029 as "\u2028" and
// "\u2029".
std::string mask_outside_text(std::string_view text);

// The secret passes of `mask_outside_text` (held secrets, `redact_secrets`,
// the secret patterns), then at most `max_chars` characters of the result.
// The cut comes last so that it never splits a secret and leaves a part that
// no longer matches; nor does it split a "[redacted]" marker. Control
// characters are left for `mask_outside_text`, which every shown or stored
// text passes: escaped here, a line break would no longer end a value there.
std::string mask_secrets_and_cut(std::string_view text, std::size_t max_chars);

// True when a secret that some running operation holds appears in `text`.
bool contains_held_secret(std::string_view text);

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
