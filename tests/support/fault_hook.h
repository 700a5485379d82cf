#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "os/fs.h"

namespace helmwise::test {

// One step of the file system layer to fail: `step` (mkdir, create, fsync,
// rename, read, ...) on every path whose file name is `file_name` (empty:
// any path) answers `err`, the first `times` times (0: every time).
struct FailStep {
  std::string step;
  std::string file_name;
  int err = 0;
  int times = 0;
};

// Installs an os::FaultHook for one scope and clears it when the scope ends,
// also when an assertion leaves the test early. One at a time; threads that
// reach the file system layer are joined before the scope ends.
class ScopedFaultHook {
 public:
  using Hook = std::function<int(std::string_view step, const std::filesystem::path& path)>;

  explicit ScopedFaultHook(Hook hook);
  explicit ScopedFaultHook(FailStep plan);
  ~ScopedFaultHook();
  ScopedFaultHook(const ScopedFaultHook&) = delete;
  ScopedFaultHook& operator=(const ScopedFaultHook&) = delete;
};

}  // namespace helmwise::test
