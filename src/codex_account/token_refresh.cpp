#include "codex_account/token_refresh.h"

#include <algorithm>
#include <chrono>

#include "codex_account/codex_auth.h"
#include "codex_account/failure_texts.h"
#include "codex_account/usage.h"
#include "common/atomic_write.h"
#include "common/http.h"
#include "common/url.h"
#include "common/utf8.h"
#include "helmwise/account_config.h"
#include "os/folder_listing.h"
#include "os/fs.h"

namespace helmwise {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

struct RefreshResponse {
  std::optional<std::string> id_token;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
};

// Every key optional, null as absent, others skipped; a listed key with a
// value that is no string makes the reply unusable (repeated keys are the
// strict reader's to refuse).
std::optional<RefreshResponse> decode_refresh_response(std::string_view body) {
  auto value = json::parse(body);
  if (!value || !value->is_object()) return std::nullopt;
  RefreshResponse reply;
  const std::pair<const char*, std::optional<std::string>*> slots[] = {
      {"id_token", &reply.id_token},
      {"access_token", &reply.access_token},
      {"refresh_token", &reply.refresh_token}};
  for (const auto& [key, slot] : slots) {
    auto it = value->find(key);
    if (it == value->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *slot = it->get<std::string>();
  }
  return reply;
}

bool is_refresh_loopback(const Url& url) {
  return url.host == "localhost" || url.host == "127.0.0.1" || url.host == "[::1]";
}

// The login file read for a write-back: steps that must all pass before the
// file may be replaced. Run before the exchange and again after it.
struct LoadedAuth {
  json::Value document;
  std::size_t size = 0;
};

Result<LoadedAuth> load_auth_for_write_back(const fs::path& auth_path) {
  // A failed look is no refusal here: the read below reports it.
  auto link = os::entry_info(auth_path, /*follow_links=*/false);
  if (link && *link && (*link)->kind == os::EntryKind::symlink) {
    return failure(kAuthIsLink);
  }
  if (Status inside = check_auth_path_inside_home(auth_path); !inside) {
    return std::move(inside).take_failure();
  }
  auto text = os::read_file(auth_path);
  if (!text) return failure(kAuthReadFailed + text.error());
  auto document = json::parse(*text);
  if (!document) {
    return failure(kAuthCorruptForWriteBack + document.error() + "）");
  }
  auto tokens = document->is_object() ? document->find("tokens") : document->end();
  if (!document->is_object() || tokens == document->end() || !tokens->is_object()) {
    return failure(kAuthNoTokens);
  }
  return LoadedAuth{std::move(*document), text->size()};
}

// Replacing a file keeps its mode, so a login file the user made read-only
// would silently stay writable only for this program; refuse it instead.
Status check_auth_mode_writable(const fs::path& auth_path) {
  auto status = os::probe_path(auth_path, /*follow_links=*/true);
  if (!status) return failure(kAuthReadFailed + status.error());
  if ((status->mode & 0222) == 0) {
    return failure(kAuthReadOnly);
  }
  return {};
}

// Everything a write-back needs, checked and its space held, so that new
// tokens are never issued only to be dropped. The held temp file is the one
// the write-back renames onto auth.json.
Result<HeldReplacement> prepare_write_back(const fs::path& auth_path) {
  auto loaded = load_auth_for_write_back(auth_path);
  if (!loaded) return std::move(loaded).take_failure();
  if (Status writable = check_auth_mode_writable(auth_path); !writable) {
    return std::move(writable).take_failure();
  }
  // A compact file grows when written in the indented layout.
  auto layout = serialize_auth_document(loaded->document);
  if (!layout) return std::move(layout).take_failure();
  const std::size_t size = std::max(loaded->size, layout->size()) + kAuthWriteBackRoom;
  auto held = HeldReplacement::hold(auth_path, size);
  if (!held) {
    return failure(kAuthFolderReadOnly + held.error());
  }
  return held;
}

// The token endpoint as it will be called: trimmed, parsed, and on a
// channel that keeps the refresh token private.
struct RefreshEndpoint {
  std::string address;
  Url url;
};

Result<RefreshEndpoint> check_refresh_endpoint(std::string_view token_url) {
  // Slashes and blanks are taken off the end together, so an address made
  // of nothing else reads as unset rather than as a malformed one.
  std::string_view address = trim_unicode(token_url);
  for (std::string_view before; before != address;) {
    before = address;
    address = trim_unicode(strip_trailing_slashes(address));
  }
  if (address.empty()) return failure(kRefreshUrlMissing);
  auto url = parse_url(address);
  if (!url) return failure(kRefreshUrlMalformed);
  if (!(url->scheme == "https" || (url->scheme == "http" && is_refresh_loopback(*url)))) {
    return failure(kRefreshUrlInsecure);
  }
  return RefreshEndpoint{std::string(address), std::move(*url)};
}

// Sends the refresh token to the endpoint and answers the reply, which
// carries an access token at least.
Result<RefreshResponse> exchange_refresh_token(const RefreshEndpoint& endpoint,
                                               const std::string& refresh_token) {
  json::Value body = json::Value::object();
  body["client_id"] = build::kCodexOAuthClientId;
  body["grant_type"] = "refresh_token";
  body["refresh_token"] = refresh_token;
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint.address;
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  request.body = body.dump();

  auto sent =
      account_service_client(endpoint.url).send_bounded(request, [](const HttpResponse& head) {
        return head.status < 400 ? std::optional(kRefreshBodyLimit) : std::nullopt;
      });
  if (!sent) return failure(kRefreshUnreachable + sent.error().describe());
  const long status = sent->head.status;
  if (status == 401 || status == 403) return failure(kRefreshAuthExpired);
  if (status >= 400) return failure(kRefreshHttpStatus + std::to_string(status));
  if (sent->body.over_limit()) return failure(kRefreshReplyTooLarge);
  if (sent->read_error) return failure(kRefreshReadFailed + sent->read_error->describe());

  auto reply = decode_refresh_response(sent->body.bytes());
  if (!reply) return failure(kRefreshReplyNotJson);
  if (!reply->access_token || trim_unicode(*reply->access_token).empty()) {
    return failure(kRefreshNoAccessToken);
  }
  return std::move(*reply);
}

// Puts the new tokens into auth.json, read afresh so that changes made
// during the exchange are kept, and replaces the file in one step through
// the temp file held for it.
Status write_back_tokens(const fs::path& auth_path, const RefreshResponse& reply,
                         const os::Clock& clock, HeldReplacement& held) {
  auto loaded = load_auth_for_write_back(auth_path);
  if (!loaded) return std::move(loaded).take_failure();
  json::Value& document = loaded->document;
  json::Value& tokens = document["tokens"];
  tokens["access_token"] = std::string(trim_unicode(*reply.access_token));
  for (const auto& [key, value] :
       {std::pair{"id_token", &reply.id_token}, std::pair{"refresh_token", &reply.refresh_token}}) {
    if (*value && !trim_unicode(**value).empty()) {
      tokens[key] = std::string(trim_unicode(**value));
    }
  }
  auto now = current_time_text(clock);
  if (!now) return std::move(now).take_failure();
  document["last_refresh"] = *now;
  auto text = serialize_auth_document(document);
  if (!text) return std::move(text).take_failure();
  if (Status written = held.commit(*text); !written) {
    return failure(kAuthWriteBackFailed + written.error());
  }
  return {};
}

}  // namespace

std::string resolve_refresh_token_url() {
  auto raw = os::get_env("CODEX_REFRESH_TOKEN_URL_OVERRIDE");
  if (raw && is_valid_utf8(*raw)) {
    std::string_view url = trim_unicode(*raw);
    if (!url.empty()) return std::string(url);
  }
  return build::kCodexRefreshTokenUrl;
}

Result<std::string> serialize_auth_document(const json::Value& document) {
  try {
    // The std::map-backed document orders every object's members by key bytes.
    const nlohmann::json sorted = nlohmann::json::parse(document.dump());
    return sorted.dump(2);
  } catch (const std::exception& e) {
    return failure(kAuthSerializeFailed + std::string(e.what()));
  }
}

Result<std::string> refresh_codex_tokens(const fs::path& auth_path,
                                         const std::optional<std::string>& refresh_token,
                                         std::string_view token_url, const os::Clock& clock) {
  if (!refresh_token) return failure(kNoRefreshToken);
  auto endpoint = check_refresh_endpoint(token_url);
  if (!endpoint) return std::move(endpoint).take_failure();
  if (os::has_control_character(*refresh_token)) {
    return failure(kRefreshTokenUnfit);
  }
  // The write-back is checked and its space held before any token is
  // exchanged; every return below removes the held file unless it was renamed.
  auto held = prepare_write_back(auth_path);
  if (!held) return std::move(held).take_failure();
  auto reply = exchange_refresh_token(*endpoint, *refresh_token);
  if (!reply) return std::move(reply).take_failure();
  if (Status written = write_back_tokens(auth_path, *reply, clock, *held); !written) {
    return std::move(written).take_failure();
  }
  return *reply->access_token;
}

}  // namespace helmwise
