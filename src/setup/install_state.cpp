#include "setup/install_state.h"

#include <array>
#include <system_error>

#include "common/app_paths.h"
#include "common/state_file.h"
#include "common/state_read.h"
#include "common/strict_json.h"
#include "common/utf8.h"
#include "os/fs.h"

namespace helmwise {
namespace {
using json::FieldKind;
using json::FieldSpec;

// Declared order is the write order; required keys are looked for in this
// order, which puts installedAt last.
enum Field {
  kVersion,
  kProviderId,
  kProviderDisplayName,
  kModel,
  kGatewayBaseUrl,
  kTokenMode,
  kWireApi,
  kAvailableModels,
  kModelInputModalities,
  kKeyPath,
  kSecretStorage,
  kModelCatalogPath,
  kResponsesVerifiedAt,
  kResponsesProtocol,
  kTransactionId,
  kInstalledAt,
};

constexpr std::array<FieldSpec, 16> kFields{{
    {"version", FieldKind::String, true},
    {"providerId", FieldKind::String, true},
    {"providerDisplayName", FieldKind::String, true},
    {"model", FieldKind::String, true},
    {"gatewayBaseUrl", FieldKind::String, true},
    {"tokenMode", FieldKind::String, true},
    {"wireApi", FieldKind::String, true},
    {"availableModels", FieldKind::StringList, false},
    {"modelInputModalities", FieldKind::StringListMap, false},
    {"keyPath", FieldKind::NullableString, false},
    {"secretStorage", FieldKind::NullableString, false},
    {"modelCatalogPath", FieldKind::NullableString, false},
    {"responsesVerifiedAt", FieldKind::NullableString, false},
    {"responsesProtocol", FieldKind::NullableString, false},
    {"transactionId", FieldKind::NullableString, false},
    {"installedAt", FieldKind::String, true},
}};

std::optional<std::string> opt_text(const json::Value* v) {
  if (!v) return std::nullopt;
  return v->get<std::string>();
}

std::string text(const json::Value* v) { return v->get<std::string>(); }
}  // namespace

Result<InstallState> deserialize_install_state(std::string_view raw) {
  auto doc = json::read_document(raw, {json::Duplicates::Keep});
  if (!doc) return std::move(doc).take_failure();
  if (!doc->value.is_object()) {
    return failure("invalid type: " + json::describe_found(doc->value) +
                   ", expected struct InstallState" + json::at(doc->end));
  }
  auto fields = json::decode_document_record(*doc, "InstallState", kFields);
  if (!fields) return std::move(fields).take_failure();
  const json::Fields& f = *fields;
  InstallState s;
  s.version = text(f[kVersion]);
  s.providerId = text(f[kProviderId]);
  s.providerDisplayName = text(f[kProviderDisplayName]);
  s.model = text(f[kModel]);
  s.gatewayBaseUrl = text(f[kGatewayBaseUrl]);
  s.tokenMode = text(f[kTokenMode]);
  s.wireApi = text(f[kWireApi]);
  if (f[kAvailableModels]) {
    for (const auto& m : *f[kAvailableModels]) s.availableModels.push_back(m.get<std::string>());
  }
  if (f[kModelInputModalities]) {
    for (const auto& [model, list] : f[kModelInputModalities]->items()) {
      auto& out = s.modelInputModalities[model];
      for (const auto& m : list) out.push_back(m.get<std::string>());
    }
  }
  s.keyPath = opt_text(f[kKeyPath]);
  s.secretStorage = opt_text(f[kSecretStorage]);
  s.modelCatalogPath = opt_text(f[kModelCatalogPath]);
  s.responsesVerifiedAt = opt_text(f[kResponsesVerifiedAt]);
  s.responsesProtocol = opt_text(f[kResponsesProtocol]);
  s.transactionId = opt_text(f[kTransactionId]);
  s.installedAt = text(f[kInstalledAt]);
  return s;
}

namespace {
json::Value install_state_value(const InstallState& s) {
  json::Value v = json::Value::object();
  v["version"] = s.version;
  v["providerId"] = s.providerId;
  v["providerDisplayName"] = s.providerDisplayName;
  v["model"] = s.model;
  v["gatewayBaseUrl"] = s.gatewayBaseUrl;
  v["tokenMode"] = s.tokenMode;
  v["wireApi"] = s.wireApi;
  v["availableModels"] = json::Value::array();
  for (const auto& m : s.availableModels) v["availableModels"].push_back(m);
  if (!s.modelInputModalities.empty()) {
    json::Value map = json::Value::object();
    for (const auto& [model, list] : s.modelInputModalities) map[model] = list;
    v["modelInputModalities"] = std::move(map);
  }
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) v[key] = *value;
  };
  put("keyPath", s.keyPath);
  put("secretStorage", s.secretStorage);
  put("modelCatalogPath", s.modelCatalogPath);
  put("responsesVerifiedAt", s.responsesVerifiedAt);
  put("responsesProtocol", s.responsesProtocol);
  put("transactionId", s.transactionId);
  v["installedAt"] = s.installedAt;
  return v;
}
}  // namespace

std::string serialize_install_state(const InstallState& s) {
  return state_file_json(install_state_value(s));
}

Result<InstallState> read_install_state(const std::filesystem::path& state_dir) {
  auto raw = read_state_file(state_dir / kInstallStateFile, kRoutingStateCap);
  if (!raw) return std::move(raw).take_failure();
  if (std::string why = utf8_error(*raw); !why.empty()) {
    return failure("stream did not contain valid UTF-8");
  }
  return deserialize_install_state(*raw);
}

Status save_install_state(const std::filesystem::path& state_dir, const InstallState& state) {
  if (Status made = os::create_private_folders(state_dir); !made) {
    return failure("创建数据目录失败: " + made.error());
  }
  // Read back as a reader would, so a value it would refuse is never saved.
  auto reads_back = [](std::string_view text) -> Status {
    // The reader's cap, the final newline counted.
    if (text.size() + 1 > kRoutingStateCap) {
      return failure(too_large_text(kRoutingStateCap));
    }
    if (auto back = deserialize_install_state(text); !back) return std::move(back).take_failure();
    return {};
  };
  return write_state_file(state_dir / kInstallStateFile, install_state_value(state),
                          {"", "校验Helmwise状态失败: ", "写入Helmwise状态失败: "}, reads_back);
}

Status revoke_responses_verification(std::string_view gateway_base_url, std::string_view model) {
  auto paths = resolve_app_paths();
  if (!paths) return std::move(paths).take_failure();
  auto state = read_install_state(paths->stateDir);
  if (!state) return {};
  if (state->gatewayBaseUrl != gateway_base_url || state->model != model ||
      !state->responsesVerifiedAt) {
    return {};
  }
  state->responsesVerifiedAt.reset();
  state->responsesProtocol.reset();
  if (auto saved = save_install_state(paths->stateDir, *state); !saved) {
    return failure("撤销旧 Responses 验证证据失败: " + saved.error());
  }
  return {};
}

}  // namespace helmwise
