/*
 * Runs one update check from start to finish: it asks the release feed for a newer version, vets
 * the download address of what comes back and records the outcome in the updater state. Each state
 * change is followed by an event to the sink, so listeners see the start and then either a failure
 * or the finished status. The feed query itself touches neither state nor sink; it hands back a
 * record, nothing, or an error text, and the caller turns that into the recorded outcome.
 */
#include "updater/update_check.h"

#include "helmwise/build_config.h"
#include "updater/failure_texts.h"
#include "updater/update_feed.h"

namespace helmwise {
namespace {

constexpr std::string_view kChannelHeader = "X-Update-Channel";

// The feed's answer: none = nothing newer. Fails with the text the status
// and the error contract carry.
Result<std::optional<UpdateRecord>> query_feed(const UpdaterConfig& config,
                                               const UpdateNetwork& network) {
  if (config.endpoint.scheme != "https") return failure("the update endpoint must use https");
  // The same list goes to the feed reader below, which stores it in the record, so the package
  // download repeats the channel header.
  const HttpHeaders extra = {{std::string(kChannelHeader), config.channel}};
  if (!fits_in_header(config.channel)) return failure("invalid header value for X-Update-Channel");

  HttpRequest request;
  request.url = config.endpoint.serialize();
  request.headers = extra;
  request.headers.emplace_back("Accept", "application/json");
  request.total_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(kUpdateCheckTimeout);
  auto response = update_http_client(network, kUpdateCheckTimeout).send(request);
  if (!response) return failure(response.error().describe());
  // Tested before the success range, which includes 204: an empty body would otherwise reach the
  // JSON reader and be reported as unreadable.
  if (response->status == 204) return std::optional<UpdateRecord>{};
  if (response->status < 200 || response->status > 299) {
    return failure("the release feed answered with status: " + http_status_text(response->status));
  }
  return read_update_feed(response->body, build::kVersion, extra);
}

}  // namespace

HttpClient update_http_client(const UpdateNetwork& network,
                              std::chrono::milliseconds read_timeout) {
  HttpClientOptions options;
  options.connect_timeout = kUpdateCheckTimeout;
  options.read_timeout = read_timeout;
  options.user_agent = std::string("helmwise-updater/") + build::kVersion;
  options.proxy = proxy_from_all_proxy_variables();
  options.redirects = HttpClientOptions::Redirects::HttpsOnly;
  options.ca_pem = network.ca_pem;
  return HttpClient(std::move(options));
}

UpdateResult<UpdateStatus> check_for_helmwise_update(const HelmwiseUpdaterState& state,
                                                     ipc::EventSink& sink,
                                                     const UpdateNetwork& network) {
  if (!state.config) {
    return update_error(
        kUpdateCheckOp, ErrorCode::UPDATE_NOT_CONFIGURED,
        state.config_error.value_or("update endpoint and public key are not configured"));
  }
  const UpdaterConfig config = *state.config;

  // Once this succeeds a check is under way, so each later exit must record a failure or a finish.
  // A refusal here returns without an event.
  auto begun = begin_update_check(state);
  if (!begun) return std::move(begun).error();
  emit_update_status(sink, *begun);

  auto fail = [&](const std::string& text) -> UpdateResult<UpdateStatus> {
    emit_update_status(sink, record_update_failure(state, ErrorCode::UPDATE_CHECK_FAILED, text));
    return update_error(kUpdateCheckOp, ErrorCode::UPDATE_CHECK_FAILED, text);
  };

  auto answer = query_feed(config, network);
  if (!answer) return fail(std::move(answer).error());
  // An empty answer means up to date and skips this block. Otherwise the address is vetted before
  // the record is handed to the state, so a refused address ends as a failed check and not as an
  // available update.
  if (*answer) {
    auto url = parse_url((*answer)->download_url);
    if (!url) return fail(kUpdateDownloadUrlInvalid);
    if (Status allowed = validate_update_url(*url, config.allow_loopback_http); !allowed) {
      return fail(std::move(allowed).error());
    }
  }
  UpdateStatus finished = finish_update_check(state, std::move(*answer));
  emit_update_status(sink, finished);
  return finished;
}

}  // namespace helmwise
