#pragma once

// The deep diagnosis: one walk along the real path of a Codex request
// (settings, key, gateway, platform billing, a live Responses call) that
// says in plain words where it breaks. It reads and asks, and writes
// nothing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/strict_json.h"
#include "os/result.h"
#include "platform_token/platform_token.h"

namespace helmwise {

// One step of the diagnosis. Status is "pass", "fail", "warn" or "skipped";
// only "fail" counts as a problem.
struct DiagnosisItem {
  std::string id;  // "config", "key", "gateway", "billing", "probe"
  std::string name;
  std::string status;
  std::string detail;
  bool operator==(const DiagnosisItem&) const = default;
};

struct DeepDiagnosisReport {
  std::uint32_t schemaVersion = 1;
  bool ok = true;
  std::string summary;
  std::vector<DiagnosisItem> items;  // in the order the checks ran
  bool operator==(const DeepDiagnosisReport&) const = default;
};

// An item of the given id with the name the page shows for it.
DiagnosisItem diagnosis_item(std::string_view id, std::string_view status, std::string detail);

// The report for the finished items: ok unless an item failed, and a
// summary naming the failed ones in item order. Never fails.
DeepDiagnosisReport summarize_failed_checks(std::vector<DiagnosisItem> items);

// The billing item for a verified platform key: passes while free quota is
// left or credits can pay, fails when both are used up. A missing number
// counts as 0, a missing plan as "free", a negative limit as unlimited.
DiagnosisItem billing_quota_item(const PlatformKeyBilling& facts);

// What the user should do about a failed Responses call, chosen by the
// first group of needles found in the lower-cased failure text.
std::string_view probe_failure_hint(std::string_view failure);

// Runs the checks in order; a check that leaves nothing to check after it
// ends the run with the items so far. Fails only when the state folder's
// path cannot be resolved. Item details are masked like every text from
// outside, the saved key among the secrets kept out.
Result<DeepDiagnosisReport> deep_diagnose();

json::Value to_json_value(const DiagnosisItem& item);
json::Value to_json_value(const DeepDiagnosisReport& report);

}  // namespace helmwise
