/*
 * Turns a failure text into the one record the page shows, and writes that record as JSON. Text
 * from outside is masked and reworded first, then classified by stage and wording; the resulting
 * code selects the guidance words, and a fresh support id and a redacted detail complete the
 * record. Callers whose text is already cleaned can enter at the building step. Support ids are
 * made and checked here too, so generator and pattern must change together.
 */
#include "contracts/error_contract.h"

#include <cstdio>
#include <cstdlib>

#include "common/identifiers.h"
#include "common/record_fields.h"
#include "common/time_text.h"
#include "contracts/classify.h"
#include "contracts/guidance.h"
#include "contracts/redaction.h"

namespace helmwise {
namespace {

// The HTTP client's transport failures read "Transport(Transport { kind: Dns
// … })"; the page shows Chinese wording instead.
constexpr std::string_view kTransportWording = "Transport(Transport";
constexpr std::string_view kTransportReplacement = "连接错误(";

// `from` must not be empty, since an empty match would be found again at each position and the
// loop would never end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Resumes behind the inserted text, so a replacement that contains `from` is not replaced
    // again.
    pos += to.size();
  }
}

}  // namespace

std::string clean_error_text(std::string_view text) {
  std::string cleaned = mask_outside_text(text);
  // Only the head is swapped: "Transport(Transport { kind: Dns" becomes "连接错误( { kind: Dns", so
  // the classifier's "dns" needle still matches and the closing bracket keeps its partner.
  replace_all(cleaned, kTransportWording, kTransportReplacement);
  return cleaned;
}

ErrorContract to_contract_error(std::string_view stage, const std::string& text) {
  return build_contract_error(stage, clean_error_text(text));
}

ErrorContract build_contract_error(std::string_view stage, std::string_view text) {
  const std::string_view code = classify_error(stage, text);
  const ErrorGuidance& row = error_guidance(code);
  ErrorContract contract;
  contract.schemaVersion = 1;
  contract.code = std::string(code);
  contract.stage = std::string(stage);
  contract.title = std::string(guidance_title(code, text));
  contract.message = std::string(guidance_message(code, text));
  contract.recoverable = row.recoverable;
  contract.suggestedAction = std::string(row.suggestedAction);
  contract.supportId = new_support_id();
  // Redaction applies to the detail alone; code and words above are chosen from the unredacted
  // text, so a pattern cannot remove a needle they depend on.
  contract.technical.detail = redact_sensitive_text(text);
  return contract;
}

std::string new_support_id(const os::Clock& clock) {
  // The first eight characters of a UUID come before its first hyphen, so they are all hex digits.
  std::string digits = new_uuid_string().substr(0, 8);
  for (char& c : digits) {
    // The id pattern accepts no lower case: "3fa85f64" must become "3FA85F64".
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return "CA-" + unix_seconds_text(clock) + "-" + digits;
}

const re2::RE2& support_id_regex() {
  // Initialised once, even under concurrent first calls, and never deleted, so the reference stays
  // valid during static destruction.
  static const re2::RE2* const pattern = [] {
    auto* re = new re2::RE2("^CA-[A-Z0-9-]{8,48}$");
    // RE2 reports a bad pattern through ok() rather than by throwing.
    if (!re->ok()) {
      std::fputs("support id regex failed to compile\n", stderr);
      std::abort();
    }
    return re;
  }();
  return *pattern;
}

bool is_valid_support_id(std::string_view text) {
  return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), support_id_regex());
}

namespace {
using json::field;

constexpr auto kTechnicalFields =
    json::record("ErrorTechnical", field("detail", &ErrorTechnical::detail));

// The technical side is a nested record with its own list.
constexpr auto kErrorContractFields =
    json::record("ErrorContract", field("schemaVersion", &ErrorContract::schemaVersion),
                 field("code", &ErrorContract::code), field("stage", &ErrorContract::stage),
                 field("title", &ErrorContract::title), field("message", &ErrorContract::message),
                 field("recoverable", &ErrorContract::recoverable),
                 field("suggestedAction", &ErrorContract::suggestedAction),
                 field("supportId", &ErrorContract::supportId),
                 field("technical", &ErrorContract::technical,
                       [](const ErrorTechnical& t) { return json::write(t, kTechnicalFields); }));
}  // namespace

json::Value to_json_value(const ErrorContract& contract) {
  return json::write(contract, kErrorContractFields);
}

}  // namespace helmwise
