// The record arguments as the command layer binds them: found under the
// command's key, decoded by name or by position, refused in the framework's
// words.
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "contracts/requests.h"
#include "shell/command_table.h"
#include "shell/rows/rows.h"

namespace helmwise {
namespace {

// A failed expectation does not stop the test, so bad text yields a default value here and a
// failed result is never dereferenced.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// The command that takes each record, and the key its argument travels
// under (as their rows bind them).
template <class R>
struct Taker;
// Each use specializes Taker for one record. The primary template is only declared, so binding a
// record that has no entry fails to compile.
#define HELMWISE_TAKER(R, command_name, key_name)        \
  template <>                                            \
  struct Taker<R> {                                      \
    static constexpr const char* command = command_name; \
    static constexpr const char* key = key_name;         \
  };
// SetupOptions travels under "options"; the other records use "request".
HELMWISE_TAKER(SetupOptions, "start_setup", "options")
HELMWISE_TAKER(GatewayProbeRequest, "discover_models", "request")
HELMWISE_TAKER(DiagnosticExportRequest, "export_diagnostics", "request")
HELMWISE_TAKER(RepairPlanRequest, "get_repair_plan", "request")
HELMWISE_TAKER(RepairRunRequest, "run_repair", "request")
HELMWISE_TAKER(LifecycleActionRequest, "run_lifecycle_action", "request")
HELMWISE_TAKER(ThemeImageRequest, "import_theme_image", "request")
HELMWISE_TAKER(PlatformLoginRequest, "platform_login", "request")
HELMWISE_TAKER(PlatformRegisterRequest, "platform_register", "request")
#undef HELMWISE_TAKER

// Binds one call of R's command and runs its work; the record the work was
// given, or the refusal.
template <class R>
Result<R> bind_call(ipc::Invocation call) {
  // The refusal texts quote the name of the call, so it has to be set before binding. The call was
  // taken by value, which leaves the caller's own untouched.
  call.name = Taker<R>::command;
  std::optional<R> got;
  // The handler can return only JSON, so the record leaves through the captured optional. The
  // capture is by reference, so the work must run before this function returns.
  CommandBinder bind = bind_record_arg<R>(Taker<R>::key, [&got](R record, CommandContext&) {
    got = std::move(record);
    return json::Value(nullptr);
  });
  auto work = bind(call);
  // After a refusal no work exists and got is still empty, so the failure must be returned before
  // anything dereferences it.
  if (!work) return std::move(work).take_failure();
  // Running the work is what fills got; its JSON result is always null and is dropped.
  CommandContext ctx;
  (void)(*work)(ctx);
  return std::move(*got);
}

template <class R>
Result<R> bind_args(std::string_view args) {
  ipc::Invocation call;
  call.args = parse(args);
  return bind_call<R>(std::move(call));
}

// The refusal text of a call, or "" when it decoded.
template <class R>
std::string refusal(std::string_view args) {
  // The expected refusals are not empty, so a call that decodes by mistake still fails the
  // comparison in the tests.
  auto r = bind_args<R>(args);
  return r.ok() ? "" : r.error();
}

template <class R>
R decoded(std::string_view args) {
  // EXPECT and not ASSERT, because a fatal assertion can return only from a void function. After a
  // failure the caller gets a default record and goes on to its own comparison.
  auto r = bind_args<R>(args);
  EXPECT_TRUE(r.ok()) << args << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? *r : R{};
}

// Only the gateway is required. Left out, model and key become empty, noAuth false and
// installChatgpt true, whichever form the call uses.
TEST(Requests, SetupOptionsByNameAndByPosition) {
  struct Case {
    const char* args;
    SetupOptions want;
  };
  // The expected values stand in declared order: gateway, model, key, noAuth, installChatgpt. So
  // ["g","m"] fills the first two and leaves the other three at their defaults. In the last case "
  // g " keeps its spaces, which shows that binding does not trim.
  const Case cases[] = {
      {R"({"options":{"gateway":"g"}})", {"g", "", "", false, true}},
      {R"({"options":["g","m"]})", {"g", "m", "", false, true}},
      {R"({"options":["g","m","k",true,false]})", {"g", "m", "k", true, false}},
      // Unknown keys, other letter case and wrong types under unknown keys
      // are all skipped; so are other arguments of the call.
      {R"({"options":{"noAuth":true,"gateway":" g ","Model":5,"extra":null,"installChatgpt":false,
           "key":"k","model":"m"},"other":[1]})",
       {" g ", "m", "k", true, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decoded<SetupOptions>(c.args), c.want) << c.args;
  }
}

// Each multi-field object lists its keys in reverse of the declared order, so a decoder that
// filled fields in the order they arrive would fail.
TEST(Requests, EveryRecordFillsItsFieldsInDeclaredOrder) {
  // The array form pins the field order; the object form the key names.
  auto both = [](auto want, const char* object, const char* array) {
    using R = decltype(want);
    // The record type is deduced from the expected value, so one lambda serves every record.
    EXPECT_EQ(decoded<R>(object), want) << object;
    EXPECT_EQ(decoded<R>(array), want) << array;
  };
  both(GatewayProbeRequest{"g", "k", true},
       R"({"request":{"useSavedKey":true,"key":"k","gateway":"g"}})",
       R"({"request":["g","k",true]})");
  both(
      DiagnosticExportRequest{"CA-1", "E", "setup", "retry"},
      R"({"request":{"suggestedAction":"retry","errorStage":"setup","errorCode":"E","supportId":"CA-1"}})",
      R"({"request":["CA-1","E","setup","retry"]})");
  both(RepairPlanRequest{"E"}, R"({"request":{"errorCode":"E"}})", R"({"request":["E"]})");
  // Both fields are strings, so swapping them would raise no type error; only comparing the whole
  // record reveals it.
  both(RepairRunRequest{"a", "E"}, R"({"request":{"errorCode":"E","actionId":"a"}})",
       R"({"request":["a","E"]})");
  both(LifecycleActionRequest{"remove", "确认"},
       R"({"request":{"confirmation":"确认","actionId":"remove"}})",
       R"({"request":["remove","确认"]})");
  both(
      ThemeImageRequest{"a.png", "image/png", "data:image/png;base64,AA=="},
      R"({"request":{"dataUrl":"data:image/png;base64,AA==","mimeType":"image/png","fileName":"a.png"}})",
      R"({"request":["a.png","image/png","data:image/png;base64,AA=="]})");
  both(PlatformLoginRequest{"u@x.cn", "pw"}, R"({"request":{"password":"pw","email":"u@x.cn"}})",
       R"({"request":["u@x.cn","pw"]})");
  both(PlatformRegisterRequest{"u@x.cn", "n", "pw", "R1"},
       R"({"request":{"referralCode":"R1","password":"pw","name":"n","email":"u@x.cn"}})",
       R"({"request":["u@x.cn","n","pw","R1"]})");
}

TEST(Requests, RecordsWithoutRequiredFieldsDecodeFromNothing) {
  // With no required field, an empty object and an empty array both give the default record. For a
  // record such as SetupOptions the same input is refused.
  for (const char* args : {R"({"request":{}})", R"({"request":[]})"}) {
    EXPECT_EQ(decoded<DiagnosticExportRequest>(args), DiagnosticExportRequest{}) << args;
    EXPECT_EQ(decoded<RepairPlanRequest>(args), RepairPlanRequest{}) << args;
  }
}

// A missing code and an explicit null both decode to no value, while an empty string stays a value
// of its own.
TEST(Requests, ReferralCodeIsOptionalAndNullable) {
  struct Case {
    const char* tail;
    std::optional<std::string> want;
  };
  // Each tail closes the inner request object itself, after adding the optional member if there is
  // one.
  const Case cases[] = {
      {R"(})", std::nullopt},
      {R"(,"referralCode":null})", std::nullopt},
      {R"(,"referralCode":"ABC"})", "ABC"},
      {R"(,"referralCode":""})", ""},
  };
  for (const Case& c : cases) {
    // The last "}" closes the outer object. With the third tail the text becomes
    // {"request":{"email":"e","name":"n","password":"p","referralCode":"ABC"}}.
    std::string args =
        std::string(R"({"request":{"email":"e","name":"n","password":"p")") + c.tail + "}";
    EXPECT_EQ(decoded<PlatformRegisterRequest>(args).referralCode, c.want) << args;
  }
  EXPECT_EQ(decoded<PlatformRegisterRequest>(R"({"request":["e","n","p",null]})").referralCode,
            std::nullopt);
  // Three elements are enough because the trailing code is optional. Two are refused, and that
  // refusal in RefusalTexts still says "with 4 elements", so it names the full count and not the
  // minimum.
  EXPECT_EQ(decoded<PlatformRegisterRequest>(R"({"request":["e","n","p"]})").referralCode,
            std::nullopt);
}

// Pins the refusals word for word, and with them the order of the checks: first the argument key,
// then the argument's own type, then its elements or members.
TEST(Requests, RefusalTexts) {
  using Decode = std::function<std::string(std::string_view)>;
  // std::function hides the record type, so calls for different records fit in one table.
  const Decode setup = refusal<SetupOptions>;
  struct Case {
    Decode decode;
    const char* args;
    const char* want;
  };
  // Keys match exactly, so "Options" counts as missing, and an array in place of the arguments
  // object gives the same refusal. By position, too few elements name the struct and its full
  // size, while too many, such as 6 for the 5 fields of SetupOptions, give "expected fewer
  // elements in array". By name, gateway sorts before model, so {"model":null,"gateway":7} is
  // refused for the 7 and not for the null. Missing fields are reported only once the members
  // present have decoded.
  const Case cases[] = {
      // The argument key itself.
      {setup, R"({})", "command start_setup missing required key options"},
      {setup, R"({"Options":{"gateway":"g"}})", "command start_setup missing required key options"},
      {refusal<RepairRunRequest>, R"({"options":{"actionId":"a"}})",
       "command run_repair missing required key request"},
      {refusal<RepairPlanRequest>, R"([{"errorCode":"E"}])",
       "command get_repair_plan missing required key request"},
      // The argument's own type.
      {setup, R"({"options":null})",
       "invalid args `options` for command `start_setup`: invalid type: null, expected struct "
       "SetupOptions"},
      {refusal<GatewayProbeRequest>, R"({"request":"g"})",
       "invalid args `request` for command `discover_models`: invalid type: string \"g\", "
       "expected struct GatewayProbeRequest"},
      {refusal<DiagnosticExportRequest>, R"({"request":true})",
       "invalid args `request` for command `export_diagnostics`: invalid type: boolean `true`, "
       "expected struct DiagnosticExportRequest"},
      {refusal<LifecycleActionRequest>, R"({"request":2.5})",
       "invalid args `request` for command `run_lifecycle_action`: invalid type: floating point "
       "`2.5`, expected struct LifecycleActionRequest"},
      // By position.
      {setup, R"({"options":[]})",
       "invalid args `options` for command `start_setup`: invalid length 0, expected struct "
       "SetupOptions with 5 elements"},
      {setup, R"({"options":["g","m","k",false,true,"x"]})",
       "invalid args `options` for command `start_setup`: invalid length 6, expected fewer "
       "elements in array"},
      {refusal<ThemeImageRequest>, R"({"request":["a.png","image/png"]})",
       "invalid args `request` for command `import_theme_image`: invalid length 2, expected "
       "struct ThemeImageRequest with 3 elements"},
      {refusal<PlatformRegisterRequest>, R"({"request":["e","n"]})",
       "invalid args `request` for command `platform_register`: invalid length 2, expected "
       "struct PlatformRegisterRequest with 4 elements"},
      {refusal<RepairPlanRequest>, R"({"request":["E","F"]})",
       "invalid args `request` for command `get_repair_plan`: invalid length 2, expected fewer "
       "elements in array"},
      {setup, R"({"options":["g",false]})",
       "invalid args `options` for command `start_setup`: invalid type: boolean `false`, "
       "expected a string"},
      // By name.
      {setup, R"({"options":{"gateway":"g","model":null}})",
       "invalid args `options` for command `start_setup`: invalid type: null, expected a string"},
      {setup, R"({"options":{"gateway":"g","noAuth":1}})",
       "invalid args `options` for command `start_setup`: invalid type: integer `1`, expected a "
       "boolean"},
      {setup, R"({"options":{"installChatgpt":"yes","gateway":"g"}})",
       "invalid args `options` for command `start_setup`: invalid type: string \"yes\", "
       "expected a boolean"},
      {setup, R"({"options":{"Gateway":"g"}})",
       "invalid args `options` for command `start_setup`: missing field `gateway`"},
      // Members are taken in ascending key order, not document order.
      {setup, R"({"options":{"model":null,"gateway":7}})",
       "invalid args `options` for command `start_setup`: invalid type: integer `7`, expected a "
       "string"},
      // A wrong type is found before a missing required field.
      {refusal<PlatformLoginRequest>, R"({"request":{"password":[]}})",
       "invalid args `request` for command `platform_login`: invalid type: sequence, expected a "
       "string"},
      {refusal<PlatformRegisterRequest>, R"({"request":{"email":"e","name":"n","referralCode":5}})",
       "invalid args `request` for command `platform_register`: invalid type: integer `5`, "
       "expected a string"},
      {refusal<PlatformRegisterRequest>,
       R"({"request":{"email":"e","name":"n","referralCode":{}}})",
       "invalid args `request` for command `platform_register`: invalid type: map, expected a "
       "string"},
      // Required fields are looked for in declared order.
      {refusal<PlatformRegisterRequest>, R"({"request":{"password":"p"}})",
       "invalid args `request` for command `platform_register`: missing field `email`"},
      {refusal<PlatformRegisterRequest>, R"({"request":{"email":"e","name":"n"}})",
       "invalid args `request` for command `platform_register`: missing field `password`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.decode(c.args), c.want) << c.args;
  }
}

// DiagnosticExportRequest and RepairPlanRequest are left out because they have no required field
// and accept an empty object.
TEST(Requests, EmptyObjectNamesTheFirstRequiredField) {
  const std::string args = R"({"request":{}})";
  EXPECT_EQ(refusal<GatewayProbeRequest>(args),
            "invalid args `request` for command `discover_models`: missing field `gateway`");
  EXPECT_EQ(refusal<RepairRunRequest>(args),
            "invalid args `request` for command `run_repair`: missing field `actionId`");
  EXPECT_EQ(refusal<LifecycleActionRequest>(args),
            "invalid args `request` for command `run_lifecycle_action`: missing field `actionId`");
  EXPECT_EQ(refusal<ThemeImageRequest>(args),
            "invalid args `request` for command `import_theme_image`: missing field `fileName`");
  EXPECT_EQ(refusal<PlatformLoginRequest>(args),
            "invalid args `request` for command `platform_login`: missing field `email`");
  EXPECT_EQ(refusal<PlatformRegisterRequest>(args),
            "invalid args `request` for command `platform_register`: missing field `email`");
  // Kept apart from the shared args because this record is looked up under "options"; with
  // "request" the refusal would be about the missing key instead.
  EXPECT_EQ(refusal<SetupOptions>(R"({"options":{}})"),
            "invalid args `options` for command `start_setup`: missing field `gateway`");
}

TEST(Requests, BytesPayloadIsRefusedWithTheCommandAndKey) {
  // No arguments are set: the flag alone brings the refusal, ahead of the missing-key text.
  // bind_call takes a copy, so the same invocation serves both records.
  ipc::Invocation bytes;
  bytes.bytes_payload = true;
  EXPECT_EQ(bind_call<SetupOptions>(bytes).error(),
            "command start_setup expected a value for key options but the IPC call used a bytes "
            "payload");
  EXPECT_EQ(bind_call<PlatformLoginRequest>(bytes).error(),
            "command platform_login expected a value for key request but the IPC call used a "
            "bytes payload");
}

// Every name the page may call has its row: none is refused as unknown.
TEST(Requests, EveryCommandNameHasARow) {
  const CommandTable table = build_command_table();
  // Checks one direction only: a row whose name is absent from kCommandNames would go unnoticed
  // here.
  for (std::string_view name : kCommandNames) EXPECT_NE(table.find(name), nullptr) << name;
}

// The real rows bind their records under their own keys.
TEST(Requests, TheTableRowsBindUnderTheirKeys) {
  // The tests above take command and key from Taker, which is written by hand in this file. Going
  // through the built table checks that the rows agree with it for these three commands.
  const CommandTable table = build_command_table();
  struct Case {
    const char* command;
    const char* want;
  };
  const Case cases[] = {
      {"start_setup", "command start_setup missing required key options"},
      {"discover_models", "command discover_models missing required key request"},
      {"run_lifecycle_action", "command run_lifecycle_action missing required key request"},
  };
  for (const Case& c : cases) {
    const CommandRow* row = table.find(c.command);
    // Fatal, because the row is dereferenced below.
    ASSERT_NE(row, nullptr) << c.command;
    ipc::Invocation call;
    call.name = c.command;
    // Both keys differ from the real ones only in their capital letter, so a row that ignored case
    // would find its argument and give another refusal.
    call.args = parse(R"({"Options":{},"Request":{}})");
    // Only binds and never runs the work, so no setup, discovery or lifecycle action starts.
    auto bound = row->bind(call);
    ASSERT_FALSE(bound.ok()) << c.command;
    EXPECT_EQ(bound.error(), c.want);
  }
}

}  // namespace
}  // namespace helmwise
