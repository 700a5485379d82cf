// The process ends abruptly at each point of a transaction's life; the next
// recovery must leave the managed files wholly as before or wholly as after.
//
// The child is this test executable run again with HELMWISE_TX_CHILD set: it
// runs only TransactionCrashChild.Run, which does one configure-like run (or
// one recovery) and calls _exit at the chosen point.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "common/atomic_write.h"
#include "os/fs.h"
#include "os/process.h"
#include "transactions/failure_texts.h"
#include "transactions/recovery.h"
#include "transactions/snapshot_index.h"
#include "transactions/transaction.h"
#include "tx_fixture.h"

namespace helmwise {
namespace {
namespace fs = std::filesystem;
using test::FileState;
using test::TxHome;

constexpr int kCrashed = 86;  // the child reached its point and ended there
constexpr const char* kChildVar = "HELMWISE_TX_CHILD";
constexpr const char* kPointVar = "HELMWISE_TX_CHILD_POINT";
constexpr const char* kIdVar = "HELMWISE_TX_CHILD_ID";
constexpr const char* kChildTxId = "c0ffee00-0000-4000-8000-000000000001";
constexpr const char* kNow = "2026-03-02T09:00:00Z";

// A point: a fault step ("rename", "fsync", "remove") on a file name, the
// n-th time it comes; or "at" a named place of the run itself.
struct CrashPoint {
  std::string step;
  std::string name;
  int nth = 1;
};

std::string encode(const CrashPoint& p) {
  return p.step + "|" + p.name + "|" + std::to_string(p.nth);
}

CrashPoint decode(const std::string& text) {
  auto a = text.find('|');
  auto b = text.rfind('|');
  return {text.substr(0, a), text.substr(a + 1, b - a - 1), std::atoi(text.c_str() + b + 1)};
}

CrashPoint g_point;
int g_seen = 0;

int crash_hook(std::string_view step, const fs::path& path) {
  if (step == g_point.step && path.filename() == g_point.name && ++g_seen == g_point.nth) {
    ::_exit(kCrashed);
  }
  return 0;
}

void reached(const std::string& place) {
  if (g_point.step == "at" && g_point.name == place) ::_exit(kCrashed);
}

[[noreturn]] void child_failed(const std::string& why) {
  fprintf(stderr, "child: %s\n", why.c_str());
  fflush(stderr);
  ::_exit(3);
}

// The configure run: begin, "writing", the four atomic writes, then commit
// (or, for "configure-rollback", a rollback as after a failed check).
[[noreturn]] void run_child(const std::string& mode) {
  g_point = decode(std::getenv(kPointVar));
  test::ScopedFaultHook crashes(crash_hook);  // for the life of the child
  auto paths = resolve_app_paths();
  if (!paths) child_failed(paths.error());
  const std::vector<ManagedFile> files = managed_file_set(*paths);

  if (mode == "recover") {
    auto r = recover_interrupted_transaction(paths->stateDir, files, kNow);
    if (!r) child_failed(r.error());
    ::_exit(0);
  }

  auto open = begin_transaction(paths->stateDir, std::getenv(kIdVar), "configure",
                                "2026-03-02T08:00:00Z", "0.9.16", files);
  if (!open) child_failed(open.error());
  reached("begun");
  open->manifest.status = TransactionStatus::Writing;
  if (auto s = save_transaction_manifest(open->manifestPath, open->manifest); !s) {
    child_failed(s.error());
  }
  reached("writing");
  const FileState after = test::state_after();
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (auto s = write_file_atomically(files[i].path, *after[i]); !s) child_failed(s.error());
    reached("wrote " + files[i].id);
  }
  Status ended = mode == "configure-rollback"
                     ? roll_back_transaction(*open, "2026-03-02T08:00:05Z", "验证失败")
                     : commit_transaction(*open, "2026-03-02T08:00:05Z");
  if (!ended) child_failed(ended.error());
  ::_exit(0);
}

TEST(TransactionCrashChild, Run) {
  const char* mode = std::getenv(kChildVar);
  if (!mode) return;  // only a child started by the matrix does anything here
  run_child(mode);
}

void run_child_until(test::TempHome& home, const std::string& mode, const CrashPoint& point) {
  home.set_env(kChildVar, mode);
  home.set_env(kPointVar, encode(point));
  home.set_env(kIdVar, kChildTxId);
  auto self = os::current_executable();
  ASSERT_TRUE(self.ok());
  os::CapturedRun run =
      os::run_captured({self->string(), {"--gtest_filter=TransactionCrashChild.Run"}},
                       std::chrono::seconds(60), 1 << 16);
  home.set_env(kChildVar, std::nullopt);
  ASSERT_FALSE(run.spawn_error) << *run.spawn_error;
  ASSERT_TRUE(run.status);
  EXPECT_EQ(*run.status, (os::ExitStatus{false, kCrashed}))
      << mode << " never reached " << encode(point) << "\n"
      << run.out << run.err;
}

enum class Outcome { Before, After };

struct Expected {
  Outcome files;
  // The summary recovery returns; nullopt: recovery finds no marker and the
  // previous summary stays.
  std::optional<TransactionStatus> status;
  const char* failure = nullptr;
};

constexpr const char* kInterrupted = kTransactionInterrupted;

TEST(TransactionCrashMatrix, RecoveryLeavesAllFilesAsBeforeOrAllAsAfter) {
  const Expected rolled_back{Outcome::Before, TransactionStatus::RolledBack, kInterrupted};
  const Expected untouched{Outcome::Before, std::nullopt};
  const Expected committed{Outcome::After, TransactionStatus::Committed};
  struct Case {
    const char* name;
    const char* mode;
    CrashPoint point;
    std::optional<CrashPoint> recovery_point;  // a first recovery that also crashes
    Expected expected;
  } cases[] = {
      {"snapshot, between two backups",
       "configure",
       {"rename", "model-catalog.bak"},
       {},
       untouched},
      {"snapshot, manifest written but no marker",
       "configure",
       {"rename", kActiveTransactionFile},
       {},
       untouched},
      {"marker written", "configure", {"at", "begun"}, {}, rolled_back},
      {"\"writing\" not yet saved", "configure", {"rename", kManifestFile, 2}, {}, rolled_back},
      {"\"writing\" saved", "configure", {"at", "writing"}, {}, rolled_back},
      {"config.toml written", "configure", {"at", "wrote codex-config"}, {}, rolled_back},
      {"config.json written", "configure", {"at", "wrote runtime-state"}, {}, rolled_back},
      {"models.json written", "configure", {"at", "wrote model-catalog"}, {}, rolled_back},
      {"router-key.secret written", "configure", {"at", "wrote router-secret"}, {}, rolled_back},
      {"new file between temp and rename", "configure", {"rename", "config.json"}, {}, rolled_back},
      {"old file between temp and rename", "configure", {"fsync", "config.toml"}, {}, rolled_back},
      {"commit, committed manifest not landed",
       "configure",
       {"rename", kManifestFile, 3},
       {},
       rolled_back},
      {"commit, manifest committed, no summary",
       "configure",
       {"rename", kLastTransactionFile},
       {},
       committed},
      {"commit, summary written, marker kept",
       "configure",
       {"remove", kActiveTransactionFile},
       {},
       committed},
      {"rollback, part of the files restored",
       "configure-rollback",
       {"rename", "models.json", 2},
       {},
       rolled_back},
      {"rollback, before deleting a new file",
       "configure-rollback",
       {"remove", "config.json"},
       {},
       rolled_back},
      {"rollback, recorded, marker kept",
       "configure-rollback",
       {"remove", kActiveTransactionFile},
       {},
       {Outcome::Before, TransactionStatus::RolledBack, "验证失败"}},
      {"recovery's rollback, part of the files restored",
       "configure",
       {"at", "wrote router-secret"},
       CrashPoint{"rename", "config.toml"},
       rolled_back},
      {"recovery's rollback, recorded, marker kept",
       "configure",
       {"at", "wrote model-catalog"},
       CrashPoint{"remove", kActiveTransactionFile},
       rolled_back},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxHome t;
    // A committed change from the first state to the one the crashed run
    // starts from: its snapshot is the one a later restore falls back on.
    t.apply(test::state_zero());
    const std::string baseline = t.commit_change(test::state_before());
    const TransactionSummary baseline_summary = **load_last_transaction(t.state_dir());

    run_child_until(t.home(), c.mode, c.point);
    if (c.recovery_point) run_child_until(t.home(), "recover", *c.recovery_point);
    if (testing::Test::HasFatalFailure()) return;

    auto r = recover_interrupted_transaction(t.state_dir(), t.files(), kNow);
    ASSERT_TRUE(r.ok()) << r.error();

    const bool after = c.expected.files == Outcome::After;
    EXPECT_EQ(t.current(), after ? test::state_after() : test::state_before());
    EXPECT_FALSE(fs::exists(t.marker()));
    EXPECT_FALSE(has_failed_rollback(t.state_dir()));
    if (!c.expected.status) {
      EXPECT_FALSE(r->has_value());
      EXPECT_EQ(**load_last_transaction(t.state_dir()), baseline_summary);
    } else {
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->transactionId, kChildTxId);
      EXPECT_EQ((*r)->status, *c.expected.status);
      EXPECT_EQ((*r)->failure,
                c.expected.failure ? std::optional<std::string>(c.expected.failure) : std::nullopt);
      EXPECT_EQ(**load_last_transaction(t.state_dir()), **r);
    }

    // A new transaction opens, and the newest committed snapshot restores.
    auto latest = find_latest_committed_snapshot(t.state_dir(), t.files());
    ASSERT_TRUE(latest.ok() && latest->has_value());
    EXPECT_EQ((*latest)->manifest.transactionId, after ? kChildTxId : baseline);
    auto open = begin_transaction(t.state_dir(), "restore-1", "restore", kNow, "0.9.16", t.files());
    ASSERT_TRUE(open.ok()) << open.error();
    open->manifest.status = TransactionStatus::Writing;
    ASSERT_TRUE(save_transaction_manifest(open->manifestPath, open->manifest).ok());
    Status restored =
        restore_from_manifest((*latest)->manifestPath, (*latest)->manifest, t.files());
    ASSERT_TRUE(restored.ok()) << restored.error();
    ASSERT_TRUE(commit_transaction(*open, kNow).ok());
    EXPECT_EQ(t.current(), after ? test::state_before() : test::state_zero());
  }
}

}  // namespace
}  // namespace helmwise

namespace helmwise {
namespace {

// Every path below `root`, folders included.
std::set<fs::path> tree(const fs::path& root) {
  std::set<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(e.path());
  return out;
}

// The next change-starting recovery after a kill removes what the killed run
// left behind (a temp file of the atomic writer, a snapshot folder without a
// manifest or with its first one only) and nothing else: files of the
// user's that look alike stay.
TEST(TransactionCrashMatrix, NextRecoveryRemovesLeftoversAndNothingElse) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    CrashPoint point;
    // The leftover: the child's snapshot folder, or a temp file "." + name +
    // "." in this folder ("codex", "state" or "snapshot").
    const char* where;
    const char* temp_of;
    // The child's snapshot folder is a leftover as well.
    bool and_snapshot_folder = false;
  } cases[] = {
      {"opening ended between two backups", {"rename", "model-catalog.bak"}, "snapshot folder", ""},
      {"opening ended in the first manifest", {"rename", kManifestFile}, "snapshot folder", ""},
      // Its manifest says "snapshot_created", and no marker names it.
      {"opening ended before the marker",
       {"rename", kActiveTransactionFile},
       "state",
       kActiveTransactionFile,
       true},
      {"config.toml not yet renamed", {"fsync", "config.toml"}, "codex", "config.toml"},
      {"sealed key not yet renamed", {"rename", "router-key.secret"}, "state", "router-key.secret"},
      {"committed manifest not landed", {"rename", kManifestFile, 3}, "snapshot", kManifestFile},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxHome t;
    t.apply(test::state_zero());
    t.commit_change(test::state_before());
    const fs::path codex_dir = t.files()[0].path.parent_path();
    const fs::path snapshots = t.state_dir() / kSnapshotsFolder;
    std::set<fs::path> user_files;
    // Names a user (or another program) may have: none has the writer's
    // exact form, or it has it only where the program owns no such name.
    for (const std::string& name : std::vector<std::string>{
             ".config.toml.bak", "foo.tmp", ".config.toml." + hex.substr(1) + ".tmp",
             ".config.toml.0123456789ABCDEF0123456789ABCDEF.tmp",
             ".config.toml." + hex + ".tmp.keep", ".other.toml." + hex + ".tmp",
             "config.toml." + hex + ".tmp"}) {
      user_files.insert(codex_dir / name);
    }
    // The program's own snapshot-order.log is checked below with the rest of
    // what stood before.
    for (const std::string& name : std::vector<std::string>{
             "foo.tmp", ".config.json.bak", ".." + hex + ".tmp", ".x." + hex + ".TMP"}) {
      user_files.insert(t.state_dir() / name);
    }
    user_files.insert(snapshots / "my-notes" / "note.txt");
    user_files.insert(snapshots / "C0FFEE00-0000-4000-8000-000000000002" / "note.txt");
    user_files.insert(snapshots / "c0ffee00-0000-4000-8000-000000000003");
    for (const fs::path& p : user_files) test::write_text(p, "user");

    run_child_until(t.home(), "configure", c.point);
    if (testing::Test::HasFatalFailure()) return;

    const fs::path child_snapshot = t.snapshot_dir(kChildTxId);
    const std::string where = c.where;
    const fs::path folder = where == "codex"   ? codex_dir
                            : where == "state" ? t.state_dir()
                                               : child_snapshot;
    const std::set<fs::path> before = tree(t.root());
    std::set<fs::path> leftovers;
    for (const fs::path& p : before) {
      if (user_files.count(p)) continue;
      const std::string name = p.filename().string();
      const bool in_child_snapshot =
          p.string().rfind(child_snapshot.string(), 0) == 0 && p != child_snapshot;
      const bool snapshot_leftover = where == "snapshot folder" || c.and_snapshot_folder;
      if ((snapshot_leftover && (p == child_snapshot || in_child_snapshot)) ||
          (where != "snapshot folder" && p.parent_path() == folder &&
           name.rfind("." + std::string(c.temp_of) + ".", 0) == 0 &&
           name.size() == std::string(c.temp_of).size() + 38)) {
        leftovers.insert(p);
      }
    }
    ASSERT_FALSE(leftovers.empty()) << "the kill left nothing of its kind";

    auto r = recover_before_change(t.state_dir(), t.files(), kNow);
    ASSERT_TRUE(r.ok()) << r.error();
    std::set<fs::path> expected;
    std::set_difference(before.begin(), before.end(), leftovers.begin(), leftovers.end(),
                        std::inserter(expected, expected.end()));
    // The rollback itself removes the marker and the files the run made (the
    // last line checks those); whatever else stood is still there.
    for (const ManagedFile& f : t.files()) expected.erase(f.path);
    expected.erase(t.marker());
    std::set<fs::path> after = tree(t.root());
    for (const fs::path& p : expected) EXPECT_TRUE(after.count(p)) << "removed: " << p;
    for (const fs::path& p : leftovers) EXPECT_FALSE(after.count(p)) << "left: " << p;
    for (const fs::path& p : after) {
      EXPECT_FALSE(is_atomic_temp_name(p.filename().string()) && p.parent_path() != codex_dir) << p;
    }
    for (const fs::path& p : user_files) EXPECT_EQ(test::read_text(p), "user") << p;
    EXPECT_EQ(t.current(), test::state_before());
  }
}

}  // namespace
}  // namespace helmwise

namespace helmwise {
namespace {

// After a kill anywhere in an opening, the recovery that the next status read
// runs leaves the snapshot order index speaking for the folder again, so that
// later reads need not go through every manifest; a folder of an opening
// that ended before its marker is gone then, since nothing will ever name it.
TEST(TransactionCrashMatrix, TheStatusReadsRecoveryRepairsTheOrderIndex) {
  struct Case {
    const char* name;
    CrashPoint point;
    bool folder_stays;  // the marker had been written: the folder is history
  } cases[] = {
      {"between two backups", {"rename", "model-catalog.bak"}, false},
      {"in the first manifest", {"rename", kManifestFile}, false},
      {"between the manifest and the marker", {"rename", kActiveTransactionFile}, false},
      {"between the marker and the index line", {"append", tx_detail::kSnapshotOrderFile}, true},
      {"after the opening", {"at", "begun"}, true},
      {"after a managed file was written", {"at", "wrote model-catalog"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxHome t;
    t.apply(test::state_zero());
    const std::string baseline = t.commit_change(test::state_before());
    run_child_until(t.home(), "configure", c.point);
    if (testing::Test::HasFatalFailure()) return;

    auto r = recover_interrupted_transaction(t.state_dir(), t.files(), kNow);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(fs::exists(t.snapshot_dir(kChildTxId)), c.folder_stays);
    auto indexed =
        tx_detail::newest_snapshot_from_index(t.state_dir(), [&](const TransactionManifest& m) {
          return m.status == TransactionStatus::Committed &&
                 validate_manifest_against_files(m, t.files()).ok();
        });
    ASSERT_TRUE(indexed.has_value()) << "the index does not speak for the folder";
    ASSERT_TRUE(indexed->has_value());
    EXPECT_EQ((*indexed)->manifestPath, t.snapshot_dir(baseline) / kManifestFile);

    // Settled: the next read's recovery changes nothing.
    const std::set<fs::path> settled = tree(t.root());
    ASSERT_TRUE(recover_interrupted_transaction(t.state_dir(), t.files(), kNow).ok());
    EXPECT_EQ(tree(t.root()), settled);
  }
}

}  // namespace
}  // namespace helmwise
