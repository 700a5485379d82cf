#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "codex_account/token_refresh.h"
#include "helmwise/account_config.h"
#include "os/fs.h"
#include "os/process.h"
#include "support/fault_hook.h"
#include "support/fixed_clock.h"
#include "support/loopback_server.h"
#include "support/recording_proxy.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;

const test::FixedClock kRefreshClock(1'769'846'400s);

const char* kAuth =
    R"({"auth_mode":"chatgpt","tokens":{"id_token":"old-id","access_token":"old-at",)"
    R"("refresh_token":"old-rt","account_id":"acct-1","extra":{"z":1,"a":[1,{"y":2,"b":3}]}},)"
    R"("OPENAI_API_KEY":null,"zeta":true})";

class TokenRefreshTest : public ::testing::Test {
 protected:
  TokenRefreshTest() { test::write_text(auth_path(), kAuth); }
  fs::path auth_path() const { return home_.codex_home() / "auth.json"; }
  Result<std::string> refresh(const test::Reply& reply,
                              std::optional<std::string> token = "old-rt") {
    server_.on("POST", "/oauth/token", reply);
    return refresh_codex_tokens(auth_path(), token, "  " + server_.url() + "/oauth/token// ",
                                kRefreshClock);
  }
  std::string outcome(const test::Reply& reply) {
    auto r = refresh(reply);
    return r ? "ok" : r.error();
  }

  test::TempHome home_;
  test::LoopbackServer server_;
};

TEST_F(TokenRefreshTest, SendsTheExactRequestAndWritesBackSorted) {
  auto r = refresh(test::json(
      200,
      R"({"access_token":"  new-at ","refresh_token":"new-rt","id_token":" ","expires_in":3600})"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "  new-at ");  // the caller gets it as received

  ASSERT_EQ(server_.request_count(), 1u);
  const test::RecordedRequest sent = server_.requests()[0];
  EXPECT_EQ(sent.request_line(), "POST /oauth/token HTTP/1.1");
  EXPECT_EQ(sent.body, std::string(R"({"client_id":")") + build::kCodexOAuthClientId +
                           R"(","grant_type":"refresh_token","refresh_token":"old-rt"})");
  test::Headers headers;
  for (const auto& h : sent.headers) {
    if (h.first != "Host" && h.first != "Content-Length") headers.push_back(h);
  }
  EXPECT_THAT(headers, ElementsAre(Pair("Accept", "application/json"),
                                   Pair("Content-Type", "application/json")));

  // Unknown members kept at every depth, keys in byte order, the blank
  // id_token of the reply ignored, no final newline.
  EXPECT_EQ(test::read_text(auth_path()), R"({
  "OPENAI_API_KEY": null,
  "auth_mode": "chatgpt",
  "last_refresh": "2026-01-31T08:00:00Z",
  "tokens": {
    "access_token": "new-at",
    "account_id": "acct-1",
    "extra": {
      "a": [
        1,
        {
          "b": 3,
          "y": 2
        }
      ],
      "z": 1
    },
    "id_token": "old-id",
    "refresh_token": "new-rt"
  },
  "zeta": true
})");
}

TEST_F(TokenRefreshTest, KeepsOldTokensTheReplyLeavesOut) {
  test::write_text(auth_path(), R"({"tokens":{"refresh_token":"old-rt","id_token":"old-id"},)"
                                R"("last_refresh":"2020-01-01T00:00:00Z"})");
  ASSERT_TRUE(refresh(test::json(200, R"({"access_token":"a2","refresh_token":null})")).ok());
  EXPECT_EQ(test::read_text(auth_path()), R"({
  "last_refresh": "2026-01-31T08:00:00Z",
  "tokens": {
    "access_token": "a2",
    "id_token": "old-id",
    "refresh_token": "old-rt"
  }
})");
}

TEST_F(TokenRefreshTest, JudgesTheReply) {
  const std::string filler(kRefreshBodyLimit - std::string(R"({"access_token":"a"})").size(), ' ');
  struct Case {
    test::Reply reply;
    std::string outcome;
  };
  const Case cases[] = {
      {test::json(401, "{}"), kRefreshAuthExpired},
      {test::json(403, "{}"), kRefreshAuthExpired},
      {test::json(400, R"({"error":"invalid_grant"})"), "刷新登录状态失败：HTTP 400"},
      {test::json(500, "{}"), "刷新登录状态失败：HTTP 500"},
      {test::json(200, R"({"access_token":"a")" + filler + "}"), "ok"},  // exactly the limit
      {test::json(200, R"({"access_token":"a")" + filler + " }"), "刷新响应过大"},
      {test::json(200, "not json"), "登录刷新服务未返回有效 JSON"},
      {test::json(200, R"({"access_token":"a","access_token":"b"})"),
       "登录刷新服务未返回有效 JSON"},
      {test::json(200, R"({"access_token":"a","id_token":5})"), "登录刷新服务未返回有效 JSON"},
      {test::json(200, "[]"), "登录刷新服务未返回有效 JSON"},
      {test::json(200, R"({"access_token":" \u3000"})"), "登录刷新服务未返回 access_token"},
      {test::json(200, R"({"refresh_token":"r"})"), "登录刷新服务未返回 access_token"},
      {test::Reply().head(200, {{"Content-Length", "100"}}).raw("{").cut(), "读取刷新响应失败: "},
      {test::Reply().cut(), "无法连接登录刷新服务: "},
  };
  for (const Case& c : cases) {
    test::write_text(auth_path(), kAuth);
    EXPECT_THAT(outcome(c.reply), StartsWith(c.outcome));
    if (c.outcome != "ok") {
      EXPECT_EQ(test::read_text(auth_path()), kAuth) << c.outcome;
    }
  }
}

TEST_F(TokenRefreshTest, ChecksTheAddress) {
  struct Case {
    std::string url;
    std::string outcome;
  };
  const std::string https = "登录刷新地址必须使用 HTTPS（本机回环除外）";
  const std::string no_connection = "无法连接登录刷新服务: ";
  const Case cases[] = {
      {"  ///  ", "登录刷新地址未配置"},
      {" / // ", "登录刷新地址未配置"},
      {"", "登录刷新地址未配置"},
      {"not a url", "登录刷新地址格式不正确"},
      {"http://127.0.0.2:9/oauth/token", https},
      {"http://auth.example.invalid/oauth/token", https},
      {"ftp://localhost/oauth/token", https},
      {"HTTP://LOCALHOST:9/oauth/token", no_connection},
      {"http://127.0.0.1:9/oauth/token", no_connection},
      {"http://[::1]:9/oauth/token", no_connection},
  };
  for (const Case& c : cases) {
    auto r = refresh_codex_tokens(auth_path(), "old-rt", c.url, kRefreshClock);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_THAT(r.error(), StartsWith(c.outcome)) << c.url;
  }
}

TEST_F(TokenRefreshTest, RefusesBeforeExchangingWhenTheFileCannotTakeTheTokens) {
  const fs::path outside = home_.root() / "elsewhere.json";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<std::string> token;
    std::string outcome;
  };
  const Case cases[] = {
      {"no refresh token", [] {}, std::nullopt, kNoRefreshToken},
      {"control character", [] {}, "rt\nX: 1", "Codex 登录文件中的 refresh_token 含有控制字符"},
      {"tokens null", [&] { test::write_text(auth_path(), R"({"tokens":null})"); }, "old-rt",
       "Codex 登录文件缺少 tokens，已停止写回"},
      {"tokens a string", [&] { test::write_text(auth_path(), R"({"tokens":"x"})"); }, "old-rt",
       "Codex 登录文件缺少 tokens，已停止写回"},
      {"not json", [&] { test::write_text(auth_path(), "{"); }, "old-rt",
       "Codex 登录文件内容损坏，无法写回刷新结果（"},
      {"missing", [&] { fs::remove(auth_path()); }, "old-rt", "解析 Codex 登录文件路径失败: "},
      {"read-only",
       [&] { fs::permissions(auth_path(), fs::perms::owner_read | fs::perms::group_read); },
       "old-rt", "Codex 登录文件是只读的"},
      {"link inside the home",
       [&] {
         test::write_text(home_.codex_home() / "real.json", kAuth);
         fs::remove(auth_path());
         fs::create_symlink("real.json", auth_path());
       },
       "old-rt", "Codex 登录文件是符号链接，已拒绝写回刷新结果"},
  };
  for (const Case& c : cases) {
    fs::remove(auth_path());
    test::write_text(auth_path(), kAuth);
    c.arrange();
    const std::string before = fs::exists(auth_path()) ? test::read_text(auth_path()) : "";
    auto r = refresh(test::json(200, R"({"access_token":"new-at"})"), c.token);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_THAT(r.error(), StartsWith(c.outcome)) << c.name;
    EXPECT_EQ(server_.request_count(), 0u) << c.name;
    if (fs::exists(auth_path())) {
      EXPECT_EQ(test::read_text(auth_path()), before) << c.name;
      fs::permissions(auth_path(), fs::perms::owner_read | fs::perms::owner_write);
    }
  }
}

// The write-back is a new file beside auth.json: a folder that takes none
// stops the refresh before the exchange, so no rotated refresh token is lost.
// Here through the seam; TokenRefreshUnprivileged below meets a real one.
TEST_F(TokenRefreshTest, RefusesBeforeExchangingWhenTheFolderTakesNoNewFile) {
  const std::string before = test::read_text(auth_path());
  Result<std::string> r = failure("not run");
  {
    test::ScopedFaultHook hook([&](std::string_view step, const fs::path& path) {
      return step == "create" && path.parent_path() == home_.codex_home() ? EACCES : 0;
    });
    r = refresh(test::json(200, R"({"access_token":"new-at","refresh_token":"new-rt"})"));
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Codex 登录文件所在目录无法写入，无法写回刷新结果。请检查该目录的写入权限: " +
                os::error_text(EACCES));
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(test::read_text(auth_path()), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(home_.codex_home()), fs::directory_iterator()), 1)
      << "only auth.json";
}

TEST_F(TokenRefreshTest, GoesThroughTheEnvironmentsProxy) {
  test::RecordingProxy proxy;
  home_.set_env("ALL_PROXY", proxy.url());
  ASSERT_TRUE(refresh(test::json(200, R"({"access_token":"new-at"})")).ok());
  EXPECT_THAT(proxy.request_lines(),
              ElementsAre("POST " + server_.url() + "/oauth/token HTTP/1.1"));
}

TEST(RefreshTokenUrl, TakesTheOverrideOnlyWhenUsable) {
  test::TempHome home;
  EXPECT_EQ(resolve_refresh_token_url(), build::kCodexRefreshTokenUrl);
  for (const char* blank : {"", " \t", "\xe3\x80\x80", "\xff"}) {
    home.set_env("CODEX_REFRESH_TOKEN_URL_OVERRIDE", blank);
    EXPECT_EQ(resolve_refresh_token_url(), build::kCodexRefreshTokenUrl);
  }
  home.set_env("CODEX_REFRESH_TOKEN_URL_OVERRIDE", " http://127.0.0.1:5/t/ ");
  EXPECT_EQ(resolve_refresh_token_url(), "http://127.0.0.1:5/t/");
}

// Root writes into any folder, so the suite (run as root) runs this case
// again as the unprivileged user 65534 from a copy of this executable that
// the user can reach; as any other user it runs right here.
void run_this_case_unprivileged(const std::string& filter) {
  auto self = os::current_executable();
  ASSERT_TRUE(self.ok()) << self.error();
  auto dir = os::create_private_temp_folder("helmwise-unprivileged-");
  ASSERT_TRUE(dir.ok()) << dir.error();
  const fs::path copy = *dir / self->filename();
  fs::copy_file(*self, copy);
  fs::permissions(*dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  os::CapturedRun run =
      os::run_captured({"env",
                        {"TMPDIR=/tmp", "setpriv", "--reuid=65534", "--regid=65534",
                         "--clear-groups", copy.string(), "--gtest_filter=" + filter}},
                       std::chrono::seconds(120), 1 << 20);
  fs::remove_all(*dir);
  ASSERT_FALSE(run.spawn_error) << *run.spawn_error;
  ASSERT_TRUE(run.status && run.status->success()) << run.out << run.err;
  EXPECT_THAT(run.out, ::testing::HasSubstr("[  PASSED  ] 1 test.")) << run.out;
}

// A Codex folder of mode 0555 for a user who is not root: the refresh token
// never reaches the token endpoint, and auth.json stays as it was.
TEST(TokenRefreshUnprivileged, AFolderOfMode0555StopsTheRefreshBeforeTheExchange) {
  if (::geteuid() == 0) {
    run_this_case_unprivileged(
        "TokenRefreshUnprivileged.AFolderOfMode0555StopsTheRefreshBeforeTheExchange");
    return;
  }
  test::TempHome home;
  test::LoopbackServer server;
  server.on("POST", "/oauth/token",
            test::json(200, R"({"access_token":"new-at","refresh_token":"new-rt"})"));
  const fs::path auth = home.codex_home() / "auth.json";
  test::write_text(auth, kAuth);
  fs::permissions(home.codex_home(), fs::perms::owner_read | fs::perms::owner_exec |
                                         fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
  auto r = refresh_codex_tokens(auth, "old-rt", server.url() + "/oauth/token", kRefreshClock);
  fs::permissions(home.codex_home(), fs::perms::owner_all);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("Codex 登录文件所在目录无法写入，无法写回刷新结果"));
  EXPECT_THAT(r.error(), ::testing::HasSubstr(os::error_text(EACCES)));
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(test::read_text(auth), kAuth);
}

}  // namespace
}  // namespace helmwise
