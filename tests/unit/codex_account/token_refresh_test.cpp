/*
 * Tests the exchange of a refresh token for a new token set and its write-back into auth.json. The
 * order of steps matters most: address, token, file and free space are all judged before the
 * request goes out, because a service that rotates the refresh token makes the old one useless
 * once it has answered. Tests therefore check three things after a failure: how many requests the
 * server saw, the bytes of auth.json, and the names left in its folder. Fault hooks, a small tmpfs
 * and a rerun as an unprivileged user produce the failures.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "codex_account/failure_texts.h"
#include "codex_account/token_refresh.h"
#include "common/failure_texts.h"
#include "common/strict_json.h"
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

// 2026-01-31T08:00:00Z, which the write-back must store as `last_refresh`.
const test::FixedClock kRefreshClock(1'769'846'400s);

// Compact, unsorted and with members the refresh does not know. A write-back would indent it, sort
// it and add `last_refresh`, so finding these exact bytes again proves the file was not rewritten.
const char* kAuth =
    R"({"auth_mode":"chatgpt","tokens":{"id_token":"old-id","access_token":"old-at",)"
    R"("refresh_token":"old-rt","account_id":"acct-1","extra":{"z":1,"a":[1,{"y":2,"b":3}]}},)"
    R"("OPENAI_API_KEY":null,"zeta":true})";

// Sorted because directory iteration has no fixed order. The tests use the list to show that no
// temp file stays beside auth.json.
std::vector<std::string> refresh_folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class TokenRefreshTest : public ::testing::Test {
 protected:
  // Runs before each test body, so a test that wants other content overwrites the file first.
  TokenRefreshTest() { test::write_text(auth_path(), kAuth); }
  fs::path auth_path() const { return home_.codex_home() / "auth.json"; }
  // Scripts the reply, then passes the address with blanks around it and two trailing slashes; the
  // server's route matches only if these are trimmed. Passing nullopt as the token stands for an
  // account that has none.
  Result<std::string> refresh(const test::Reply& reply,
                              std::optional<std::string> token = "old-rt") {
    server_.on("POST", "/oauth/token", reply);
    return refresh_codex_tokens(auth_path(), token, "  " + server_.url() + "/oauth/token// ",
                                kRefreshClock);
  }
  // Folds success and failure into one string, so a table can list "ok" beside the error prefixes.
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
  // The body is compared byte for byte: compact JSON with its keys in order and the old refresh
  // token from the argument.
  EXPECT_EQ(sent.body, std::string(R"({"client_id":")") + build::kCodexOAuthClientId +
                           R"(","grant_type":"refresh_token","refresh_token":"old-rt"})");
  test::Headers headers;
  for (const auto& h : sent.headers) {
    // These two depend on the port and the body length; what is left must be exactly the two
    // headers below, in this order.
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
  // A null refresh_token and a missing id_token both mean "keep the old one". Treating null as a
  // value would wipe the only token that can renew the login. The old `last_refresh` is replaced,
  // not kept beside the new one.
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
  // `{"access_token":"a"}` is 20 bytes long, so limit minus 20 blanks inside the object make a
  // body of exactly the limit. One blank more, as in the second such case, must be refused.
  const std::string filler(kRefreshBodyLimit - std::string(R"({"access_token":"a"})").size(), ' ');
  struct Case {
    test::Reply reply;
    std::string outcome;
  };
  // Only 401 and 403 mean an expired login; a 400 is reported by its number even with
  // invalid_grant in the body. A repeated key or a numeric id_token spoils the whole reply,
  // although its access token is readable. A reply cut within its body is a read failure, while a
  // connection closed without one counts as unreachable.
  const Case cases[] = {
      {test::json(401, "{}"), kRefreshAuthExpired},
      {test::json(403, "{}"), kRefreshAuthExpired},
      {test::json(400, R"({"error":"invalid_grant"})"), kRefreshHttpStatus + std::string("400")},
      {test::json(500, "{}"), kRefreshHttpStatus + std::string("500")},
      {test::json(200, R"({"access_token":"a")" + filler + "}"), "ok"},  // exactly the limit
      {test::json(200, R"({"access_token":"a")" + filler + " }"), kRefreshReplyTooLarge},
      {test::json(200, "not json"), kRefreshReplyNotJson},
      {test::json(200, R"({"access_token":"a","access_token":"b"})"), kRefreshReplyNotJson},
      {test::json(200, R"({"access_token":"a","id_token":5})"), kRefreshReplyNotJson},
      {test::json(200, "[]"), kRefreshReplyNotJson},
      {test::json(200, R"({"access_token":" \u3000"})"), kRefreshNoAccessToken},
      {test::json(200, R"({"refresh_token":"r"})"), kRefreshNoAccessToken},
      {test::Reply().head(200, {{"Content-Length", "100"}}).raw("{").cut(), kRefreshReadFailed},
      {test::Reply().cut(), kRefreshUnreachable},
  };
  for (const Case& c : cases) {
    // The "ok" case rewrites the file, so each case begins by putting the original back.
    test::write_text(auth_path(), kAuth);
    EXPECT_THAT(outcome(c.reply), StartsWith(c.outcome));
    if (c.outcome != "ok") {
      EXPECT_EQ(test::read_text(auth_path()), kAuth) << c.outcome;
    }
    // Checked after success as well: the temp file has to be gone either way.
    EXPECT_THAT(refresh_folder_names(home_.codex_home()), ElementsAre("auth.json")) << c.outcome;
  }
}

TEST_F(TokenRefreshTest, ChecksTheAddress) {
  struct Case {
    std::string url;
    std::string outcome;
  };
  const std::string https = kRefreshUrlInsecure;
  // The accepted addresses point at port 9, where nothing is expected to listen; a connection
  // error there shows that the address itself passed.
  const std::string no_connection = kRefreshUnreachable;
  const Case cases[] = {
      {"  ///  ", kRefreshUrlMissing},
      {" / // ", kRefreshUrlMissing},
      {"", kRefreshUrlMissing},
      {"not a url", kRefreshUrlMalformed},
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
  // Each case breaks one precondition while the server stands ready with a good reply, so only the
  // refresh's own checks can stop it. The read-only case must be refused for root as well, whom
  // the mode bits would not keep from writing. In the link case auth.json leads to a valid file,
  // yet is refused: replacing the name with a new file would cut the link.
  const Case cases[] = {
      {"no refresh token", [] {}, std::nullopt, kNoRefreshToken},
      {"control character", [] {}, "rt\nX: 1", kRefreshTokenUnfit},
      {"tokens null", [&] { test::write_text(auth_path(), R"({"tokens":null})"); }, "old-rt",
       kAuthNoTokens},
      {"tokens a string", [&] { test::write_text(auth_path(), R"({"tokens":"x"})"); }, "old-rt",
       kAuthNoTokens},
      {"not json", [&] { test::write_text(auth_path(), "{"); }, "old-rt", kAuthCorruptForWriteBack},
      {"missing", [&] { fs::remove(auth_path()); }, "old-rt", kAuthPathUnresolved},
      {"read-only",
       [&] { fs::permissions(auth_path(), fs::perms::owner_read | fs::perms::group_read); },
       "old-rt", kAuthReadOnly},
      {"link inside the home",
       [&] {
         test::write_text(home_.codex_home() / "real.json", kAuth);
         fs::remove(auth_path());
         fs::create_symlink("real.json", auth_path());
       },
       "old-rt", kAuthIsLink},
  };
  for (const Case& c : cases) {
    // Removing first gives a fresh regular file; writing straight away could go through a link or
    // meet the mode a former case left.
    fs::remove(auth_path());
    test::write_text(auth_path(), kAuth);
    c.arrange();
    // Taken after `arrange`, since the file must keep the state the case put it in, not the
    // original; a missing file is recorded as empty text.
    const std::string before = fs::exists(auth_path()) ? test::read_text(auth_path()) : "";
    auto r = refresh(test::json(200, R"({"access_token":"new-at"})"), c.token);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_THAT(r.error(), StartsWith(c.outcome)) << c.name;
    // The count covers all cases so far, so a single request sent by an earlier one would fail
    // here too.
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
  // A placeholder that the block overwrites. The result is declared outside so that the hook is
  // gone before the checks below touch the file system.
  Result<std::string> r = failure("not run");
  {
    test::ScopedFaultHook hook([&](std::string_view step, const fs::path& path) {
      // A nonzero return makes the step fail with that errno and 0 lets it through; only creating
      // a file directly in the Codex home is hit.
      return step == "create" && path.parent_path() == home_.codex_home() ? EACCES : 0;
    });
    r = refresh(test::json(200, R"({"access_token":"new-at","refresh_token":"new-rt"})"));
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kAuthFolderReadOnly + os::error_text(EACCES));
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(test::read_text(auth_path()), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(home_.codex_home()), fs::directory_iterator()), 1)
      << "only auth.json";
}

// A write-back that fails after the exchange (here its sync) keeps the old
// file and takes the held temp file away with it.
TEST_F(TokenRefreshTest, AFailedWriteBackKeepsTheFileAndLeavesNoTempFile) {
  Result<std::string> r = failure("not run");
  {
    // Creating the temp file works here and only its sync fails, so the failure comes after the
    // service has answered, as the single request counted below shows.
    test::ScopedFaultHook hook(test::FailStep{"fsync", "auth.json", EIO});
    r = refresh(test::json(200, R"({"access_token":"new-at","refresh_token":"new-rt"})"));
  }
  ASSERT_FALSE(r.ok());
  // The message is built in layers: the write-back prefix first, then the step that failed.
  EXPECT_THAT(r.error(), StartsWith(kAuthWriteBackFailed + std::string(kTempSyncFailed)));
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(test::read_text(auth_path()), kAuth);
  EXPECT_THAT(refresh_folder_names(home_.codex_home()), ElementsAre("auth.json"));
}

// A tmpfs of its own, small enough to fill, for one test; only root may
// mount one, and a container may forbid it (why() says which).
class RefreshTinyDisk {
 public:
  // Does not throw when mounting fails: the reason goes into `why_`, and an empty `why_` means the
  // tmpfs is mounted. The destructor and the fixture's SetUp both rely on that. errno is read
  // right after the failed mount, before another call can change it.
  explicit RefreshTinyDisk(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    if (::geteuid() != 0) {
      why_ = "mounting a tmpfs needs root";
    } else if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=128k,mode=0700") != 0) {
      why_ = std::string("mount -t tmpfs failed: ") + std::strerror(errno);
    }
  }
  ~RefreshTinyDisk() {
    // Unmounts only what was mounted here. MNT_DETACH takes the mount out of the tree even if a
    // file on it is still open.
    if (why_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same folder a second time.
  RefreshTinyDisk(const RefreshTinyDisk&) = delete;
  RefreshTinyDisk& operator=(const RefreshTinyDisk&) = delete;

  const std::string& why() const { return why_; }
  std::uint64_t block() const { return stats().f_frsize; }
  std::uint64_t free_bytes() const {
    const struct statvfs st = stats();
    // `f_bavail` counts in units of `f_frsize`, the same unit `block()` returns, so the product is
    // in bytes.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }
  // Fills the disk with a file of its own, then gives back `bytes` (whole
  // blocks) of it.
  void leave_free(std::uint64_t bytes) {
    // Must be called through ASSERT_NO_FATAL_FAILURE: the ASSERT lines in here only return from
    // this function, and the test would otherwise run on with a disk that is not full.
    const int fd =
        ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string page(block(), 'f');
    // A short write is no reason to stop; the loop ends when a write stores nothing more, which is
    // the full disk.
    while (::write(fd, page.data(), page.size()) > 0) {
    }
    struct stat st {};
    ::fstat(fd, &st);
    // Rounds the filler up to whole blocks before cutting it, so that the cut frees exactly
    // `bytes`. With 4,096-byte blocks and a filler of 122,880 bytes, `leave_free(8192)` shortens
    // it to 114,688. An amount that is not a multiple of the block size fails the check at the
    // end.
    const auto blocks = (static_cast<std::uint64_t>(st.st_size) + block() - 1) / block();
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(blocks * block() - bytes)), 0);
    ::close(fd);
    ASSERT_EQ(free_bytes(), bytes);
  }
  // Gives all the filler's space back at once; a later `leave_free` creates the file anew.
  void release() { fs::remove(dir_ / "filler"); }
  void set_read_only(bool read_only) {
    // A remount changes the flags of the existing mount and leaves its files in place, so
    // auth.json can be compared while the disk is read-only.
    const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
    ASSERT_EQ(::mount(nullptr, dir_.c_str(), nullptr, flags, "size=128k"), 0)
        << std::strerror(errno);
  }

 private:
  // `struct` is required because a function of the same name hides the type. The figures are
  // fetched anew on each call, so they follow what has been written in the meantime.
  struct statvfs stats() const {
    struct statvfs st {};
    ::statvfs(dir_.c_str(), &st);
    return st;
  }
  fs::path dir_;
  std::string why_;
};

// auth.json on a small disk of its own, the filler beside its folder.
class TokenRefreshFullDiskTest : public TokenRefreshTest {
 protected:
  void SetUp() override {
    disk_.emplace(home_.root() / "disk");
    // Where no tmpfs can be mounted the tests are skipped, not failed, and their bodies do not
    // run, so these can use `disk_` without checking it.
    if (!disk_->why().empty()) GTEST_SKIP() << "no small file system to fill: " << disk_->why();
    test::write_text(disk_auth(), kAuth);
  }
  // Unmounts while `home_` still exists, because the mount point lies inside that folder.
  void TearDown() override { disk_.reset(); }
  // The extra "codex" level keeps the filler out of the folder whose names are listed, so these
  // can be expected to be auth.json alone.
  fs::path disk_auth() const { return home_.root() / "disk" / "codex" / "auth.json"; }
  Result<std::string> refresh_on_disk(const test::Reply& reply) {
    server_.on("POST", "/oauth/token", reply);
    return refresh_codex_tokens(disk_auth(), "old-rt", server_.url() + "/oauth/token",
                                kRefreshClock);
  }

  std::optional<RefreshTinyDisk> disk_;
};

// A disk that takes auth.json as it is but not the room a new token set may
// need, or none at all, or is read-only: the refresh token never reaches the
// service, auth.json keeps its bytes and no temp file stays. Once the space
// is back, the same refresh goes through. A compact file is judged by the
// indented layout the write-back gives it, which here needs more blocks
// than its own size and the room.
TEST_F(TokenRefreshFullDiskTest, ADiskWithoutRoomStopsTheRefreshBeforeTheExchange) {
  const std::string refused = kAuthFolderReadOnly;
  // 1,501 numbers take about 3 KB here at two bytes each. Indented, each one gets a line of its
  // own with six blanks, nine bytes in all, so the written file is over 13 KB.
  std::string compact = R"({"tokens":{"refresh_token":"old-rt","list":[1)";
  for (int i = 0; i < 1500; ++i) compact += ",1";
  compact += "]}}";
  const std::uint64_t block = disk_->block();
  // Rounds up to whole blocks, as `leave_free` demands: with blocks of 4,096 bytes, 5,000 becomes
  // 8,192.
  const auto blocks_for = [&](std::uint64_t bytes) { return (bytes + block - 1) / block * block; };
  struct Case {
    std::string name;
    std::string auth;
    std::function<void()> fill;
    std::function<void()> give_back;
    // The errno whose text must end the message; a full disk and a read-only one share the same
    // prefix and differ only in this.
    int err;
  };
  const Case cases[] = {
      {"0 B free", kAuth, [&] { disk_->leave_free(0); }, [&] { disk_->release(); }, ENOSPC},
      {"the room alone free, which a file of auth.json's size fits", kAuth,
       [&] { disk_->leave_free(blocks_for(kAuthWriteBackRoom)); }, [&] { disk_->release(); },
       ENOSPC},
      {"a compact file's size and the room free", compact,
       [&] { disk_->leave_free(blocks_for(compact.size() + kAuthWriteBackRoom)); },
       [&] { disk_->release(); }, ENOSPC},
      {"read-only", kAuth, [&] { disk_->set_read_only(true); },
       [&] { disk_->set_read_only(false); }, EROFS},
  };
  for (const Case& c : cases) {
    // Written before the disk is filled, since the file needs space of its own.
    test::write_text(disk_auth(), c.auth);
    ASSERT_NO_FATAL_FAILURE(c.fill());
    // The server lives through the whole loop and also sees each successful retry, so the count is
    // compared with its value before the attempt instead of with 0.
    const std::size_t sent_before = server_.request_count();
    const std::string reply = R"({"access_token":"new-at","refresh_token":"new-rt"})";
    auto r = refresh_on_disk(test::json(200, reply));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), refused + os::error_text(c.err)) << c.name;
    EXPECT_EQ(server_.request_count(), sent_before) << c.name;
    EXPECT_EQ(test::read_text(disk_auth()), c.auth) << c.name;
    EXPECT_THAT(refresh_folder_names(disk_auth().parent_path()), ElementsAre("auth.json"))
        << c.name;

    ASSERT_NO_FATAL_FAILURE(c.give_back());
    // Uses the same old token again, which works because the refused attempt never spent it.
    // Success also shows that the refusal left no space occupied.
    auto again = refresh_on_disk(test::json(200, reply));
    ASSERT_TRUE(again.ok()) << c.name << ": " << again.error();
    EXPECT_THAT(test::read_text(disk_auth()), ::testing::HasSubstr(R"("refresh_token": "new-rt")"))
        << c.name;
    EXPECT_THAT(refresh_folder_names(disk_auth().parent_path()), ElementsAre("auth.json"))
        << c.name;
  }
}

// With just the room free, the disk is full once the space is held, and
// stays full through the exchange: the write-back goes through the held
// file and needs no more, also for tokens much longer than the old ones.
TEST_F(TokenRefreshFullDiskTest, TheHeldSpaceTakesTheWriteBackOnADiskThatIsOtherwiseFull) {
  // Guards the arithmetic of the next line: one block for the indented file plus the room is
  // exactly what gets held. If the sample outgrew a block, the refresh would be refused and the
  // test would say nothing about held space.
  ASSERT_LE(std::string(kAuth).size() * 2, disk_->block()) << "auth.json in one block, indented";
  ASSERT_NO_FATAL_FAILURE(disk_->leave_free(kAuthWriteBackRoom + disk_->block()));
  // The three tokens come to 5,500 bytes, far more than the short ones they replace, so the
  // write-back has to draw on the room held for it.
  const std::string access(2500, 'a');
  const std::string id(2500, 'i');
  const std::string rotated(500, 'r');
  const std::string body = R"({"access_token":")" + access + R"(","id_token":")" + id +
                           R"(","refresh_token":")" + rotated + R"("})";
  // The callback runs while the server is answering, so it sees the disk in the middle of the
  // exchange: 0 bytes free proves that the space is really occupied and not merely measured
  // beforehand.
  auto r = refresh_on_disk(
      test::Reply()
          .call([&] { EXPECT_EQ(disk_->free_bytes(), 0u) << "held during the exchange"; })
          .append(test::json(200, body)));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(server_.request_count(), 1u);

  auto written = json::parse(test::read_text(disk_auth()));
  ASSERT_TRUE(written.ok()) << written.error();
  // Beyond the new tokens, `account_id` must survive, so the long write-back still merges into the
  // old content.
  const json::Value& tokens = written->at("tokens");
  EXPECT_EQ(tokens.at("access_token"), access);
  EXPECT_EQ(tokens.at("id_token"), id);
  EXPECT_EQ(tokens.at("refresh_token"), rotated);
  EXPECT_EQ(tokens.at("account_id"), "acct-1");
  EXPECT_EQ(written->at("last_refresh"), "2026-01-31T08:00:00Z");
  EXPECT_THAT(refresh_folder_names(disk_auth().parent_path()), ElementsAre("auth.json"));
}

// Unlike the connectivity probes, the refresh uses the proxy even for a loopback address. The
// proxy passes the request on to the test server, and its record shows the full address, as a
// proxied http request carries it.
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
  // Empty, blank and tab, an ideographic space, and a byte that is not valid UTF-8: each falls
  // back to the built-in address instead of yielding an unusable one.
  for (const char* blank : {"", " \t", "\xe3\x80\x80", "\xff"}) {
    home.set_env("CODEX_REFRESH_TOKEN_URL_OVERRIDE", blank);
    EXPECT_EQ(resolve_refresh_token_url(), build::kCodexRefreshTokenUrl);
  }
  home.set_env("CODEX_REFRESH_TOKEN_URL_OVERRIDE", " http://127.0.0.1:5/t/ ");
  // Only the blanks are removed at this stage; the trailing slash stays and is left to the refresh
  // itself, which trims it.
  EXPECT_EQ(resolve_refresh_token_url(), "http://127.0.0.1:5/t/");
}

// Root writes into any folder, so the suite (run as root) runs this case
// again as the unprivileged user 65534 from a copy of this executable that
// the user can reach; as any other user it runs right here.
void run_this_case_unprivileged(const std::string& filter) {
  auto self = os::current_executable();
  ASSERT_TRUE(self.ok()) << self.error();
  // The folder starts out private to root, so both it and the copy are opened for reading and
  // execution below; otherwise the other user could not start the executable.
  auto dir = os::create_private_temp_folder("helmwise-unprivileged-");
  ASSERT_TRUE(dir.ok()) << dir.error();
  const fs::path copy = *dir / self->filename();
  fs::copy_file(*self, copy);
  fs::permissions(*dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // Clearing the supplementary groups matters as much as the user id, for a group left over from
  // root could still grant access. The run is limited to 120 s and 1 MiB of output.
  os::CapturedRun run =
      os::run_captured({"env",
                        {"TMPDIR=/tmp", "setpriv", "--reuid=65534", "--regid=65534",
                         "--clear-groups", copy.string(), "--gtest_filter=" + filter}},
                       std::chrono::seconds(120), 1 << 20);
  // Done before the assertions, which return early, so a failed run leaves no copy behind.
  fs::remove_all(*dir);
  ASSERT_FALSE(run.spawn_error) << *run.spawn_error;
  ASSERT_TRUE(run.status && run.status->success()) << run.out << run.err;
  // A filter that matches nothing can also end successfully, so the exit status alone does not
  // show that the case ran; exactly one passed test must be reported.
  EXPECT_THAT(run.out, ::testing::HasSubstr("[  PASSED  ] 1 test.")) << run.out;
}

// A Codex folder of mode 0555 for a user who is not root: the refresh token
// never reaches the token endpoint, and auth.json stays as it was.
TEST(TokenRefreshUnprivileged, AFolderOfMode0555StopsTheRefreshBeforeTheExchange) {
  // The child process has another user id and skips this branch, so the rerun cannot start itself
  // again. The filter must match this test's suite and name, and has to change with them.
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
  // The mode is set only after auth.json is in place, since the folder takes no new file from here
  // on.
  fs::permissions(home.codex_home(), fs::perms::owner_read | fs::perms::owner_exec |
                                         fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
  auto r = refresh_codex_tokens(auth, "old-rt", server.url() + "/oauth/token", kRefreshClock);
  // Restored before the first ASSERT, which could leave the test early and hand a locked folder to
  // the clean-up.
  fs::permissions(home.codex_home(), fs::perms::owner_all);
  ASSERT_FALSE(r.ok());
  // Compared with the literal text rather than a constant, so a change to the wording the user
  // sees shows up here.
  EXPECT_THAT(r.error(), StartsWith("Codex 登录文件所在目录无法写入，无法写回刷新结果"));
  EXPECT_THAT(r.error(), ::testing::HasSubstr(os::error_text(EACCES)));
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(test::read_text(auth), kAuth);
}

}  // namespace
}  // namespace helmwise
