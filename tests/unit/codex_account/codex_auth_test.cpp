/*
 * Tests how auth.json is turned into one of three outcomes, not logged in, API key or account
 * login, or into an error. The path is checked first (links, location, kind, size), then the JSON
 * is parsed, and for an account login the id_token's claims are decoded and merged with the file's
 * fields into a profile. Most tests write bytes through the fixture and compare the outcome as one
 * word or the profile as JSON. The claims decoder is also tested alone, with no file.
 */
#include "codex_account/codex_auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "codex_account/failure_texts.h"
#include "common/secret_envelope.h"
#include "support/fault_hook.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string base64url(const std::string& bytes) {
  std::string text = base64_encode(bytes);
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// Nothing is signed: the first and third pieces are fixed text, and only the middle piece, which
// the reader decodes, changes with the claims.
std::string signed_jwt(const std::string& claims) {
  return "eyJhbGciOiJSUzI1NiJ9." + base64url(claims) + ".c2ln";
}

// Holds an account id that differs from the one in the file, so a test can tell which source won.
// The iss claim is there to be ignored.
const std::string kClaims =
    R"({"email":"ann@example.com","name":"Ann","exp":1769846400,"iss":"x",)"
    R"("https://api.openai.com/auth":{"chatgpt_account_id":"acct-claim","chatgpt_plan_type":"plus"}})";

// The rest argument is spliced between two members, so when it is not empty it must end with a
// comma.
std::string tokens_file(const std::string& tokens, const std::string& rest = "") {
  return R"({"auth_mode":"chatgpt","last_refresh":"2026-01-01T00:00:00Z",)" + rest +
         R"("tokens":)" + tokens + "}";
}

// One word for an outcome, so a table can say what each file gives.
std::string describe(const Result<CodexAuthOutcome>& r) {
  // The prefix keeps an error text from being mistaken for an outcome word.
  if (!r) return "error: " + r.error();
  if (std::holds_alternative<CodexAuthOutcome::NotLoggedIn>(r->login)) return "not_logged_in";
  if (auto* key = std::get_if<CodexAuthOutcome::ApiKey>(&r->login)) {
    return "api_key:" + key->auth_mode.value_or("<none>");
  }
  // Reached by whatever is neither of the two outcomes above, so a further alternative in the
  // variant would need its own branch.
  return "chatgpt";
}

class CodexAuthTest : public ::testing::Test {
 protected:
  fs::path auth() const { return home_.codex_home() / "auth.json"; }
  Result<CodexAuthOutcome> read(const std::string& bytes) {
    test::write_text(auth(), bytes);
    return read_codex_auth(auth());
  }
  test::TempHome home_;
};

const std::string kCorrupt = "error: " + std::string(kAuthCorrupt);

TEST_F(CodexAuthTest, ClassifiesWhatTheFileHolds) {
  const std::string token = R"("access_token":"at-1")";
  struct Case {
    const char* label;
    std::string bytes;
    std::string expected;  // an outcome, or the start of an error
  };
  // A non-blank id_token or access_token makes the file an account login, even beside an API key;
  // a refresh token alone does not. If both are blank, the key decides. Blank includes the
  // ideographic space U+3000. Once one token counts, a blank id_token is no longer taken as absent
  // but fails as malformed, and the id_token is judged before a missing access token is reported.
  const Case cases[] = {
      {"empty file", "", kCorrupt},
      {"byte-order mark", "\xEF\xBB\xBF{}", kCorrupt},
      {"not UTF-8", "{\"auth_mode\":\"\xFF\"}", "error: " + std::string(kAuthReadFailed)},
      {"empty object", "{}", "not_logged_in"},
      {"blank key", R"({"OPENAI_API_KEY":" \u3000 "})", "not_logged_in"},
      {"key and mode", R"({"OPENAI_API_KEY":"sk-1","auth_mode":"apikey"})", "api_key:apikey"},
      {"key, no mode", R"({"OPENAI_API_KEY":"sk-1"})", "api_key:<none>"},
      {"nulls count as absent", R"({"OPENAI_API_KEY":"sk-1","auth_mode":null,"tokens":null})",
       "api_key:<none>"},
      {"tokens beside a key", R"({"OPENAI_API_KEY":"sk-1","tokens":{)" + token + "}}", "chatgpt"},
      {"blank tokens: the key decides",
       R"({"OPENAI_API_KEY":"sk-1","tokens":{"id_token":" ","access_token":""}})",
       "api_key:<none>"},
      {"blank tokens, no key", R"({"tokens":{"access_token":"  ","refresh_token":"r"}})",
       "not_logged_in"},
      {"unknown keys skipped", R"({"x":[1,{"y":2}],"tokens":{"z":1,)" + token + "}}", "chatgpt"},
      {"repeated key", R"({"auth_mode":"a","auth_mode":"b"})", kCorrupt},
      {"wrong type", R"({"auth_mode":5})", kCorrupt},
      {"tokens not an object", R"({"tokens":"at"})", kCorrupt},
      {"token of wrong type", R"({"tokens":{"access_token":1}})", kCorrupt},
      {"not an object", "[]", kCorrupt},
      {"trailing text", "{} x", kCorrupt},
      {"too deep", std::string(129, '[') + std::string(129, ']'), kCorrupt},
      {"blank id_token", R"({"tokens":{"id_token":"",)" + token + "}}",
       "error: " + std::string(kIdTokenNotJwt)},
      {"two-piece id_token", R"({"tokens":{"id_token":"a.b",)" + token + "}}",
       "error: " + std::string(kIdTokenNotJwt)},
      {"padded payload", R"({"tokens":{"id_token":"h.e30=.s",)" + token + "}}",
       "error: " + std::string(kIdTokenBadEncoding)},
      {"id_token but no access token", R"({"tokens":{"id_token":")" + signed_jwt("{}") + R"("}})",
       "error: " + std::string(kNoAccessToken)},
      {"bad id_token before missing access token", R"({"tokens":{"id_token":"x"}})",
       "error: " + std::string(kIdTokenNotJwt)},
      {"fractional exp",
       R"({"tokens":{"id_token":")" + signed_jwt(R"({"exp":1.5})") + "\"," + token + "}}",
       "error: " + std::string(kIdTokenBadClaims)},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(describe(read(c.bytes)), StartsWith(c.expected)) << c.label;
  }
}

TEST_F(CodexAuthTest, ParseFailuresDoNotQuoteTheFile) {
  // Both files put the secret where another type is expected, once as a bare string and once
  // inside an array. The message may name the type it met, but not the value.
  for (const std::string bytes :
       {R"({"tokens":"at-secret-77"})", R"({"tokens":{"access_token":["at-secret-77"]}})"}) {
    auto r = read(bytes);
    ASSERT_FALSE(r.ok()) << bytes;
    EXPECT_THAT(r.error(), StartsWith(kAuthCorrupt + std::string("invalid type: ")));
    EXPECT_THAT(r.error(), Not(HasSubstr("at-secret-77")));
  }
}

TEST_F(CodexAuthTest, BuildsTheLoginAndItsProfile) {
  // The access token is trimmed, and a refresh token of blanks becomes absent. The account id in
  // the file beats the one in the claims, and the API key beside the tokens changes nothing.
  auto r = read(tokens_file(
      R"({"id_token":")" + signed_jwt(kClaims) +
          R"(","access_token":"  at-1 ","refresh_token":"  ","account_id":"acct-file"})",
      R"("OPENAI_API_KEY":"sk-1",)"));
  ASSERT_TRUE(r.ok()) << r.error();
  // A reference into r, so r must outlive it.
  const CodexAuthState& s = std::get<CodexAuthOutcome::ChatGpt>(r->login).state;
  EXPECT_EQ(s.access_token, "at-1");
  EXPECT_EQ(s.auth_mode, "chatgpt");
  EXPECT_EQ(s.last_refresh, "2026-01-01T00:00:00Z");
  EXPECT_EQ(s.refresh_token, std::nullopt);
  EXPECT_EQ(s.account_id, "acct-file");
  EXPECT_EQ(to_json_value(s.profile).dump(),
            R"({"email":"ann@example.com","name":"Ann","planType":"plus","accountId":"acct-file",)"
            R"("tokenExpiresAt":"2026-01-31T08:00:00Z"})");
}

TEST_F(CodexAuthTest, ProfileFieldsFollowTheirSources) {
  struct Case {
    const char* label;
    std::string tokens;
    std::string profile;
    std::optional<std::string> refresh;
  };
  // An empty account_id in the file still counts as present and hides the claim, unlike a blank
  // refresh token. The exp value 253402300800 is the first second of the year 10000, so the expiry
  // becomes null instead of failing the login. A fourth token piece is tolerated.
  const Case cases[] = {
      {"access token only", R"({"access_token":"at","account_id":"acct"})",
       R"({"email":null,"name":null,"planType":null,"accountId":"acct","tokenExpiresAt":null})",
       std::nullopt},
      {"blank account id in the file wins over the claim",
       R"({"access_token":"at","account_id":"","refresh_token":" rt ","id_token":")" +
           signed_jwt(kClaims) + "\"}",
       R"({"email":"ann@example.com","name":"Ann","planType":"plus","accountId":"",)"
       R"("tokenExpiresAt":"2026-01-31T08:00:00Z"})",
       "rt"},
      {"claim account id when the file has none; four pieces; exp beyond 9999",
       R"({"access_token":"at","id_token":"h.)" +
           base64url(
               R"({"exp":253402300800,"https://api.openai.com/auth":{"chatgpt_account_id":"c"}})") +
           R"(.s.extra"})",
       R"({"email":null,"name":null,"planType":null,"accountId":"c","tokenExpiresAt":null})",
       std::nullopt},
      {"empty claims", R"({"access_token":"at","id_token":")" + signed_jwt("{}") + "\"}",
       R"({"email":null,"name":null,"planType":null,"accountId":null,"tokenExpiresAt":null})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = read(tokens_file(c.tokens));
    ASSERT_TRUE(r.ok()) << c.label << ": " << r.error();
    const CodexAuthState& s = std::get<CodexAuthOutcome::ChatGpt>(r->login).state;
    EXPECT_EQ(to_json_value(s.profile).dump(), c.profile) << c.label;
    EXPECT_EQ(s.refresh_token, c.refresh) << c.label;
  }
}

TEST(IdTokenClaims, DecodesTheSecondPieceStrictly) {
  // Splits into an empty piece, another empty piece and the payload, so the claims sit third and
  // are not looked at.
  auto ok = decode_id_token_claims(".." + base64url(R"({"email":"e"})"));
  EXPECT_FALSE(ok.ok());  // the payload is the second piece, here empty

  // Empty outer pieces are accepted, and a negative exp is kept as a number.
  ok = decode_id_token_claims("." + base64url(R"({"email":"e","exp":-5})") + ".");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->email, "e");
  EXPECT_EQ(ok->exp, -5);

  const std::string encoding = kIdTokenBadEncoding;
  const std::string content = kIdTokenBadClaims;
  struct Case {
    std::string payload;
    std::string error;
  };
  // "e31" would decode to the same two bytes as "e30", since they differ only in the last two
  // bits, which carry no data; refusing it leaves one spelling for each payload. For exp, 1e9 is
  // refused although its value is whole, and 9223372036854775808 is one above the largest 64-bit
  // signed integer.
  const Case cases[] = {
      {"e30=", encoding},          // "{}" with its padding
      {"e3 0", encoding},          // white space
      {"e30+", encoding},          // standard alphabet, not URL-safe
      {"e31", encoding},           // unused low bits not zero
      {"e", encoding},             // a lone character holds no byte
      {base64url("[]"), content},  // not an object
      {base64url(R"({"exp":"1"})"), content},
      {base64url(R"({"exp":1e9})"), content},
      {base64url(R"({"exp":9223372036854775808})"), content},
      {base64url(R"({"email":"a","email":"b"})"), content},
      {base64url(R"({"https://api.openai.com/auth":[]})"), content},
  };
  for (const Case& c : cases) {
    auto r = decode_id_token_claims("h." + c.payload + ".s");
    ASSERT_FALSE(r.ok()) << c.payload;
    // Compared whole, so the message carries no detail taken from the token.
    EXPECT_EQ(r.error(), c.error) << c.payload;
  }
  // The largest value that fits is still accepted, the other side of the overflow case above.
  EXPECT_EQ(decode_id_token_claims("h." + base64url(R"({"exp":9223372036854775807})") + ".s")->exp,
            INT64_MAX);
}

TEST_F(CodexAuthTest, TheFileOnDiskIsCheckedBeforeItIsRead) {
  EXPECT_EQ(describe(read_codex_auth(auth())), "not_logged_in");  // no file
  // A missing parent folder counts like a missing file, not as an error.
  EXPECT_EQ(describe(read_codex_auth(home_.root() / "none" / "auth.json")), "not_logged_in");

  // Exactly at the cap is read; one byte more is refused unread.
  const std::string key = R"({"OPENAI_API_KEY":"sk-1"})";
  // The key text is 25 bytes, so 65511 spaces bring it to 65536. Trailing spaces are valid JSON,
  // which leaves size as the only difference between the two files.
  EXPECT_EQ(describe(read(key + std::string(65536 - key.size(), ' '))), "api_key:<none>");
  EXPECT_EQ(describe(read(key + std::string(65537 - key.size(), ' '))),
            "error: " + std::string(kAuthTooLarge));

  fs::remove(auth());
  fs::create_directories(auth());
  EXPECT_EQ(describe(read_codex_auth(auth())), "error: " + std::string(kAuthNotAFile));
  // The name has to be cleared between steps, because creating a link fails if anything already
  // stands there.
  fs::remove(auth());

  // A link is followed, and accepted only when it ends inside the Codex home.
  const fs::path outside = home_.root() / "elsewhere" / "auth.json";
  test::write_text(outside, key);
  fs::create_symlink(outside, auth());
  EXPECT_EQ(describe(read_codex_auth(auth())), "error: " + std::string(kAuthOutsideCodexDir));
  fs::remove(auth());

  // A sibling folder whose name merely starts like the home is outside too.
  const fs::path sibling = home_.codex_home().string() + "-old/auth.json";
  // A plain string prefix test would accept this path, so the comparison has to respect folder
  // boundaries.
  test::write_text(sibling, key);
  fs::create_symlink(sibling, auth());
  EXPECT_THAT(describe(read_codex_auth(auth())), HasSubstr(kAuthOutsideCodexDir));
  fs::remove(auth());

  // The relative target is resolved from the link's own folder. The file it reaches may have
  // another name, as long as it lies inside the home.
  test::write_text(home_.codex_home() / "profiles" / "main.json", key);
  fs::create_symlink("profiles/main.json", auth());
  EXPECT_EQ(describe(read_codex_auth(auth())), "api_key:<none>");
  fs::remove(auth());

  // A link whose target is gone is treated as no file at all.
  fs::create_symlink(home_.codex_home() / "gone.json", auth());
  EXPECT_EQ(describe(read_codex_auth(auth())), "not_logged_in");
  fs::remove(auth());

  fs::create_directories(home_.root() / "dir");
  // This target is both a directory and outside the home, and the answer is the wrong kind, so
  // kind is judged before location.
  fs::create_symlink(home_.root() / "dir", auth());
  EXPECT_THAT(describe(read_codex_auth(auth())), HasSubstr(kAuthNotAFile));
  fs::remove(auth());

  test::write_text(auth(), key);
  // The file itself is valid, so only the injected stat failure can cause the error. The system's
  // text for EACCES follows the fixed message.
  test::ScopedFaultHook fault(test::FailStep{"stat", "auth.json", EACCES});
  EXPECT_EQ(describe(read_codex_auth(auth())),
            "error: " + std::string(kAuthReadFailed) + "Permission denied");
}

}  // namespace
}  // namespace helmwise
