#include "setup/gateway_key.h"

#include <utility>

#include "common/data_protection.h"
#include "common/utf8.h"

namespace helmwise {

Result<ProtectedGatewayKey> protect_gateway_key(std::string_view key) {
  if (trim_unicode(key).empty()) return failure("Gateway key is empty");
  auto sealed = dpapi_protect(key);
  if (!sealed) return std::move(sealed).take_failure();
  return ProtectedGatewayKey{std::move(*sealed), "dpapi"};
}

}  // namespace helmwise
