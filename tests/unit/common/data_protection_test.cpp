/*
 * Checks that secrets are sealed under a key belonging to the current user and open again only
 * unchanged and under that same key. Blobs are made by protect(), then altered, cut or opened
 * under another home, and each time the error text is compared. The last tests cover the size
 * limit and open_stored_secret(), which picks the way to read a secret by its kind.
 */
#include "common/data_protection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "os/fs.h"
#include "support/fault_hook.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Altered, cut and foreign blobs all give this same text. A missing key file gives a different
// one.
constexpr const char* kInvalid = "CryptUnprotectData failed: The data is invalid.";

class DataProtectionTest : public ::testing::Test {
 protected:
  // An ASSERT needs a function returning void, so this one reports the failure and hands back an
  // empty string.
  std::string protect(std::string_view plain) {
    auto r = dpapi_protect(plain);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::string();
  }

  // Made anew for each test, so no key file carries over from one to the next.
  test::TempHome home_;
};

TEST_F(DataProtectionTest, RoundTrips) {
  for (std::string plain : {std::string(), std::string("to\0ken", 6)}) {
    auto back = dpapi_unprotect(protect(plain));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, plain);
  }
}

TEST_F(DataProtectionTest, AnyFlippedByteMakesTheBlobInvalid) {
  const std::string blob = protect("gateway key");
  // Five bytes of magic and version, a 12-byte nonce, the ciphertext as long as the 11 characters
  // of the text, and a 16-byte tag make 44. The offsets below follow from this: the nonce is 5 to
  // 16, the ciphertext 17 to 27, the tag 28 to 43.
  ASSERT_EQ(blob.size(), 5 + 12 + 11 + 16u);
  struct Case {
    const char* where;
    std::size_t at;
  };
  const Case cases[] = {
      {"magic", 0},           {"magic end", 3},  {"version", 4},
      {"nonce", 5},           {"nonce end", 16}, {"ciphertext", 17},
      {"ciphertext end", 27}, {"tag", 28},       {"tag end", blob.size() - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    std::string bad = blob;
    bad[c.at] = static_cast<char>(bad[c.at] ^ 0x01);
    auto r = dpapi_unprotect(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kInvalid);
  }
}

TEST_F(DataProtectionTest, TruncatedOrExtendedBlobIsInvalid) {
  const std::string blob = protect("gateway key");
  // The lengths are nothing at all, a cut header, 32, which is one less than the blob of an empty
  // text, and one byte short of the whole.
  for (std::size_t len :
       {std::size_t{0}, std::size_t{4}, std::size_t{5 + 12 + 16 - 1}, blob.size() - 1}) {
    SCOPED_TRACE(len);
    auto r = dpapi_unprotect(blob.substr(0, len));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kInvalid);
  }
  auto r = dpapi_unprotect(blob + '\0');
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kInvalid);
}

TEST_F(DataProtectionTest, AnotherUsersBlobIsInvalid) {
  const std::string mine = protect("session");
  {
    // The second home takes over the environment until the block ends, then the first user's is
    // back.
    test::TempHome other;
    protect("theirs");  // gives the other user a key of their own
    auto r = dpapi_unprotect(mine);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kInvalid);
  }
  // Back under the first user the same blob opens: it was the key that differed.
  EXPECT_EQ(dpapi_unprotect(mine).value(), "session");
}

TEST_F(DataProtectionTest, KeyProblemsCarryTheCallName) {
  // At 5 + 28 = 33 bytes the blob has the right shape for an empty text, so the call gets as far
  // as looking for the key. Nothing was protected before in this test, so there is no key file.
  auto r = dpapi_unprotect(std::string("HWSB\x01", 5) + std::string(28, '\0'));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("CryptUnprotectData failed: secret key file not found"));

  test::ScopedFaultHook deny_create({"create", "", EACCES});
  auto p = dpapi_protect("secret");
  ASSERT_FALSE(p.ok());
  EXPECT_THAT(p.error(), StartsWith("CryptProtectData failed: cannot create secret key file"));
  EXPECT_THAT(p.error(), HasSubstr(os::error_text(EACCES)));
}

TEST(DataProtectionSize, LimitIsFourGibibytes) {
  // The limit itself is refused: 4294967295 is the last size that passes. The check takes only a
  // number, so no such buffer is needed.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 32;
  EXPECT_TRUE(check_dpapi_size(0).ok());
  EXPECT_TRUE(check_dpapi_size(kLimit - 1).ok());
  for (std::uint64_t size : {kLimit, kLimit + 1, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(size);
    Status st = check_dpapi_size(size);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Secret is too large for DPAPI");
  }
}

// The kind has to match exactly, so upper case or a blank at the end makes it unsupported. An
// empty kind is read like "plain", and the input comes back unopened.
TEST_F(DataProtectionTest, StoredSecretKinds) {
  const std::string blob = protect("account");
  struct Case {
    const char* kind;
    std::string input;
    bool ok;
    std::string expected;  // value or error text
  };
  const Case cases[] = {
      {"dpapi", blob, true, "account"},
      {"plain", blob, true, blob},  // protected-looking bytes stay as they are
      {"", "raw token", true, "raw token"},
      {"dpapi", "raw token", false, kInvalid},
      {"keychain", blob, false, "Keychain is only available on macOS"},
      {"DPAPI", blob, false, "Unsupported secret storage: DPAPI"},
      {"dpapi ", blob, false, "Unsupported secret storage: dpapi "},
      {"vault", blob, false, "Unsupported secret storage: vault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("kind \"") + c.kind + "\"");
    auto r = open_stored_secret(c.input, c.kind);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error());
    EXPECT_EQ(r.ok() ? *r : r.error(), c.expected);
  }
}

}  // namespace
}  // namespace helmwise
