#pragma once

#include <string>

namespace helmwise::os {

// Facts about the machine, as the status reports them. The status code takes
// a PlatformFacts so tests can hand it the Windows values.
struct PlatformFacts {
  std::string os_name;       // "Linux" here, "Windows" on Windows
  std::string architecture;  // the machine's architecture, e.g. "x86_64", "aarch64"
};

PlatformFacts current_platform_facts();

// Whether environment variable names are case-sensitive, so that
// "https_proxy" is a variable of its own beside "HTTPS_PROXY" (not on Windows).
bool environment_names_case_sensitive();

}  // namespace helmwise::os
