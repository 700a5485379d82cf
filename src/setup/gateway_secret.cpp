/*
 * Turns the stored token mode, key path and storage kind into a usable gateway key.
 * read_gateway_key does the shared work: it reads the key file, opens it according to its storage,
 * checks the text as UTF-8 and passes it to key_from_plain, which separates the key from its
 * gateway. The two resolve functions build on that and hand out the key alone, one of them after
 * comparing gateways. check_helper_key_gateway reads no file and judges an already loaded key.
 */
#include "setup/gateway_secret.h"

#include "common/data_protection.h"
#include "common/http.h"
#include "common/state_read.h"
#include "common/utf8.h"
#include "os/fs.h"
#include "setup/gateway_key.h"

namespace helmwise {
namespace {

// The decoded content of a key file: the key, bound to its gateway or bare.
Result<StoredGatewayKey> key_from_plain(std::string_view plain) {
  StoredGatewayKey stored;
  std::string_view key = plain;
  // Text that is no record is taken whole as the key, and gateway stays unset, which the later
  // checks read as a bare key.
  if (auto record = split_gateway_key_record(plain)) {
    stored.gateway = std::string(record->gateway);
    key = record->key;
  }
  // Trimmed before both tests, so a file of blanks fails as empty, and "k1" followed by a line
  // break gives "k1" instead of a control character failure.
  stored.key = std::string(trim_unicode(key));
  if (stored.key.empty()) return failure("Gateway secret is empty");
  // Codex puts it into a header, where it would add headers or be cut short.
  if (!fits_in_header(stored.key)) return failure("Gateway secret holds a control character");
  return stored;
}

}  // namespace

Result<std::optional<StoredGatewayKey>> read_gateway_key(
    std::string_view token_mode, const std::optional<std::string>& key_path,
    const std::optional<std::string>& secret_storage) {
  // Decided before the path is looked at: mode "none" succeeds with an empty optional even when no
  // keyPath is stored.
  if (token_mode == "none") return std::optional<StoredGatewayKey>();
  if (token_mode != "static") return failure("Unsupported token mode: " + std::string(token_mode));
  if (!key_path) return failure("Missing keyPath in Helmwise state");

  auto bytes = os::read_regular_file(*key_path, kKeyFileCap);
  if (!bytes) return failure("Read gateway secret: " + bytes.error().text);

  // An absent and an empty storage kind both mean plain text.
  const std::string storage =
      secret_storage && !secret_storage->empty() ? *secret_storage : std::string("plain");
  std::string plain;
  if (storage == "dpapi") {
    auto opened = dpapi_unprotect(*bytes);
    if (!opened) return std::move(opened).take_failure();
    plain = std::move(*opened);
    // Checked after decryption, because the protected bytes in the file are binary and need not be
    // UTF-8.
    if (std::string why = utf8_error(plain); !why.empty()) {
      return failure("Decode DPAPI secret: " + why);
    }
  } else if (storage == "plain") {
    plain = std::move(*bytes);
    if (std::string why = utf8_error(plain); !why.empty()) {
      return failure("Decode gateway secret: " + why);
    }
  } else {
    // An unknown kind must fail: read as plain, the file's encoded content could go out as the
    // key.
    return failure("Unsupported secret storage: " + storage);
  }

  auto stored = key_from_plain(plain);
  if (!stored) return std::move(stored).take_failure();
  return std::optional<StoredGatewayKey>(std::move(*stored));
}

Result<std::optional<std::string>> resolve_gateway_secret(
    std::string_view token_mode, const std::optional<std::string>& key_path,
    const std::optional<std::string>& secret_storage) {
  auto stored = read_gateway_key(token_mode, key_path, secret_storage);
  if (!stored) return std::move(stored).take_failure();
  // The inner empty optional means that no key is used, which callers must keep apart from a
  // failure.
  if (!*stored) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*stored)->key));
}

Result<std::optional<std::string>> resolve_gateway_secret_for(
    std::string_view gateway, std::string_view token_mode,
    const std::optional<std::string>& key_path, const std::optional<std::string>& secret_storage) {
  auto stored = read_gateway_key(token_mode, key_path, secret_storage);
  if (!stored) return std::move(stored).take_failure();
  if (!*stored) return std::optional<std::string>();
  if ((*stored)->gateway && *(*stored)->gateway != gateway) return failure(kKeyForAnotherGateway);
  return std::optional<std::string>(std::move((*stored)->key));
}

Status check_helper_key_gateway(const StoredGatewayKey& stored,
                                const std::optional<std::string_view>& helper_gateway) {
  // Stricter than resolve_gateway_secret_for: a bare key is refused once the helper names a
  // gateway. Stored A with helper A passes, stored A with helper B or none fails below, and none
  // with none passes.
  if (!stored.gateway && helper_gateway) return failure(kKeyWithoutGateway);
  if (stored.gateway && (!helper_gateway || *helper_gateway != *stored.gateway)) {
    return failure(kKeyForAnotherGateway);
  }
  return {};
}

}  // namespace helmwise
