#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/results.h"

namespace helmwise {

// One entry of the price list a gateway's host serves.
struct ModelPriceEntryWire {
  std::string model;
  double input_per_k = 0;
  double output_per_k = 0;

  bool operator==(const ModelPriceEntryWire&) const = default;
};

// Model name to price, in byte order of the names.
using ModelPriceTable = std::map<std::string, ModelPriceV1>;

// Every entry, as received; of entries sharing a name the last one wins.
ModelPriceTable collect_price_map(std::vector<ModelPriceEntryWire> entries);

// The price list under `base` (GET /api/v1/models/pricing, no login).
// Nothing when the host has none or anything goes wrong on the way.
std::optional<ModelPriceTable> fetch_model_pricing(std::string_view base);

}  // namespace helmwise
