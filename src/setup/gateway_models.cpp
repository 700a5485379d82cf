#include "setup/gateway_models.h"

#include <algorithm>
#include <utility>

#include "common/utf8.h"
#include "contracts/redaction.h"
#include "setup/failure_texts.h"

namespace helmwise {
namespace {

using Value = nlohmann::json;

// One element more than may be kept, so an oversized list is noticed
// without reading the rest of it.
constexpr std::size_t kModelWalkBudget = kMaxRouterModels + 1;

// Walks the elements of a "data" array, looking at no more than the budget.
struct ModelCursor {
  Value::const_iterator at;
  Value::const_iterator end;
  std::size_t budget = kModelWalkBudget;
  std::size_t secret_ids = 0;  // ids left out because they hold a key
};

// Walks the items of a JSON array: skips non-strings and blank strings and
// gives the next one trimmed and ASCII lower-cased.
struct StringCursor {
  Value::const_iterator at;
  Value::const_iterator end;
};

std::optional<std::string> next_lowercase_string(StringCursor& cursor) {
  while (cursor.at != cursor.end) {
    const Value& item = *cursor.at++;
    if (!item.is_string()) continue;
    std::string_view trimmed = trim_unicode(item.get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    return ascii_lower(trimmed);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> input_modalities_of(const Value& element) {
  auto architecture = element.find("architecture");
  if (architecture == element.end() || !architecture->is_object()) return std::nullopt;
  auto list = architecture->find("input_modalities");
  if (list == architecture->end() || !list->is_array()) return std::nullopt;
  std::vector<std::string> out;
  StringCursor cursor{list->begin(), list->end()};
  while (auto word = next_lowercase_string(cursor)) out.push_back(std::move(*word));
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<RouterModelEntry> next_router_model_entry(ModelCursor& cursor) {
  while (cursor.budget > 0 && cursor.at != cursor.end) {
    --cursor.budget;
    const Value& element = *cursor.at++;
    if (!element.is_object()) continue;
    auto id = element.find("id");
    if (id == element.end() || !id->is_string()) continue;
    std::string_view trimmed = trim_unicode(id->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    // A gateway that echoes the key as a model id would have it written
    // into the state, the catalog and Codex's settings: no model id.
    if (contains_held_secret(trimmed)) {
      ++cursor.secret_ids;
      continue;
    }
    return RouterModelEntry{std::string(trimmed), input_modalities_of(element)};
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<RouterModelEntry>> fetch_router_models(const RouterClient& client) {
  // Held while the list is read, so that an id echoing it is left out.
  HeldSecrets held;
  if (client.access_key) held.hold(*client.access_key);
  HttpRequest request;
  request.method = "GET";
  request.url = router_url(client, "models");
  request.headers = {{"Accept", "application/json"}};
  request.total_timeout = client.timeouts.models_request;

  CappedBody body(kRouterBodyLimit);
  auto reply = send_gateway_request(
      client, std::move(request), "GET /models", [&](const HttpResponse&) -> BodySink {
        return [&](std::string_view piece) { return body.take(piece); };
      });
  if (!reply) return std::move(reply).take_failure();
  auto bytes = read_body_capped(std::move(body), reply->read_error, "/models");
  if (!bytes) return std::move(bytes).take_failure();
  return read_router_models(*bytes, client.base_url);
}

Result<std::vector<RouterModelEntry>> read_router_models(std::string_view body,
                                                         std::string_view base_url) {
  auto doc = parse_gateway_json(body);
  if (!doc) return failure(kModelsNotJson);

  std::vector<RouterModelEntry> entries;
  std::size_t secret_ids = 0;
  if (doc->is_object()) {
    auto data = doc->find("data");
    if (data != doc->end() && data->is_array()) {
      ModelCursor cursor{data->begin(), data->end()};
      while (auto entry = next_router_model_entry(cursor)) entries.push_back(std::move(*entry));
      secret_ids = cursor.secret_ids;
    }
  }
  if (entries.size() > kMaxRouterModels) {
    return failure(kTooManyModels + std::to_string(kMaxRouterModels) + kTooManyModelsTail);
  }

  std::stable_sort(
      entries.begin(), entries.end(),
      [](const RouterModelEntry& a, const RouterModelEntry& b) { return a.id < b.id; });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const RouterModelEntry& a, const RouterModelEntry& b) {
                              return a.id == b.id;
                            }),
                entries.end());

  if (entries.empty()) {
    if (secret_ids > 0) return failure(kModelIdsHoldTheKey);
    if (is_local_ollama_url(base_url)) {
      return failure(kOllamaHasNoModels);
    }
    return failure(kRouterHasNoModels);
  }
  return entries;
}

ModelModalities collect_model_modalities(const std::vector<RouterModelEntry>& entries) {
  ModelModalities out;
  for (const auto& entry : entries) {
    if (entry.input_modalities) out[entry.id] = *entry.input_modalities;
  }
  return out;
}

}  // namespace helmwise
