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

TEST(GatewayKey, ProtectsTheKeyAsGivenForTheTokenHelper) {
  test::TempHome home;
  struct Case {
    std::string key;
    std::string resolved;  // what the token helper prints
  } cases[] = {
      {"sk-live-123", "sk-live-123"},
      {" sk-spaced\t", "sk-spaced"},  // callers trim; whatever they pass is protected
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto sealed = protect_gateway_key(c.key);
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    EXPECT_EQ(sealed->storage, "dpapi");
    EXPECT_EQ(sealed->bytes.find("sk-"), std::string::npos) << "the key is not in the clear";
    auto opened = dpapi_unprotect(sealed->bytes);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(*opened, c.key);

    const auto path = home.root() / "router-key.secret";
    test::write_text(path, sealed->bytes);
    auto resolved = resolve_gateway_secret("static", path.string(), sealed->storage);
    ASSERT_TRUE(resolved.ok()) << resolved.error();
    EXPECT_EQ(*resolved, std::optional<std::string>(c.resolved));
  }
}

int deny_everything(std::string_view, const std::filesystem::path&) { return EACCES; }

TEST(GatewayKey, BlankKeysAreRefusedBeforeAnyProtection) {
  test::TempHome home;
  // Protection would fail too, so only the blank check can answer.
  auto failed = [] {
    test::ScopedFaultHook deny(deny_everything);
    for (const char* key : {"", "   ", "\t\r\n", "\xE3\x80\x80"}) {
      auto sealed = protect_gateway_key(key);
      EXPECT_EQ(sealed.ok() ? "<ok>" : sealed.error(), "Gateway key is empty") << key;
    }
    return protect_gateway_key("sk-1");
  }();
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error(), StartsWith("CryptProtectData failed: "));
  EXPECT_EQ(failed.error().find("sk-1"), std::string::npos);
}

}  // namespace
}  // namespace helmwise
