#pragma once

#include <filesystem>
#include <string>

namespace helmwise::os {

// Facts about the machine, as the status reports them. The status code takes
// a MachineFacts so tests can hand it the Windows values.
struct MachineFacts {
  std::string os_name;       // "Linux" here, "Windows" on Windows
  std::string architecture;  // the machine's architecture, e.g. "x86_64", "aarch64"
};

MachineFacts current_machine_facts();

// Whether environment variable names are case-sensitive, so that
// "https_proxy" is a variable of its own beside "HTTPS_PROXY" (not on Windows).
bool environment_names_case_sensitive();

// Whether this user can open a GPU under `devices`: a DRM render node, or the
// control device of the driver that brings its own GL and no render node.
bool can_open_gpu(const std::filesystem::path& devices);

}  // namespace helmwise::os
