#include "setup/gateway_client.h"

#include <utility>

#include "common/url.h"
#include "common/utf8.h"
#include "contracts/guidance.h"
#include "contracts/redaction.h"
#include "setup/failure_texts.h"

namespace helmwise {
namespace {

constexpr std::size_t kErrorDetailChars = 200;
constexpr std::uint16_t kOllamaPort = 11434;

HttpClientOptions agent_options(const RouterTimeouts& timeouts) {
  HttpClientOptions options;
  options.connect_timeout = timeouts.connect;
  options.read_timeout = timeouts.read;
  options.write_timeout = timeouts.write;
  // Its own list, ALL_PROXY first: that is where a SOCKS proxy is usually set.
  options.proxy = proxy_from_all_proxy_variables();
  // The gateway's own answer is what is judged, never where it points to.
  options.redirects = HttpClientOptions::Redirects::None;
  return options;
}

// The detail a failing gateway put into its body, if any. The message is
// masked before it is cut: a cut through an echoed key would leave a part
// that no longer matches the key. The code is kept whole, to be masked with
// the rest of the text.
std::optional<std::string> error_detail(const std::optional<std::string>& body) {
  if (!body) return std::nullopt;
  auto doc = parse_gateway_json(to_valid_utf8(*body));
  if (!doc || !doc->is_object()) return std::nullopt;
  auto error = doc->find("error");
  if (error == doc->end()) return std::nullopt;
  if (error->is_string()) {
    return mask_secrets_and_cut(error->get_ref<const std::string&>(), kErrorDetailChars);
  }
  if (!error->is_object()) return std::nullopt;
  auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return std::nullopt;
  std::string detail =
      mask_secrets_and_cut(message->get_ref<const std::string&>(), kErrorDetailChars);
  auto code = error->find("code");
  if (code != error->end() && code->is_string() && !code->get_ref<const std::string&>().empty()) {
    detail += "（" + code->get<std::string>() + "）";
  }
  return detail;
}

}  // namespace

RouterClient new_router_client(std::string_view base_url, std::optional<std::string> access_key,
                               const RouterTimeouts& timeouts) {
  return RouterClient{std::string(strip_trailing_slashes(base_url)), std::move(access_key),
                      HttpClient(agent_options(timeouts)), timeouts};
}

std::string router_url(const RouterClient& client, std::string_view path) {
  std::string url = client.base_url;
  url += '/';
  url += path;
  return url;
}

Result<std::string> read_body_capped(CappedBody&& body,
                                     const std::optional<std::string>& read_error,
                                     std::string_view label) {
  if (body.over_limit()) return failure(std::string(label) + kGatewayReplyTooLarge);
  if (read_error)
    return failure(kGatewayReadFailed + std::string(label) + kGatewayReadFailedTail + *read_error);
  return std::move(body.bytes());
}

std::optional<nlohmann::json> parse_gateway_json(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

bool is_local_ollama_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return false;
  const std::string& host = parsed->host;
  return (host == "localhost" || host == "127.0.0.1" || host == "[::1]") &&
         parsed->port_or_default() == kOllamaPort;
}

std::string describe_gateway_error(std::string_view label, std::string_view base_url,
                                   const GatewayFailure& failure) {
  if (failure.kind == GatewayFailure::Kind::Transport) {
    if (is_local_ollama_url(base_url)) {
      return kNoLocalOllama;
    }
    if (auto parsed = parse_url(base_url); parsed && parsed->port_or_default() == kOllamaPort) {
      return kOllamaUnreachable + std::string(base_url) + kOllamaUnreachableTail;
    }
    return kRouterUnreachable + failure.description;
  }

  const std::string status = std::to_string(failure.status);
  // A refusal of a request that carried no key asks for one: checking a key
  // that was never sent leads nowhere.
  std::string text =
      (failure.status == 401 || failure.status == 403)
          ? std::string(label) + kGatewayAuthRefused + status +
                std::string(failure.key_sent ? std::string_view(kGatewayAuthRefusedTail)
                                             : kNoKeySentTail)
          : std::string(label) + kGatewayHttpStatus + status;
  if (auto detail = error_detail(failure.body)) text += "：" + *detail;
  return text;
}

Result<GatewayReply> send_gateway_request(
    const RouterClient& client, HttpRequest request, std::string_view label,
    const std::function<BodySink(const HttpResponse& head)>& choose_sink) {
  // An error detail is masked here, before it is cut: the key is held
  // whoever the caller is.
  HeldSecrets held;
  if (client.access_key) {
    if (!fits_in_header(*client.access_key)) return failure(kKeyHasControlCharacter);
    held.hold(*client.access_key);
    request.headers.emplace_back("Authorization", "Bearer " + *client.access_key);
  }

  std::optional<HttpResponse> head;
  BodySink sink;
  bool sink_stopped = false;
  CappedBody error_body(kGatewayErrorBodyLimit);
  auto on_head = [&](const HttpResponse& h) {
    head = h;
    if (h.status < 400) sink = choose_sink(h);
    return true;
  };
  auto on_piece = [&](std::string_view piece) {
    if (head->status >= 400) return error_body.take(piece);
    if (sink && !sink(piece)) {
      sink_stopped = true;
      return false;
    }
    return true;
  };
  auto result = client.agent.send_streaming(request, on_head, on_piece);
  const HttpError* error = result.ok() ? nullptr : &result.error();

  if (!head) {
    GatewayFailure f;
    f.kind = GatewayFailure::Kind::Transport;
    f.description = error ? error->describe() : std::string("no reply");
    return failure(describe_gateway_error(label, client.base_url, f));
  }
  if (head->status >= 400) {
    GatewayFailure f;
    f.kind = GatewayFailure::Kind::Status;
    f.status = head->status;
    f.key_sent = client.access_key && !client.access_key->empty();
    // A body cut short or too large tells nothing reliable: no detail then.
    if (!error && !error_body.over_limit()) f.body = std::move(error_body.bytes());
    return failure(describe_gateway_error(label, client.base_url, f));
  }
  GatewayReply reply{std::move(*head), std::nullopt};
  if (error && !sink_stopped) reply.read_error = error->describe();
  return reply;
}

}  // namespace helmwise
