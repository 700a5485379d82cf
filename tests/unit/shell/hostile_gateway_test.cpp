#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/app_paths.h"
#include "common/strict_json.h"
#include "contracts/results.h"
#include "support/echoed_keys.h"
#include "support/fake_gateway.h"
#include "support/harness_process.h"
#include "support/setup_fixture.h"
#include "support/standins.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

using test::leaked_forms;
using test::leaked_piece;
using test::long_key_table;
using test::straddling_echo;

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
    // Ids that hold the key are no models: only "m-1" is listed.
    const std::vector<std::string> models =
        c.echo_model_id ? std::vector<std::string>{"echo Bearer " + key, key, "m-1"}
                        : std::vector<std::string>{"m-1"};
    const std::string model = "m-1";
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
      return test::json(200, test::models_list(models));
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
    harness.send(3, "discover_models", request_args("request", gw.origin(), key));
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
      EXPECT_EQ(listed["message"], "服务可用，已选择 m-1");
      EXPECT_EQ(listed["details"]["modelCount"], 1);
      const json::Value search = harness.wait_for(test::HarnessProcess::answer_to(3));
      EXPECT_EQ(to_compact_json(search["value"]["models"]), R"(["m-1"])");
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

// Every sink a gateway's words reach, for long keys: a run that succeeds,
// a run whose final check fails and is rolled back, a run whose Responses
// check fails, the status read, the model search and the bundle. The
// gateway also lists the key, and "echo Bearer <key>", as model ids.
TEST(HostileGateway, LongEchoedKeysAreMaskedWholeInEverySink) {
  for (const test::KeyCase& k : long_key_table()) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(k.key.size() == 24 || k.key.size() == 172 || k.key.size() == 260) << k.key;
    const std::string& key = k.key;
    test::TempHome home;
    test::Standins standins(home);
    standins.set_scenario(test::trusted_codex_scenario(home));
    test::FakeGateway gw;
    gw.expect_key(key);
    // /models: the first run (list, final check), the search, the second
    // run (list, then its final check fails), the third run's list; from
    // then on it fails.
    auto models_calls = std::make_shared<std::atomic<int>>(0);
    gw.on_models([=](const test::RecordedRequest&) {
      const int call = ++*models_calls;
      if (call == 5 || call >= 7) return test::error_reply(500, straddling_echo(key), key);
      return test::json(200, test::models_list({"echo Bearer " + key, key, "m-1"}));
    });
    auto responses_calls = std::make_shared<std::atomic<int>>(0);
    gw.on_responses([=](const test::RecordedRequest& request) {
      if (++*responses_calls >= 3) return test::error_reply(502, straddling_echo(key));
      return test::completed_stream_for(request);
    });
    gw.on_pricing(test::json(200, R"({"prices":[{"model":"m-1","input_per_k":1},{"model":)" +
                                      test::json_quote(key) + R"(},{"model":)" +
                                      test::json_quote("echo Bearer " + key) + "}]}"));

    test::HarnessProcess harness(HELMWISE_HARNESS, {"--print-recent-log"});
    int id = 0;
    auto call = [&](const std::string& cmd, const json::Value& args) {
      harness.send(++id, cmd, args);
      const json::Value answer = harness.wait_for(test::HarnessProcess::answer_to(id));
      EXPECT_EQ(answer["ok"], true) << cmd << ": " << to_compact_json(answer);
      return answer["value"];
    };
    const json::Value setup = request_args("options", gw.origin(), key);
    const json::Value first = call("start_setup", setup);
    const json::Value search = call("discover_models", request_args("request", gw.origin(), key));
    const json::Value second = call("start_setup", setup);
    const json::Value third = call("start_setup", setup);
    const json::Value status = call("get_system_status", json::Value::object());
    json::Value request = json::Value::object();
    request["errorCode"] = "Bearer " + key;
    request["errorStage"] = key;
    json::Value export_args = json::Value::object();
    export_args["request"] = request;
    const json::Value bundle = call("export_diagnostics", export_args);
    ASSERT_EQ(harness.finish(), 0);

    // Each step met the gateway where it meant to.
    EXPECT_EQ(first["success"], true) << to_compact_json(first);
    EXPECT_EQ(to_compact_json(search["models"]), R"(["m-1"])");
    EXPECT_EQ(to_compact_json(search["modelPrices"]),
              R"({"m-1":{"inputPerK":1.0,"outputPerK":0.0}})");
    EXPECT_EQ(second["error"]["stage"], "verify") << to_compact_json(second);
    EXPECT_EQ(third["error"]["stage"], "validate_router_response") << to_compact_json(third);
    EXPECT_NE(status["router"]["detail"].get<std::string>().find("[redacted]"), std::string::npos)
        << to_compact_json(status["router"]);
    EXPECT_EQ(models_calls->load(), 8);
    EXPECT_EQ(responses_calls->load(), 3);

    const auto state_dir = resolve_app_paths()->stateDir;
    auto config = json::parse(test::read_text(state_dir / "config.json"));
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(to_compact_json((*config)["availableModels"]), R"(["m-1"])");
    EXPECT_EQ((*config)["model"], "m-1");
    EXPECT_NE(test::read_text(state_dir / "transaction.last.json").find("[redacted]"),
              std::string::npos);

    // The bundle, unpacked next to the state files.
    const std::filesystem::path unpacked = home.root() / "unpacked-bundle";
    std::filesystem::create_directories(unpacked);
    const std::string unzip = "unzip -q -o '" + bundle["savedPath"].get<std::string>() + "' -d '" +
                              unpacked.string() + "'";
    ASSERT_EQ(std::system(unzip.c_str()), 0) << unzip;
    auto bundled = json::parse(test::read_text(unpacked / "status.json"));
    ASSERT_TRUE(bundled.ok());
    EXPECT_NE((*bundled)["router"]["result"].get<std::string>().find("[redacted]"),
              std::string::npos);
    EXPECT_NE((*bundled)["lastTransaction"]["failure"].get<std::string>().find("[redacted]"),
              std::string::npos);
    EXPECT_EQ((*bundled)["lastError"]["code"], "Bearer[redacted]");
    EXPECT_EQ((*bundled)["lastError"]["stage"], "[redacted]");

    // No piece of the key in any answer, event or recent-log line, nor in
    // any file under the home: the state, the catalog, Codex's settings,
    // the transaction records and snapshot manifests, the bundle's files.
    for (const json::Value& line : harness.lines()) {
      const std::string text = to_compact_json(line);
      EXPECT_EQ(leaked_piece(key, text), "") << text.substr(0, 2000);
    }
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.root())) {
      if (!entry.is_regular_file()) continue;
      ++files;
      EXPECT_EQ(leaked_piece(key, test::read_text(entry.path())), "") << entry.path();
    }
    EXPECT_GT(files, 0u);
  }
}

}  // namespace
}  // namespace helmwise
