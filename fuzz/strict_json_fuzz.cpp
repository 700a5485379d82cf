// The strict reader and the state-file decoder on arbitrary bytes: no crash,
// and whatever is accepted survives a write and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/strict_json.h"
#include "setup/install_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = helmwise::json::parse(text);
  if (value.ok()) {
    std::string again = value->dump();
    auto reread = helmwise::json::parse(again);
    if (!reread.ok() || *reread != *value) std::abort();
  }
  auto state = helmwise::deserialize_install_state(text);
  if (state.ok()) {
    auto back = helmwise::deserialize_install_state(helmwise::serialize_install_state(*state));
    if (!back.ok() || !(*back == *state)) std::abort();
  }
  return 0;
}
