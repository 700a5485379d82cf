// The gateway's model-list reader on arbitrary bodies: no crash; a list it
// accepts holds 1 to 2000 entries with trimmed, distinct ids in byte order
// and modalities that are trimmed, lower-case and never empty.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utf8.h"
#include "setup/gateway_models.h"

namespace {

using namespace helmwise;

bool is_clean_word(std::string_view word, bool lower) {
  if (word.empty() || trim_unicode(word) != word) return false;
  if (lower && ascii_lower(word) != word) return false;
  return is_valid_utf8(word);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  for (std::string_view base : {"https://gw.test/v1", "http://127.0.0.1:11434/v1"}) {
    auto entries = read_router_models(body, base);
    if (!entries.ok()) {
      if (entries.error().empty()) std::abort();
      continue;
    }
    if (entries->empty() || entries->size() > kMaxRouterModels) std::abort();
    for (std::size_t i = 0; i < entries->size(); ++i) {
      const RouterModelEntry& entry = (*entries)[i];
      if (!is_clean_word(entry.id, false)) std::abort();
      if (i > 0 && !((*entries)[i - 1].id < entry.id)) std::abort();
      if (entry.input_modalities) {
        if (entry.input_modalities->empty()) std::abort();
        for (const auto& word : *entry.input_modalities) {
          if (!is_clean_word(word, true)) std::abort();
        }
      }
    }
    ModelModalities modalities = collect_model_modalities(*entries);
    if (modalities.size() > entries->size()) std::abort();
  }
  return 0;
}
