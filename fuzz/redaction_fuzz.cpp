// The redaction filters and the bundle's secret scan on arbitrary bytes: no
// crash, valid UTF-8 stays valid, the marker pass leaves every marker followed
// by "[redacted]" and is stable when run again, and no known token form
// survives the full pass. (The full pass is not always stable: a home path can
// reappear once an inner one has been replaced.)
#include <re2/re2.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "contracts/redaction.h"

namespace {

bool ends_value_ascii(char c) {
  return std::string_view("\t\n\v\f\r \"&',;").find(c) != std::string_view::npos;
}

void check_markers_masked(const std::string& out) {
  const std::string folded = helmwise::ascii_lower(out);
  constexpr std::string_view kRedacted = "[redacted]";
  for (std::string_view marker : {"bearer ", "token=", "key="}) {
    for (size_t hit = folded.find(marker); hit != std::string::npos;
         hit = folded.find(marker, hit + 1)) {
      const size_t value = hit + marker.size();
      if (out.compare(value, kRedacted.size(), kRedacted) != 0) std::abort();
      const size_t after = value + kRedacted.size();
      if (after < out.size()) {
        const auto c = static_cast<unsigned char>(out[after]);
        if (c < 0x80 && !ends_value_ascii(out[after])) std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = helmwise::is_valid_utf8(text);

  const std::string plain = helmwise::redact_secrets(text);
  if (valid && !helmwise::is_valid_utf8(plain)) std::abort();
  check_markers_masked(plain);
  if (helmwise::redact_secrets(plain) != plain) std::abort();

  const std::string full = helmwise::redact_sensitive_text(text);
  if (valid && !helmwise::is_valid_utf8(full)) std::abort();
  const re2::RE2& token_forms = *helmwise::secret_detection_set().back().pattern;
  if (valid && re2::RE2::PartialMatch(full, token_forms)) std::abort();

  (void)helmwise::scan_bundle_for_secrets("recent.log", text);
  (void)helmwise::scan_bundle_for_secrets("recent.log", full);
  return 0;
}
