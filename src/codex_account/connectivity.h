#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/strict_json.h"
#include "os/clock.h"
#include "os/result.h"

namespace helmwise {

// What one probe of a Codex service found.
struct EndpointProbe {
  std::string label;
  std::string host;   // as the URL gives it; empty when it has none
  std::string state;  // "ok", "geo_blocked" or "unreachable"
  std::optional<std::uint16_t> httpCode;
  std::uint64_t latencyMs = 0;
  std::string detail;

  bool operator==(const EndpointProbe&) const = default;
};

// Whether Codex's account services answer from this computer.
struct CodexConnectivityReport {
  std::uint8_t schemaVersion = 1;
  std::string checkedAt;
  std::string overall;  // "ok", "partial" or "blocked"
  std::string message;
  EndpointProbe usageEndpoint;
  EndpointProbe authEndpoint;

  bool operator==(const CodexConnectivityReport&) const = default;
};

json::Value to_json_value(const EndpointProbe& probe);
json::Value to_json_value(const CodexConnectivityReport& report);

// The probe of an endpoint that answered: any status is reachable, unless
// the body says the region is not served.
EndpointProbe classify_probe_response(std::string_view label, std::string_view host,
                                      std::uint16_t status, const std::optional<std::string>& body,
                                      std::uint64_t latency_ms);

// The probe of a thread that ended without a result.
EndpointProbe probe_task_failed_result(std::string_view label);

// One request without credentials (GET, or POST with "{}"), 4 s per
// connect, read and write. Loopback hosts are reached directly, others
// through the environment's proxy. Never fails: a failure is in the probe.
EndpointProbe probe_codex_endpoint(std::string_view label, std::string_view address, bool post);

// Probes the usage endpoint and the token endpoint at the same time and
// judges them together. Fails only when the clock or a thread fails.
Result<CodexConnectivityReport> check_codex_endpoints(
    std::string_view account_api_base, std::string_view token_url,
    const os::Clock& clock = os::system_clock_source());

// The command's work: the two addresses from the environment, then
// check_codex_endpoints.
Result<CodexConnectivityReport> codex_connectivity_task();

inline constexpr const char* kUsageProbeLabel = "用量接口";
inline constexpr const char* kRefreshProbeLabel = "登录刷新";

}  // namespace helmwise
