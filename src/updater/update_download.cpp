#include "updater/update_download.h"

#include <algorithm>
#include <utility>

#include "helmwise/build_config.h"
#include "updater/minisign.h"
#include "updater/update_feed.h"

namespace helmwise {
namespace {

struct Fault {
  ErrorCode code;
  std::string text;
};

std::string oversized_text(std::uint64_t received) {
  return "update package exceeds the " + std::to_string(kUpdatePackageLimit) +
         " byte limit: " + std::to_string(received);
}

// Makes room for `more` bytes. The buffer never holds more than the limit,
// and it grows so that the old and the new buffer together stay within
// the limit too: doubling past half the limit jumps to the limit, never to
// twice it (a body of unknown size would otherwise cost twice the limit).
void make_room(std::string& buffer, std::size_t more) {
  const std::size_t needed = buffer.size() + more;
  if (needed <= buffer.capacity()) return;
  constexpr auto limit = static_cast<std::size_t>(kUpdatePackageLimit);
  std::size_t next = std::max(needed, buffer.capacity() * 2);
  if (next > limit / 2) next = limit;
  buffer.reserve(next);
}

}  // namespace

HttpClient update_download_client(const UpdateNetwork& network) {
  return update_http_client(network, kUpdateDownloadStall);
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

UpdateResult<UpdateStatus> download_helmwise_update(const HelmwiseUpdaterState& state,
                                                    ipc::EventSink& sink,
                                                    const UpdateNetwork& network) {
  auto begun = begin_update_download(state);
  if (!begun) return std::move(begun).error();
  emit_update_status(sink, begun->status);
  const UpdateRecord update = std::move(begun->update);

  auto fail = [&](const Fault& fault) -> UpdateResult<UpdateStatus> {
    emit_update_status(sink, record_update_failure(state, fault.code, fault.text));
    return update_error(kUpdateDownloadOp, fault.code, fault.text);
  };

  HttpRequest request;
  request.url = update.download_url;
  request.headers = update.headers;
  const bool has_accept = std::any_of(update.headers.begin(), update.headers.end(), [](auto& h) {
    return h.first.size() == 6 && (h.first == "Accept" || h.first == "accept");
  });
  if (!has_accept) request.headers.emplace_back("Accept", "application/octet-stream");
  request.download = true;

  long status = 0;
  std::optional<std::uint64_t> expected;
  std::string body;
  std::uint64_t received = 0;
  bool oversized = false;
  const auto on_head = [&](const HttpResponse& head) {
    status = head.status;
    if (status < 200 || status > 299) return false;
    if (auto length = head.header("content-length")) expected = parse_content_length(*length);
    // Room for the announced size up front, so the buffer never doubles past it.
    if (expected) {
      make_room(body, static_cast<std::size_t>(std::min(*expected, kUpdatePackageLimit)));
    }
    return true;
  };
  const auto on_chunk = [&](std::string_view chunk) {
    received += chunk.size();
    if (auto progress = record_download_progress(state, chunk.size(), expected)) {
      emit_update_status(sink, *progress);
    }
    // Past the limit the package is refused whatever it is; nothing more
    // is read and its signature is never checked.
    if (received > kUpdatePackageLimit) {
      oversized = true;
      return false;
    }
    make_room(body, chunk.size());
    body.append(chunk);
    return true;
  };
  auto response = update_download_client(network).send_streaming(request, on_head, on_chunk);
  if (status != 0 && (status < 200 || status > 299)) {
    return fail({ErrorCode::UPDATE_DOWNLOAD_FAILED,
                 "`Download request failed with status: " + http_status_text(status) + "`"});
  }
  if (oversized) {
    std::string().swap(body);
    return fail({ErrorCode::UPDATE_DOWNLOAD_FAILED, oversized_text(received)});
  }
  if (!response) {
    std::string().swap(body);
    return fail({ErrorCode::UPDATE_DOWNLOAD_FAILED, response.error().describe()});
  }

  if (Status verified = verify_minisign_signature(state.config ? state.config->public_key : "",
                                                  update.signature, body);
      !verified) {
    return fail({ErrorCode::UPDATE_SIGNATURE_INVALID, std::move(verified).error()});
  }
  UpdateStatus finished = finish_update_download(state, std::move(body));
  emit_update_status(sink, finished);
  return finished;
}

}  // namespace helmwise
