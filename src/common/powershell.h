#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "os/result.h"

namespace helmwise {

// Bytes kept of each of stdout and stderr; the rest is read and dropped.
inline constexpr std::size_t kPowershellOutputLimit = std::size_t{4} * 1024 * 1024;

// Runs a PowerShell-style helper without a console and returns its output:
// stdout then stderr, each as UTF-8 text (a stream that is not valid UTF-8
// adds nothing). A non-zero exit, death by a signal and the time-out are
// failures; on time-out the helper's whole process group is killed.
Result<std::string> run_powershell(const std::string& program, const std::vector<std::string>& args,
                                   unsigned timeout_seconds);

// Makes text safe inside a single-quoted PowerShell string: each of the
// quote characters PowerShell accepts there (' ‘ ’ ‚ ‛) is doubled.
std::string quote_powershell(std::string_view text);

}  // namespace helmwise
