// The URL parser and the gateway address check on arbitrary text: no crash;
// a parsed URL written out parses back to the same text, and a normalised
// gateway address is its own normal form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/url.h"
#include "setup/gateway_client.h"
#include "setup/router_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace helmwise;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto url = parse_url(text); url.ok()) {
    const std::string written = url->serialize();
    auto again = parse_url(written);
    if (!again.ok() || again->serialize() != written) std::abort();
    (void)url->host_is_loopback();
    (void)url->port_or_default();
  }
  (void)is_local_ollama_url(text);

  // Without a key no platform address is looked up: the check is pure.
  if (auto gateway = validate_router_url(text, std::nullopt); gateway.ok()) {
    auto again = validate_router_url(*gateway, std::nullopt);
    if (!again.ok() || *again != *gateway) std::abort();
    auto parsed = parse_url(*gateway);
    if (!parsed.ok() || (parsed->scheme != "http" && parsed->scheme != "https") ||
        parsed->host.empty() || parsed->query || parsed->fragment ||
        !parsed->path.ends_with("/v1") || gateway->ends_with("/")) {
      std::abort();
    }
  }
  return 0;
}
