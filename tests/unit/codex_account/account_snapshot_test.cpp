/*
 * Tests saving and reading the account snapshot inside a temporary home. A save turns the record
 * into compact JSON, protects it and wraps it in an envelope file; a read goes the other way and
 * gives an empty optional for the broken files tried here. The fixture builds the paths and can
 * write envelopes by hand, so the reader also meets files that a save would not produce. The last
 * test makes a save fail midway and checks that the earlier file survives.
 */
#include "codex_account/account_snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "codex_account/failure_texts.h"
#include "common/identifiers.h"
#include "common/secret_envelope.h"
#include "support/fault_hook.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// The non-ASCII domain, the quotes and the newline exercise JSON encoding. accountId, allowed and
// secondaryWindow are left unset, so kSampleJson also pins their defaults: null, true and null.
AccountSnapshotV1 sample_snapshot() {
  AccountSnapshotV1 s;
  s.importedAt = "2026-02-01T09:00:00Z";
  s.email = "ann@例子.com";
  s.name = "Ann \"A\"\n";
  s.planType = "plus";
  AccountUsageV1 usage;
  usage.fetchedAt = "2026-02-01T09:00:00Z";
  usage.limitReached = true;
  usage.primaryWindow = UsageWindowV1{42, 18000, 600, "2026-02-01T10:00:00Z"};
  usage.credits = UsageCreditsV1{true, false, "12.50"};
  s.usage = usage;
  return s;
}

// Compared byte for byte with the opened payload, so key order, the lack of spaces and the
// explicit nulls all count. In these raw strings the backslash sequences are JSON escapes, while
// the domain stays as plain UTF-8.
const char* kSampleJson =
    R"({"schemaVersion":1,"importedAt":"2026-02-01T09:00:00Z","email":"ann@例子.com",)"
    R"("name":"Ann \"A\"\n","planType":"plus","accountId":null,"usage":{"fetchedAt":)"
    R"("2026-02-01T09:00:00Z","allowed":true,"limitReached":true,"primaryWindow":{"usedPercent":42,)"
    R"("limitWindowSeconds":18000,"resetAfterSeconds":600,"resetAt":"2026-02-01T10:00:00Z"},)"
    R"("secondaryWindow":null,"credits":{"hasCredits":true,"unlimited":false,"balance":"12.50"}}})";

class AccountSnapshotTest : public ::testing::Test {
 protected:
  fs::path state() const { return home_.local_app_data() / "Helmwise" / "runtime"; }
  fs::path file() const { return state() / "account-snapshot.json"; }

  // Must return void, because ASSERT_TRUE leaves through a bare return. That return ends this
  // helper alone, not the test that called it.
  void write_envelope(const std::string& kind, const std::string& storage,
                      std::optional<std::string> payload) {
    auto text = write_secret_envelope({1, kind, storage, "account-snapshot-x", std::move(payload)});
    ASSERT_TRUE(text.ok());
    test::write_text(file(), *text);
  }

  test::TempHome home_;
};

TEST_F(AccountSnapshotTest, SavesAProtectedEnvelopeAndReadsItBack) {
  const AccountSnapshotV1 snapshot = sample_snapshot();
  ASSERT_TRUE(save_account_snapshot(state(), snapshot).ok());

  const std::string text = test::read_text(file());
  // The envelope is indented, unlike the compact payload inside it. The match stops before the
  // slot's hash, which depends on the temporary path.
  EXPECT_THAT(text, StartsWith("{\n  \"schemaVersion\": 1,\n  \"kind\": \"codexAccountSnapshot\",\n"
                               "  \"storage\": \"dpapi\",\n  \"slot\": \"account-snapshot-"));
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("ann@"), std::string::npos);

  auto envelope = read_secret_envelope(text);
  ASSERT_TRUE(envelope.ok());
  EXPECT_EQ(envelope->slot, "account-snapshot-" + sha256_hex(state().native()));
  // The prefix has 17 characters and a SHA-256 in hex has 64, which makes 81.
  EXPECT_EQ(envelope->slot.size(), 81u);
  auto opened = open_secret_payload(*envelope->payload, "dpapi");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, kSampleJson);

  EXPECT_EQ(read_account_snapshot(state()), snapshot);

  // A second save replaces the first whole.
  AccountSnapshotV1 later;
  // Nothing but importedAt is set, so an email or usage left over from the first save would break
  // the comparison below.
  later.importedAt = "2026-03-01T00:00:00Z";
  ASSERT_TRUE(save_account_snapshot(state(), later).ok());
  EXPECT_EQ(read_account_snapshot(state()), later);
}

TEST_F(AccountSnapshotTest, WhatTheFileHoldsDecidesWhetherThereIsASnapshot) {
  // These 36 bytes encode to 48 base64 characters with no padding. The "missing pad" case adds a
  // space: 37 bytes give 52 characters ending in two pads, and keeping 51 drops one of them.
  const std::string minimal = R"({"schemaVersion":2,"importedAt":"t"})";
  AccountSnapshotV1 expected;
  expected.schemaVersion = 2;
  expected.importedAt = "t";

  EXPECT_EQ(read_account_snapshot(state()), std::nullopt);  // no file

  struct Case {
    const char* label;
    std::string kind, storage;
    std::optional<std::string> payload;
    bool read;
  };
  const std::string good = base64_encode(minimal);
  // An empty storage word is read like plain. The dpapi case fails because its payload was only
  // encoded, never protected. The foreign kind fails because an envelope, taken as a snapshot, has
  // no importedAt.
  const Case cases[] = {
      {"plain storage", "codexAccountSnapshot", "plain", good, true},
      {"empty storage word", "codexAccountSnapshot", "", good, true},
      {"keychain", "codexAccountSnapshot", "keychain", good, false},
      {"unknown storage", "codexAccountSnapshot", "vault", good, false},
      {"dpapi of plain bytes", "codexAccountSnapshot", "dpapi", good, false},
      {"line break in the payload", "codexAccountSnapshot", "plain",
       good.substr(0, 8) + "\n" + good.substr(8), false},
      {"missing pad", "codexAccountSnapshot", "plain", base64_encode(minimal + " ").substr(0, 51),
       false},
      {"null payload", "codexAccountSnapshot", "plain", std::nullopt, false},
      {"foreign kind, tried as a bare snapshot", "platformSession", "plain", good, false},
  };
  for (const Case& c : cases) {
    write_envelope(c.kind, c.storage, c.payload);
    EXPECT_EQ(read_account_snapshot(state()), c.read ? std::optional(expected) : std::nullopt)
        << c.label;
  }

  struct Bare {
    const char* label;
    std::string bytes;
    bool read;
  };
  // A record without an envelope is accepted too. Unknown keys are skipped, but a repeated key, a
  // wrong type or a missing required field rejects the whole file, even when the gap is deep
  // inside usage.
  const Bare bare[] = {
      {"bare snapshot", minimal, true},
      {"unknown keys", R"({"schemaVersion":2,"importedAt":"t","extra":[1]})", true},
      {"schemaVersion 300", R"({"schemaVersion":300,"importedAt":"t"})", false},
      {"schemaVersion -1", R"({"schemaVersion":-1,"importedAt":"t"})", false},
      {"no importedAt", R"({"schemaVersion":1})", false},
      {"repeated key", R"({"schemaVersion":2,"importedAt":"t","email":"a","email":"b"})", false},
      {"email of wrong type", R"({"schemaVersion":2,"importedAt":"t","email":5})", false},
      {"window without resetAt",
       R"({"schemaVersion":2,"importedAt":"t","usage":{"fetchedAt":"f",)"
       R"("allowed":true,"limitReached":false,"primaryWindow":{"usedPercent":200,)"
       R"("limitWindowSeconds":0,"resetAfterSeconds":0}}})",
       true},
      {"window without resetAfterSeconds",
       R"({"schemaVersion":2,"importedAt":"t","usage":{"fetchedAt":"f",)"
       R"("allowed":true,"limitReached":false,"primaryWindow":{"usedPercent":1,"limitWindowSeconds":0}}})",
       false},
      {"usage without allowed",
       R"({"schemaVersion":2,"importedAt":"t","usage":{"fetchedAt":"f",)"
       R"("limitReached":false}})",
       false},
      {"credits without unlimited",
       R"({"schemaVersion":2,"importedAt":"t","usage":{"fetchedAt":"f",)"
       R"("allowed":true,"limitReached":false,"credits":{"hasCredits":true}}})",
       false},
      {"not JSON", "{", false},
  };
  for (const Bare& c : bare) {
    test::write_text(file(), c.bytes);
    EXPECT_EQ(read_account_snapshot(state()).has_value(), c.read) << c.label;
  }
  // Index 7 is "window without resetAt", so a row added above it must shift this number. The
  // window keeps usedPercent 200 as written, with no clamping to 100.
  test::write_text(file(), bare[7].bytes);
  auto window = read_account_snapshot(state())->usage->primaryWindow;
  EXPECT_EQ(window, (UsageWindowV1{200, 0, 0, std::nullopt}));

  // The regular file has to go first, since a directory cannot be created under a name that is
  // taken.
  fs::remove(file());
  fs::create_directories(file());
  EXPECT_EQ(read_account_snapshot(state()), std::nullopt);
}

TEST_F(AccountSnapshotTest, AFailedWriteKeepsTheEarlierFile) {
  ASSERT_TRUE(save_account_snapshot(state(), sample_snapshot()).ok());
  const std::string before = test::read_text(file());
  {
    // Only the final rename onto the snapshot's name fails, so the new content never takes the
    // earlier file's place. The hook ends with this block.
    test::ScopedFaultHook fault(test::FailStep{"rename", "account-snapshot.json", EROFS});
    AccountSnapshotV1 other;
    other.importedAt = "later";
    Status saved = save_account_snapshot(state(), other);
    ASSERT_FALSE(saved.ok());
    EXPECT_THAT(saved.error(), StartsWith(kSnapshotSaveFailed));
  }
  EXPECT_EQ(test::read_text(file()), before);
}

}  // namespace
}  // namespace helmwise
