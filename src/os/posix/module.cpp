/*
 * Wraps a dlopen handle that one Module owns at a time; moves empty the source, and addresses from
 * symbol are valid only while the module stays loaded.
 */
#include "os/module.h"

#include <dlfcn.h>

namespace helmwise::os {
namespace {

std::string loader_error(const char* fallback) {
  const char* text = ::dlerror();
  return text ? text : fallback;
}

}  // namespace

Result<Module> Module::load(const std::filesystem::path& path) {
  // RTLD_NOW makes an unresolved symbol fail here, not at a later call.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return failure(loader_error("cannot load the module"));
  return Module(handle);
}

Module::Module(Module&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

Module& Module::operator=(Module&& other) noexcept {
  if (this != &other) {
    if (handle_) ::dlclose(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

Module::~Module() {
  if (handle_) ::dlclose(handle_);
}

Result<void*> Module::symbol(const std::string& name) const {
  // A stale message from an earlier call must not be taken for this one's.
  (void)::dlerror();
  void* address = ::dlsym(handle_, name.c_str());
  // A symbol that exists with a null value fails too, with the fallback text.
  if (!address) return failure(loader_error(("no symbol " + name).c_str()));
  return address;
}

}  // namespace helmwise::os
