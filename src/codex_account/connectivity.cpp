/*
 * Probes two service addresses at the same time and folds both outcomes into one verdict with a
 * message for the user. check_codex_endpoints starts one thread per address; each goes through
 * run_probe into probe_codex_endpoint, which hands an answered request to classify_probe_response
 * and builds the "unreachable" result itself when no answer came. The threads share no result
 * object: each probe comes back through its own future, and the report is filled only on the
 * calling thread. The overall verdict is then chosen from the two state strings, so a new state
 * value also needs a place in that chain.
 */
#include "codex_account/connectivity.h"

#include <chrono>
#include <exception>
#include <future>
#include <system_error>
#include <thread>

#include "codex_account/failure_texts.h"
#include "codex_account/token_refresh.h"
#include "codex_account/usage.h"
#include "common/http.h"
#include "common/record_fields.h"
#include "common/url.h"
#include "common/utf8.h"

namespace helmwise {
namespace {

using std::chrono::milliseconds;

// Most of an error answer that is read to look for the region marker: a
// capped body keeps one byte past its limit and stops there, and that byte
// is looked at too.
constexpr std::size_t kProbeBodyLimit = 8192;

// Decides whether the proxy is skipped. The comparison is exact, so the host must already be in
// the spelling the URL parser gives.
bool is_probe_loopback(std::string_view host) {
  // An IPv6 host arrives in brackets: "[::1]" becomes "::1" before the comparison.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost" || host == "::1") return true;
  // An IPv4 address whose first octet is 127 (the parser writes it dotted).
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since,
                         std::chrono::steady_clock::time_point until) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until - since).count();
  // Clamped before the cast, since a negative difference would turn into a huge unsigned number.
  // Division truncates: 1,999,999 ns is reported as 1 ms.
  return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns) / 1'000'000;
}

std::string transport_detail(const std::string& description) {
  const std::string lower = ascii_lower(description);
  // Tested before the DNS words, so a name lookup that timed out is reported as a timeout. Only
  // the lowered copy is searched; the fallback text below keeps the original spelling.
  if (lower.find("timed out") != std::string::npos || lower.find("timeout") != std::string::npos) {
    return "连接超时，网络不可达或被拦截";
  }
  if (lower.find("dns") != std::string::npos || lower.find("resolve") != std::string::npos) {
    return "域名解析失败，请检查网络或 DNS 设置";
  }
  return "无法连接：" + description;
}

EndpointProbe run_probe(std::string_view label, const std::string& address, bool post) {
  // Runs on the probe's own thread. Turning an exception into a result here means one broken probe
  // still leaves the other one usable.
  try {
    return probe_codex_endpoint(label, address, post);
  } catch (...) {
    return probe_task_failed_result(label);
  }
}

}  // namespace

namespace {
constexpr auto kEndpointProbeFields = json::record(
    "EndpointProbe", json::field("label", &EndpointProbe::label),
    json::field("host", &EndpointProbe::host), json::field("state", &EndpointProbe::state),
    json::field("httpCode", &EndpointProbe::httpCode),
    json::field("latencyMs", &EndpointProbe::latencyMs),
    json::field("detail", &EndpointProbe::detail));
}  // namespace

json::Value to_json_value(const EndpointProbe& probe) {
  return json::write(probe, kEndpointProbeFields);
}

namespace {
constexpr auto kCodexConnectivityReportFields =
    json::record("CodexConnectivityReport",
                 json::field("schemaVersion", &CodexConnectivityReport::schemaVersion),
                 json::field("checkedAt", &CodexConnectivityReport::checkedAt),
                 json::field("overall", &CodexConnectivityReport::overall),
                 json::field("message", &CodexConnectivityReport::message),
                 json::field("usageEndpoint", &CodexConnectivityReport::usageEndpoint),
                 json::field("authEndpoint", &CodexConnectivityReport::authEndpoint));
}  // namespace

json::Value to_json_value(const CodexConnectivityReport& report) {
  return json::write(report, kCodexConnectivityReportFields);
}

EndpointProbe classify_probe_response(std::string_view label, std::string_view host,
                                      std::uint16_t status, const std::optional<std::string>& body,
                                      std::uint64_t latency_ms) {
  EndpointProbe probe;
  probe.label = std::string(label);
  probe.host = std::string(host);
  probe.httpCode = status;
  probe.latencyMs = latency_ms;
  const std::string code = std::to_string(status);
  // A plain substring search, so the body need not be complete or valid JSON. Without the marker
  // even a 401 or 500 counts as "ok": the question is whether the service answers, not whether it
  // accepts the request.
  if (body && body->find("unsupported_country_region_territory") != std::string::npos) {
    probe.state = "geo_blocked";
    probe.detail = "服务返回地区限制（HTTP " + code + "），当前网络地区不可用";
  } else {
    probe.state = "ok";
    probe.detail = "服务可达（HTTP " + code + "）";
  }
  return probe;
}

// Host stays empty, httpCode unset and the latency 0, because nothing about the request is known
// at this point.
EndpointProbe probe_task_failed_result(std::string_view label) {
  EndpointProbe probe;
  probe.label = std::string(label);
  probe.state = "unreachable";
  probe.detail = "检测任务异常结束";
  return probe;
}

EndpointProbe probe_codex_endpoint(std::string_view label, std::string_view address, bool post) {
  auto url = parse_url(address);
  // An address that does not parse gives an empty host, and the request is still attempted with
  // the address as given.
  const std::string host = url ? url->host : std::string();

  HttpClientOptions options;
  options.connect_timeout = milliseconds(4000);
  options.read_timeout = milliseconds(4000);
  options.write_timeout = milliseconds(4000);
  // The request sets its own User-Agent header below.
  options.user_agent.clear();
  if (!is_probe_loopback(host)) {
    options.proxy = proxy_from_all_proxy_variables();
  }
  options.redirects = HttpClientOptions::Redirects::HttpsOnly;
  const HttpClient client(std::move(options));

  HttpRequest request;
  request.url = std::string(address);
  if (post) {
    request.method = "POST";
    request.body = "{}";
    request.headers = {{"Content-Type", "application/json"}};
  }
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("User-Agent", "codex_cli_rs/0.9.16");

  // Latency is measured with the system clock source, even when check_codex_endpoints was given
  // another clock; that one only dates the report.
  const os::Clock& clock = os::system_clock_source();
  std::chrono::steady_clock::time_point head_at;
  auto limit_for = [&](const HttpResponse& head) -> std::optional<std::size_t> {
    // Taken when the response head is handed over, so the time spent reading an error body is not
    // part of the latency.
    head_at = clock.steady_now();
    // Only an error's body can carry the region marker.
    return head.status >= 400 ? std::optional(kProbeBodyLimit) : std::nullopt;
  };
  const auto started = clock.steady_now();
  auto sent = client.send_bounded(request, limit_for);
  if (sent) {
    const std::uint64_t latency = elapsed_ms(started, head_at);
    const auto code = static_cast<std::uint16_t>(sent->head.status);
    if (sent->head.status < 400) {
      return classify_probe_response(label, host, code, std::nullopt, latency);
    }
    // A read that failed before the limit leaves no body to judge.
    std::optional<std::string> text;
    // After a failed read the text stays unset and the classifier answers "ok" with the status: a
    // head did arrive, so the service is reachable.
    if (!sent->read_error) text = to_valid_utf8(sent->body.bytes());
    return classify_probe_response(label, host, code, text, latency);
  }
  EndpointProbe probe;
  probe.label = std::string(label);
  probe.host = host;
  probe.state = "unreachable";
  // Here the latency is the time until the request gave up, and httpCode stays unset.
  probe.latencyMs = elapsed_ms(started, clock.steady_now());
  probe.detail = transport_detail(sent.error().describe());
  return probe;
}

Result<CodexConnectivityReport> check_codex_endpoints(std::string_view account_api_base,
                                                      std::string_view token_url,
                                                      const os::Clock& clock) {
  // Trailing slashes go first, or a base ending in "/" would yield "//wham/usage".
  const std::string usage_address =
      std::string(strip_trailing_slashes(account_api_base)) + "/wham/usage";
  const std::string token_address = std::string(trim_unicode(token_url));

  std::future<EndpointProbe> usage;
  std::future<EndpointProbe> auth;
  // std::async copies its arguments, so each thread reads its own address string. If the second
  // launch throws, the first future's destructor waits for its running probe before this function
  // returns the failure.
  try {
    usage = std::async(std::launch::async, run_probe, kUsageProbeLabel, usage_address, false);
    auth = std::async(std::launch::async, run_probe, kRefreshProbeLabel, token_address, true);
  } catch (const std::system_error& e) {
    return failure(kProbeThreadsFailed + std::string(e.what()));
  }
  CodexConnectivityReport report;
  // Both probes are already running, so the total wait is about that of the slower one, not the
  // sum. run_probe catches what the probe throws; this guards against an exception from building
  // its fallback result.
  try {
    report.usageEndpoint = usage.get();
  } catch (...) {
    report.usageEndpoint = probe_task_failed_result(kUsageProbeLabel);
  }
  try {
    report.authEndpoint = auth.get();
  } catch (...) {
    report.authEndpoint = probe_task_failed_result(kRefreshProbeLabel);
  }

  const std::string& a = report.usageEndpoint.state;
  const std::string& b = report.authEndpoint.state;
  if (a == "ok" && b == "ok") {
    report.overall = "ok";
    report.message = "可以正常连接 Codex 服务";
  } else if (a == "geo_blocked" || b == "geo_blocked") {
    report.overall = "blocked";
    report.message = "当前网络被 Codex 服务地区限制，请切换到可用的代理网络后重新检测";
  } else if (a == "ok" || b == "ok") {
    report.overall = "partial";
    report.message = "部分 Codex 服务不可达，导入可能失败，请检查网络或代理设置";
  } else {
    report.overall = "blocked";
    report.message = "无法连接 Codex 服务，请检查网络连接或代理设置后重新检测";
  }
  // Read after both probes have ended, so checkedAt marks the end of the check. If the time cannot
  // be written, the finished probes are dropped and the failure is returned.
  auto now = current_time_text(clock);
  if (!now) return std::move(now).take_failure();
  report.checkedAt = std::move(*now);
  return report;
}

Result<CodexConnectivityReport> codex_connectivity_task() {
  // The refresh address is a temporary string that the callee only views. It lives until the call
  // returns, and by then both probes are done with their copies.
  return check_codex_endpoints(resolve_account_api_base(), resolve_refresh_token_url());
}

}  // namespace helmwise
