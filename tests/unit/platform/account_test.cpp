/*
 * Drives the account status, login, registration and logout calls against a fake HTTP platform,
 * with the session file kept in a temporary home. A test scripts the replies first, makes the
 * call, and then compares the returned status or error, the session file and the requests the fake
 * recorded. SetUp puts the fake's address into the environment, and some tests replace it there to
 * get an unreachable or refused base. Replies can also run code before they answer, which is how a
 * logout is placed in the middle of another call.
 */
#include "platform/account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/secret_envelope.h"
#include "platform/failure_texts.h"
#include "platform_token/failure_texts.h"
#include "platform_token/platform_api.h"
#include "support/fake_platform.h"
#include "support/fault_hook.h"
#include "support/http_limits.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

namespace fs = std::filesystem;
using test::FakePlatform;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kEnv = "HELMWISE_PLATFORM_API_BASE";
constexpr const char* kMe = "/api/v1/users/me";
constexpr const char* kReferrals = "/api/v1/referrals/me";
constexpr const char* kUsage = "/api/v1/usage/me";
constexpr const char* kLogin = "/api/v1/users/login";
constexpr const char* kRegister = "/api/v1/users/register";

const PlatformProfileV1 kProfile{"u1", "a@b.c", "Ann", "pro", "2030-01-01T00:00:00Z", "REF"};
// The wire form of kProfile, field for field. Tests that expect no rewrite rely on the two staying
// equal, so change them together.
constexpr const char* kProfileWire =
    R"({"id":"u1","email":"a@b.c","name":"Ann","plan":"pro",)"
    R"("plan_expires_at":"2030-01-01T00:00:00Z","referral_code":"REF"})";
// The token has a space at both ends, so trimming it in storage, in the status or in redaction
// would make a comparison fail.
const PlatformSession kSession{" tok-stored-1 ", kProfile};

// Both arguments are pasted in as raw JSON, so a token must bring its own quotes: passing "tok"
// with them yields {"token":{"token":"tok"}}. This also lets callers pass malformed values.
std::string auth_reply(const std::string& user, const std::string& token) {
  return R"({"user":)" + user + R"(,"token":{"token":)" + token + "}}";
}

class PlatformAccountTest : public ::testing::Test {
 protected:
  // Runs before each test body, so the calls reach the fake unless a test sets the variable again.
  void SetUp() override { home_.set_env(kEnv, platform_.base()); }

  fs::path state() const { return home_.local_app_data() / "Helmwise" / "runtime"; }
  fs::path file() const { return state() / "platform-session.json"; }

  // Written with storage "plain": the program itself writes "dpapi", so a
  // rewrite shows.
  void store_plain(const PlatformSession& session) {
    // The payload is the session's JSON in base64 with nothing sealed, which the loader accepts
    // under storage "plain".
    json::Value v = json::Value::object();
    v["token"] = session.token;
    v["profile"] = to_json_value(session.profile);
    auto text = write_secret_envelope(
        {1, "platformSession", "plain", "platform-session-x", base64_encode(v.dump())});
    ASSERT_TRUE(text.ok());
    test::write_text(file(), *text);
  }
  // A bad envelope gives a readable word instead of a crash, so the comparison in the test fails
  // with a clear text.
  std::string stored_storage() const {
    auto envelope = read_secret_envelope(test::read_text(file()));
    return envelope ? envelope->storage : "unreadable";
  }

  // Gives both views the same reply. They are requested only once a live profile has arrived, so
  // tests that end before that point do not need this.
  void script_views(int status = 200, const std::string& body = "{}") {
    platform_.script_json("GET", kReferrals, status, body);
    platform_.script_json("GET", kUsage, status, body);
  }

  std::vector<std::string> request_lines() const {
    std::vector<std::string> lines;
    for (const auto& r : platform_.requests()) lines.push_back(r.method + " " + r.path);
    return lines;
  }

  // The full text pins the key order, the explicit nulls and the gateway base, which is the API
  // base plus "/v1". The message is pasted in unescaped, so it must not contain quotes or
  // backslashes.
  std::string logged_out_json(const std::string& message) const {
    return R"({"schemaVersion":1,"loggedIn":false,"apiBase":")" + platform_.base() +
           R"(","gatewayBase":")" + platform_.base() +
           R"(/v1","profile":null,"referrals":null,"usage":null,"token":null,"message":")" +
           message + R"("})";
  }

  test::TempHome home_;
  FakePlatform platform_;
};

// ---- status ---------------------------------------------------------------

TEST_F(PlatformAccountTest, NoReadableSessionIsLoggedOutWithoutAskingThePlatform) {
  EXPECT_EQ(to_json_value(load_platform_account_status(state())).dump(),
            logged_out_json("未登录Helmwise账号"));

  // A payload this user cannot open stays where it is.
  test::write_text(file(), *write_secret_envelope({1, "platformSession", "dpapi",
                                                   "platform-session-x", base64_encode("junk")}));
  EXPECT_EQ(to_json_value(load_platform_account_status(state())).dump(),
            logged_out_json("未登录Helmwise账号"));
  EXPECT_TRUE(fs::exists(file()));
  // Counts over both calls: neither a missing file nor an unopenable payload leads to a request.
  EXPECT_EQ(platform_.request_count(), 0u);
}

TEST_F(PlatformAccountTest, UnauthorisedProfileDeletesTheSession) {
  store_plain(kSession);
  platform_.script_json("GET", kMe, 401, R"({"error":"token revoked"})");

  EXPECT_EQ(to_json_value(load_platform_account_status(state())).dump(),
            logged_out_json("平台会话已过期，请重新登录"));
  EXPECT_FALSE(fs::exists(file()));
  // With the file gone, the second call reports "not logged in" instead of "expired". The single
  // request below shows that it asked nothing, and that the 401 also kept the first call from
  // fetching the views.
  EXPECT_EQ(to_json_value(load_platform_account_status(state())).dump(),
            logged_out_json("未登录Helmwise账号"));
  EXPECT_EQ(request_lines(), std::vector<std::string>{"GET /api/v1/users/me"});
}

TEST_F(PlatformAccountTest, ProfileThatCannotBeHadFallsBackToTheStoredOne) {
  // The placeholder is the reason shown in brackets after the notice. In the echo row the reply
  // holds "bad token", a space, the stored token with its own two spaces, and a newline. The token
  // goes as a whole, leaving "bad token [redacted]", and the newline is shown as a backslash and
  // an n. The 500 row has a "message" but no "error", so its text is not used.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string placeholder;
  } cases[] = {
      {"403 with a text", 403, R"({"error":"账号已冻结"})", "账号已冻结"},
      {"500 without a text", 500, R"({"message":"x"})", kPlatformHttpStatus + std::string("500")},
      {"an HTML page", 200, "<html>hi</html>", std::string(kPlatformInvalidJson)},
      {"a profile without email", 200, R"({"id":"u1"})", std::string(kPlatformInvalidJson)},
      {"a text echoing the token", 403, R"({"error":"bad token  tok-stored-1 \n"})",
       "bad token [redacted]\\n"},
  };
  store_plain(kSession);
  // Replies for one path are served in the order they were scripted, so the calls in the next loop
  // meet the rows one by one.
  for (const Case& c : cases) platform_.script_json("GET", kMe, c.status, c.body);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformAccountStatus status = load_platform_account_status(state());
    EXPECT_TRUE(status.loggedIn);
    EXPECT_EQ(status.profile, kProfile);
    EXPECT_EQ(status.token, kSession.token);
    EXPECT_EQ(status.referrals, std::nullopt);
    EXPECT_EQ(status.usage, std::nullopt);
    EXPECT_EQ(status.message, "平台服务暂时不可达，展示本地缓存（" + c.placeholder + "）");
  }
  // Falling back must not write: a save would have changed the storage to "dpapi".
  EXPECT_EQ(stored_storage(), "plain");
  EXPECT_EQ(platform_.request_count(), std::size(cases));  // /users/me only

  // Nothing is expected to listen on this port, so the connection itself fails. Just the start of
  // the message is compared; the detail after it is left open.
  home_.set_env(kEnv, "http://127.0.0.1:1");
  EXPECT_THAT(load_platform_account_status(state()).message,
              StartsWith(std::string("平台服务暂时不可达，展示本地缓存（") + kPlatformUnreachable));
}

TEST_F(PlatformAccountTest, ATricklingProfileEndsInTheStoredOne) {
  using namespace std::chrono_literals;
  // A byte arrives every 100 ms, so a limit on silence alone would not end this. The 500 ms limit
  // on the complete answer does, after roughly five of the 100 bytes.
  const test::ScopedHttpLimits limits(500ms, 1s);
  store_plain(kSession);
  const std::string body(100, ' ');  // 10 s at one byte per 100 ms
  platform_.script("GET", kMe,
                   test::Reply().head(200, {{"Content-Length", "100"}}).trickle(body, 100ms));
  PlatformAccountStatus status = load_platform_account_status(state());
  EXPECT_TRUE(status.loggedIn);
  EXPECT_EQ(status.profile, kProfile);
  EXPECT_EQ(status.message, std::string("平台服务暂时不可达，展示本地缓存（") +
                                kPlatformReadFailed +
                                "Operation timed out: no complete answer within 500 ms）");
}

TEST_F(PlatformAccountTest, LiveProfileWithoutItsViewsAndNoRewriteWhenUnchanged) {
  store_plain(kSession);
  platform_.script_json("GET", kMe, 200, kProfileWire);
  // A 401 from a view costs that view and nothing more; it is the 401 from the profile request
  // that ends a session.
  platform_.script_json("GET", kReferrals, 401, R"({"error":"no"})");
  platform_.script_json("GET", kUsage, 500, "");

  PlatformAccountStatus status = load_platform_account_status(state());
  EXPECT_TRUE(status.loggedIn);
  EXPECT_EQ(status.profile, kProfile);
  EXPECT_EQ(status.referrals, std::nullopt);
  EXPECT_EQ(status.usage, std::nullopt);
  EXPECT_EQ(status.token, kSession.token);
  EXPECT_EQ(status.message, "已登录Helmwise账号");

  // The profile comes first because its answer decides whether the views are fetched at all.
  EXPECT_EQ(request_lines(),
            (std::vector<std::string>{"GET /api/v1/users/me", "GET /api/v1/referrals/me",
                                      "GET /api/v1/usage/me"}));
  for (const auto& r : platform_.requests()) {
    // As stored; the recorder drops trailing white space, as HTTP does.
    EXPECT_EQ(r.header("Authorization"), "Bearer  tok-stored-1");
  }
  EXPECT_EQ(stored_storage(), "plain");  // not rewritten
}

TEST_F(PlatformAccountTest, ChangedProfileIsWrittenBackWithTheSameToken) {
  PlatformSession older = kSession;
  // The stored profile lacks the expiry that the live one has, so an absent value against a
  // present one must count as a change.
  older.profile.planExpiresAt.reset();
  struct Case {
    const char* name;
    PlatformProfileV1 stored;
  } cases[] = {
      {"plan changed",
       PlatformProfileV1{"u1", "a@b.c", "Ann", "free", "2030-01-01T00:00:00Z", "REF"}},
      {"expiry appeared", older.profile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts again from "plain"; otherwise the "dpapi" left by the first row would hide a
    // missing rewrite in the second.
    store_plain({kSession.token, c.stored});
    platform_.script_json("GET", kMe, 200, kProfileWire);
    // The usage view gets this body too, and is still expected to be present although "code" is
    // not meant for it.
    script_views(200, R"({"code":"REF"})");

    PlatformAccountStatus status = load_platform_account_status(state());
    EXPECT_EQ(status.profile, kProfile);
    ASSERT_TRUE(status.referrals.has_value());
    EXPECT_EQ(status.referrals->code, "REF");
    EXPECT_TRUE(status.usage.has_value());
    EXPECT_EQ(stored_storage(), "dpapi");
    // The rewrite changes the profile alone: the token keeps its outer spaces.
    EXPECT_EQ(load_platform_session(state()), kSession);
  }
}

TEST_F(PlatformAccountTest, UnwritableStateFolderKeepsTheOldProfileOnDisk) {
  const PlatformProfileV1 stored{"u1", "a@b.c", "Ann", "free", std::nullopt, "REF"};
  store_plain({kSession.token, stored});
  platform_.script_json("GET", kMe, 200, kProfileWire);
  script_views();
  {
    // The session was stored before the fault begins, so what fails is the rewrite. The caller
    // still gets the live profile.
    test::ScopedFaultHook fault({"create", "", EACCES});
    // The second round shows that a failed save neither loses the stored session nor changes the
    // next answer.
    for (int round = 0; round < 2; ++round) {
      PlatformAccountStatus status = load_platform_account_status(state());
      EXPECT_EQ(status.profile, kProfile);
      EXPECT_EQ(status.message, "已登录Helmwise账号");
    }
  }
  // The plan on disk is still "free", which proves the save really failed while the status showed
  // "pro".
  EXPECT_EQ(load_platform_session(state())->profile, stored);
}

TEST_F(PlatformAccountTest, ARewriteThatALogoutOvertookIsDropped) {
  // This profile differs from the live one, so a rewrite is due; with an equal profile the test
  // would pass without meeting the race.
  store_plain({kSession.token, PlatformProfileV1{"u1", "a@b.c", "", "", std::nullopt, ""}});
  test::Reply me;
  // The logout runs after the status call has loaded the session and before it receives the
  // profile. Writing the profile back after that would bring the deleted session to life again.
  me.call([this] { (void)logout_platform_account(state()); }).append(test::json(200, kProfileWire));
  platform_.script("GET", kMe, me);
  script_views();

  // The answer still describes the session the call began with; only the write is dropped.
  EXPECT_TRUE(load_platform_account_status(state()).loggedIn);
  EXPECT_FALSE(fs::exists(file()));
}

// ---- login and registration ----------------------------------------------

TEST_F(PlatformAccountTest, LoginSendsTheTrimmedEmailAndTheTypedPassword) {
  platform_.script_json("POST", kLogin, 200, auth_reply(kProfileWire, R"("  tok-login-1  ")"));
  platform_.script_json("GET", kMe, 200, kProfileWire);
  script_views();

  // The ideographic space U+3000 is trimmed from the email along with the ASCII space and the tab,
  // while the password goes out as typed.
  auto status = login_platform_account(state(), {" \u3000a@b.c\t", "  pass word  "});
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(status->loggedIn);
  EXPECT_EQ(status->token, "  tok-login-1  ");
  EXPECT_EQ(status->profile, kProfile);
  EXPECT_EQ(load_platform_session(state()), (PlatformSession{"  tok-login-1  ", kProfile}));

  auto requests = platform_.requests();
  // One login request and then the three of a full status, so a successful login returns live
  // data.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].request_line(), "POST /api/v1/users/login HTTP/1.1");
  EXPECT_EQ(requests[0].body, R"({"email":"a@b.c","password":"  pass word  "})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  // Three spaces: one separates the scheme from the token and two belong to the token.
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer   tok-login-1");  // trailing OWS dropped
}

TEST_F(PlatformAccountTest, LoginNeedsAnEmailAndAPassword) {
  for (const PlatformLoginRequest& request :
       {PlatformLoginRequest{" \u3000 ", "secret-pw"}, PlatformLoginRequest{"a@b.c", ""}}) {
    auto status = login_platform_account(state(), request);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), kLoginFieldsMissing);
  }
  // Both requests are refused locally, the first because its email is empty once trimmed.
  EXPECT_EQ(platform_.request_count(), 0u);

  // Spaces are a password.
  platform_.script_json("POST", kLogin, 401, "");
  // The 401 text shows that the blank password reached the platform instead of failing the local
  // check.
  auto status = login_platform_account(state(), {"a@b.c", "   "});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), kPlatformWrongLogin);
  EXPECT_EQ(platform_.request_count(), 1u);
}

// The minimum is 8 bytes, not characters: "1234567" has 7 and is refused, while three CJK
// characters at 3 bytes each make 9 and pass. Eight spaces pass because the password is not
// trimmed. Names and emails are trimmed before the check for blanks.
TEST_F(PlatformAccountTest, RegistrationChecksNamesAndPasswordBytes) {
  struct Case {
    const char* name;
    PlatformRegisterRequest request;
    bool sent;
  } cases[] = {
      {"7-byte password", {"a@b.c", "Ann", "1234567", std::nullopt}, false},
      {"blank name", {"a@b.c", " \u3000", "password1", std::nullopt}, false},
      {"blank email", {"\t", "Ann", "password1", std::nullopt}, false},
      {"three CJK characters are 9 bytes", {"a@b.c", "Ann", "密码好", std::nullopt}, true},
      {"eight spaces", {"a@b.c", "Ann", "        ", std::nullopt}, true},
  };
  // One scripted reply serves both requests that get through. Its 409 gives a text distinct from
  // the local refusal, so the error tells how far a row came.
  platform_.script_json("POST", kRegister, 409, "");
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = register_platform_account(state(), c.request);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), c.sent ? kPlatformEmailTaken : kRegisterFieldsInvalid);
    // Adds 1 for a row that is sent, so the expected total runs 0, 0, 0, 1, 2 over the rows.
    sent += c.sent;
    EXPECT_EQ(platform_.request_count(), sent);
  }
}

// A missing, empty or blank code leaves the field out of the body altogether. "  R1 " is sent as
// "R1", and email and name are trimmed too, but the password keeps its leading space.
TEST_F(PlatformAccountTest, RegistrationSendsAReferralCodeOnlyWhenNotBlank) {
  const std::string plain = R"({"email":"a@b.c","name":"Ann","password":" password1"})";
  struct Case {
    std::optional<std::string> code;
    std::string body;
  } cases[] = {
      {std::nullopt, plain},
      {"", plain},
      {" \u3000\t", plain},
      {"  R1 ", R"({"email":"a@b.c","name":"Ann","password":" password1","referral_code":"R1"})"},
  };
  platform_.script_json("POST", kRegister, 409, "");
  for (const Case& c : cases) {
    (void)register_platform_account(state(), {" a@b.c ", " Ann ", " password1", c.code});
  }
  auto requests = platform_.requests();
  // Must stop the test on a mismatch, since the loop below uses the request index on cases.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].body, cases[i].body);
}

// The rows fail at different depths: the HTTP status, the shape of the JSON, and the token's
// content. A null name is refused although a missing one is accepted, and a valid answer followed
// by a second document counts as invalid. Whatever the reason, the earlier session must survive.
TEST_F(PlatformAccountTest, AFailedLoginKeepsTheSessionThatWasThere) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string text;
  } cases[] = {
      {"401 without a body", 401, "", kPlatformWrongLogin},
      {"401 with a text", 401, R"({"error":"账号不存在"})", "账号不存在"},
      {"500", 500, "oops", kPlatformHttpStatus + std::string("500")},
      {"blank token", 200, auth_reply(kProfileWire, R"(" \u3000 ")"), kPlatformNoToken},
      {"token with a control character", 200, auth_reply(kProfileWire, R"("tok\u0001x")"),
       kPlatformTokenUnusable},
      {"user without email", 200, auth_reply(R"({"id":"u1"})", R"("tok")"),
       std::string(kPlatformInvalidJson)},
      {"user with null name", 200, auth_reply(R"({"id":"u1","email":"e","name":null})", R"("t")"),
       std::string(kPlatformInvalidJson)},
      {"token not an object", 200, R"({"user":{"id":"u","email":"e"},"token":"tok"})",
       std::string(kPlatformInvalidJson)},
      {"a second document", 200, auth_reply(kProfileWire, R"("tok")") + "{}",
       std::string(kPlatformInvalidJson)},
      {"a text echoing the password", 400, R"({"error":"wrong hunter2-secret"})",
       "wrong [redacted]"},
  };
  // The generation is read at the moment of saving, so the save counts as current and is not
  // dropped.
  ASSERT_TRUE(save_platform_session(state(), kSession, platform_session_generation()).ok());
  for (const Case& c : cases) platform_.script_json("POST", kLogin, c.status, c.body);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The password has to match the one in the last row, or there would be nothing to redact.
    auto status = login_platform_account(state(), {"b@c.d", "hunter2-secret"});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), c.text);
    EXPECT_EQ(load_platform_session(state()), kSession);
  }
  EXPECT_EQ(platform_.request_count(), std::size(cases));  // no status after a failure
}

TEST_F(PlatformAccountTest, AUserWithoutOptionalFieldsIsStoredWithEmptyTexts) {
  const std::string bare = R"({"id":"u9","email":"e@x"})";
  platform_.script_json("POST", kRegister, 200, auth_reply(bare, R"("tok-9")"));
  // Answers with the same bare profile, because a fuller one would replace what registration
  // stored.
  platform_.script_json("GET", kMe, 200, bare);
  script_views(503, "");

  auto status = register_platform_account(state(), {"e@x", "N", "password1", std::nullopt});
  ASSERT_TRUE(status.ok()) << status.error();
  // Missing texts become empty strings, but a missing expiry stays absent. The name is empty even
  // though "N" was typed: the profile comes from the platform's answer and not from the form.
  const PlatformProfileV1 expected{"u9", "e@x", "", "", std::nullopt, ""};
  EXPECT_EQ(status->profile, expected);
  EXPECT_EQ(load_platform_session(state()), (PlatformSession{"tok-9", expected}));
}

TEST_F(PlatformAccountTest, ANewTokenThePlatformRejectsEndsExpired) {
  platform_.script_json("POST", kLogin, 200, auth_reply(kProfileWire, R"("tok-new")"));
  platform_.script_json("GET", kMe, 401, "");
  auto status = login_platform_account(state(), {"a@b.c", "pw"});
  // The login itself worked and its session was saved, so the call succeeds. The status request
  // that follows gets the 401, deletes the session and reports it as expired.
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_FALSE(status->loggedIn);
  EXPECT_EQ(status->message, "平台会话已过期，请重新登录");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(PlatformAccountTest, CredentialsGoOnlyToHttpsOrLoopback) {
  // Plain http to an address from a range reserved for documentation, so it is neither https nor
  // loopback. The error names the insecure base and not a failed connection.
  home_.set_env(kEnv, "http://192.0.2.1:9");
  auto login = login_platform_account(state(), {"a@b.c", "pw"});
  auto registered = register_platform_account(state(), {"a@b.c", "Ann", "password1", "R1"});
  ASSERT_FALSE(login.ok());
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(login.error(), kPlatformInsecureBase);
  EXPECT_EQ(registered.error(), kPlatformInsecureBase);
  EXPECT_FALSE(fs::exists(file()));
}

// ---- logout ----------------------------------------------------------------

TEST_F(PlatformAccountTest, LogoutForgetsTheSessionWithoutAskingThePlatform) {
  ASSERT_TRUE(save_platform_session(state(), kSession, platform_session_generation()).ok());
  EXPECT_EQ(to_json_value(logout_platform_account(state())).dump(),
            logged_out_json("已退出Helmwise账号"));
  EXPECT_FALSE(fs::exists(file()));

  // Nothing to forget, and nobody to ask.
  const std::string unreachable = "http://127.0.0.1:1";
  home_.set_env(kEnv, unreachable);
  PlatformAccountStatus status = logout_platform_account(state());
  EXPECT_FALSE(status.loggedIn);
  // The base is taken from the environment at the time of the call, so the new value appears at
  // once.
  EXPECT_EQ(status.apiBase, unreachable);
  EXPECT_EQ(status.message, "已退出Helmwise账号");
  EXPECT_EQ(platform_.request_count(), 0u);
}

TEST_F(PlatformAccountTest, ALogoutDuringALoginWins) {
  ASSERT_TRUE(save_platform_session(state(), kSession, platform_session_generation()).ok());
  test::Reply reply;
  // The logout happens while the login waits for its answer, so "tok-late" arrives for a user who
  // has since left. Saving it would undo the logout. Unlike the overtaken status call, the login
  // reports an error, and neither the old session nor the new one is left on disk.
  reply.call([this] { (void)logout_platform_account(state()); })
      .append(test::json(200, auth_reply(kProfileWire, R"("tok-late")")));
  platform_.script("POST", kLogin, reply);

  auto status = login_platform_account(state(), {"a@b.c", "pw"});
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error(), HasSubstr("已退出Helmwise账号"));
  EXPECT_FALSE(fs::exists(file()));
}

}  // namespace
}  // namespace helmwise
