#include "common/data_protection.h"

#include "os/secret_box.h"

namespace helmwise {
namespace {

// The Windows calls pass lengths as a 32-bit count.
constexpr std::uint64_t kDpapiLimit = std::uint64_t{1} << 32;

Result<std::string> wrap(const char* name, Result<std::string> r) {
  if (!r) return failure(std::string(name) + " failed: " + std::move(r).error());
  return r;
}

}  // namespace

Status check_dpapi_size(std::uint64_t size) {
  if (size >= kDpapiLimit) return failure("Secret is too large for DPAPI");
  return {};
}

Result<std::string> dpapi_protect(std::string_view bytes) {
  if (Status st = check_dpapi_size(bytes.size()); !st) return std::move(st).take_failure();
  auto r = wrap("CryptProtectData", os::seal(bytes));
  // A protected blob is never empty, even for an empty secret; an empty one
  // would be unreadable later. (Unprotect may legitimately yield "".)
  if (r && r->empty()) return failure("CryptProtectData returned empty data");
  return r;
}

Result<std::string> dpapi_unprotect(std::string_view bytes) {
  if (Status st = check_dpapi_size(bytes.size()); !st) return std::move(st).take_failure();
  return wrap("CryptUnprotectData", os::open(bytes));
}

Result<std::string> open_stored_secret(std::string_view bytes, std::string_view kind) {
  if (kind == "dpapi") return dpapi_unprotect(bytes);
  if (kind == "plain" || kind.empty()) return std::string(bytes);
  if (kind == "keychain") return failure("Keychain is only available on macOS");
  return failure("Unsupported secret storage: " + std::string(kind));
}

}  // namespace helmwise
