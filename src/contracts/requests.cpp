/*
 * Turns the JSON argument of a command into a typed record. Each record type has a compile-time
 * table that ties JSON keys to members and marks the keys that are required. One shared template
 * hands the table for its type to json::read_record, which gives back the record or the reason for
 * refusing it. A new record needs both a table here and a line in the instantiation list at the
 * end.
 */
#include "contracts/requests.h"

#include "common/record_fields.h"

namespace helmwise {
namespace {
using json::field;
using json::Need;
using json::Value;

// Per record: the name used in messages and its fields in declared order.
template <class R>
struct Request;

// Only gateway is marked required. The struct's own initialisers start noAuth at false and
// installChatgpt at true.
template <>
struct Request<SetupOptions> {
  static constexpr auto fields =
      json::record("SetupOptions", field("gateway", &SetupOptions::gateway, Need::Required),
                   field("model", &SetupOptions::model), field("key", &SetupOptions::key),
                   field("noAuth", &SetupOptions::noAuth),
                   field("installChatgpt", &SetupOptions::installChatgpt));
};

template <>
struct Request<GatewayProbeRequest> {
  static constexpr auto fields = json::record(
      "GatewayProbeRequest", field("gateway", &GatewayProbeRequest::gateway, Need::Required),
      field("key", &GatewayProbeRequest::key),
      field("useSavedKey", &GatewayProbeRequest::useSavedKey));
};

// No key is marked required and the four strings start empty, so the command body has to expect
// empty text.
template <>
struct Request<DiagnosticExportRequest> {
  static constexpr auto fields = json::record(
      "DiagnosticExportRequest", field("supportId", &DiagnosticExportRequest::supportId),
      field("errorCode", &DiagnosticExportRequest::errorCode),
      field("errorStage", &DiagnosticExportRequest::errorStage),
      field("suggestedAction", &DiagnosticExportRequest::suggestedAction));
};

template <>
struct Request<RepairPlanRequest> {
  static constexpr auto fields =
      json::record("RepairPlanRequest", field("errorCode", &RepairPlanRequest::errorCode));
};

// The order of the fields matters as well as their names: an array argument is read by position,
// so ["a", "b"] gives actionId "a" and errorCode "b". Swapping the two fields would swap those
// values.
template <>
struct Request<RepairRunRequest> {
  static constexpr auto fields = json::record(
      "RepairRunRequest", field("actionId", &RepairRunRequest::actionId, Need::Required),
      field("errorCode", &RepairRunRequest::errorCode));
};

template <>
struct Request<LifecycleActionRequest> {
  static constexpr auto fields =
      json::record("LifecycleActionRequest",
                   field("actionId", &LifecycleActionRequest::actionId, Need::Required),
                   field("confirmation", &LifecycleActionRequest::confirmation));
};

template <>
struct Request<ThemeImageRequest> {
  static constexpr auto fields = json::record(
      "ThemeImageRequest", field("fileName", &ThemeImageRequest::fileName, Need::Required),
      field("mimeType", &ThemeImageRequest::mimeType, Need::Required),
      field("dataUrl", &ThemeImageRequest::dataUrl, Need::Required));
};

template <>
struct Request<PlatformLoginRequest> {
  static constexpr auto fields = json::record(
      "PlatformLoginRequest", field("email", &PlatformLoginRequest::email, Need::Required),
      field("password", &PlatformLoginRequest::password, Need::Required));
};

// referralCode is a std::optional, so a missing code stays distinct from an empty string.
template <>
struct Request<PlatformRegisterRequest> {
  static constexpr auto fields = json::record(
      "PlatformRegisterRequest", field("email", &PlatformRegisterRequest::email, Need::Required),
      field("name", &PlatformRegisterRequest::name, Need::Required),
      field("password", &PlatformRegisterRequest::password, Need::Required),
      field("referralCode", &PlatformRegisterRequest::referralCode));
};

}  // namespace

// The primary Request template has no body, so instantiating this for a type without a table stops
// the build.
template <class R>
Result<R> decode_request_value(const Value& value) {
  return json::read_record(value, Request<R>::fields);
}

// The template's body is visible only in this source file, so these explicit instantiations emit
// the code that callers elsewhere link to. A record left out of the list still compiles at the
// call but fails to link.
#define HELMWISE_REQUEST_RECORD(R) template Result<R> decode_request_value<R>(const Value&);

HELMWISE_REQUEST_RECORD(SetupOptions)
HELMWISE_REQUEST_RECORD(GatewayProbeRequest)
HELMWISE_REQUEST_RECORD(DiagnosticExportRequest)
HELMWISE_REQUEST_RECORD(RepairPlanRequest)
HELMWISE_REQUEST_RECORD(RepairRunRequest)
HELMWISE_REQUEST_RECORD(LifecycleActionRequest)
HELMWISE_REQUEST_RECORD(ThemeImageRequest)
HELMWISE_REQUEST_RECORD(PlatformLoginRequest)
HELMWISE_REQUEST_RECORD(PlatformRegisterRequest)

#undef HELMWISE_REQUEST_RECORD

}  // namespace helmwise
