#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "common/strict_json.h"
#include "os/clock.h"

namespace helmwise {

// The redacted technical side of a failure.
struct ErrorTechnical {
  std::string detail;

  bool operator==(const ErrorTechnical&) const = default;
};

// The one failure object that reaches the page. Fields in the order in which
// they are written. Built once and not changed afterwards.
struct ErrorContract {
  std::uint8_t schemaVersion = 1;
  std::string code;
  std::string stage;
  std::string title;
  std::string message;
  bool recoverable = true;
  std::string suggestedAction;
  std::string supportId;
  ErrorTechnical technical;

  bool operator==(const ErrorContract&) const = default;
};

// Masks `text` with `mask_outside_text` and turns the HTTP client's
// transport wording "Transport(Transport" into "连接错误(". For failures that
// travel on as text rather than as a contract.
std::string clean_error_text(std::string_view text);

// The contract for a failure text: cleaned as above, then built.
ErrorContract to_contract_error(std::string_view stage, const std::string& text);

// The contract for a text as given: classified by stage and text, worded by
// the code's guidance row, with a new support id and the text, redacted by
// pattern, as its detail. Never fails; an empty text is fine.
ErrorContract build_contract_error(std::string_view stage, std::string_view text);

// "CA-{unix seconds}-{8 upper-case hex digits}"; seconds before 1970 read 0.
std::string new_support_id(const os::Clock& clock = os::system_clock_source());

// The whole-text pattern a quoted support id must match:
// "CA-" then 8 to 48 of A-Z, 0-9 and "-". Compiled once, shared.
const re2::RE2& support_id_regex();
bool is_valid_support_id(std::string_view text);

// {"schemaVersion":1,"code":…,"technical":{"detail":…}} in field order.
json::Value to_json_value(const ErrorContract& contract);

}  // namespace helmwise
