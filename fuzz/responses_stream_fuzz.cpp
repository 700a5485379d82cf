// The Responses probe's event-stream reader on arbitrary bytes: no crash, and
// the verdict does not depend on how the stream was cut into pieces (all at
// once, byte by byte, or at the places the input's first bytes choose).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "setup/responses_probe.h"

namespace {

using namespace helmwise;

constexpr std::string_view kModel = "gpt-5";

// "ok" or the failure text.
std::string verdict(ResponsesStreamReader& reader) {
  Status done = reader.finish(std::nullopt);
  return done.ok() ? std::string("ok") : done.error();
}

std::string read_in_pieces(std::string_view stream, std::string_view cuts) {
  ResponsesStreamReader reader(kModel);
  std::size_t next_cut = 0;
  while (!stream.empty()) {
    std::size_t size = 1;
    if (!cuts.empty()) size += static_cast<unsigned char>(cuts[next_cut++ % cuts.size()]) % 64;
    if (!reader.take(stream.substr(0, size))) break;
    stream.remove_prefix(std::min(size, stream.size()));
  }
  return verdict(reader);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte says how many of the next bytes choose the cuts.
  std::size_t cut_bytes = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % 8;
  std::string_view cuts = input.substr(std::min<std::size_t>(1, input.size()));
  std::string_view stream = cuts.substr(std::min(cut_bytes, cuts.size()));
  cuts = cuts.substr(0, std::min(cut_bytes, cuts.size()));

  ResponsesStreamReader whole(kModel);
  (void)whole.take(stream);
  const std::string expected = verdict(whole);
  if (read_in_pieces(stream, "") != expected) std::abort();
  if (read_in_pieces(stream, cuts) != expected) std::abort();
  return 0;
}
