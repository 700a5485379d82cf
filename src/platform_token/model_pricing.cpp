/*
 * Fetches a host's model price list and turns it into a table from model name to price.
 * fetch_model_pricing sends one GET through the platform's shared client, decode_pricing checks
 * the body entry by entry, and collect_price_map folds the entries into the table. A failure at
 * any of these steps ends as an empty optional, so a caller learns that there are no prices but
 * not why.
 */
#include "platform_token/model_pricing.h"

#include "common/strict_json.h"
#include "common/url.h"
#include "platform_token/platform_api.h"

namespace helmwise {
namespace {

// A missing price is 0; null or a text where a number is due spoils the reply.
bool read_price(const json::Value& entry, const char* key, double& out) {
  auto it = entry.find(key);
  if (it == entry.end()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

// All or nothing: one entry with a mistyped field or no `model` discards the whole list. An object
// without "prices" counts as an empty list, which is a success and not nullopt.
std::optional<std::vector<ModelPriceEntryWire>> decode_pricing(std::string_view body) {
  auto value = json::parse(body);
  if (!value || !value->is_object()) return std::nullopt;
  std::vector<ModelPriceEntryWire> entries;
  auto prices = value->find("prices");
  if (prices == value->end()) return entries;
  if (!prices->is_array()) return std::nullopt;
  for (const json::Value& e : *prices) {
    if (!e.is_object()) return std::nullopt;
    auto model = e.find("model");
    if (model == e.end() || !model->is_string()) return std::nullopt;
    ModelPriceEntryWire entry;
    entry.model = model->get<std::string>();
    if (!read_price(e, "input_per_k", entry.input_per_k) ||
        !read_price(e, "output_per_k", entry.output_per_k)) {
      return std::nullopt;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

ModelPriceTable collect_price_map(std::vector<ModelPriceEntryWire> entries) {
  ModelPriceTable table;
  for (auto& e : entries) {
    table.insert_or_assign(std::move(e.model), ModelPriceV1{e.input_per_k, e.output_per_k});
  }
  return table;
}

std::optional<ModelPriceTable> fetch_model_pricing(std::string_view base,
                                                   std::chrono::milliseconds whole_request) {
  HttpRequest request;
  request.method = "GET";
  request.url = std::string(strip_trailing_slashes(base)) + "/api/v1/models/pricing";
  request.headers = {{"Accept", "application/json"}};
  request.total_timeout = whole_request;

  auto target = parse_url(request.url);
  // With false the proxy comes from the environment alone, so the empty Url standing in for an
  // unparsable address changes nothing here.
  const HttpClient client = new_platform_http_client(target ? *target : Url{}, false);
  // Only the first part of a long body is read; it may still be a whole list.
  auto sent = exchange_platform_request(client, request, kPlatformBodyLimit, 0);
  // body_exceeds_limit is deliberately not tested: a list cut in the middle fails to parse below.
  if (!sent || sent->status != 200 || sent->read_error) return std::nullopt;

  auto entries = decode_pricing(sent->body);
  if (!entries) return std::nullopt;
  return collect_price_map(std::move(*entries));
}

}  // namespace helmwise
