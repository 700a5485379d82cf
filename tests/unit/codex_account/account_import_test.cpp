/*
 * Drives the import of a ChatGPT login from a temporary home against a loopback server that plays
 * both the token endpoint and the usage service. A test writes a login file and queues the
 * replies, calls import(), then checks the returned status, the snapshot file and the requests the
 * server recorded. A fixed clock decides which logins count as about to expire, so the cases give
 * expiry as an offset from kNow. The tests also follow token strings through answers and saved
 * snapshots to see that they are masked. The last test needs no server and covers the timestamp
 * parser on its own.
 */
#include "codex_account/account_import.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "codex_account/failure_texts.h"
#include "codex_account/token_refresh.h"
#include "codex_account/usage.h"
#include "common/secret_envelope.h"
#include "support/fixed_clock.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::int64_t kNow = 1'769'846'400;  // 2026-01-31T08:00:00Z
// Passed to each import, so both the early refresh decision and importedAt depend on kNow and not
// on the time of the run.
const test::FixedClock kClock{std::chrono::seconds(kNow)};

// Builds an unsigned token whose middle part carries the claims. The claims must not be empty,
// because back() is read on the encoded text.
std::string jwt(const std::string& claims) {
  std::string text = base64_encode(claims);
  // Turns plain base64 into the URL alphabet; the padding is then stripped, since JWT parts carry
  // none.
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (text.back() == '=') text.pop_back();
  return "h." + text + ".s";
}

// A ChatGPT login whose id token expires at `exp` (none: no expiry claim).
std::string login(std::optional<std::int64_t> exp, const std::string& email = "a@example.com",
                  bool refresh_token = true) {
  std::string claims = R"({"email":")" + email + R"(","name":"Ann")";
  // Without a value the claim is left out altogether, not written as null, which gives a login of
  // unknown expiry.
  if (exp) claims += ",\"exp\":" + std::to_string(*exp);
  claims += R"(,"https://api.openai.com/auth":{"chatgpt_plan_type":"plus"}})";
  return R"({"auth_mode":"chatgpt","tokens":{"id_token":")" + jwt(claims) +
         R"(","access_token":"at-old-secret","account_id":"acct-1")" +
         (refresh_token ? R"(,"refresh_token":"rt-old-secret")" : "") + "}}";
}

const char* kUsage = R"({"rate_limit":{"allowed":true,"primary_window":{"used_percent":10}}})";

// Both handlers read the reply members when a request arrives, so a test can change the replies
// between imports without registering the handlers again.
class AccountImportTest : public ::testing::Test {
 protected:
  AccountImportTest() {
    // The refresh takes its address from this variable, while the usage address is passed as an
    // argument in import(); both have to lead to the loopback server.
    home_.set_env("CODEX_REFRESH_TOKEN_URL_OVERRIDE", server_.url() + "/oauth/token");
    server_.on("POST", "/oauth/token",
               [this](const test::RecordedRequest&) { return refresh_reply_; });
    server_.on("GET", "/api/wham/usage", [this](const test::RecordedRequest& r) {
      tokens_seen_.push_back(r.header("Authorization").value_or(""));
      // The count of usage requests since tokens_seen_ was last cleared picks the reply: the first
      // request gets entry 0, the second entry 1. A request beyond the list gets a 500, so an
      // unplanned retry changes the outcome instead of repeating the last reply.
      const std::size_t n = tokens_seen_.size() - 1;
      return n < usage_replies_.size() ? usage_replies_[n] : test::json(500, "{}");
    });
  }
  fs::path state() const { return home_.root() / "state"; }
  fs::path auth() const { return home_.codex_home() / "auth.json"; }
  Result<CodexAccountStatus> import() {
    return import_codex_login(home_.codex_home(), state(), server_.url() + "/api", kClock);
  }
  // The request paths in the order they arrived.
  std::vector<std::string> calls() const {
    std::vector<std::string> paths;
    for (const auto& r : server_.requests()) paths.push_back(r.path);
    return paths;
  }

  test::TempHome home_;
  test::LoopbackServer server_;
  // Indexed through tokens_seen_, so a test that sets new replies for another import must clear
  // tokens_seen_ as well, or the index carries on from the previous run.
  std::vector<test::Reply> usage_replies_;
  test::Reply refresh_reply_ =
      test::json(200, R"({"access_token":"at-new-secret","refresh_token":"rt-new-secret"})");
  std::vector<std::string> tokens_seen_;
};

TEST_F(AccountImportTest, RefusesLoginsWithoutAnAccountAndKeepsTheOldSnapshot) {
  AccountSnapshotV1 old;
  old.importedAt = "2025-01-01T00:00:00Z";
  ASSERT_TRUE(save_account_snapshot(state(), old).ok());
  const std::string before = test::read_text(state() / kAccountSnapshotFile);

  // The test has written no login file yet, so this is the case of nobody being logged in.
  auto r = import();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kImportNotLoggedIn);
  test::write_text(auth(), R"({"OPENAI_API_KEY":"sk-test-123456"})");
  r = import();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kImportApiKeyLogin);
  // The earlier snapshot must stay byte for byte the same, and the zero request count below shows
  // that both refusals are decided from the local file.
  EXPECT_EQ(test::read_text(state() / kAccountSnapshotFile), before);
  EXPECT_EQ(server_.request_count(), 0u);
}

// The limit is inclusive: 60 seconds left still refreshes, 120 does not. A login that expired a
// day ago refreshes too, while one without an expiry claim is used as it is.
TEST_F(AccountImportTest, RefreshesEarlyOnlyWithinAMinuteOfExpiry) {
  struct Case {
    std::optional<std::int64_t> exp;
    bool refreshes;
  };
  const Case cases[] = {
      {kNow + 30, true},   {kNow - 86400, true},  {kNow + 60, true},
      {kNow + 120, false}, {std::nullopt, false},
  };
  for (const Case& c : cases) {
    // The server keeps its requests across the cases, so the count before the import marks where
    // this case's own paths begin.
    const std::size_t before = server_.request_count();
    tokens_seen_.clear();
    usage_replies_ = {test::json(200, kUsage)};
    // Written again for each case, so that the old tokens are back in place after a case that
    // refreshed.
    test::write_text(auth(), login(c.exp));
    auto r = import();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->message, "已把当前账号信息导入到本地");
    std::vector<std::string> paths = calls();
    paths.erase(paths.begin(), paths.begin() + static_cast<long>(before));
    if (c.refreshes) {
      EXPECT_THAT(paths, ElementsAre("/oauth/token", "/api/wham/usage"));
      EXPECT_THAT(tokens_seen_, ElementsAre("Bearer at-new-secret"));
    } else {
      EXPECT_THAT(paths, ElementsAre("/api/wham/usage"));
      EXPECT_THAT(tokens_seen_, ElementsAre("Bearer at-old-secret"));
    }
  }
}

// With 30 seconds left a refresh is due but there is nothing to refresh with. The import stops
// there: the old access token is not tried against the usage service, and no snapshot is written.
TEST_F(AccountImportTest, ExpiringLoginWithoutRefreshTokenFailsBeforeAnyRequest) {
  test::write_text(auth(), login(kNow + 30, "a@example.com", /*refresh_token=*/false));
  auto r = import();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kNoRefreshToken);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(state() / kAccountSnapshotFile));
}

// A refused usage request leads to at most one refresh per import, and a refusal after that
// refresh fails the import without saving. Other usage failures, such as a 500 or a cut
// connection, still save the account, only without usage.
TEST_F(AccountImportTest, RetriesOnceAfterARefusal) {
  const std::string expired = kUsageAuthExpired;
  struct Case {
    std::string name;
    std::optional<std::int64_t> exp;
    std::vector<test::Reply> usage;
    test::Reply refresh;
    std::string outcome;  // the failure, or the status message
    bool saved;
    bool with_usage;
  };
  const test::Reply refresh_ok =
      test::json(200, R"({"access_token":"at-new-secret","refresh_token":"rt-new-secret"})");
  // Each list holds just the replies the case should use up. In the 403 case a second usage
  // request would get the fallback 500 and end as saved without usage, so the expected failure
  // also proves that no retry followed the early refresh.
  const Case cases[] = {
      {"401, refresh, 200",
       std::nullopt,
       {test::json(401, "{}"), test::json(200, kUsage)},
       refresh_ok,
       "已把当前账号信息导入到本地",
       true,
       true},
      {"403 after an early refresh",
       kNow + 30,
       {test::json(403, "{}")},
       refresh_ok,
       expired,
       false,
       false},
      {"401 twice",
       std::nullopt,
       {test::json(401, "{}"), test::json(401, "{}")},
       refresh_ok,
       expired,
       false,
       false},
      {"401, refresh fails",
       std::nullopt,
       {test::json(401, "{}")},
       test::json(400, "{}"),
       kRefreshHttpStatus + std::string("400"),
       false,
       false},
      {"500",
       std::nullopt,
       {test::json(500, "{}")},
       refresh_ok,
       "账号信息已导入，但用量获取失败：" + (kUsageHttpStatus + std::string("500")),
       true,
       false},
      {"401, refresh, cut",
       std::nullopt,
       {test::json(401, "{}"), test::Reply().cut()},
       refresh_ok,
       "账号信息已导入，但用量获取失败：" + std::string(kUsageUnreachable),
       true,
       false},
  };
  for (const Case& c : cases) {
    // Removes the snapshot of the previous case; otherwise the existence check below would pass on
    // an old file.
    fs::remove_all(state());
    tokens_seen_.clear();
    usage_replies_ = c.usage;
    refresh_reply_ = c.refresh;
    test::write_text(auth(), login(c.exp));
    auto r = import();
    const bool saved = fs::exists(state() / kAccountSnapshotFile);
    EXPECT_EQ(saved, c.saved) << c.name;
    if (!c.saved) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.outcome) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    // Only the start is compared, so a failure text may go on with further detail.
    EXPECT_THAT(r->message, StartsWith(c.outcome)) << c.name;
    ASSERT_TRUE(r->snapshot) << c.name;
    EXPECT_EQ(r->snapshot->usage.has_value(), c.with_usage) << c.name;
    EXPECT_EQ(r->snapshot->email, "a@example.com");
    EXPECT_EQ(r->snapshot->planType, "plus");
    EXPECT_EQ(r->snapshot->importedAt, "2026-01-31T08:00:00Z");
    // No token reaches the answer or the snapshot file.
    for (const char* secret :
         {"at-old-secret", "at-new-secret", "rt-old-secret", "rt-new-secret"}) {
      EXPECT_THAT(to_json_value(*r).dump(), Not(HasSubstr(secret)));
      EXPECT_THAT(test::read_text(state() / kAccountSnapshotFile), Not(HasSubstr(secret)));
    }
  }
}

// Ten seconds left forces the refresh before the usage request. The reply carries a new id token
// and no refresh token, and both the snapshot and the profile must show the new e-mail.
TEST_F(AccountImportTest, EarlyRefreshTakesTheProfileOfTheRewrittenFile) {
  // The refreshed id token names another e-mail; the snapshot follows it.
  const std::string claims =
      R"({"email":"new@example.com","exp":)" + std::to_string(kNow + 3600) + "}";
  refresh_reply_ =
      test::json(200, R"({"access_token":"at-new-secret","id_token":")" + jwt(claims) + R"("})");
  usage_replies_ = {test::json(200, kUsage)};
  test::write_text(auth(), login(kNow + 10));
  auto r = import();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->snapshot->email, "new@example.com");
  EXPECT_EQ(r->profile->email, "new@example.com");
  // The account id of the first reading goes with the usage request.
  EXPECT_EQ(server_.requests().back().header("chatgpt-account-id"), "acct-1");
}

// A usage service that writes what it was sent into the balance, and a
// token endpoint whose new id token names the new refresh token and the old
// id token: neither the tokens nor the account id (a header value) reach the
// answer, the sealed snapshot or a later status, nor does an echo in a
// snapshot that an earlier build saved unmasked.
TEST_F(AccountImportTest, EchoedSecretsReachNoAnswerSnapshotOrLaterStatus) {
  // Taken from a login with the same expiry as the second case. The encoding is deterministic, so
  // this is exactly the id token that case writes; changing one expiry without the other would
  // break the expected name.
  const std::string old_id_token = [] {
    auto file = json::parse(login(kNow + 10));
    return file ? (*file)["tokens"]["id_token"].get<std::string>() : std::string();
  }();
  const std::string fresh_claims = R"({"email":"a@example.com","name":"rt-new-secret )" +
                                   old_id_token + R"(","exp":)" + std::to_string(kNow + 3600) + "}";
  struct Case {
    const char* name;
    std::optional<std::int64_t> exp;  // within a minute: the early refresh
    std::vector<test::Reply> usage;
    std::string name_claim;  // of the refreshed id token; empty: none
    std::string profile_name;
  };
  // The balance mixes secrets with harmless text. The new token twice, the account id and the old
  // token each become one mark, while "Bearer" and the final 12 stay, which gives the masked
  // string below.
  const std::string echo = R"({"credits":{"has_credits":true,"balance":)"
                           R"("Bearer at-new-secret; at-new-secret acct-1 at-old-secret 12"}})";
  const Case cases[] = {
      // The second usage request carries the token the refresh answered;
      // the login file is not read again.
      {"401, refresh, echo",
       std::nullopt,
       {test::json(401, "{}"), test::json(200, echo)},
       "",
       "Ann"},
      {"early refresh, echo",
       kNow + 10,
       {test::json(200, echo)},
       fresh_claims,
       "[redacted] [redacted]"},
  };
  const std::string masked = "Bearer [redacted]; [redacted] [redacted] [redacted] 12";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state());
    tokens_seen_.clear();
    usage_replies_ = c.usage;
    std::string refresh = R"({"access_token":"at-new-secret","refresh_token":"rt-new-secret")";
    // The object is still open here; the closing brace is added on the next line whether or not an
    // id token was appended.
    if (!c.name_claim.empty()) refresh += R"(,"id_token":")" + jwt(c.name_claim) + '"';
    refresh_reply_ = test::json(200, refresh + "}");
    test::write_text(auth(), login(c.exp));

    auto r = import();
    ASSERT_TRUE(r.ok()) << r.error();
    // Holds for both cases: the first sends the old token, is refused and retries with the new
    // one, the second refreshes before its only request.
    EXPECT_EQ(tokens_seen_.back(), "Bearer at-new-secret");
    EXPECT_EQ(server_.requests().back().header("chatgpt-account-id"), "acct-1");
    ASSERT_TRUE(r->snapshot && r->snapshot->usage && r->snapshot->usage->credits);
    EXPECT_EQ(r->snapshot->usage->credits->balance, masked);
    EXPECT_EQ(r->snapshot->name, c.profile_name);
    EXPECT_EQ(r->profile->name, c.profile_name);
    // The account id is shown as it is, where it is the account id.
    EXPECT_EQ(r->snapshot->accountId, "acct-1");

    // Reads the snapshot back from disk, to show that masking happened before saving and not just
    // in the returned answer.
    auto sealed = read_account_snapshot(state());
    ASSERT_TRUE(sealed && sealed->usage && sealed->usage->credits);
    EXPECT_EQ(sealed->usage->credits->balance, masked);
    EXPECT_EQ(sealed->name, c.profile_name);

    auto later = load_codex_account_status(home_.codex_home(), state());
    ASSERT_TRUE(later.ok()) << later.error();
    // The account id is missing from the list of secrets because both answers may show it as the
    // account id.
    for (const std::string& answer : {to_json_value(*r).dump(), to_json_value(*later).dump()}) {
      for (const char* secret :
           {"at-old-secret", "at-new-secret", "rt-old-secret", "rt-new-secret"}) {
        EXPECT_THAT(answer, Not(HasSubstr(secret)));
      }
    }
  }

  // Saved unmasked by an earlier build: masked when it is shown.
  AccountSnapshotV1 old;
  // Saved directly, without an import, so the raw tokens do reach the file. The login file is
  // still the one the last case left, and its tokens are what the status has to recognise here.
  old.importedAt = "2025-01-01T00:00:00Z";
  old.name = "rt-new-secret";
  old.usage = AccountUsageV1{};
  old.usage->credits = UsageCreditsV1{true, false, "at-new-secret"};
  ASSERT_TRUE(save_account_snapshot(state(), old).ok());
  auto status = load_codex_account_status(home_.codex_home(), state());
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->snapshot->name, "[redacted]");
  EXPECT_EQ(status->snapshot->usage->credits->balance, "[redacted]");
  // This name comes from the login file and not from the snapshot; only its first word, the
  // current refresh token, is checked.
  EXPECT_THAT(*status->profile->name, StartsWith("[redacted] "));
}

TEST(Rfc3339Seconds, ReadsTheDateTimeForms) {
  EXPECT_EQ(parse_rfc3339_seconds("2026-01-31T08:00:00Z"), kNow);
  EXPECT_EQ(parse_rfc3339_seconds("2026-01-31t16:00:00.999+08:00"), kNow);
  EXPECT_EQ(parse_rfc3339_seconds("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parse_rfc3339_seconds("2024-02-29T00:00:00-00:30"), 1'709'166'600);
  // Refused in turn: empty text, a bare number, a date alone, a missing offset, a day the month
  // lacks, hour 24, a dot without digits, an offset without its colon, and trailing text.
  for (const char* bad : {"", "1.5", "2026-01-31", "2026-01-31T08:00:00", "2026-02-30T00:00:00Z",
                          "2026-01-31T24:00:00Z", "2026-01-31T08:00:00.Z",
                          "2026-01-31T08:00:00+0800", "2026-01-31T08:00:00Zx"}) {
    EXPECT_EQ(parse_rfc3339_seconds(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace helmwise
