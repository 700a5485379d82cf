/*
 * Normalizes what the user typed for a gateway and its key, chooses between a typed and a saved
 * key, and lists the models a gateway offers. Normalizing has to come first, because
 * decide_gateway_key compares the address with the saved one as plain text. resolve_router_key and
 * discover_gateway_models share that decision, but the former fails when neither key applies,
 * while the latter goes on without one. A chosen key passes check_platform_key before it is used
 * or returned.
 */
#include "setup/router_checks.h"

#include "common/app_paths.h"
#include "common/url.h"
#include "common/utf8.h"
#include "contracts/guidance.h"
#include "contracts/redaction.h"
#include "platform_token/model_pricing.h"
#include "platform_token/platform_api.h"
#include "platform_token/platform_token.h"
#include "setup/failure_texts.h"
#include "setup/gateway_client.h"
#include "setup/gateway_models.h"
#include "setup/gateway_secret.h"

namespace helmwise {
namespace {

std::string_view strip_trailing(std::string_view text, char c) {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// Failed lookups and unreadable states all become "nothing saved", which suits discovery, where a
// saved state is optional.
std::optional<InstallState> saved_state() {
  auto paths = resolve_app_paths();
  if (!paths) return std::nullopt;
  auto state = read_install_state(paths->stateDir);
  if (!state) return std::nullopt;
  return std::move(*state);
}

// A blank or a full-width character in a typed address is a typing slip (an
// input method's "：" in place of ":", a blank before a word): the URL rules
// would encode the one into the path or refuse the other without saying
// where. The first one found is named with its place, counted in characters
// from 1.
std::optional<std::string> address_slip(std::string_view address) {
  // Counts decoded characters, not bytes: in "http：//h" the full-width colon is character 5. The
  // caller passes the trimmed address, so leading blanks are not counted.
  std::size_t place = 0;
  for (char32_t c : decode_utf8_lossy(address)) {
    ++place;
    std::string what;
    if (c == U' ') {
      what = "空格";
    } else if (c == U'\u3000') {
      what = "全角空格";
    } else if ((c >= U'\u3001' && c <= U'\u303F') || (c >= U'\uFF01' && c <= U'\uFF5E')) {
      what = "全角“";
      append_utf8(what, c);
      what += "”";
    } else {
      continue;
    }
    return std::string(kAddressSlipLead) + std::string(kAddressSlipMessageLead) +
           std::to_string(place) + " 个字符是" + what +
           "，地址中不能包含它，请删除或改为半角字符。";
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> validate_router_url(std::string_view gateway,
                                        const std::optional<std::string>& key) {
  std::string_view g = trim_unicode(gateway);
  // An empty address normally means the default gateway, but a platform key selects the platform's
  // own, so this must run before the default is returned.
  if (key && g.empty() && is_platform_key(*key)) return resolve_platform_gateway_base();
  g = strip_trailing(g, '/');
  if (g.empty()) return std::string(kDefaultGatewayUrl);
  if (auto slip = address_slip(g)) return failure(std::move(*slip));

  auto url = parse_url(g);
  if (!url) return failure(kRouterUrlMalformed);
  if (url->scheme != "http" && url->scheme != "https") {
    return failure(kRouterUrlSchemeRefused);
  }
  if (url->host.empty()) return failure(kRouterUrlHostMissing);
  if (url->query || url->fragment) return failure(kRouterUrlQueryRefused);
  // Keys travel as bearer keys, never inside the address.
  if (!url->username.empty() || !url->password.empty()) {
    return failure(kRouterUrlCredentialsRefused);
  }

  // The path ends in exactly the segment "/v1" afterwards: "" gives "/v1", "/api/" gives
  // "/api/v1", and "/v1" stays. The slash is part of the test, so "/myv1" becomes "/myv1/v1".
  std::string path(strip_trailing(url->path, '/'));
  if (path.empty()) {
    path = "/v1";
  } else if (!(path.size() >= 3 && path.compare(path.size() - 3, 3, "/v1") == 0)) {
    path += "/v1";
  }
  url->path = path;
  return std::string(strip_trailing(url->serialize(), '/'));
}

Result<GatewayAndKey> normalize_gateway_and_key(std::string_view gateway, std::string_view key,
                                                std::optional<std::size_t> max_key_bytes) {
  GatewayAndKey out;
  // Trimmed before the address is validated, so a key of blanks counts as none and cannot select
  // the platform gateway.
  out.key = std::string(trim_unicode(key));
  auto normalized = validate_router_url(
      gateway, out.key.empty() ? std::nullopt : std::optional<std::string>(out.key));
  if (!normalized) return std::move(normalized).take_failure();
  out.gateway = std::move(*normalized);
  // The bound applies to the trimmed key in bytes, and a key of exactly that length is accepted.
  if (max_key_bytes && out.key.size() > *max_key_bytes) return failure(kAccessKeyTooLong);
  // Refused here, before any request: in the header it would add headers of
  // its own or be cut short.
  if (!fits_in_header(out.key)) return failure(kKeyHasControlCharacter);
  return out;
}

Result<SetupOptions> normalize_setup_options(const SetupOptions& options) {
  auto checked = normalize_gateway_and_key(options.gateway, options.key, kMaxAccessKeyBytes);
  if (!checked) return std::move(checked).take_failure();
  // Starts from a copy so that options not normalized here are carried over unchanged.
  SetupOptions out = options;
  out.key = std::move(checked->key);
  out.gateway = std::move(checked->gateway);
  out.model = std::string(trim_unicode(options.model));
  return out;
}

// A typed key wins, and the saved state is read through the callback just when it is needed.
// `gateway` must already be normalized.
KeyDecision decide_gateway_key(std::string_view gateway, std::string_view typed_key, bool use_saved,
                               const std::function<std::optional<InstallState>()>& read_saved) {
  if (!typed_key.empty()) return {KeySource::Typed, std::nullopt};
  if (!use_saved) return {};
  std::optional<InstallState> saved = read_saved();
  if (!saved || saved->gatewayBaseUrl != gateway) return {};
  return {KeySource::Saved, std::move(saved)};
}

Result<std::optional<std::string>> read_saved_gateway_secret(const InstallState& state) {
  // The key file can name a gateway of its own, so it is compared with the state's here, even
  // after decide_gateway_key has matched the state.
  return resolve_gateway_secret_for(state.gatewayBaseUrl, state.tokenMode, state.keyPath,
                                    state.secretStorage);
}

Result<std::optional<std::string>> resolve_router_key(const SetupOptions& normalized) {
  if (normalized.noAuth) return std::optional<std::string>();
  std::optional<std::string> key;
  if (normalized.key.empty()) {
    auto paths = resolve_app_paths();
    if (!paths) return std::move(paths).take_failure();
    KeyDecision decided = decide_gateway_key(normalized.gateway, normalized.key, true,
                                             [&]() -> std::optional<InstallState> {
                                               auto state = read_install_state(paths->stateDir);
                                               if (!state) return std::nullopt;
                                               return std::move(*state);
                                             });
    // Reached when no state could be read or it belongs to another gateway. A saved state with
    // mode "none" passes instead and yields an empty key.
    if (decided.source != KeySource::Saved) return failure(kAccessKeyNeeded);
    auto saved = read_saved_gateway_secret(*decided.saved);
    if (!saved) return saved;
    key = std::move(*saved);
  } else {
    key = normalized.key;
  }
  if (auto checked = check_platform_key(key); !checked) return std::move(checked).take_failure();
  return key;
}

Result<ModelDiscoveryResult> discover_gateway_models(const GatewayProbeRequest& request) {
  // No length bound here: a long key is the gateway's to refuse.
  auto typed = normalize_gateway_and_key(request.gateway, request.key, std::nullopt);
  if (!typed) return std::move(typed).take_failure();
  const std::string& gateway = typed->gateway;
  // A failed folder lookup is reported here; saved_state would turn the same failure into "nothing
  // saved".
  auto paths = resolve_app_paths();
  if (!paths) return std::move(paths).take_failure();

  std::optional<std::string> key;
  bool used_saved = false;
  KeyDecision decided = decide_gateway_key(gateway, typed->key, request.useSavedKey, saved_state);
  if (decided.source == KeySource::Typed) {
    key = typed->key;
  } else if (decided.source == KeySource::Saved) {
    // With mode "none" the saved state matches but supplies no key, so the answer must not claim
    // that one was used.
    used_saved = decided.saved->tokenMode != "none";
    auto saved = read_saved_gateway_secret(*decided.saved);
    if (!saved) return std::move(saved).take_failure();
    key = std::move(*saved);
  }
  if (auto checked = check_platform_key(key); !checked) return std::move(checked).take_failure();

  // The failure is turned into the answer after this returns, when the key
  // is no longer held: a gateway that echoes it is masked here.
  HeldSecrets held;
  // The hold must last until the end of the function, since the price filter below also tests
  // names against it.
  held.hold(key);
  auto entries = fetch_router_models(new_router_client(gateway, key));
  if (!entries) return failure(mask_outside_text(entries.error()));

  ModelDiscoveryResult result;
  result.gateway = gateway;
  result.modelInputModalities = collect_model_modalities(*entries);
  for (const auto& e : *entries) result.models.push_back(e.id);

  std::string_view price_base = gateway;
  while (price_base.size() >= 3 && price_base.substr(price_base.size() - 3) == "/v1") {
    price_base.remove_suffix(3);
  }
  // Prices are an extra: if they cannot be fetched, the model list is still returned as a success.
  if (auto prices = fetch_model_pricing(price_base)) {
    // As with the list, a name that holds the key is no model.
    std::erase_if(*prices, [](const auto& entry) { return contains_held_secret(entry.first); });
    result.modelPrices = std::move(*prices);
  }
  result.usedSavedKey = used_saved;
  result.message = "连接成功，发现 " + std::to_string(result.models.size()) + " 个模型";
  return result;
}

}  // namespace helmwise
