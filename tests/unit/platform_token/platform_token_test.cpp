/*
 * Checks how a platform key is recognised, sent for verification and judged by the reply, against
 * a FakePlatform that gives scripted answers and records the requests. check_platform_key and
 * verify_platform_token find the address in HELMWISE_PLATFORM_API_BASE, while
 * verify_platform_token_at takes it as an argument. The reply must be scripted and the address
 * known before the call; the tests then compare the result and, where it matters, the recorded
 * requests.
 */
#include "platform_token/platform_token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/strict_json.h"
#include "platform_token/failure_texts.h"
#include "support/fake_platform.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

using test::FakePlatform;
using ::testing::StartsWith;

constexpr const char* kVerify = "/api/v1/tokens/verify";

const std::string kPrefix(PLATFORM_KEY_PREFIX);

std::string upper(std::string text) {
  // The cast matters: std::toupper is undefined for a negative value, which a plain char can hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class PlatformKeyTest : public ::testing::Test {
 protected:
  // gtest runs this before each test body, so the environment already points at platform_. A test
  // that needs another reply makes its own platform and sets the variable again.
  void SetUp() override {
    home_.set_env("HELMWISE_PLATFORM_API_BASE", platform_.base());
    platform_.script_json("POST", kVerify, 200, R"({"valid":true})");
  }

  // Reads the token out of request i, counted from 0 in order of arrival. A missing request gives
  // a text that equals no expected key, so the test fails on a comparison and not on an index out
  // of range.
  std::string sent_token(std::size_t i = 0) {
    auto seen = platform_.requests();
    if (seen.size() <= i) return "(nothing sent)";
    auto body = json::Value::parse(seen[i].body);
    return body.at("token").get<std::string>();
  }

  test::TempHome home_;
  FakePlatform platform_;
};

TEST_F(PlatformKeyTest, OnlyPlatformKeysAreVerified) {
  ASSERT_EQ(kPrefix.size(), 3u);
  // None of these may cause a request. Two of the three prefix characters, another letter case or
  // one character in front make it a foreign key, which is a success without an identity and not
  // an error.
  const std::optional<std::string> not_platform_keys[] = {
      std::nullopt,          "", "   ", kPrefix.substr(0, 2), "sk-abc", upper(kPrefix) + "abc",
      "x" + kPrefix + "abc",
  };
  for (const auto& key : not_platform_keys) {
    SCOPED_TRACE(key.value_or("(absent)"));
    auto result = check_platform_key(key);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, std::nullopt);
  }
  // Zero requests so far also lets the second half use its loop index as the request index.
  EXPECT_EQ(platform_.request_count(), 0u);

  // The key goes out trimmed, Unicode blanks included: the bytes E3 80 80 and C2 A0 are U+3000 and
  // U+00A0. The bare prefix already counts as a key.
  struct Case {
    std::string key;
    std::string sent;
  } platform_keys[] = {
      {kPrefix, kPrefix},
      {"  " + kPrefix + "abc  ", kPrefix + "abc"},
      {"\xE3\x80\x80\xC2\xA0" + kPrefix + "abc\n", kPrefix + "abc"},
  };
  for (std::size_t i = 0; i < std::size(platform_keys); ++i) {
    SCOPED_TRACE(platform_keys[i].key);
    auto result = check_platform_key(platform_keys[i].key);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(result->has_value());
    EXPECT_EQ(sent_token(i), platform_keys[i].sent);
  }
}

TEST_F(PlatformKeyTest, VerifyRequestCarriesTheKeyInItsBodyOnly) {
  const std::string key = " " + kPrefix + "abc ";
  ASSERT_TRUE(verify_platform_token(key).ok());
  ASSERT_EQ(platform_.request_count(), 1u);
  const auto seen = platform_.requests()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, kVerify);
  EXPECT_EQ(seen.header("Accept"), "application/json");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("Authorization"), std::nullopt);
  // verify_platform_token sends the key exactly as given.
  EXPECT_EQ(seen.body, "{\"token\":\"" + key + "\"}");
}

// Blanks and slashes alone count as no base. Plain http is accepted for loopback hosts, and the
// whole host name must fit: localhost.example is refused although it begins with localhost. ftp
// and ws are refused even on loopback.
TEST(PlatformKeyAddress, BaseIsCheckedBeforeAnythingIsSent) {
  test::TempHome home;
  FakePlatform platform;
  platform.script_json("POST", kVerify, 200, R"({"valid":true})");
  const std::string port = std::to_string(platform.server().port());
  struct Case {
    std::string base;
    std::optional<std::string> failure;  // none: passes the checks
  } cases[] = {
      {" \t// \xE3\x80\x80", kVerifyBaseMissing},
      {"", kVerifyBaseMissing},
      {"no scheme here", kVerifyBaseMalformed},
      {"http://192.168.1.5:" + port, kVerifyBaseInsecure},
      {"http://platform.example", kVerifyBaseInsecure},
      {"http://localhost.example", kVerifyBaseInsecure},
      {"ftp://127.0.0.1:" + port, kVerifyBaseInsecure},
      {"ws://127.0.0.1:" + port, kVerifyBaseInsecure},
      {"http://127.0.0.1:" + port, std::nullopt},
      {"http://LOCALHOST:" + port + "/", std::nullopt},
      {"http://127.8.9.1:" + port, std::nullopt},
      {"http://[::1]:" + port, std::nullopt},
      {"http://[::1]", std::nullopt},
      {"https://127.0.0.1:" + port, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto result = verify_platform_token_at(kPrefix + "abc", c.base);
    if (c.failure) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *c.failure);
    } else if (!result.ok()) {
      // Passed the checks and failed later, on the wire.
      EXPECT_THAT(result.error(), StartsWith(kVerifyUnreachable));
    }
  }
  // 127.0.0.1 and localhost reach the listener; the other loopback forms
  // reach nothing there, and https fails its handshake.
  EXPECT_EQ(platform.request_count(), 2u);
}

// Trailing slashes of the base must not double up in the target: with the prefix "/x" the base
// ends in "/x//", yet the request goes to "/x/api/v1/tokens/verify".
TEST(PlatformKeyAddress, PathOfTheBaseStaysInFront) {
  test::TempHome home;
  for (std::string prefix : {"", "/x"}) {
    FakePlatform platform(prefix);
    platform.script_json("POST", kVerify, 200, R"({"valid":true})");
    const std::string base = platform.base() + "//";
    SCOPED_TRACE(base);
    ASSERT_TRUE(verify_platform_token_at(kPrefix + "k", base).ok());
    ASSERT_EQ(platform.request_count(), 1u);
    EXPECT_EQ(platform.requests()[0].target, prefix + kVerify);
  }
}

TEST(PlatformKeyReply, OutcomesOfTheVerifyReply) {
  test::TempHome home;
  // Builds a valid reply of exactly size bytes. The head has 13 characters and the brace is one
  // more, so 65536 takes 65522 blanks. A size below 14 would wrap around in the unsigned
  // subtraction.
  const auto padded_valid = [](std::size_t size) {
    std::string head = R"({"valid":true)";
    return head + std::string(size - head.size() - 1, ' ') + "}";
  };
  // A 401 or 403 outweighs a body that says valid. In a 200 reply, valid must be a boolean and
  // balance a whole number that fits 64 signed bits, which 9223372036854775808 exceeds by one. The
  // cut reply promises 40 bytes and delivers 8.
  struct Case {
    test::Reply reply;
    std::optional<std::string> failure;  // none: verified
  } cases[] = {
      {test::json(401, R"({"valid":true})"), kPlatformTokenInvalid},
      {test::json(403, ""), kPlatformTokenInvalid},
      {test::json(404, R"({"error":"x"})"), kVerifyHttpStatus + std::string("404")},
      {test::json(500, ""), kVerifyHttpStatus + std::string("500")},
      {test::json(200, R"({"valid":false,"plan":"pro"})"), kPlatformTokenInvalid},
      {test::json(200, R"({"valid":"true"})"), kVerifyReplyNotJson},
      {test::json(200, "{}"), kVerifyReplyNotJson},
      {test::json(200, R"({"valid":true,"balance":1.5})"), kVerifyReplyNotJson},
      {test::json(200, R"({"valid":true,"balance":9223372036854775808})"), kVerifyReplyNotJson},
      {test::json(200, R"({"valid":true,"plan":7})"), kVerifyReplyNotJson},
      {test::json(200, R"({"valid":true,"valid":true})"), kVerifyReplyNotJson},
      {test::json(200, R"({"valid":true} x)"), kVerifyReplyNotJson},
      {test::json(200, " \n{\"valid\":true}\n "), std::nullopt},
      {test::json(200, padded_valid(65536)), std::nullopt},
      {test::json(200, padded_valid(65537)), kVerifyReplyTooLarge},
      {test::Reply().head(200, {{"Content-Length", "40"}}).raw("{\"valid\"").cut(),
       kVerifyReadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure.value_or("verified"));
    FakePlatform platform;
    platform.script("POST", kVerify, c.reply);
    auto result = verify_platform_token_at(kPrefix + "abc", platform.base());
    if (!c.failure) {
      EXPECT_TRUE(result.ok()) << result.error();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_THAT(result.error(), StartsWith(*c.failure));
    }
  }

  auto unreachable = verify_platform_token_at(kPrefix + "abc", "http://127.0.0.1:1");
  ASSERT_FALSE(unreachable.ok());
  EXPECT_THAT(unreachable.error(), StartsWith(kVerifyUnreachable));
}

TEST_F(PlatformKeyTest, FactsOfAVerifiedKey) {
  // The reply gathers edge values: an empty plan and a null count read as absent, negative numbers
  // are kept, the largest signed 64-bit number fits, and the unknown member extra is ignored.
  FakePlatform platform;
  platform.script_json("POST", kVerify, 200,
                       R"({"valid":true,"name":"Ann","plan":"","email":"a@b.c","balance":-3,)"
                       R"("today_requests":2,"today_tokens":null,"daily_quota":-1,)"
                       R"("daily_tokens":9223372036854775807,"extra":{"x":[1]}})");
  home_.set_env("HELMWISE_PLATFORM_API_BASE", platform.base());

  auto identity = check_platform_key(kPrefix + "abc");
  ASSERT_TRUE(identity.ok()) << identity.error();
  EXPECT_EQ(*identity, (PlatformKeyIdentity{"Ann", std::nullopt, "a@b.c"}));

  auto billing = verify_platform_token(kPrefix + "abc");
  ASSERT_TRUE(billing.ok()) << billing.error();
  EXPECT_EQ(*billing, (PlatformKeyBilling{std::nullopt, "a@b.c", -3, 2, std::nullopt, -1,
                                          9223372036854775807}));

  // This goes to the fixture's platform, whose reply holds nothing but valid, so the other facts
  // must stay at their defaults.
  auto only_valid = verify_platform_token_at(kPrefix + "abc", platform_.base());
  ASSERT_TRUE(only_valid.ok()) << only_valid.error();
  EXPECT_EQ(*only_valid, VerifyResponse{true});
}

TEST_F(PlatformKeyTest, FailureTextsPassThroughUnchanged) {
  FakePlatform platform;
  platform.script_json("POST", kVerify, 403, "");
  home_.set_env("HELMWISE_PLATFORM_API_BASE", platform.base());
  auto checked = check_platform_key(kPrefix + "abc");
  ASSERT_FALSE(checked.ok());
  // Compared for equality and not by prefix, so neither caller may wrap the text in words of its
  // own.
  EXPECT_EQ(checked.error(), kPlatformTokenInvalid);

  home_.set_env("HELMWISE_PLATFORM_API_BASE", "http://platform.example");
  auto billed = verify_platform_token(kPrefix + "abc");
  ASSERT_FALSE(billed.ok());
  EXPECT_EQ(billed.error(), kVerifyBaseInsecure);
}

}  // namespace
}  // namespace helmwise
