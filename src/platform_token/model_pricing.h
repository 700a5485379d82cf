#pragma once

#include <chrono>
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

// The price list only decorates a model list that is already there, so a
// host that answers slowly must not hold it up: the whole request, reading
// included, ends after this long.
inline constexpr std::chrono::milliseconds kPriceRequestLimit{12000};

// The price list under `base` (GET /api/v1/models/pricing, no login).
// Nothing when the host has none or anything goes wrong on the way, running
// past `whole_request` included.
std::optional<ModelPriceTable> fetch_model_pricing(
    std::string_view base, std::chrono::milliseconds whole_request = kPriceRequestLimit);

}  // namespace helmwise
