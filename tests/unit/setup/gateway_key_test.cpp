/*
 * Seals a gateway key together with the address it belongs to and checks how it comes back. The
 * first test opens the sealed bytes directly to see the plain record, then writes them to a file
 * and reads that through both the reader and the resolver. The second makes protection itself
 * fail, so that the order of the checks shows.
 */
#include "setup/gateway_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "common/data_protection.h"
#include "os/fs.h"
#include "setup/gateway_secret.h"
#include "support/fault_hook.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

using ::testing::StartsWith;

TEST(GatewayKey, ProtectsTheKeyAsGivenWithItsGatewayForTheTokenHelper) {
  test::TempHome home;
  const std::string gateway = "http://127.0.0.1:11434/v1";
  struct Case {
    std::string key;
    std::string resolved;  // what the token helper prints
  } cases[] = {
      {"sk-live-123", "sk-live-123"},
      {" sk-spaced\t", "sk-spaced"},  // callers trim; whatever they pass is protected
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto sealed = protect_gateway_key(c.key, gateway);
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    EXPECT_EQ(sealed->storage, "dpapi");
    EXPECT_EQ(sealed->bytes.find("sk-"), std::string::npos) << "the key is not in the clear";
    EXPECT_EQ(sealed->bytes.find("11434"), std::string::npos);
    auto opened = dpapi_unprotect(sealed->bytes);
    ASSERT_TRUE(opened.ok()) << opened.error();
    // The record is a tag line, the gateway and then the key as given: " sk-spaced\t" still has
    // its blanks here and loses them only when read back below.
    EXPECT_EQ(*opened, "helmwise-gateway-key-1\n" + gateway + "\n" + c.key);

    const auto path = home.root() / "router-key.secret";
    test::write_text(path, sealed->bytes);
    auto stored = read_gateway_key("static", path.string(), sealed->storage);
    ASSERT_TRUE(stored.ok()) << stored.error();
    ASSERT_TRUE(stored->has_value());
    EXPECT_EQ((*stored)->key, c.resolved);
    EXPECT_EQ((*stored)->gateway, gateway);
    // The two addresses differ in their last character alone, so a match on host and port would
    // not be enough.
    for (const std::string& to : {gateway, std::string("http://127.0.0.1:11434/v2")}) {
      auto resolved = resolve_gateway_secret_for(to, "static", path.string(), sealed->storage);
      if (to == gateway) {
        ASSERT_TRUE(resolved.ok()) << resolved.error();
        EXPECT_EQ(*resolved, std::optional<std::string>(c.resolved));
      } else {
        EXPECT_EQ(resolved.ok() ? "<ok>" : resolved.error(),
                  "Gateway secret was saved for another gateway");
      }
    }
  }
}

int deny_everything(std::string_view, const std::filesystem::path&) { return EACCES; }

TEST(GatewayKey, BlankKeysAreRefusedBeforeAnyProtection) {
  test::TempHome home;
  // Protection would fail too, so only the blank check can answer.
  auto failed = [] {
    // The hook lasts until the lambda returns. The last call in it uses a real key and must fail,
    // which proves that the hook was in force for the blank ones.
    test::ScopedFaultHook deny(deny_everything);
    for (const char* key : {"", "   ", "\t\r\n", "\xE3\x80\x80"}) {
      auto sealed = protect_gateway_key(key, "http://gw/v1");
      EXPECT_EQ(sealed.ok() ? "<ok>" : sealed.error(), "Gateway key is empty") << key;
    }
    return protect_gateway_key("sk-1", "http://gw/v1");
  }();
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error(), StartsWith("CryptProtectData failed: "));
  // A failure text may end up on a screen or in a log, so it must not carry the key.
  EXPECT_EQ(failed.error().find("sk-1"), std::string::npos);
}

}  // namespace
}  // namespace helmwise
