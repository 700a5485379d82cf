#include "contracts/requests.h"

#include <array>
#include <string_view>

namespace helmwise {
namespace {
using json::FieldKind;
using json::Fields;
using json::FieldSpec;
using json::Value;

// Absent fields (nullptr) take the record's default, which the caller has
// already put in place.
void take(const Value* v, std::string& out) {
  if (v) out = v->get<std::string>();
}
void take(const Value* v, bool& out) {
  if (v) out = v->get<bool>();
}
void take(const Value* v, std::optional<std::string>& out) {
  if (v) out = v->get<std::string>();
}

// Per record: the name used in messages, its fields in declared order and
// how the decoded fields fill it.
template <class R>
struct Request;

template <>
struct Request<SetupOptions> {
  static constexpr std::string_view name = "SetupOptions";
  static constexpr std::array<FieldSpec, 5> fields{{
      {"gateway", FieldKind::String, true},
      {"model", FieldKind::String, false},
      {"key", FieldKind::String, false},
      {"noAuth", FieldKind::Bool, false},
      {"installChatgpt", FieldKind::Bool, false},
  }};
  static void fill(const Fields& f, SetupOptions& r) {
    take(f[0], r.gateway);
    take(f[1], r.model);
    take(f[2], r.key);
    take(f[3], r.noAuth);
    take(f[4], r.installChatgpt);
  }
};

template <>
struct Request<GatewayProbeRequest> {
  static constexpr std::string_view name = "GatewayProbeRequest";
  static constexpr std::array<FieldSpec, 3> fields{{
      {"gateway", FieldKind::String, true},
      {"key", FieldKind::String, false},
      {"useSavedKey", FieldKind::Bool, false},
  }};
  static void fill(const Fields& f, GatewayProbeRequest& r) {
    take(f[0], r.gateway);
    take(f[1], r.key);
    take(f[2], r.useSavedKey);
  }
};

template <>
struct Request<DiagnosticExportRequest> {
  static constexpr std::string_view name = "DiagnosticExportRequest";
  static constexpr std::array<FieldSpec, 4> fields{{
      {"supportId", FieldKind::String, false},
      {"errorCode", FieldKind::String, false},
      {"errorStage", FieldKind::String, false},
      {"suggestedAction", FieldKind::String, false},
  }};
  static void fill(const Fields& f, DiagnosticExportRequest& r) {
    take(f[0], r.supportId);
    take(f[1], r.errorCode);
    take(f[2], r.errorStage);
    take(f[3], r.suggestedAction);
  }
};

template <>
struct Request<RepairPlanRequest> {
  static constexpr std::string_view name = "RepairPlanRequest";
  static constexpr std::array<FieldSpec, 1> fields{{
      {"errorCode", FieldKind::String, false},
  }};
  static void fill(const Fields& f, RepairPlanRequest& r) { take(f[0], r.errorCode); }
};

template <>
struct Request<RepairRunRequest> {
  static constexpr std::string_view name = "RepairRunRequest";
  static constexpr std::array<FieldSpec, 2> fields{{
      {"actionId", FieldKind::String, true},
      {"errorCode", FieldKind::String, false},
  }};
  static void fill(const Fields& f, RepairRunRequest& r) {
    take(f[0], r.actionId);
    take(f[1], r.errorCode);
  }
};

template <>
struct Request<LifecycleActionRequest> {
  static constexpr std::string_view name = "LifecycleActionRequest";
  static constexpr std::array<FieldSpec, 2> fields{{
      {"actionId", FieldKind::String, true},
      {"confirmation", FieldKind::String, false},
  }};
  static void fill(const Fields& f, LifecycleActionRequest& r) {
    take(f[0], r.actionId);
    take(f[1], r.confirmation);
  }
};

template <>
struct Request<ThemeImageRequest> {
  static constexpr std::string_view name = "ThemeImageRequest";
  static constexpr std::array<FieldSpec, 3> fields{{
      {"fileName", FieldKind::String, true},
      {"mimeType", FieldKind::String, true},
      {"dataUrl", FieldKind::String, true},
  }};
  static void fill(const Fields& f, ThemeImageRequest& r) {
    take(f[0], r.fileName);
    take(f[1], r.mimeType);
    take(f[2], r.dataUrl);
  }
};

template <>
struct Request<PlatformLoginRequest> {
  static constexpr std::string_view name = "PlatformLoginRequest";
  static constexpr std::array<FieldSpec, 2> fields{{
      {"email", FieldKind::String, true},
      {"password", FieldKind::String, true},
  }};
  static void fill(const Fields& f, PlatformLoginRequest& r) {
    take(f[0], r.email);
    take(f[1], r.password);
  }
};

template <>
struct Request<PlatformRegisterRequest> {
  static constexpr std::string_view name = "PlatformRegisterRequest";
  static constexpr std::array<FieldSpec, 4> fields{{
      {"email", FieldKind::String, true},
      {"name", FieldKind::String, true},
      {"password", FieldKind::String, true},
      {"referralCode", FieldKind::NullableString, false},
  }};
  static void fill(const Fields& f, PlatformRegisterRequest& r) {
    take(f[0], r.email);
    take(f[1], r.name);
    take(f[2], r.password);
    take(f[3], r.referralCode);
  }
};

}  // namespace

template <class R>
Result<R> decode_request_value(const Value& value) {
  using Traits = Request<R>;
  auto fields = json::decode_value_record(value, Traits::name, Traits::fields);
  if (!fields) return std::move(fields).take_failure();
  R record;
  Traits::fill(*fields, record);
  return record;
}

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
