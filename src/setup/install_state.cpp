/*
 * Converts the routing state between its struct and its JSON file, with kFields as the one
 * description that both reading and writing follow. Saving runs the new text through the same
 * deserializer that read_install_state uses, so the two directions cannot drift apart unnoticed.
 * Revoking the Responses evidence is a read, change and save over these functions.
 */
#include "setup/install_state.h"

#include <system_error>

#include "common/app_paths.h"
#include "common/record_fields.h"
#include "common/state_file.h"
#include "common/state_read.h"
#include "common/strict_json.h"
#include "common/utf8.h"
#include "os/fs.h"
#include "setup/failure_texts.h"

namespace helmwise {
namespace {
using json::field;
using json::Need;

// Required keys are looked for in declared order, which puts installedAt
// last. The optional texts and an empty model map are left out of the file.
constexpr auto kFields = json::record(
    "InstallState", field("version", &InstallState::version, Need::Required),
    field("providerId", &InstallState::providerId, Need::Required),
    field("providerDisplayName", &InstallState::providerDisplayName, Need::Required),
    field("model", &InstallState::model, Need::Required),
    field("gatewayBaseUrl", &InstallState::gatewayBaseUrl, Need::Required),
    field("tokenMode", &InstallState::tokenMode, Need::Required),
    field("wireApi", &InstallState::wireApi, Need::Required),
    field("availableModels", &InstallState::availableModels),
    field("modelInputModalities", &InstallState::modelInputModalities, Need::OmitEmpty),
    field("keyPath", &InstallState::keyPath, Need::OmitEmpty),
    field("secretStorage", &InstallState::secretStorage, Need::OmitEmpty),
    field("modelCatalogPath", &InstallState::modelCatalogPath, Need::OmitEmpty),
    field("responsesVerifiedAt", &InstallState::responsesVerifiedAt, Need::OmitEmpty),
    field("responsesProtocol", &InstallState::responsesProtocol, Need::OmitEmpty),
    field("transactionId", &InstallState::transactionId, Need::OmitEmpty),
    field("installedAt", &InstallState::installedAt, Need::Required));
}  // namespace

Result<InstallState> deserialize_install_state(std::string_view raw) {
  // Duplicates are kept through parsing so that read_record can still see a key given twice;
  // merged here, the repeat would be lost before the record's rules apply.
  auto doc = json::read_document(raw, {json::Duplicates::Keep});
  if (!doc) return std::move(doc).take_failure();
  if (!doc->value.is_object()) {
    return failure("invalid type: " + json::describe_found(doc->value) +
                   ", expected struct InstallState" + json::at(doc->end));
  }
  return json::read_record(*doc, kFields);
}

std::string serialize_install_state(const InstallState& s) {
  return state_file_json(json::write(s, kFields));
}

Result<InstallState> read_install_state(const std::filesystem::path& state_dir) {
  auto raw = read_state_file(state_dir / kInstallStateFile, kRoutingStateCap);
  if (!raw) return std::move(raw).take_failure();
  // Tested on the raw bytes before parsing, so a badly encoded file gets this text and not a JSON
  // error.
  if (std::string why = utf8_error(*raw); !why.empty()) {
    return failure("stream did not contain valid UTF-8");
  }
  return deserialize_install_state(*raw);
}

Status save_install_state(const std::filesystem::path& state_dir, const InstallState& state) {
  // The folder comes first because the state file is written into it.
  if (Status made = os::create_private_folders(state_dir); !made) {
    return failure(kDataFolderFailed + made.error());
  }
  // Read back as a reader would, so a value it would refuse is never saved.
  auto reads_back = [](std::string_view text) -> Status {
    // The reader's cap, the final newline counted.
    if (text.size() + 1 > kRoutingStateCap) {
      // With a cap of 100, a text of 99 bytes passes and one of 100 is refused, since its newline
      // would make 101.
      return failure(too_large_text(kRoutingStateCap));
    }
    if (auto back = deserialize_install_state(text); !back) return std::move(back).take_failure();
    return {};
  };
  return write_state_file(state_dir / kInstallStateFile, json::write(state, kFields),
                          {"", kInstallStateCheckFailed, kInstallStateWriteFailed}, reads_back);
}

Status revoke_responses_verification(std::string_view gateway_base_url, std::string_view model) {
  auto paths = resolve_app_paths();
  if (!paths) return std::move(paths).take_failure();
  auto state = read_install_state(paths->stateDir);
  // A state that cannot be read counts as success: callers see a failure just from the path lookup
  // or the save.
  if (!state) return {};
  // Another gateway or model keeps its evidence, and a state without a verification time is not
  // rewritten.
  if (state->gatewayBaseUrl != gateway_base_url || state->model != model ||
      !state->responsesVerifiedAt) {
    return {};
  }
  // Both are cleared together, so no protocol stays behind without its verification. Being
  // OmitEmpty fields, they disappear from the saved file instead of turning into null.
  state->responsesVerifiedAt.reset();
  state->responsesProtocol.reset();
  if (auto saved = save_install_state(paths->stateDir, *state); !saved) {
    return failure(kResponsesEvidenceRevokeFailed + saved.error());
  }
  return {};
}

}  // namespace helmwise
