// The command request decoders on arbitrary bytes: the strict reader's value
// is decoded as each of the nine records, both as the argument itself and
// wrapped in an object. No crash; a decoded record, written back by name
// and by position, decodes to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/strict_json.h"
#include "contracts/requests.h"

namespace {
using helmwise::json::Value;
using namespace helmwise;

Value opt(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

// Each record by name, its keys in declared order (ordered_json keeps them).
Value by_name(const SetupOptions& r) {
  return {{"gateway", r.gateway},
          {"model", r.model},
          {"key", r.key},
          {"noAuth", r.noAuth},
          {"installChatgpt", r.installChatgpt}};
}
Value by_name(const GatewayProbeRequest& r) {
  return {{"gateway", r.gateway}, {"key", r.key}, {"useSavedKey", r.useSavedKey}};
}
Value by_name(const DiagnosticExportRequest& r) {
  return {{"supportId", r.supportId},
          {"errorCode", r.errorCode},
          {"errorStage", r.errorStage},
          {"suggestedAction", r.suggestedAction}};
}
Value by_name(const RepairPlanRequest& r) { return {{"errorCode", r.errorCode}}; }
Value by_name(const RepairRunRequest& r) {
  return {{"actionId", r.actionId}, {"errorCode", r.errorCode}};
}
Value by_name(const LifecycleActionRequest& r) {
  return {{"actionId", r.actionId}, {"confirmation", r.confirmation}};
}
Value by_name(const ThemeImageRequest& r) {
  return {{"fileName", r.fileName}, {"mimeType", r.mimeType}, {"dataUrl", r.dataUrl}};
}
Value by_name(const PlatformLoginRequest& r) {
  return {{"email", r.email}, {"password", r.password}};
}
Value by_name(const PlatformRegisterRequest& r) {
  return {{"email", r.email},
          {"name", r.name},
          {"password", r.password},
          {"referralCode", opt(r.referralCode)}};
}

template <class R>
void check(const Value& value) {
  // Wrapped in an object too, as a call's arguments would carry it.
  for (const char* arg : {"options", "request"}) {
    Value call = Value::object();
    call[arg] = value;
    (void)decode_request_value<R>(call);
  }

  auto record = decode_request_value<R>(value);
  if (!record.ok()) return;
  Value object = by_name(*record);
  Value array = Value::array();
  for (const Value& field : object) array.push_back(field);
  for (const Value& again : {object, array}) {
    auto back = decode_request_value<R>(again);
    if (!back.ok() || !(*back == *record)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  if (!value.ok()) return 0;
  check<SetupOptions>(*value);
  check<GatewayProbeRequest>(*value);
  check<DiagnosticExportRequest>(*value);
  check<RepairPlanRequest>(*value);
  check<RepairRunRequest>(*value);
  check<LifecycleActionRequest>(*value);
  check<ThemeImageRequest>(*value);
  check<PlatformLoginRequest>(*value);
  check<PlatformRegisterRequest>(*value);
  return 0;
}
