// The updater's readers of outside text: the release feed, the receipt file
// and the minisign key and signature files. No crash; a receipt that reads
// is written back to a text that reads as the same receipt, and every
// semantic version equals itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/secret_envelope.h"
#include "updater/minisign.h"
#include "updater/update_feed.h"
#include "updater/update_receipt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace helmwise;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)read_update_feed(text, "0.9.16", {{"X-Update-Channel", "stable"}});
  if (auto version = parse_semantic_version(text)) {
    if (compare_semantic_versions(*version, *version) != 0) std::abort();
  }
  (void)canonical_rfc3339(text);

  if (auto receipt = parse_update_receipt(text); receipt.ok()) {
    auto again = parse_update_receipt(update_receipt_text(*receipt));
    if (!again.ok() || *again != *receipt) std::abort();
  }

  // The text as a signature file (and, split at the first NUL, a key file
  // before it), each wrapped as the feed and the build carry them.
  const std::size_t split = text.find('\0');
  const std::string_view key = split == std::string_view::npos ? text : text.substr(0, split);
  const std::string_view signature =
      split == std::string_view::npos ? text : text.substr(split + 1);
  (void)verify_minisign_signature(base64_encode(key), base64_encode(signature), "package");
  (void)verify_minisign_signature(key, signature, "package");
  return 0;
}
