// One table of hostile services met through the harness: each row starts the
// program's own dispatcher against loopback peers that trickle, echo secrets,
// name the home folder or plant a link, and checks the sound outcome of the
// call that meets them. The time to that call's answer and the harness's peak
// memory are recorded for the benchmarks (figures/hostile_services.tsv in
// the build folder); they are never asserted.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appearance/failure_texts.h"
#include "common/secret_envelope.h"
#include "common/strict_json.h"
#include "contracts/results.h"
#include "platform_token/failure_texts.h"
#include "support/echoed_keys.h"
#include "support/fake_gateway.h"
#include "support/fake_platform.h"
#include "support/harness_process.h"
#include "support/loopback_server.h"
#include "support/setup_fixture.h"
#include "support/standins.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

// The harness's limits for the table: a bounded answer must be whole within
// half a second, a download must move 1,024 bytes in every second.
constexpr const char* kExchangeMs = "500";
constexpr const char* kLowSpeedWindowMs = "1000";
constexpr const char* kTimedOut = "Operation timed out: no complete answer within 500 ms";
constexpr const char* kSupportId = "CA-1700000000-ABCDEF12";

Value object_of(std::initializer_list<std::pair<const char*, Value>> fields) {
  Value v = Value::object();
  for (const auto& [name, value] : fields) v[name] = value;
  return v;
}

Value setup_args(const std::string& field, const std::string& gateway, const std::string& key) {
  return object_of({{field.c_str(), object_of({{"gateway", gateway}, {"key", key}})}});
}

// A text field as it is; anything else as JSON, so a check fails cleanly.
std::string text_of(const Value& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

Value export_args(const std::string& error_code) {
  return object_of(
      {{"request", object_of({{"supportId", kSupportId}, {"errorCode", error_code}})}});
}

// One row's run: the harness it drives, what must show nowhere, and the
// figures of the call that meets the hostile peer.
class Case {
 public:
  explicit Case(test::TempHome& home) : home_(home) {}

  test::TempHome& home() { return home_; }
  // Values that no answer, event, recent-log line or file under the home may
  // hold, nor any 10 characters of them in a row.
  void never_shown(std::string secret) { secrets_.push_back(std::move(secret)); }
  // The user's own file that holds a secret by design (the Codex login).
  void owned_by_user(fs::path file) { owned_.push_back(std::move(file)); }

  void start(std::vector<std::string> flags = {}) {
    flags.insert(flags.end(),
                 {"--print-recent-log", "--http-limits", kExchangeMs, kLowSpeedWindowMs});
    harness_ = std::make_unique<test::HarnessProcess>(HELMWISE_HARNESS, std::move(flags));
  }

  Value call(const std::string& cmd, const Value& args = Value::object()) {
    harness_->send(++id_, cmd, args);
    return harness_->wait_for(test::HarnessProcess::answer_to(id_));
  }
  // The call that meets the hostile peer: its time to the answer is the
  // row's figure, its error code (or "answer") the row's outcome.
  Value timed(const std::string& cmd, const Value& args = Value::object()) {
    const auto start = std::chrono::steady_clock::now();
    Value answer = call(cmd, args);
    if (!answer.is_object()) answer = Value::object();
    ms_ =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // A setup run answers its own failure: the stage it stopped at.
    Value& value = answer["value"];
    if (answer["ok"] == true && value.is_object() && value.contains("error") &&
        value["error"].is_object() && value["error"].contains("stage")) {
      outcome_ = "run failed: " + text_of(value["error"]["stage"]);
    } else if (answer["ok"] == true) {
      outcome_ = "answer";
    } else {
      Value& error = answer["error"];
      outcome_ = error.is_object() && error.contains("code") ? text_of(error["code"]) : "rejected";
    }
    return answer;
  }

  // The bundle an export answered, unpacked under the home (so the scan of
  // the home reads its files too). Its status.json and recent.log.
  std::pair<Value, std::string> unpack(Value exported) {
    if (!exported["value"]["savedPath"].is_string()) {
      ADD_FAILURE() << "no bundle: " << to_compact_json(exported).substr(0, 2000);
      return {Value::object(), ""};
    }
    const fs::path into = home_.root() / ("unpacked-" + std::to_string(id_));
    fs::create_directories(into);
    const std::string unzip = "unzip -q -o '" + exported["value"]["savedPath"].get<std::string>() +
                              "' -d '" + into.string() + "'";
    EXPECT_EQ(std::system(unzip.c_str()), 0) << unzip;
    auto status = json::parse(test::read_text(into / "status.json"));
    EXPECT_TRUE(status.ok()) << status.error();
    return {status.ok() ? *status : Value(), test::read_text(into / "recent.log")};
  }

  // Ends the harness and checks that no secret reached any of its lines or
  // any file under the home.
  void finish_and_scan() {
    ASSERT_TRUE(harness_);
    EXPECT_EQ(harness_->finish(), 0);
    const std::vector<Value> lines = harness_->lines();
    EXPECT_TRUE(!lines.empty() && lines.back().contains("recentLog"));
    for (const std::string& secret : secrets_) {
      for (const Value& line : lines) {
        const std::string text = to_compact_json(line);
        EXPECT_EQ(test::leaked_piece(secret, text), "") << text.substr(0, 2000);
      }
      for (const auto& entry : fs::recursive_directory_iterator(home_.root())) {
        if (!entry.is_regular_file()) continue;
        if (std::find(owned_.begin(), owned_.end(), entry.path()) != owned_.end()) continue;
        EXPECT_EQ(test::leaked_piece(secret, test::read_text(entry.path())), "") << entry.path();
      }
    }
  }

  const std::string& outcome() const { return outcome_; }
  double ms() const { return ms_; }
  long peak_rss_kib() const { return harness_ ? harness_->peak_rss_kib() : 0; }

 private:
  test::TempHome& home_;
  std::vector<std::string> secrets_;
  std::vector<fs::path> owned_;
  std::unique_ptr<test::HarnessProcess> harness_;
  int id_ = 0;
  std::string outcome_ = "none";
  double ms_ = -1;
};

// The failure text of a rejected call.
std::string detail_of(Value answer) {
  Value detail = answer["error"]["technical"]["detail"];
  if (answer["ok"] != false || !detail.is_string()) {
    return "(no failure: " + to_compact_json(answer).substr(0, 500) + ")";
  }
  return detail.get<std::string>();
}

// ---- the rows ---------------------------------------------------------------

void gallery_trickles(Case& c) {
  test::LoopbackServer gallery;
  const std::string body(60, ' ');  // 6 s at one byte per 100 ms
  gallery.on("GET", "/v1/themes",
             test::Reply().head(200, {{"Content-Length", "60"}}).trickle(body, 100ms));
  c.start({"--theme-gallery-base", gallery.url()});
  Value listed = c.timed("list_gallery_themes");
  EXPECT_EQ(detail_of(listed), std::string(appearance::kGalleryUnreachable) + kTimedOut);
}

void platform_profile_trickles(Case& c) {
  test::FakePlatform platform;
  c.home().set_env("HELMWISE_PLATFORM_API_BASE", platform.base());
  platform.script_json("POST", "/api/v1/users/login", 200,
                       R"({"user":{"id":"u1","email":"a@b.c","name":"Ann"},)"
                       R"("token":{"token":"tok-session-1"}})");
  const std::string body(100, ' ');  // 10 s at one byte per 100 ms
  platform.script("GET", "/api/v1/users/me",
                  test::Reply().head(200, {{"Content-Length", "100"}}).trickle(body, 100ms));
  platform.script_json("GET", "/api/v1/referrals/me", 200, "{}");
  platform.script_json("GET", "/api/v1/usage/me", 200, "{}");
  c.never_shown("pw-secret-71");
  c.start();
  Value login = c.call(
      "platform_login",
      object_of({{"request", object_of({{"email", "a@b.c"}, {"password", "pw-secret-71"}})}}));
  ASSERT_EQ(login["ok"], true) << to_compact_json(login);
  Value status = c.timed("get_platform_account_status");
  ASSERT_EQ(status["ok"], true) << to_compact_json(status);
  EXPECT_EQ(status["value"]["loggedIn"], true);
  EXPECT_EQ(status["value"]["message"], std::string("平台服务暂时不可达，展示本地缓存（") +
                                            kPlatformReadFailed + kTimedOut + "）");
}

void update_download_trickles(Case& c) {
  // One byte every 100 ms: ten a second, far below 1,024.
  test::HarnessProcess feed(HELMWISE_UPDATE_FEED,
                            {(c.home().root() / "feed").string(), "1.0.0", "200000", "100"});
  Value ready = feed.wait_for([](const Value& line) { return line.contains("endpoint"); });
  ASSERT_TRUE(ready.is_object());
  c.start({"--update-endpoint", ready["endpoint"].get<std::string>(), "--update-public-key",
           ready["publicKey"].get<std::string>(), "--update-ca-pem",
           ready["caPem"].get<std::string>()});
  Value check = c.call("check_for_helmwise_update");
  ASSERT_EQ(check["ok"], true) << to_compact_json(check);
  Value download = c.timed("download_helmwise_update");
  ASSERT_EQ(download["ok"], false) << to_compact_json(download);
  EXPECT_EQ(download["error"]["code"], "UPDATE_DOWNLOAD_FAILED");
  EXPECT_EQ(detail_of(download), "Operation timed out: fewer than 1024 bytes moved in 1000 ms");
  Value after = c.call("get_helmwise_update_status");
  EXPECT_EQ(after["value"]["phase"], "failed") << to_compact_json(after);
}

// A home outside /home and a Codex folder outside the home; the gateway's
// final check names both, and the run is rolled back with its words.
std::function<void(Case&)> home_named_by_gateway(std::string home_value, std::string codex_home) {
  return [=](Case& c) {
    const std::string home =
        home_value.empty() ? (c.home().root() / "carol home").string() : home_value;
    const std::string codex =
        codex_home.empty() ? (c.home().root() / "elsewhere" / "carol-codex").string() : codex_home;
    if (home_value.empty()) fs::create_directories(home);
    fs::create_directories(codex);
    c.home().set_env("HOME", home);
    c.home().set_env("CODEX_HOME", codex);
    test::FakeGateway gw;
    auto models_calls = std::make_shared<std::atomic<int>>(0);
    gw.on_models([=](const test::RecordedRequest&) {
      if (++*models_calls == 1) return test::json(200, test::models_list({"m-1"}));
      return test::error_reply(500, "config rejected: " + codex + "/config.toml, " + home + "/x");
    });
    gw.on_responses([](const test::RecordedRequest& r) { return test::completed_stream_for(r); });
    gw.on_pricing(test::text(404, "none"));
    c.never_shown("sk-home-key-0123");
    c.start();
    Value run = c.call("start_setup", setup_args("options", gw.origin(), "sk-home-key-0123"));
    ASSERT_EQ(run["ok"], true) << to_compact_json(run);
    EXPECT_EQ(run["value"]["error"]["stage"], "verify") << to_compact_json(run);
    Value exported = c.timed("export_diagnostics", export_args("X"));
    ASSERT_EQ(exported["ok"], true) << to_compact_json(exported);
    auto [status, log] = c.unpack(exported);
    const std::string status_text = to_compact_json(status);
    for (const std::string& folder : {home, codex}) {
      EXPECT_EQ(status_text.find(folder), std::string::npos) << status_text;
      EXPECT_EQ(log.find(folder), std::string::npos) << log;
    }
    const std::string failure = text_of(status["lastTransaction"]["failure"]);
    EXPECT_NE(failure.find("$CODEX_HOME/config.toml, $HOME/x"), std::string::npos) << failure;
  };
}

void link_at_the_bundles_name(Case& c) {
  const fs::path downloads = c.home().root() / "downloads";  // XDG_DOWNLOAD_DIR
  const fs::path other = c.home().root() / "someone-elses.txt";
  test::write_text(other, "precious");
  fs::permissions(other, fs::perms(0644));
  const fs::path target = downloads / (std::string("diagnostics-") + kSupportId + ".zip");
  fs::create_directories(downloads);
  fs::create_symlink(other, target);
  c.start();
  Value exported = c.timed("export_diagnostics", export_args(""));
  ASSERT_EQ(exported["ok"], true) << to_compact_json(exported);
  EXPECT_EQ(exported["value"]["savedPath"], target.string());
  EXPECT_EQ(test::read_text(other), "precious");
  EXPECT_EQ(fs::status(other).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::regular);
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));
}

// A repair's revalidation meets a probe that says its model "is not
// available": a gateway's reply, not the run's own refusal.
void repair_probe_not_available(Case& c) {
  constexpr const char* kKey = "sk-repair-key-0123456";
  constexpr const char* kRefusal = "The model probe-model is not available for your account";
  test::FakeGateway gw;
  gw.expect_key(kKey);
  auto revalidating = std::make_shared<std::atomic<bool>>(false);
  auto later_models = std::make_shared<std::atomic<int>>(0);
  // Down at the repair's first status read (so the plan offers the
  // revalidation), listing again for the revalidation.
  gw.on_models([=](const test::RecordedRequest&) {
    if (*revalidating && ++*later_models == 1) return test::error_reply(502, "bad gateway");
    return test::json(200, test::models_list({"m-1"}));
  });
  gw.on_responses([=](const test::RecordedRequest& r) {
    if (*revalidating) return test::error_reply(400, kRefusal);
    return test::completed_stream_for(r);
  });
  gw.on_pricing(test::text(404, "none"));
  c.never_shown(kKey);
  c.start();
  Value run = c.call("start_setup", setup_args("options", gw.origin(), kKey));
  ASSERT_EQ(run["value"]["success"], true) << to_compact_json(run);
  *revalidating = true;
  Value repair = c.timed(
      "run_repair",
      object_of({{"request", object_of({{"actionId", "revalidate_router"}, {"errorCode", ""}})}}));
  ASSERT_EQ(repair["ok"], false) << to_compact_json(repair);
  EXPECT_EQ(repair["error"]["code"], "REPAIR_EXECUTION_FAILED") << to_compact_json(repair);
  EXPECT_NE(detail_of(repair).find(kRefusal), std::string::npos) << detail_of(repair);
}

void only_lower_case_https_proxy(Case& c) {
  c.home().set_env("https_proxy", "http://carol:pa55word@127.0.0.1:9");
  c.never_shown("pa55word");
  c.start();
  Value exported = c.timed("export_diagnostics", export_args(""));
  ASSERT_EQ(exported["ok"], true) << to_compact_json(exported);
  auto [status, log] = c.unpack(exported);
  EXPECT_EQ(to_compact_json(status["environment"]["proxyVariablesPresent"]), R"(["https_proxy"])");
}

std::string jwt_of(const std::string& claims) {
  std::string text = base64_encode(claims);
  for (char& ch : text) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "h." + text + ".s";
}

// A usage service that writes the Authorization header it was sent into the
// balance; the access token reaches neither the import's answer, nor the
// sealed snapshot (read back by the later status), nor the bundle, where
// the page's error code names it.
std::function<void(Case&)> usage_echoes_the_token(std::string token) {
  return [=](Case& c) {
    test::LoopbackServer account;
    account.on("GET", "/api/wham/usage", [](const test::RecordedRequest& r) {
      return test::json(200, R"({"credits":{"has_credits":true,"balance":)" +
                                 test::json_quote(r.header("Authorization").value_or("")) + "}}");
    });
    account.on("POST", "/oauth/token", test::json(400, "{}"));
    c.home().set_env("HELMWISE_ACCOUNT_API_BASE", account.url() + "/api");
    c.home().set_env("CODEX_REFRESH_TOKEN_URL_OVERRIDE", account.url() + "/oauth/token");
    const std::string refresh = "rt-echo-refresh-0123";
    const fs::path login = c.home().codex_home() / "auth.json";
    test::write_text(
        login, R"({"auth_mode":"chatgpt","tokens":{"id_token":")" +
                   jwt_of(R"({"email":"a@example.com","name":"Ann","exp":4102444800})") +
                   R"(","access_token":)" + test::json_quote(token) + R"(,"refresh_token":")" +
                   refresh + R"(","account_id":"acct-1"}})");
    c.owned_by_user(login);
    c.never_shown(token);
    c.never_shown(refresh);
    c.start();
    Value imported = c.timed("import_codex_account");
    ASSERT_EQ(imported["ok"], true) << to_compact_json(imported);
    ASSERT_EQ(account.request_count(), 1u);
    EXPECT_EQ(account.requests()[0].header("Authorization"), "Bearer " + token);
    Value balance = imported["value"]["snapshot"]["usage"]["credits"]["balance"];
    EXPECT_NE(text_of(balance).find("[redacted]"), std::string::npos) << balance;
    Value later = c.call("get_codex_account_status");
    ASSERT_EQ(later["ok"], true) << to_compact_json(later);
    EXPECT_EQ(later["value"]["snapshot"]["usage"]["credits"]["balance"], balance);
    Value exported = c.call("export_diagnostics", export_args("Bearer " + token));
    ASSERT_EQ(exported["ok"], true) << to_compact_json(exported);
    auto [status, log] = c.unpack(exported);
    EXPECT_NE(text_of(status["lastError"]["code"]).find("[redacted]"), std::string::npos)
        << status["lastError"];
  };
}

// A gateway that echoes the key across the point where a detail is cut,
// after "Bearer ", and lists it (alone and after "echo Bearer ") as a model.
std::function<void(Case&)> gateway_echoes_the_key(std::string key) {
  return [=](Case& c) {
    test::FakeGateway gw;
    gw.expect_key(key);
    gw.on_models(test::json(200, test::models_list({"echo Bearer " + key, key, "m-1"})));
    gw.on_responses(test::error_reply(502, test::straddling_echo(key)));
    gw.on_pricing(test::text(404, "none"));
    c.never_shown(key);
    c.start();
    Value run = c.timed("start_setup", setup_args("options", gw.origin(), key));
    ASSERT_EQ(run["ok"], true) << to_compact_json(run);
    EXPECT_EQ(run["value"]["error"]["stage"], "validate_router_response")
        << to_compact_json(run).substr(0, 2000);
    Value search = c.call("discover_models", setup_args("request", gw.origin(), key));
    EXPECT_EQ(to_compact_json(search["value"]["models"]), R"(["m-1"])");
    // A list of nothing but the key is no list.
    test::FakeGateway only_key;
    only_key.on_models(test::json(200, test::models_list({"echo Bearer " + key, key})));
    Value refused = c.call("discover_models", setup_args("request", only_key.origin(), key));
    EXPECT_NE(detail_of(refused).find("返回的模型名称含有 Access Key，已全部忽略"),
              std::string::npos)
        << detail_of(refused);
    Value status = c.call("get_system_status");
    EXPECT_EQ(status["ok"], true);
    Value exported = c.call("export_diagnostics", export_args("Bearer " + key));
    ASSERT_EQ(exported["ok"], true) << to_compact_json(exported).substr(0, 2000);
    auto [bundled, log] = c.unpack(exported);
    EXPECT_EQ(bundled["lastError"]["code"], "Bearer[redacted]");
  };
}

struct Row {
  std::string name;
  std::function<void(Case&)> run;
};

std::vector<Row> rows() {
  std::vector<Row> table = {
      {"gallery list trickles", gallery_trickles},
      {"platform profile trickles", platform_profile_trickles},
      {"update download trickles", update_download_trickles},
      {"HOME /root, CODEX_HOME elsewhere", home_named_by_gateway("/root", "")},
      {"HOME with a blank, CODEX_HOME elsewhere", home_named_by_gateway("", "")},
      {"link at the bundle's name", link_at_the_bundles_name},
      {"repair probe 'not available'", repair_probe_not_available},
      {"only https_proxy set", only_lower_case_https_proxy},
  };
  // The account service's echo: one key of each shape and length.
  const std::vector<test::KeyCase> keys = test::long_key_table();
  for (std::size_t i : {0u, 4u, 8u}) {
    table.push_back({"usage echoes token, " + keys[i].name, usage_echoes_the_token(keys[i].key)});
  }
  for (const test::KeyCase& k : keys) {
    table.push_back({"gateway echoes key, " + k.name, gateway_echoes_the_key(k.key)});
  }
  return table;
}

TEST(HostileServices, EachRowEndsSoundlyThroughTheHarness) {
  struct Figure {
    std::string row, outcome;
    double ms;
    long peak_rss_kib;
  };
  std::vector<Figure> figures;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    test::TempHome home;
    test::Standins standins(home);
    standins.set_scenario(test::trusted_codex_scenario(home));
    Case c(home);
    row.run(c);
    c.finish_and_scan();
    figures.push_back({row.name, c.outcome(), c.ms(), c.peak_rss_kib()});
  }

  // The figures, for the benchmarks: not a verdict.
  fs::create_directories(HELMWISE_FIGURES_DIR);
  std::ofstream out(fs::path(HELMWISE_FIGURES_DIR) / "hostile_services.tsv");
  out << "case\toutcome\tms_to_answer\tpeak_rss_kib\n";
  for (const Figure& f : figures) {
    out << f.row << '\t' << f.outcome << '\t' << static_cast<long>(f.ms) << '\t' << f.peak_rss_kib
        << '\n';
  }
}

}  // namespace
}  // namespace helmwise
