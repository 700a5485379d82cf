// The readers of Codex's files and of the account service's reply on
// arbitrary bytes: no crash; a decoded snapshot survives a write and a second
// read unchanged, and every thread kept has a trimmed, non-empty id.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codex_account/account_snapshot.h"
#include "codex_account/codex_auth.h"
#include "codex_account/local_data.h"
#include "codex_account/usage.h"
#include "common/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)helmwise::decode_id_token_claims(text);
  for (const auto& thread : helmwise::collect_recent_threads(text)) {
    if (thread.id.empty()) std::abort();
  }
  auto value = helmwise::json::parse(text);
  if (!value.ok()) return 0;
  (void)helmwise::parse_usage_window(&*value);
  auto snapshot = helmwise::decode_account_snapshot_v1(*value);
  if (snapshot.ok()) {
    auto again = helmwise::json::parse(helmwise::to_json_value(*snapshot).dump());
    if (!again.ok()) std::abort();
    auto back = helmwise::decode_account_snapshot_v1(*again);
    if (!back.ok() || !(*back == *snapshot)) std::abort();
  }
  return 0;
}
