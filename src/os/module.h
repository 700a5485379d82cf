#pragma once

#include <filesystem>
#include <string>

#include "os/result.h"

namespace helmwise::os {

// A shared library loaded into the process (dlopen with RTLD_NOW |
// RTLD_LOCAL), unloaded when the handle goes. Failure texts are the loader's
// own (dlerror).
class Module {
 public:
  static Result<Module> load(const std::filesystem::path& path);

  Module(Module&& other) noexcept;
  Module& operator=(Module&& other) noexcept;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module();

  // The address of the named symbol.
  Result<void*> symbol(const std::string& name) const;

 private:
  explicit Module(void* handle) : handle_(handle) {}

  void* handle_ = nullptr;
};

}  // namespace helmwise::os
