#include "setup/gateway_secret.h"

#include "common/data_protection.h"
#include "common/http.h"
#include "common/state_read.h"
#include "common/utf8.h"
#include "os/fs.h"

namespace helmwise {

Result<std::optional<std::string>> resolve_gateway_secret(
    std::string_view token_mode, const std::optional<std::string>& key_path,
    const std::optional<std::string>& secret_storage) {
  if (token_mode == "none") return std::optional<std::string>();
  if (token_mode != "static") return failure("Unsupported token mode: " + std::string(token_mode));
  if (!key_path) return failure("Missing keyPath in Helmwise state");

  auto bytes = os::read_regular_file(*key_path, kKeyFileCap);
  if (!bytes) return failure("Read gateway secret: " + bytes.error().text);

  const std::string storage =
      secret_storage && !secret_storage->empty() ? *secret_storage : std::string("plain");
  std::string plain;
  if (storage == "dpapi") {
    auto opened = dpapi_unprotect(*bytes);
    if (!opened) return std::move(opened).take_failure();
    plain = std::move(*opened);
    if (std::string why = utf8_error(plain); !why.empty()) {
      return failure("Decode DPAPI secret: " + why);
    }
  } else if (storage == "plain") {
    plain = std::move(*bytes);
    if (std::string why = utf8_error(plain); !why.empty()) {
      return failure("Decode gateway secret: " + why);
    }
  } else {
    return failure("Unsupported secret storage: " + storage);
  }

  std::string key(trim_unicode(plain));
  if (key.empty()) return failure("Gateway secret is empty");
  // Codex puts it into a header, where it would add headers or be cut short.
  if (!fits_in_header(key)) return failure("Gateway secret holds a control character");
  return std::optional<std::string>(std::move(key));
}

}  // namespace helmwise
