#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/result.h"
#include "setup/gateway_client.h"

namespace helmwise {

// One usable model of the gateway's list.
struct RouterModelEntry {
  std::string id;  // trimmed, never empty
  // Trimmed, ASCII lower-cased, in reply order with repeats; none when the
  // gateway reported no usable modality.
  std::optional<std::vector<std::string>> input_modalities;

  bool operator==(const RouterModelEntry&) const = default;
};

// Model id to its input modalities, in byte order of the ids.
using ModelModalities = std::map<std::string, std::vector<std::string>>;

inline constexpr std::size_t kMaxRouterModels = 2000;

// The list held no model id but ids that hold a key the running operation
// holds (a gateway that echoes the key); such ids are always left out.
inline constexpr const char* kModelIdsHoldTheKey =
    "Router /models 没有返回可用模型：返回的模型名称含有 Access Key，已全部忽略";

// GET {base}/models: 1 to 2000 entries sorted by id (bytes), the first of
// equal ids kept; an id that holds a secret some running operation holds
// (the client's key among them) is left out. Failures are the user's texts.
Result<std::vector<RouterModelEntry>> fetch_router_models(const RouterClient& client);

// The entries of a /models reply body, as fetch_router_models gives them
// (ids holding a held secret left out); `base_url` picks the text for an
// empty list.
Result<std::vector<RouterModelEntry>> read_router_models(std::string_view body,
                                                         std::string_view base_url);

// The entries that report modalities, keyed by id; never fails.
ModelModalities collect_model_modalities(const std::vector<RouterModelEntry>& entries);

}  // namespace helmwise
