#pragma once

#include <string>
#include <string_view>

#include "helmwise/error_codes.h"

namespace helmwise {

// The repair run's refusals: nothing could be done, or the page's plan is
// no longer the one the situation calls for. They give the repair stage's
// own codes only as these whole texts.
inline constexpr char kRepairNotAvailableText[] = "当前状态没有可安全执行的自动修复动作";
inline constexpr char kRepairPlanStaleText[] = "修复方案已随系统状态变化，请重新检查后再执行";

// The error code for a failure text that the operation or stage `stage`
// reported. Fixed, ordered rules on the stage label and on substrings of
// the lower-cased text; the first rule that matches decides. Never fails.
// The result names a static text.
std::string_view classify_error(std::string_view stage, std::string_view text);
ErrorCode classify_error_code(std::string_view stage, std::string_view text);

// Whether the lower-cased failure text holds `needle`, the way the rules
// match: a needle made only of digits (a status such as "403") counts only
// as a number of its own, not inside a longer one or as a line or column.
bool contains_failure_needle(std::string_view lowered, std::string_view needle);

}  // namespace helmwise
