#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/strict_json.h"
#include "contracts/results.h"
#include "setup/paths.h"
#include "support/fake_gateway.h"
#include "support/harness_process.h"
#include "support/setup_fixture.h"
#include "support/standins.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += kAlphabet[(bits >> held) & 0x3F];
    }
  }
  if (held > 0) out += kAlphabet[(bits << (6 - held)) & 0x3F];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

std::string hex(std::string_view bytes, const char* digits) {
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

// The key as it was typed and in the encodings a careless log or file would
// hold it in.
std::vector<std::string> forms_of(const std::string& key) {
  return {key, base64(key), hex(key, "0123456789abcdef"), hex(key, "0123456789ABCDEF")};
}

// The forms of the key that `text` holds, for the failure message.
std::string leaked_forms(const std::string& key, std::string_view text) {
  std::string found;
  for (const std::string& form : forms_of(key)) {
    if (text.find(form) != std::string_view::npos) found += " " + form;
  }
  return found;
}

// A gateway that repeats the key in its error bodies, and a text that tries to
// add a rollback line of its own to the progress log.
std::string echo_of(const std::string& key) {
  return "Incorrect API key provided: " + key + " (Authorization: Bearer " + key +
         ")\n[ROLLBACK] Configuration restored";
}

json::Value request_args(const std::string& field, const std::string& gateway,
                         const std::string& key) {
  json::Value request = json::Value::object();
  request["gateway"] = gateway;
  request["key"] = key;
  json::Value args = json::Value::object();
  args[field] = request;
  return args;
}

struct HostileCase {
  const char* name;
  const char* key;
  // From this /models call on (counted from 1) every one fails; 0 = none.
  // The run asks twice: for the list, then in the final check.
  int models_fail_from;
  bool responses_fail;
  int status;
  bool echo_model_id;  // the listed model's id repeats the key
  const char* stage;   // where the first run fails, or "" when it succeeds
};

constexpr const char* kKey = "sk-live-9fQ2xR7mK3pLw8Vb";
constexpr const char* kPlainKey = "Zq7vN2pLx9WkT4bH";  // no prefix a pattern knows

// Each case: a setup run with the typed key, the status read, the model
// search with the typed key, and a setup run with the stored key. The key,
// its Base64 and its hex forms reach no answer, event, recent-log line or
// file under the home, and no gateway text adds a line to the progress log.
TEST(HostileGateway, EchoedKeyReachesNoAnswerEventLogLineOrFile) {
  const std::vector<HostileCase> cases = {
      {"models 401", kKey, 1, false, 401, false, "validate_router_models"},
      {"models 500", kPlainKey, 1, false, 500, false, "validate_router_models"},
      {"models 503", kKey, 1, false, 503, false, "validate_router_models"},
      {"models 401, plain key", kPlainKey, 1, false, 401, false, "validate_router_models"},
      {"responses 401", kPlainKey, 0, true, 401, false, "validate_router_response"},
      {"responses 500", kKey, 0, true, 500, false, "validate_router_response"},
      {"responses 503", kPlainKey, 0, true, 503, false, "validate_router_response"},
      {"final check 401", kKey, 2, false, 401, false, "verify"},
      {"final check 500", kPlainKey, 2, false, 500, false, "verify"},
      {"final check 503", kKey, 2, false, 503, false, "verify"},
      {"echoed model id", kKey, 0, true, 500, true, "validate_router_response"},
      {"echoed model id, plain key", kPlainKey, 0, true, 500, true, "validate_router_response"},
      // Succeeds; the status read, the search and a run with the stored key
      // then meet the echo.
      {"stored key", kPlainKey, 3, false, 401, false, ""},
      {"stored key, prefixed", kKey, 3, false, 503, false, ""},
  };

  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = c.key;
    const std::string model = c.echo_model_id ? "echo Bearer " + key : "m-1";
    test::TempHome home;
    test::Standins standins(home);
    standins.set_scenario(test::trusted_codex_scenario(home));
    test::FakeGateway gw;
    auto models_calls = std::make_shared<std::atomic<int>>(0);
    gw.on_models([=](const test::RecordedRequest&) {
      const int call = ++*models_calls;
      if (c.models_fail_from > 0 && call >= c.models_fail_from) {
        return test::error_reply(c.status, echo_of(key), "invalid_api_key");
      }
      return test::json(200, test::models_list({model}));
    });
    gw.on_responses([=](const test::RecordedRequest& request) {
      if (c.responses_fail) return test::error_reply(c.status, echo_of(key) + " for " + model);
      return test::completed_stream_for(request);
    });
    gw.on_pricing(test::text(404, "none"));

    test::HarnessProcess harness(HELMWISE_HARNESS, {"--print-recent-log"});
    harness.send(1, "start_setup", request_args("options", gw.origin(), key));
    const json::Value first = harness.wait_for(test::HarnessProcess::answer_to(1));
    harness.send(2, "get_system_status", json::Value::object());
    if (!c.echo_model_id) {
      // An echoed id is data the search lists as given; its texts are masked.
      harness.send(3, "discover_models", request_args("request", gw.origin(), key));
    }
    harness.send(4, "start_setup", request_args("options", gw.origin(), ""));
    ASSERT_EQ(harness.finish(), 0);

    // The case met the hostile gateway where it meant to.
    ASSERT_EQ(first["ok"], true);
    const json::Value& run = first["value"];
    if (*c.stage == '\0') {
      EXPECT_EQ(run["success"], true) << to_compact_json(run);
    } else {
      EXPECT_EQ(run["success"], false);
      EXPECT_EQ(run["error"]["stage"], c.stage) << to_compact_json(run);
    }
    for (const auto& request : gw.requests()) {
      if (request.path.rfind("/v1/", 0) == 0) {
        EXPECT_EQ(request.header("Authorization"), "Bearer " + key);
      }
    }

    bool saw_forged_text = false;
    for (const json::Value& line : harness.lines()) {
      const std::string text = to_compact_json(line);
      EXPECT_EQ(leaked_forms(key, text), "") << text;
      if (line.contains("event") && line["event"] == "installer-log") {
        const std::string payload = line["payload"].get<std::string>();
        EXPECT_EQ(payload.find('\n'), payload.size() - 1) << payload;
        saw_forged_text = saw_forged_text ||
                          payload.find("\\n[ROLLBACK] Configuration restored") != std::string::npos;
      }
      if (line.contains("recentLog")) {
        for (const auto& kept : line["recentLog"]) {
          EXPECT_EQ(kept.get<std::string>().find('\n'), kept.get<std::string>().size() - 1);
        }
      }
    }
    EXPECT_TRUE(saw_forged_text) << "the echo reached the log, escaped";
    EXPECT_TRUE(harness.lines().back().contains("recentLog"));

    if (c.echo_model_id) {
      const json::Value& listed = run["stages"][2];
      EXPECT_EQ(listed["message"], "服务可用，已选择 echo Bearer [redacted]");
      EXPECT_EQ(listed["details"]["model"], "echo Bearer [redacted]");
    }
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.root())) {
      if (!entry.is_regular_file()) continue;
      ++files;
      EXPECT_EQ(leaked_forms(key, test::read_text(entry.path())), "") << entry.path();
    }
    EXPECT_GT(files, 0u);
    const auto state_dir = resolve_app_paths()->stateDir;
    if (std::string(c.stage) == "verify") {
      // The rolled-back run's failure is on disk, masked.
      const std::string last = test::read_text(state_dir / "transaction.last.json");
      EXPECT_NE(last.find("[redacted]"), std::string::npos) << last;
    }
  }
}

}  // namespace
}  // namespace helmwise
