/*
 * Checks how a platform session is saved, loaded, required and deleted, and how a profile from the
 * wire becomes the stored one. The fixture gives each test its own temporary home, and all helpers
 * work on one session file below it. Most tests save through the fixture, which reads the current
 * generation at that moment; the logout tests also pass a number taken earlier, so that the save
 * counts as late. Damaged, foreign and hand-written files go straight to the loader, and fault
 * hooks make a save fail or pause at a chosen step.
 */
#include "platform/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "common/failure_texts.h"
#include "common/identifiers.h"
#include "common/secret_envelope.h"
#include "os/fs.h"
#include "platform/account.h"
#include "platform/failure_texts.h"
#include "platform_token/platform_api.h"
#include "support/fault_hook.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::StartsWith;

// All six fields are filled and differ from each other, so comparing a loaded session with it
// would show a lost or swapped field.
const PlatformProfileV1 kSessionProfile{"u1", "a@b.c", "Ann", "pro", "2030-01-01T00:00:00Z", "REF"};

class PlatformSessionTest : public ::testing::Test {
 protected:
  // This just builds the path. The folder itself comes into being through a save or through the
  // test's own writes.
  fs::path state() const { return home_.local_app_data() / "Helmwise" / "runtime"; }
  fs::path file() const { return state() / "platform-session.json"; }

  // The generation is read at the time of the call, so this save counts as one that began after
  // any earlier logout. A test that needs a late writer must call save_platform_session itself
  // with a number it took before.
  Status save(const PlatformSession& session) {
    return save_platform_session(state(), session, platform_session_generation());
  }

  // An envelope written by hand, as another writer (or a damaged file) has it.
  void write_envelope(const std::string& session_json, const std::string& storage = "plain",
                      const std::string& kind = "platformSession") {
    // The payload is plain base64 whatever `storage` says, which lets a case claim "dpapi" over
    // unprotected bytes. The slot does not match the folder, yet the plain cases load, so the
    // loader does not depend on it.
    auto text = write_secret_envelope(
        {1, kind, storage, "platform-session-x", base64_encode(session_json)});
    ASSERT_TRUE(text.ok());
    test::write_text(file(), *text);
  }

  // gtest builds a new fixture object for each test, so no session file carries over from one test
  // to the next.
  test::TempHome home_;
};

TEST_F(PlatformSessionTest, SavesTheEnvelopeAndLoadsTheSessionBack) {
  // The blanks around the token are part of the value: both the payload and the loaded session
  // below must still have them.
  PlatformSession session{"  tok-9f8e7d  ", kSessionProfile};
  // Without an expiry the payload must still carry the key, written as null.
  session.profile.planExpiresAt.reset();
  ASSERT_TRUE(save(session).ok());

  const std::string text = test::read_text(file());
  // This pins the field order, the two-space indent and the protected storage. The match stops
  // inside the slot, because the rest of it depends on the temporary path.
  EXPECT_THAT(text, StartsWith("{\n  \"schemaVersion\": 1,\n  \"kind\": \"platformSession\",\n"
                               "  \"storage\": \"dpapi\",\n  \"slot\": \"platform-session-"));
  // substr throws when its start lies past the end, and size() - 2 would wrap around for a shorter
  // text, so the length is asserted first.
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
  EXPECT_EQ(text.find("tok-9f8e7d"), std::string::npos);

  auto envelope = read_secret_envelope(text);
  ASSERT_TRUE(envelope.ok());
  // The slot is a fixed prefix plus the SHA-256 of the folder's path as spelled, not of the file's
  // path.
  EXPECT_EQ(envelope->slot, "platform-session-" + sha256_hex(state().native()));
  auto opened = open_secret_payload(*envelope->payload, "dpapi");
  ASSERT_TRUE(opened.ok());
  // The opened payload is compact JSON in a fixed key order, with the token's blanks kept and the
  // missing expiry as null.
  EXPECT_EQ(*opened,
            R"({"token":"  tok-9f8e7d  ","profile":{"id":"u1","email":"a@b.c","name":"Ann",)"
            R"("plan":"pro","planExpiresAt":null,"referralCode":"REF"}})");

  EXPECT_EQ(load_platform_session(state()), session);

  // The same folder gives the same slot; a folder spelled otherwise does not.
  ASSERT_TRUE(save(session).ok());
  EXPECT_EQ(read_secret_envelope(test::read_text(file()))->slot, envelope->slot);
  EXPECT_NE(secret_envelope_slot("platform-session-", state().parent_path() / "Runtime"),
            envelope->slot);
}

TEST_F(PlatformSessionTest, WhatTheFileHoldsDecidesWhetherThereIsASession) {
  const std::string profile = R"({"id":"u1","email":"a@b.c"})";
  // What the profile of `good` leaves out: name, plan and referral code load as empty text, the
  // expiry as no value.
  const PlatformProfileV1 bare{"u1", "a@b.c", "", "", std::nullopt, ""};
  const std::string good = R"({"token":" t ","profile":)" + profile + "}";
  struct Case {
    std::string name;
    std::string session_json;
    std::string storage;
    std::string kind;
    std::optional<PlatformSession> expected;
  } cases[] = {
      {"plain storage", good, "plain", "platformSession", PlatformSession{" t ", bare}},
      {"empty storage", good, "", "platformSession", PlatformSession{" t ", bare}},
      {"keychain", good, "keychain", "platformSession", std::nullopt},
      {"upper-case DPAPI", good, "DPAPI", "platformSession", std::nullopt},
      {"dpapi over plain bytes", good, "dpapi", "platformSession", std::nullopt},
      {"another kind", good, "plain", "codexAccountSnapshot", std::nullopt},
      {"blank token", R"({"token":" \u3000\t","profile":)" + profile + "}", "plain",
       "platformSession", std::nullopt},
      {"no email", R"({"token":"t","profile":{"id":"u1"}})", "plain", "platformSession",
       std::nullopt},
      {"null name", R"({"token":"t","profile":{"id":"u1","email":"e","name":null}})", "plain",
       "platformSession", std::nullopt},
      {"no profile", R"({"token":"t"})", "plain", "platformSession", std::nullopt},
      {"repeated token", R"({"token":"t","token":"u","profile":)" + profile + "}", "plain",
       "platformSession", std::nullopt},
      {"not JSON", "token=t", "plain", "platformSession", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the file of the case before it, so the loader sees one envelope at a
    // time.
    write_envelope(c.session_json, c.storage, c.kind);
    EXPECT_EQ(load_platform_session(state()), c.expected);
  }
}

TEST_F(PlatformSessionTest, DamagedOrForeignFilesGiveNoSession) {
  EXPECT_EQ(load_platform_session(state()), std::nullopt);  // no file

  const std::string good = R"({"token":"t","profile":{"id":"u","email":"e"}})";
  const std::string payload = base64_encode(good);
  // The version goes in unquoted, so a case can supply a number or a quoted text. The payload part
  // brings its own leading comma, so an empty string drops the field and leaves valid JSON.
  auto envelope_with = [&](const std::string& version, const std::string& payload_json) {
    return "{\"schemaVersion\":" + version +
           ",\"kind\":\"platformSession\",\"storage\":\"plain\",\"slot\":\"s\"" + payload_json +
           "}";
  };
  // Version 2 loads, so the number need not be 1, while 256 and -1, just outside the range of an
  // unsigned byte, are refused. In the line-break case "\\n" reaches the file as a JSON escape, so
  // the envelope stays valid and the base64 text inside is what breaks.
  struct Case {
    std::string name;
    std::string text;
    bool loads;
  } cases[] = {
      {"schemaVersion 2", envelope_with("2", ",\"payload\":\"" + payload + "\""), true},
      {"schemaVersion 256", envelope_with("256", ",\"payload\":\"" + payload + "\""), false},
      {"schemaVersion -1", envelope_with("-1", ",\"payload\":\"" + payload + "\""), false},
      {"schemaVersion text", envelope_with("\"1\"", ",\"payload\":\"" + payload + "\""), false},
      {"payload missing", envelope_with("1", ""), false},
      {"payload null", envelope_with("1", ",\"payload\":null"), false},
      {"padding removed",
       envelope_with("1", ",\"payload\":\"" + payload.substr(0, payload.find('=')) + "\""), false},
      {"line break inside",
       envelope_with("1",
                     ",\"payload\":\"" + payload.substr(0, 8) + "\\n" + payload.substr(8) + "\""),
       false},
      {"bare session without envelope", good, false},
      {"garbage", "\x01\x02", false},
  };
  // The "padding removed" case rests on this. `good` has 46 bytes, one more than a multiple of
  // three, so its base64 ends in "==". If find gave npos, substr would return the whole payload
  // and the case would hold a good file.
  ASSERT_NE(payload.find('='), std::string::npos);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_text(file(), c.text);
    EXPECT_EQ(load_platform_session(state()).has_value(), c.loads);
  }

  // A folder now takes the file's name, so the path exists but cannot be read as a file. The old
  // file has to go first, because create_directories cannot put a folder where a regular file
  // stands.
  fs::remove(file());
  fs::create_directories(file());
  EXPECT_EQ(load_platform_session(state()), std::nullopt);
}

TEST_F(PlatformSessionTest, AnotherUsersFileGivesNoSession) {
  ASSERT_TRUE(save({"mine", kSessionProfile}).ok());  // this user has a key of its own
  std::string foreign;
  {
    // The other home lives just for this block. Its file is read into a string here, so that the
    // rest of the test runs under the fixture's home alone.
    test::TempHome other_user;  // its own protection key
    const fs::path other_state = other_user.local_app_data() / "Helmwise" / "runtime";
    ASSERT_TRUE(
        save_platform_session(other_state, {"tok", kSessionProfile}, platform_session_generation())
            .ok());
    // The file loads for its owner, so the refusal further down comes from the change of user and
    // not from a bad file.
    ASSERT_TRUE(load_platform_session(other_state).has_value());
    foreign = test::read_text(other_state / "platform-session.json");
  }
  test::write_text(file(), foreign);
  EXPECT_EQ(load_platform_session(state()), std::nullopt);
}

TEST_F(PlatformSessionTest, FailedSavesNameTheStepAndKeepTheEarlierFile) {
  ASSERT_TRUE(save({"first", kSessionProfile}).ok());
  const std::string before = test::read_text(file());

  Status failed;
  {
    // The hook fails the sync of the session file with EIO and ends with the block, so the checks
    // that follow run without it.
    test::ScopedFaultHook fault({"fsync", "platform-session.json", EIO});
    failed = save({"second", kSessionProfile});
  }
  ASSERT_FALSE(failed.ok());
  // The text names the save and then the step; matching just the start leaves room for details
  // after it.
  EXPECT_THAT(failed.error(), StartsWith(kSessionSaveFailed + std::string(kTempSyncFailed)));
  // The sync comes before the rename, so the failed save has not touched the old file, byte for
  // byte.
  EXPECT_EQ(test::read_text(file()), before);

  {
    // The first save has already made the folder, and this fault still strikes, so a save asks for
    // the folder each time.
    test::ScopedFaultHook fault({"mkdir", "", EACCES});
    failed = save({"second", kSessionProfile});
  }
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error(), StartsWith(kRuntimeFolderFailed));

  // The byte 0xFF cannot occur in UTF-8, so the session cannot be written as JSON. The save fails
  // at that step, and "first" still loads afterwards.
  failed = save({"bad\xff", kSessionProfile});
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error(), StartsWith(kSessionJsonFailed));
  EXPECT_EQ(load_platform_session(state())->token, "first");
}

TEST_F(PlatformSessionTest, ProfileWireConvertsFieldForField) {
  // The expiry is read from the snake_case key; its camelCase twin counts as unknown and is
  // skipped. The blanks around the email stay.
  auto wire = decode_platform_profile_wire(
      json::Value::parse(R"({"id":"u","email":" e ","name":"n","plan":"p","plan_expires_at":null,)"
                         R"("referral_code":"r","planExpiresAt":"ignored"})"));
  ASSERT_TRUE(wire.ok()) << wire.error();
  EXPECT_EQ(to_profile_v1(*wire), (PlatformProfileV1{"u", " e ", "n", "p", std::nullopt, "r"}));

  // The expiry is passed on as text without a check of its form, so "2030" is kept as it is.
  auto dated = decode_platform_profile_wire(
      json::Value::parse(R"({"id":"u","email":"e","plan_expires_at":"2030"})"));
  ASSERT_TRUE(dated.ok());
  EXPECT_EQ(to_profile_v1(*dated), (PlatformProfileV1{"u", "e", "", "", "2030", ""}));

  // In order: no id, a null plan, a number as id, and a value that is not an object. Null is
  // accepted for the expiry but not for the plan.
  for (const char* bad : {R"({"email":"e"})", R"({"id":"u","email":"e","plan":null})",
                          R"({"id":1,"email":"e"})", R"("u")"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decode_platform_profile_wire(json::Value::parse(bad)).ok());
  }
}

// ---- logout against late writers -------------------------------------------

TEST_F(PlatformSessionTest, AWriterThatStartedBeforeALogoutSavesNothing) {
  ASSERT_TRUE(save({"tok", kSessionProfile}).ok());
  // Taken before the logout, as a request still under way would have done. The logout moves the
  // generation on, so a save with this number is refused even though nothing else is wrong with
  // it.
  const std::uint64_t taken = platform_session_generation();

  delete_platform_session(state());
  EXPECT_FALSE(fs::exists(file()));
  Status late = save_platform_session(state(), {"tok", kSessionProfile}, taken);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), kSessionSaveFailed + std::string(kPlatformLoggedOut));
  EXPECT_FALSE(fs::exists(file()));

  // A logout without a file still voids earlier writers.
  const std::uint64_t again = platform_session_generation();
  delete_platform_session(state());
  EXPECT_FALSE(save_platform_session(state(), {"tok", kSessionProfile}, again).ok());

  // A new login after the logout is a writer of the new generation.
  ASSERT_TRUE(save({"new", kSessionProfile}).ok());
  EXPECT_EQ(load_platform_session(state())->token, "new");
}

// The logout is asked for while a save is between its check and its rename.
// It must wait for the save and then remove what the save wrote.
std::promise<void>* g_writing = nullptr;

// The save passes its generation check and reaches the sync, where the hook wakes the logout
// thread and then holds the save for a while. The logout has to wait until the save has finished,
// and then deletes the new file.
TEST_F(PlatformSessionTest, LogoutDuringAWriteLeavesNoSession) {
  std::promise<void> writing;
  g_writing = &writing;
  Status saved;
  {
    test::ScopedFaultHook pause([](std::string_view step, const fs::path& path) {
      // The null check makes the hook act once: a second set_value on the same promise would
      // throw.
      if (step == "fsync" && path.filename() == "platform-session.json" && g_writing) {
        std::exchange(g_writing, nullptr)->set_value();
        std::this_thread::sleep_for(300ms);  // room for a logout that does not wait
      }
      // Zero injects no error, so the sync goes ahead and the save can succeed.
      return 0;
    });
    // The thread blocks on the future until the hook signals, so it does not matter that it starts
    // before the save.
    std::thread logout([&] {
      writing.get_future().wait();
      delete_platform_session(state());
    });
    saved = save({"tok", kSessionProfile});
    // The thread uses locals of this test by reference, and destroying a thread that is still
    // joinable ends the program, so it is joined before the block closes.
    logout.join();
  }

  // Success shows that the logout did not void this save. The missing file must therefore come
  // from a deletion after the write.
  EXPECT_TRUE(saved.ok()) << saved.error();
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(load_platform_session(state()), std::nullopt);
}

TEST_F(PlatformSessionTest, RequiringASessionAsksForALogin) {
  auto none = require_platform_session(state());
  ASSERT_FALSE(none.ok());
  // The flag is false: having no stored session is not the same as being turned away by the
  // platform.
  EXPECT_EQ(none.error(), (PlatformRequestError{std::string(kPlatformLoginRequired), false}));
  ASSERT_TRUE(save({"tok", kSessionProfile}).ok());
  auto some = require_platform_session(state());
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some->token, "tok");
}

}  // namespace
}  // namespace helmwise
