/*
 * Runs seal and open against a real key file inside a temporary home, so that creating, reusing
 * and refusing the key can be checked on disk. The first seal makes the protect folder and
 * user.key, and later calls depend on that file, which is why tests that damage it seal once
 * beforehand. Damage is done directly, by changing mode, size, type or owner, or through
 * ScopedFaultHook, which fails a named file step with a chosen errno or runs code at that point.
 * The checks then compare error texts, key bytes and the names left in the folder.
 */
#include "os/secret_box.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/fs.h"
#include "os/random.h"
#include "support/fault_hook.h"
#include "support/temp_home.h"

namespace helmwise::os {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The bytes may include NUL, so the result must be handled by its size and not as a C string.
std::string random_text(std::size_t n) {
  std::string s(n, '\0');
  random_bytes(s.data(), s.size());
  return s;
}

// Uses lstat so that a symbolic link shows up as a link and not as its target. If the call fails,
// st stays zeroed and the callers' type checks fail too.
mode_t lstat_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The chmod sets the exact mode whatever the umask did at creation. A failed ASSERT here leaves
// this helper only; the calling test goes on.
void write_key_file(const fs::path& p, const std::string& bytes, mode_t mode) {
  test::write_text(p, bytes);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// GoogleTest builds a new fixture for each test, so home_ starts empty and no key carries over.
// The path helpers just compute names and create nothing.
class SecretBoxTest : public ::testing::Test {
 protected:
  fs::path key_dir() const { return home_.local_app_data() / "Helmwise" / "protect"; }
  fs::path key_file() const { return key_dir() / "user.key"; }

  test::TempHome home_;
};

TEST_F(SecretBoxTest, RoundTripsAndFramesEveryBlob) {
  // The explicit length 5 keeps the embedded NULs; built from the bare literal, the string would
  // end at its first byte and be empty.
  const std::string cases[] = {"", "x", std::string("\0a\0\xff\0", 5), random_text(100 * 1024)};
  for (const auto& plain : cases) {
    SCOPED_TRACE("plaintext of " + std::to_string(plain.size()) + " bytes");
    auto blob = seal(plain);
    ASSERT_TRUE(blob.ok()) << blob.error();
    // A blob is 5 header bytes, a 12-byte nonce, the ciphertext at the plaintext's length and 16
    // more bytes. An empty plaintext therefore gives 33 bytes and "x" gives 34.
    EXPECT_EQ(blob->size(), 5 + 12 + plain.size() + 16);
    EXPECT_EQ(blob->substr(0, 5), std::string("HWSB\x01"));
    auto back = open(*blob);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, plain);
  }
}

TEST_F(SecretBoxTest, SealingTwiceUsesFreshNonces) {
  auto a = seal("same secret");
  auto b = seal("same secret");
  ASSERT_TRUE(a.ok() && b.ok());
  // The nonce sits right after the 5 header bytes. It is compared on its own because the blobs
  // could also differ elsewhere while the nonce repeated.
  EXPECT_NE(a->substr(5, 12), b->substr(5, 12));
  EXPECT_NE(*a, *b);
}

TEST_F(SecretBoxTest, FirstSealCreatesPrivateKeyThatLaterSealsReuse) {
  // Without this check the modes below might describe a folder that was there before seal ran.
  ASSERT_FALSE(fs::exists(key_dir()));
  auto first = seal("one");
  ASSERT_TRUE(first.ok()) << first.error();

  EXPECT_TRUE(S_ISDIR(lstat_mode(key_dir())));
  // The mask 07777 takes in the setuid, setgid and sticky bits, so a stray one of those fails the
  // comparison as well.
  EXPECT_EQ(lstat_mode(key_dir()) & 07777, 0700u);
  EXPECT_TRUE(S_ISREG(lstat_mode(key_file())));
  EXPECT_EQ(lstat_mode(key_file()) & 07777, 0600u);
  EXPECT_EQ(fs::file_size(key_file()), 32u);
  EXPECT_EQ(names_in(key_dir()), std::set<std::string>{"user.key"});

  const std::string key = test::read_text(key_file());
  auto second = seal("two");
  ASSERT_TRUE(second.ok()) << second.error();
  // Unchanged bytes show that the second seal read the key and did not make another. Opening both
  // blobs below confirms that one key serves them.
  EXPECT_EQ(test::read_text(key_file()), key);
  EXPECT_EQ(names_in(key_dir()), std::set<std::string>{"user.key"});
  EXPECT_EQ(open(*first).value(), "one");
  EXPECT_EQ(open(*second).value(), "two");
}

TEST_F(SecretBoxTest, OpenNeverCreatesAKey) {
  // Well-formed, so open gets as far as looking for the key.
  const std::string blob = std::string("HWSB\x01", 5) + std::string(12 + 16, '\0');

  auto r = open(blob);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), HasSubstr("secret key file not found"));
  // A failed open may not even create the parent folders.
  EXPECT_TRUE(fs::is_empty(home_.local_app_data()));

  // Folder present, key gone: still no new key.
  ASSERT_TRUE(seal("x").ok());
  fs::remove(key_file());
  r = open(blob);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), HasSubstr("secret key file not found"));
  EXPECT_TRUE(fs::is_empty(key_dir()));
}

// Each row spoils a working key file. Both calls must refuse: seal must not
// quietly replace the key, or every secret sealed under it is lost.
TEST(SecretBoxKeyFile, UnsafeOrDamagedKeyIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& key)> spoil;
    const char* expected;
  };
  // The mode rows cover group and others, reading and writing, separately from one another. The
  // sizes 31 and 33 sit on either side of the required 32, and 0 stands for a file cut to nothing.
  const Case cases[] = {
      {"readable by all", [](const fs::path& k) { ::chmod(k.c_str(), 0644); },
       "secret key file has unsafe permissions"},
      {"readable by group", [](const fs::path& k) { ::chmod(k.c_str(), 0640); },
       "secret key file has unsafe permissions"},
      {"writable by others", [](const fs::path& k) { ::chmod(k.c_str(), 0602); },
       "secret key file has unsafe permissions"},
      {"too short", [](const fs::path& k) { fs::resize_file(k, 31); }, "wrong size (31 bytes"},
      {"too long", [](const fs::path& k) { fs::resize_file(k, 33); }, "wrong size (33 bytes"},
      {"empty", [](const fs::path& k) { fs::resize_file(k, 0); }, "wrong size (0 bytes"},
      {"symbolic link",
       [](const fs::path& k) {
         // The target itself would pass every check.
         fs::rename(k, k.parent_path() / "elsewhere");
         fs::create_symlink(k.parent_path() / "elsewhere", k);
       },
       "secret key file is a symbolic link"},
      {"a folder",
       [](const fs::path& k) {
         // The file has to go before a folder can take its name. Mode 0700 has no group or other
         // bits, so the refusal must come from the file type and not from the permissions.
         fs::remove(k);
         fs::create_directory(k);
         ::chmod(k.c_str(), 0700);
       },
       "secret key file is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each row; otherwise the previous row's damage would make the next setup seal
    // fail.
    test::TempHome home;
    const fs::path key = home.local_app_data() / "Helmwise" / "protect" / "user.key";
    auto blob = seal("secret");
    ASSERT_TRUE(blob.ok()) << blob.error();
    // The blob was sealed while the key was still good, so a refusal below is due to the key file
    // and not to the blob.
    c.spoil(key);

    auto opened = open(*blob);
    ASSERT_FALSE(opened.ok());
    EXPECT_THAT(opened.error(), HasSubstr(c.expected));
    auto sealed = seal("more");
    ASSERT_FALSE(sealed.ok());
    EXPECT_THAT(sealed.error(), HasSubstr(c.expected));
  }
}

// The modes open the folder to the group, to others and to both, while the key file keeps its own
// mode. The trace prints them in decimal: 0750 appears as 488.
TEST(SecretBoxKeyFile, FolderOpenToOthersIsRefused) {
  for (mode_t mode : {0750, 0705, 0777}) {
    SCOPED_TRACE(mode);
    test::TempHome home;
    const fs::path dir = home.local_app_data() / "Helmwise" / "protect";
    auto blob = seal("secret");
    ASSERT_TRUE(blob.ok()) << blob.error();
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);

    auto opened = open(*blob);
    ASSERT_FALSE(opened.ok());
    EXPECT_THAT(opened.error(), HasSubstr("secret key folder has unsafe permissions"));
    auto sealed = seal("more");
    ASSERT_FALSE(sealed.ok());
    EXPECT_THAT(sealed.error(), HasSubstr("secret key folder has unsafe permissions"));
  }
}

// Only root can hand a file to someone else; elsewhere there is nothing to test.
TEST_F(SecretBoxTest, KeyOrFolderOfAnotherOwnerIsRefused) {
  auto blob = seal("secret");
  ASSERT_TRUE(blob.ok()) << blob.error();
  // Picks an id that differs from the current one even when the test itself runs as 65534. The
  // group argument of -1 leaves the group as it is.
  const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
  if (::chown(key_file().c_str(), other, static_cast<gid_t>(-1)) != 0)
    GTEST_SKIP() << "cannot chown here";

  // Root can read the file whoever owns it, so the read itself would succeed and an explicit owner
  // check has to refuse.
  auto r = open(*blob);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), HasSubstr("secret key file is not owned by the current user"));

  // The key goes back to its rightful owner first, so that the folder alone is at fault in the
  // second half.
  ASSERT_EQ(::chown(key_file().c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::chown(key_dir().c_str(), other, static_cast<gid_t>(-1)), 0);
  r = open(*blob);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), HasSubstr("secret key folder is not owned by the current user"));
}

// The race exists only while there is no key, hence a new home in each round. Threads that sealed
// under different keys would show up when the blobs are opened after the join.
TEST(SecretBoxRace, ConcurrentFirstSealsSettleOnOneKey) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::TempHome home;
    // Sized up front so that each thread writes just its own element; no lock is needed, and the
    // join comes before the reads.
    std::vector<std::string> blobs(kThreads);
    std::vector<std::string> errors(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Holds the threads until the eighth arrives, so that they reach the missing key at nearly
        // the same time.
        start.arrive_and_wait();
        auto r = seal("secret " + std::to_string(i));
        if (r) {
          blobs[i] = *r;
        } else {
          errors[i] = r.error();
        }
      });
    }
    for (auto& t : threads) t.join();

    for (int i = 0; i < kThreads; ++i) {
      ASSERT_EQ(errors[i], "") << "thread " << i;
      auto back = open(blobs[i]);
      ASSERT_TRUE(back.ok()) << "thread " << i << ": " << back.error();
      EXPECT_EQ(*back, "secret " + std::to_string(i));
    }
    // The losers' temp files are gone.
    EXPECT_EQ(names_in(home.local_app_data() / "Helmwise" / "protect"),
              std::set<std::string>{"user.key"});
  }
}

// Another process publishes its key between our "no key yet" and our link.
TEST_F(SecretBoxTest, LoserOfTheCreateRaceAdoptsTheWinnersKey) {
  const fs::path rival_path = key_file();
  const std::string rival_key = random_text(32);
  bool rival_done = false;
  // The lambda limits the hook's lifetime to the seal call; the checks afterwards run without it.
  auto blob = [&] {
    test::ScopedFaultHook rival([&](std::string_view step, const fs::path&) {
      if (step == "create" && !rival_done) {
        // Set before the write, so the rival key is written once even if the hook is entered
        // again.
        rival_done = true;
        write_key_file(rival_path, rival_key, 0600);
      }
      return 0;
    });
    return seal("secret");
  }();
  ASSERT_TRUE(blob.ok()) << blob.error();
  // Guards against an empty pass: had no "create" step been reported, the rival would never have
  // run.
  ASSERT_TRUE(rival_done);
  EXPECT_EQ(test::read_text(key_file()), rival_key);
  EXPECT_EQ(names_in(key_dir()), std::set<std::string>{"user.key"});
  EXPECT_EQ(open(*blob).value(), "secret");
}

TEST_F(SecretBoxTest, FailedKeyCreationLeavesNothingBehind) {
  struct Case {
    const char* step;
    int err;
    const char* expected;
  };
  const Case cases[] = {
      {"create", EACCES, "cannot create secret key file"},
      {"link", EIO, "cannot store secret key file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    test::ScopedFaultHook fault({c.step, "", c.err});
    auto r = seal("secret");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), HasSubstr(c.expected));
    EXPECT_THAT(r.error(), HasSubstr(error_text(c.err)));
    // In the "link" row the temp file already exists when the fault strikes, so seal has to remove
    // it on its way out.
    EXPECT_TRUE(fs::is_empty(key_dir()));
  }
  auto r = seal("secret");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(open(*r).value(), "secret");
}

TEST_F(SecretBoxTest, FileSystemWithoutHardLinksStillGetsTheKey) {
  // EPERM from link counts as "no hard links here" and leads to another way of storing the key,
  // whereas EIO in the test above is reported as a failure.
  test::ScopedFaultHook no_links({"link", "", EPERM});
  auto r = seal("secret");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(names_in(key_dir()), std::set<std::string>{"user.key"});
  EXPECT_EQ(lstat_mode(key_file()) & 07777, 0600u);
  EXPECT_EQ(open(*r).value(), "secret");
}

TEST_F(SecretBoxTest, UnreadableKeyIsReportedAndNotReplaced) {
  auto blob = seal("secret");
  ASSERT_TRUE(blob.ok()) << blob.error();
  const std::string key = test::read_text(key_file());
  {
    // The fault is confined to this block, because the checks after it must read the real key
    // again.
    test::ScopedFaultHook unreadable({"read", "", EACCES});
    auto opened = open(*blob);
    ASSERT_FALSE(opened.ok());
    EXPECT_THAT(opened.error(), HasSubstr("cannot read secret key file"));
    EXPECT_THAT(opened.error(), HasSubstr(error_text(EACCES)));
    EXPECT_FALSE(seal("more").ok());
  }
  EXPECT_EQ(test::read_text(key_file()), key);
  EXPECT_EQ(open(*blob).value(), "secret");
}

}  // namespace
}  // namespace helmwise::os
