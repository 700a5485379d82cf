/*
 * Asks the DevTools endpoint on the loopback interface for its target list and narrows the reply
 * to the Codex pages a session may connect to. One round is a GET of /json/list, a status check, a
 * parse that accepts the whole list or nothing, and a filter on type, page address and WebSocket
 * address. The waiting function repeats that round until a page turns up. An empty list is
 * therefore a success for a single round, but only a reason to try again for the wait.
 */
#include "codex_app/devtools_targets.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "codex_app/failure_texts.h"
#include "common/http.h"
#include "common/identifiers.h"
#include "common/record_fields.h"
#include "common/url.h"

namespace helmwise {
namespace {

// The WebSocket address is not marked required, so an entry without one still parses; it is
// dropped later, because an empty address fails is_loopback_devtools_url.
constexpr auto kTargetFields =
    json::record("CdpTarget", json::field("type", &CdpTarget::type, json::Need::Required),
                 json::field("url", &CdpTarget::url, json::Need::Required),
                 json::field("webSocketDebuggerUrl", &CdpTarget::web_socket_debugger_url));

constexpr std::string_view kPagePathPrefix = "/devtools/page/";
constexpr std::size_t kMaxPageIdLength = 200;

constexpr auto kWaitLimit = std::chrono::seconds(45);
constexpr auto kRetryPause = std::chrono::milliseconds(400);

// A client of its own: short limits suit a loopback endpoint, and no proxy,
// also none from the environment, may stand between Helmwise and Codex.
HttpClient devtools_client() {
  HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(1);
  options.read_timeout = std::chrono::seconds(2);
  options.write_timeout = std::chrono::milliseconds(0);
  options.proxy = std::nullopt;
  // Following a redirect could lead away from the loopback listener that was asked.
  options.redirects = HttpClientOptions::Redirects::None;
  return HttpClient(std::move(options));
}

}  // namespace

Result<CdpTarget> read_cdp_target(const json::Value& value) {
  return json::read_record(value, kTargetFields);
}

Result<std::vector<CdpTarget>> read_cdp_target_list(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::move(value).take_failure();
  if (!value->is_array()) {
    return failure("invalid type: " + json::describe_found(*value) + ", expected a sequence");
  }
  std::vector<CdpTarget> targets;
  targets.reserve(value->size());
  // One bad element discards the targets already collected, so callers never see a partial list.
  for (const json::Value& element : *value) {
    auto target = read_cdp_target(element);
    if (!target) return std::move(target).take_failure();
    targets.push_back(std::move(target.value()));
  }
  return targets;
}

bool is_loopback_devtools_url(std::string_view address, std::uint16_t port) {
  auto url = parse_url(address);
  if (!url) return false;
  if (url->scheme != "ws") return false;
  // The three names exactly, as the parser normalises them; other 127/8
  // addresses are loopback too but no DevTools endpoint hands them out.
  if (url->host != "127.0.0.1" && url->host != "localhost" && url->host != "[::1]") return false;
  // An address without a port counts as the scheme's default, 80 for ws, so it fails when `port`
  // is 9335.
  if (url->port_or_default() != port) return false;
  if (!url->username.empty() || !url->password.empty()) return false;
  if (url->query || url->fragment) return false;
  std::string_view path = url->path;
  if (!path.starts_with(kPagePathPrefix)) return false;
  return is_safe_identifier(path.substr(kPagePathPrefix.size()), kMaxPageIdLength);
}

std::vector<CdpTarget> select_page_targets(std::vector<CdpTarget> targets, std::uint16_t port) {
  // The WebSocket address comes from the endpoint's reply, so it is checked here before anything
  // connects to it. With port 9335, a page whose address names 9336 is removed.
  std::erase_if(targets, [port](const CdpTarget& t) {
    return t.type != "page" || !t.url.starts_with("app://") ||
           !is_loopback_devtools_url(t.web_socket_debugger_url, port);
  });
  return targets;
}

Result<std::vector<CdpTarget>> fetch_debug_targets(std::uint16_t port) {
  HttpRequest request;
  request.method = "GET";
  // 127.0.0.1 literally, never a name: the port-owner check vouches for
  // whoever listens there, and a name could resolve elsewhere.
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/json/list";
  auto response = devtools_client().send(request);
  if (!response) return failure(kDebugPortUnavailable + response.error().describe());
  if (response->status >= 400) {
    return failure(kDebugPortUnavailable + ("HTTP status " + std::to_string(response->status)) +
                   " for url (" + request.url + ")");
  }
  auto targets = read_cdp_target_list(response->body);
  if (!targets) return failure(kDebugTargetsReadFailed + targets.error());
  return select_page_targets(std::move(targets.value()), port);
}

Result<std::vector<CdpTarget>> wait_for_codex_page_targets(std::uint16_t port,
                                                           const os::Clock& clock) {
  // The deadline is tested only before an attempt, so one begun just ahead of it still runs to its
  // end and may succeed.
  const auto deadline = clock.steady_now() + kWaitLimit;
  // Each attempt that finds no page overwrites this, so the final text tells the latest obstacle
  // rather than the first.
  std::string last_reason = kDebugPortNotOpen;
  while (clock.steady_now() < deadline) {
    auto targets = fetch_debug_targets(port);
    if (!targets) {
      last_reason = targets.error();
    } else if (!targets->empty()) {
      return targets;
    } else {
      last_reason = kDebugPortWithoutPages;
    }
    clock.sleep_for(kRetryPause);
  }
  return failure(kCodexPagesNotReached + last_reason);
}

}  // namespace helmwise
