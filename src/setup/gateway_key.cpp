/*
 * Packs a gateway address and its key into one tagged text that is sealed as a unit, and splits
 * such a text again once it is unsealed.
 */
#include "setup/gateway_key.h"

#include <utility>

#include "common/data_protection.h"
#include "common/utf8.h"

namespace helmwise {

std::string gateway_key_record(std::string_view gateway, std::string_view key) {
  std::string record(kGatewayKeyRecordTag);
  record.append(gateway).append("\n").append(key);
  return record;
}

std::optional<GatewayKeyRecord> split_gateway_key_record(std::string_view plain) {
  if (!plain.starts_with(kGatewayKeyRecordTag)) return std::nullopt;
  plain.remove_prefix(kGatewayKeyRecordTag.size());
  const std::size_t end = plain.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  // Both views point into the caller's buffer, which must outlive them.
  return GatewayKeyRecord{plain.substr(0, end), plain.substr(end + 1)};
}

Result<ProtectedGatewayKey> protect_gateway_key(std::string_view key, std::string_view gateway) {
  if (trim_unicode(key).empty()) return failure("Gateway key is empty");
  auto sealed = dpapi_protect(gateway_key_record(gateway, key));
  if (!sealed) return std::move(sealed).take_failure();
  return ProtectedGatewayKey{std::move(*sealed), "dpapi"};
}

}  // namespace helmwise
