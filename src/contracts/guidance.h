#pragma once

#include <span>
#include <string_view>

namespace helmwise {

// The user-facing words of one error code. Rows are fixed for the life of
// the process and handed out by reference.
struct ErrorGuidance {
  std::string_view title;
  std::string_view message;
  bool recoverable;
  std::string_view suggestedAction;
};

// The row of `code`, compared exactly; any other text (the empty text and
// INTERNAL_TASK_FAILED included) gets the fallback row. Allocates nothing.
const ErrorGuidance& error_guidance(std::string_view code);

// The row for codes that have none of their own.
const ErrorGuidance& fallback_error_guidance();

// Every code that has a row of its own, in table order.
std::span<const std::string_view> error_guidance_codes();

}  // namespace helmwise
