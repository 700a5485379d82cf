#pragma once

// The descriptors and process ids behind the os handles, for the POSIX
// bodies of src/os and for tests that drive real pipes and processes. Code
// elsewhere under src/ must not include this (scripts/check-layering).

#include <sys/types.h>

#include <type_traits>

#include "os/file.h"
#include "os/process.h"

namespace helmwise::os {

static_assert(std::is_same_v<NativeProcess, pid_t>);

struct NativeAccess {
  static int fd(const File& file) { return file.handle_; }
  static int fd(const PipeReader& reader) { return reader.file_.handle_; }
  // Takes ownership of `fd`.
  static File adopt(int fd) { return File(fd); }
  static PipeReader adopt_reader(int fd) { return PipeReader(File(fd)); }
  // -1 for an empty (default or moved-from) handle.
  static pid_t pid(const Child& child) { return child.pid_; }
};

}  // namespace helmwise::os
