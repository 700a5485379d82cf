/*
 * Tests the status task that gathers the login, the saved snapshot and the local data into one
 * record with a message for the user. The task takes no arguments and finds its folders through
 * the environment, which the fixture's temporary home controls. The tests write or remove
 * auth.json and the snapshot between calls, so each call shows the state on disk at that moment.
 */
#include "codex_account/account_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "codex_account/failure_texts.h"
#include "common/failure_texts.h"
#include "common/secret_envelope.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds a three-piece token whose outer pieces are filler; the claims travel in the middle one.
// The text moves to the URL-safe alphabet and loses its padding: "{}" encodes to "e30=" and gives
// "h.e30.s".
std::string status_jwt(const std::string& claims) {
  std::string text = base64_encode(claims);
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (text.back() == '=') text.pop_back();
  return "h." + text + ".s";
}

class AccountStatusTest : public ::testing::Test {
 protected:
  fs::path state() const { return home_.local_app_data() / "Helmwise" / "runtime"; }
  fs::path codex() const { return home_.codex_home(); }
  void write_auth(const std::string& bytes) { test::write_text(codex() / "auth.json", bytes); }
  Result<CodexAccountStatus> status() { return codex_account_status_task(); }

  test::TempHome home_;
};

TEST_F(AccountStatusTest, EachLoginStateHasItsRecordAndMessage) {
  auto s = status();
  ASSERT_TRUE(s.ok()) << s.error();
  // The whole record is compared, nulls and key order included. The paths are spliced in
  // unescaped, so this holds while the temporary path has no character that JSON must escape.
  EXPECT_EQ(to_json_value(*s).dump(),
            R"({"schemaVersion":1,"loginState":"not_logged_in","authMode":null,"authPath":")" +
                (codex() / "auth.json").string() +
                R"(","lastRefresh":null,"profile":null,"snapshot":null,"snapshotPath":")" +
                (state() / "account-snapshot.json").string() + R"(","localData":)" +
                to_json_value(collect_codex_local_data(codex())).dump() +
                R"(,"message":"未检测到 Codex 登录。请先在终端运行 codex login，再回到此页导入"})");

  write_auth(R"({"OPENAI_API_KEY":"sk-secret-1","auth_mode":"apikey"})");
  s = status();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->loginState, "api_key");
  EXPECT_EQ(s->authMode, "apikey");
  EXPECT_EQ(s->lastRefresh, std::nullopt);
  EXPECT_EQ(s->profile, std::nullopt);
  EXPECT_EQ(s->message, "当前是 API Key 登录方式，没有可导入的 Codex 账号信息");
  EXPECT_THAT(to_json_value(*s).dump(), Not(HasSubstr("sk-secret-1")));

  // Left open on purpose inside the id_token string. Each use appends a token, then a quote and
  // two braces to close the string, the tokens object and the file.
  const std::string tokens =
      R"({"auth_mode":"chatgpt","last_refresh":"2026-01-01T00:00:00Z",)"
      R"("tokens":{"access_token":"at-secret-1","refresh_token":"rt-secret-1",)"
      R"("id_token":")";
  write_auth(tokens + status_jwt(R"({"email":"ann@example.com"})") + "\"}}");
  s = status();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->loginState, "chatgpt");
  EXPECT_EQ(s->authMode, "chatgpt");
  EXPECT_EQ(s->lastRefresh, "2026-01-01T00:00:00Z");
  ASSERT_TRUE(s->profile);
  EXPECT_EQ(s->profile->email, "ann@example.com");
  EXPECT_EQ(s->message, "已登录 ann@example.com，可导入到本地");
  const std::string answer = to_json_value(*s).dump();
  EXPECT_THAT(answer, Not(HasSubstr("at-secret-1")));
  EXPECT_THAT(answer, Not(HasSubstr("rt-secret-1")));

  write_auth(tokens + status_jwt("{}") + "\"}}");
  EXPECT_EQ(status()->message, "已登录 Codex 账号，可导入到本地");

  // After an import, the snapshot speaks, in every state.
  AccountSnapshotV1 snapshot;
  snapshot.importedAt = "2026-02-01T09:00:00Z";
  ASSERT_TRUE(save_account_snapshot(state(), snapshot).ok());
  s = status();
  // The login is still valid here, yet the import time replaces the "logged in" message.
  EXPECT_EQ(s->message, "上次导入于 2026-02-01T09:00:00Z");
  EXPECT_EQ(s->snapshot, snapshot);
  fs::remove(codex() / "auth.json");
  s = status();
  EXPECT_EQ(s->loginState, "not_logged_in");
  EXPECT_EQ(s->snapshot, snapshot);
}

TEST_F(AccountStatusTest, FailsOnlyWithTheLoginFileOrTheHome) {
  write_auth("{");
  auto s = status();
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error(), testing::StartsWith(kAuthCorrupt));

  // A damaged snapshot and an unreadable index are only gaps.
  write_auth("{}");
  test::write_text(state() / "account-snapshot.json", "garbage");
  // A directory under the index's name makes it unreadable as a file. The login file was made
  // valid again first, so it cannot cause a failure here.
  fs::create_directories(codex() / "session_index.jsonl");
  s = status();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->snapshot, std::nullopt);

  // Without HOME the call fails as a whole, although the login file is still in place.
  home_.set_env("HOME", std::nullopt);
  s = status();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), kNoHome);
}

TEST_F(AccountStatusTest, FollowsCodexHome) {
  // The test never creates this folder: the paths are reported from CODEX_HOME even when nothing
  // is there.
  const fs::path other = home_.root() / "other-codex";
  home_.set_env("CODEX_HOME", other.string());
  auto s = status();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->authPath, (other / "auth.json").string());
  EXPECT_EQ(s->localData.codexHome, other.string());
}

}  // namespace
}  // namespace helmwise
