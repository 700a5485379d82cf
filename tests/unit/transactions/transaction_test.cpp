/*
 * A transaction's whole life is exercised here: opening it copies the managed files into a
 * snapshot folder and leaves a marker, and commit or rollback then records the outcome and clears
 * that marker. Each test builds its own TxHome, puts the four managed files into a known state,
 * opens, usually changes the files, and finishes or restores. Four things are checked against each
 * other: the manifest, the marker, the last-transaction summary and the in-process record of live
 * ids. Failures come from real obstacles on disk or from a hook that makes one named file step
 * return an error code. The last tests call the manifest restore directly, to pin down what
 * happens to each file when one entry fails.
 */
#include "transactions/transaction.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/failure_texts.h"
#include "common/identifiers.h"
#include "support/fault_hook.h"
#include "support/fixed_clock.h"
#include "transactions/failure_texts.h"
#include "transactions/recovery.h"
#include "tx_fixture.h"

namespace helmwise {
namespace {
namespace fs = std::filesystem;
using test::FileState;
using test::ScopedFaultHook;
using test::starts_with;
using test::TxHome;

// A fixed id makes the snapshot folder's path known before the transaction is opened, so tests can
// plant stale content in it.
constexpr const char* kId = "6f1d3c2a-9b8e-4f70-a1d2-3c4b5a697887";

// The literals passed here are the values the snapshot test expects to read back from the
// manifest. Only the id and the clock vary between callers.
Result<OpenTransaction> begin(const TxHome& t, const std::string& id = kId,
                              const os::Clock& clock = os::system_clock_source()) {
  return begin_transaction(t.state_dir(), id, "configure", "2026-03-01T08:00:00Z", "0.9.16",
                           t.files(), clock);
}

// Puts the transaction in the state it has while managed files are being changed, on disk as well
// as in the handle. The failed-commit test depends on the saved copy: it expects Writing when the
// manifest cannot be replaced. An ASSERT here returns only from this helper, not from the calling
// test.
void start_writing(OpenTransaction& open) {
  open.manifest.status = TransactionStatus::Writing;
  ASSERT_TRUE(save_transaction_manifest(open.manifestPath, open.manifest).ok());
}

// Bad input is refused before anything is created, which is why one home can serve all the cases.
// The two kinds of id follow different rules: an underscore is refused in the transaction id "a_b"
// but accepted in the file id "ok_id-1", since that case's error names only "has space".
TEST(BeginTransaction, RefusesBadIdsAndFileSets) {
  TxHome t;
  auto set = [&](std::vector<std::string> ids) {
    std::vector<ManagedFile> files;
    for (auto& id : ids) files.push_back({id, t.root() / id});
    return files;
  };
  // The manifest would keep this path as text that no longer names it.
  const fs::path odd_folder = t.root() / "odd\xff";
  // The byte 0xff cannot occur in UTF-8, so the expected message shows the folder in the text form
  // path_to_text gives it.
  const std::string odd_error = kPathNotUtf8Error + path_to_text(odd_folder);
  // Errors are compared whole. For an empty file id the message is the bare prefix, as there is no
  // id to append.
  struct Case {
    std::string id;
    std::vector<ManagedFile> files;
    std::string error;
  } cases[] = {
      {kId, {{"a", t.root() / "a"}, {"b", odd_folder / "b"}}, odd_error},
      {"", t.files(), kTransactionIdInvalid},
      {"a_b", t.files(), kTransactionIdInvalid},
      {"a b", t.files(), kTransactionIdInvalid},
      {"../x", t.files(), kTransactionIdInvalid},
      {kId, {}, kNoManagedFiles},
      {kId, set({"a", "b", "a"}), kManagedFileIdRepeated + std::string("a")},
      {kId, set({"ok_id-1", "has space"}), kManagedFileIdInvalid + std::string("has space")},
      {kId, set({"a", ""}), kManagedFileIdInvalid},
      {kId, set({"../up"}), kManagedFileIdInvalid + std::string("../up")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " / " + c.error);
    // Called directly rather than through begin, because the cases vary the file set, which begin
    // takes from the home.
    auto r = begin_transaction(t.state_dir(), c.id, "configure", "now", "0.9.16", c.files);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    // Even the state folder must not exist, so the checks have to run before the first directory
    // is made.
    EXPECT_FALSE(fs::exists(t.state_dir()));
  }
}

TEST(BeginTransaction, RefusesWhileAMarkerExistsWithoutCreatingAnything) {
  // What counts is that something occupies the marker's path, not that it can be parsed. The
  // dangling link matters most: fs::exists follows links and answers false for it, so a plain
  // existence check would open a second transaction over an unfinished one.
  std::vector<std::function<void(const fs::path&)>> markers = {
      [](const fs::path& p) { test::write_text(p, ""); },
      [](const fs::path& p) { test::write_text(p, "{damaged"); },
      [](const fs::path& p) { fs::create_directories(p); },
      [](const fs::path& p) { fs::create_symlink("nowhere", p); },
  };
  for (std::size_t i = 0; i < markers.size(); ++i) {
    SCOPED_TRACE(i);
    TxHome t;
    t.apply(test::state_before());
    // The link and the damaged markers need their parent folder, which nothing has created yet.
    fs::create_directories(t.state_dir());
    markers[i](t.marker());
    auto r = begin(t);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kTransactionUnfinished + t.marker().string());
    // The refusal comes before the snapshots folder is made, and the managed files keep their
    // bytes.
    EXPECT_FALSE(fs::exists(t.state_dir() / kSnapshotsFolder));
    EXPECT_EQ(t.current(), test::state_before());
  }
}

TEST(BeginTransaction, SnapshotsEveryManagedFileByteForByte) {
  TxHome t;
  // Index i means the same managed file here, in files() and in the manifest. An entry without a
  // value stands for a file that does not exist.
  FileState before = test::state_before();
  t.apply(before);
  // The key is reached through a symbolic link: the link counts as its file.
  fs::path real_key = t.root() / "elsewhere" / "key";
  test::write_text(real_key, *before[3]);
  // create_symlink fails if the path is taken, so the regular file has to go first.
  fs::remove(t.files()[3].path);
  fs::create_symlink(real_key, t.files()[3].path);
  // A stale folder of the same id is reused and its backups replaced.
  test::write_text(t.snapshot_dir(kId) / "codex-config.bak", "stale");

  // The clock's nanosecond count should appear in the manifest digit for digit, as the
  // createdOrder check below expects.
  test::FixedClock clock(std::chrono::nanoseconds(1772352000123456789));
  auto open = begin(t, kId, clock);
  ASSERT_TRUE(open.ok()) << open.error();

  EXPECT_EQ(open->stateDir, t.state_dir());
  EXPECT_EQ(open->manifestPath, t.snapshot_dir(kId) / kManifestFile);
  EXPECT_EQ(open->files.size(), 4u);
  EXPECT_TRUE(is_transaction_live(kId));
  const TransactionManifest& m = open->manifest;
  EXPECT_EQ(m.schemaVersion, 2);
  EXPECT_EQ(m.transactionId, kId);
  EXPECT_EQ(m.operation, "configure");
  EXPECT_EQ(m.createdAt, "2026-03-01T08:00:00Z");
  EXPECT_EQ(m.createdOrder, "1772352000123456789");
  EXPECT_EQ(m.appVersion, "0.9.16");
  EXPECT_EQ(m.status, TransactionStatus::SnapshotCreated);
  EXPECT_FALSE(m.completedAt);
  EXPECT_FALSE(m.failure);
  ASSERT_EQ(m.files.size(), 4u);
  // A file that existed gets "<id>.bak", its checksum and a byte-equal copy. One that did not gets
  // neither field and no backup, and that absence is what later tells a restore to delete the
  // file.
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(t.files()[i].id);
    const SnapshotFile& e = m.files[i];
    EXPECT_EQ(e.id, t.files()[i].id);
    EXPECT_EQ(e.targetPath, t.files()[i].path.string());
    EXPECT_EQ(e.existed, before[i].has_value());
    fs::path backup = t.snapshot_dir(kId) / (e.id + ".bak");
    if (before[i]) {
      EXPECT_EQ(e.backupFile, e.id + ".bak");
      EXPECT_EQ(e.sha256, sha256_hex(*before[i]));
      EXPECT_EQ(test::read_text(backup), *before[i]);
    } else {
      EXPECT_FALSE(e.backupFile);
      EXPECT_FALSE(e.sha256);
      EXPECT_FALSE(fs::exists(backup));
    }
  }
  // The loop computes its expected checksums with sha256_hex; this written-out digest does not
  // depend on that function.
  EXPECT_EQ(m.files[2].sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // The saved manifest has to equal the one in the handle, because recovery has only the saved one
  // to work from.
  EXPECT_EQ(*load_transaction_manifest(open->manifestPath), m);
  EXPECT_EQ(*load_active_transaction(t.marker()),
            (ActiveTransaction{2, kId, open->manifestPath.string()}));
  EXPECT_EQ(t.current(), before);
  // Opening only reads through the link; the link itself must survive and not be replaced by a
  // regular file.
  EXPECT_TRUE(fs::is_symlink(t.files()[3].path));
}

// The order is kept as decimal text, so comparing two of them takes care with their length.
TEST(BeginTransaction, CreatedOrderFollowsTheClock) {
  TxHome t;
  std::string first;
  {
    // The first transaction must be committed before the second opens, since its marker would
    // cause a refusal. Its order is copied out because the handle ends with this block.
    auto open = begin(t, "tx-1");
    ASSERT_TRUE(open.ok());
    first = open->manifest.createdOrder;
    ASSERT_TRUE(commit_transaction(*open, "t").ok());
  }
  auto open = begin(t, "tx-2");
  ASSERT_TRUE(open.ok());
  const std::string& second = open->manifest.createdOrder;
  EXPECT_EQ(first.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(first[0], '0');
  // With digits only and no leading zero, a shorter number is smaller and equal lengths compare as
  // text. Plain text order would put "10" before "9"; comparing length first gets it right.
  EXPECT_TRUE(first.size() < second.size() || (first.size() == second.size() && first < second))
      << first << " " << second;
}

// The cases fail at successive points: reading the managed files, writing a backup, the manifest,
// and last the marker. Wherever it stops, the id's own folder goes, while the shared snapshots
// folder stays.
TEST(BeginTransaction, AFailedOpeningRemovesTheSnapshotFolderAndLeavesNoMarker) {
  // A case with code 0 injects no error and relies on setup to create a real obstacle. The
  // expected text is a function because some messages contain a path known only once the home
  // exists.
  struct Case {
    const char* name;
    const char* step;
    const char* file;
    int err;
    std::function<void(const TxHome&)> setup;
    std::function<std::string(const TxHome&)> expected_prefix;
  } cases[] = {
      {"managed path is a folder", "", "", 0,
       [](const TxHome& t) {
         fs::remove(t.files()[2].path);
         fs::create_directories(t.files()[2].path / "inner");
       },
       [](const TxHome& t) { return kManagedPathNotFile + t.files()[2].path.string(); }},
      // Metadata that cannot be read is a failure, never "did not exist".
      {"metadata unreadable", "stat", "config.json", EACCES, nullptr,
       [](const TxHome&) {
         return kReadStep + std::string("runtime-state") + kFileSnapshotReadTail +
                "Permission denied";
       }},
      {"file unreadable", "read", "config.toml", EIO, nullptr,
       [](const TxHome&) {
         return kReadStep + std::string("codex-config") + kFileSnapshotReadTail +
                "Input/output error";
       }},
      {"backup not written", "fsync", "router-secret.bak", ENOSPC, nullptr,
       [](const TxHome&) { return std::string(kTempSyncFailed); }},
      {"manifest not written", "rename", "manifest.json", EROFS, nullptr,
       [](const TxHome&) { return kReplaceFailed + std::string("Read-only file system"); }},
      {"marker not written", "rename", kActiveTransactionFile, EROFS, nullptr,
       [](const TxHome&) { return kReplaceFailed + std::string("Read-only file system"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxHome t;
    t.apply(test::state_after());
    if (c.setup) c.setup(t);
    // An old folder of the same id goes with everything in it.
    test::write_text(t.snapshot_dir(kId) / "leftover", "x");
    std::string error;
    {
      // The block limits the fault to the opening, so the checks afterwards see the disk as it is.
      ScopedFaultHook fault({c.step, c.file, c.err});
      auto r = begin(t);
      ASSERT_FALSE(r.ok());
      error = r.error();
    }
    EXPECT_TRUE(starts_with(error, c.expected_prefix(t))) << error;
    EXPECT_FALSE(fs::exists(t.snapshot_dir(kId)));
    EXPECT_TRUE(fs::is_directory(t.state_dir() / kSnapshotsFolder));
    EXPECT_FALSE(fs::exists(t.marker()));
    // The id must stop counting as live too, or this process would go on treating a transaction
    // that never opened as its own.
    EXPECT_FALSE(is_transaction_live(kId));
  }

  TxHome t;
  // A reading before the epoch, here -1 ns, gives no usable order, so the opening fails and cleans
  // up like the cases above.
  auto r = begin(t, kId, test::FixedClock(std::chrono::nanoseconds(-1)));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(starts_with(r.error(), kTransactionOrderFailed)) << r.error();
  EXPECT_FALSE(fs::exists(t.snapshot_dir(kId)));

  // A regular file stands where a parent folder is needed, so creating the state folder fails
  // without any injected fault.
  test::write_text(t.root() / "file", "");
  r = begin_transaction(t.root() / "file" / "state", kId, "configure", "now", "0.9.16", t.files());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(starts_with(r.error(), kTransactionFolderFailed)) << r.error();
}

// Commit changes the records only: the managed files keep the new content that was written after
// opening.
TEST(CommitTransaction, RecordsCommittedWritesTheSummaryAndClearsTheMarker) {
  TxHome t;
  t.apply(test::state_before());
  auto open = begin(t);
  ASSERT_TRUE(open.ok());
  start_writing(*open);
  t.apply(test::state_after());
  // Planted to show that commit clears an older failure text; a committed manifest must not carry
  // one.
  open->manifest.failure = "an earlier failure";
  ASSERT_TRUE(commit_transaction(*open, "2026-03-01T08:00:05Z").ok());

  auto m = load_transaction_manifest(open->manifestPath);
  EXPECT_EQ(m->status, TransactionStatus::Committed);
  EXPECT_EQ(m->completedAt, "2026-03-01T08:00:05Z");
  EXPECT_FALSE(m->failure);
  // Commit updates the caller's handle as well as the file, so the two still match.
  EXPECT_EQ(*m, open->manifest);
  // The final empty field is the failure, which a committed transaction does not have.
  EXPECT_EQ(*load_transaction_summary(t.last()), (TransactionSummary{2,
                                                                     kId,
                                                                     "configure",
                                                                     TransactionStatus::Committed,
                                                                     open->manifestPath.string(),
                                                                     "2026-03-01T08:00:05Z",
                                                                     {}}));
  EXPECT_FALSE(fs::exists(t.marker()));
  EXPECT_FALSE(is_transaction_live(kId));
  EXPECT_EQ(t.current(), test::state_after());
  // The marker is already gone, and clearing it again still succeeds, so the cleanup can be
  // repeated.
  EXPECT_TRUE(clear_active_transaction(t.state_dir()).ok());
}

// Each failed commit step leaves the records the next recovery can finish;
// the same handle can still be rolled back.
TEST(CommitTransaction, AFailedStepLeavesTheMarkerAndTheHandleStillRollsBack) {
  // The rows show the order of a commit: manifest, summary, marker. If the summary fails, the
  // manifest already says Committed but no summary exists; if removing the marker fails, both are
  // there. The marker goes last, so an interrupted commit can still be found.
  struct Case {
    const char* step;
    const char* file;
    TransactionStatus manifest_after;
    bool summary_after;
    const char* error_prefix;
  } cases[] = {
      {"rename", kManifestFile, TransactionStatus::Writing, false, kReplaceFailed},
      {"rename", kLastTransactionFile, TransactionStatus::Committed, false, kReplaceFailed},
      {"remove", kActiveTransactionFile, TransactionStatus::Committed, true, kMarkerCleanupStep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + c.file);
    TxHome t;
    t.apply(test::state_before());
    auto open = begin(t);
    ASSERT_TRUE(open.ok());
    start_writing(*open);
    t.apply(test::state_after());
    {
      // The fault has to end before the rollback, which writes the same three records.
      ScopedFaultHook fault({c.step, c.file, EACCES});
      Status s = commit_transaction(*open, "2026-03-01T08:00:05Z");
      ASSERT_FALSE(s.ok());
      EXPECT_TRUE(starts_with(s.error(), c.error_prefix)) << s.error();
      if (std::string(c.step) == "remove") {
        EXPECT_EQ(s.error(),
                  kMarkerCleanupStep + t.marker().string() + kStepFailedTail + "Permission denied");
      }
    }
    EXPECT_EQ(load_transaction_manifest(open->manifestPath)->status, c.manifest_after);
    EXPECT_EQ(fs::exists(t.last()), c.summary_after);
    EXPECT_TRUE(fs::exists(t.marker()));
    // The id stays live after a failed commit, because the handle is still in use and has yet to
    // be finished.
    EXPECT_TRUE(is_transaction_live(kId));

    // Rollback works even when the manifest on disk already says Committed. It restores the files,
    // then replaces that status and any summary the commit had written.
    ASSERT_TRUE(roll_back_transaction(*open, "2026-03-01T08:00:06Z", "提交失败").ok());
    EXPECT_EQ(t.current(), test::state_before());
    EXPECT_EQ(load_transaction_manifest(open->manifestPath)->status, TransactionStatus::RolledBack);
    EXPECT_EQ(load_transaction_summary(t.last())->failure, "提交失败");
    EXPECT_FALSE(fs::exists(t.marker()));
    EXPECT_FALSE(is_transaction_live(kId));
  }
}

TEST(RollBackTransaction, RestoresBytesDeletesNewFilesAndRecordsRolledBack) {
  TxHome t;
  t.apply(test::state_before());
  auto open = begin(t);
  ASSERT_TRUE(open.ok());
  start_writing(*open);
  // config.json did not exist and is still missing: it must stay missing.
  FileState partly = test::state_after();
  // Imitates a failure partway through the changes, before config.json was created. The delete
  // step then finds nothing to remove and must accept that. Deleting a file that is there is
  // covered by the failed-commit test, whose rollback starts from the full after state.
  partly[1].reset();
  t.apply(partly);
  ASSERT_TRUE(
      roll_back_transaction(*open, "2026-03-01T08:00:07Z", "验证失败: key=[redacted]").ok());

  EXPECT_EQ(t.current(), test::state_before());
  auto m = load_transaction_manifest(open->manifestPath);
  EXPECT_EQ(m->status, TransactionStatus::RolledBack);
  EXPECT_EQ(m->completedAt, "2026-03-01T08:00:07Z");
  // The reason is stored exactly as passed in; the key was already replaced in the caller's text.
  EXPECT_EQ(m->failure, "验证失败: key=[redacted]");
  EXPECT_EQ(*load_transaction_summary(t.last()), summarize_transaction(open->manifestPath, *m));
  EXPECT_FALSE(fs::exists(t.marker()));
  EXPECT_FALSE(is_transaction_live(kId));
}

// A backup whose bytes no longer match the recorded checksum is never copied over the target. The
// other entries are still restored, and the transaction stays open to recovery.
TEST(RollBackTransaction, ATamperedBackupFailsKeepsTheMarkerAndRecordsRollbackFailed) {
  TxHome t;
  t.apply(test::state_before());
  auto open = begin(t);
  ASSERT_TRUE(open.ok());
  start_writing(*open);
  t.apply(test::state_after());
  test::write_text(t.snapshot_dir(kId) / "model-catalog.bak", "tampered");

  Status s = roll_back_transaction(*open, "2026-03-01T08:00:08Z", "验证失败");
  ASSERT_FALSE(s.ok());
  const std::string why = "model-catalog" + std::string(kSnapshotChecksumMismatch);
  // The caller's error gives the cause and where the manifest is. The records instead join the
  // original reason and the cause with "; rollback: ", so neither is lost.
  EXPECT_EQ(s.error(), kRollbackFailed + why + kRollbackManifestTail + open->manifestPath.string());
  // Every entry but the bad one is back; it is untouched.
  FileState expected = test::state_before();
  expected[2] = test::state_after()[2];
  EXPECT_EQ(t.current(), expected);
  auto m = load_transaction_manifest(open->manifestPath);
  EXPECT_EQ(m->status, TransactionStatus::RollbackFailed);
  EXPECT_EQ(m->failure, "验证失败; rollback: " + why);
  EXPECT_EQ(load_transaction_summary(t.last())->status, TransactionStatus::RollbackFailed);
  EXPECT_EQ(load_transaction_summary(t.last())->failure, "验证失败; rollback: " + why);
  EXPECT_EQ(*load_active_transaction(t.marker()),
            (ActiveTransaction{2, kId, open->manifestPath.string()}));
  // The marker and the RollbackFailed status remain on disk, so the failure can still be detected
  // from the state folder alone.
  EXPECT_TRUE(has_failed_rollback(t.state_dir()));
  EXPECT_TRUE(is_transaction_live(kId));
}

// There are two kinds of failure. A manifest that does not fit the managed set is refused as a
// whole, before any file is touched, so the files stay in the after state. A fault in a single
// entry leaves that one file as it was and restores the rest.
TEST(RestoreFromManifest, RefusesBadManifestsAndReportsTheFirstFailedEntry) {
  using Edit = std::function<void(TransactionManifest&, fs::path&, std::vector<ManagedFile>&,
                                  const TxHome&)>;
  // Returns a reference so that an edit changes the manifest itself. An unknown id throws, which
  // fails the test instead of letting an edit silently do nothing.
  auto entry = [](TransactionManifest& m, const char* id) -> SnapshotFile& {
    for (auto& e : m.files) {
      if (e.id == id) return e;
    }
    throw std::logic_error(id);
  };
  const FileState after = test::state_after();
  // A failed entry stays as it is; every other one is back.
  FileState first_failed = test::state_before();
  first_failed[0] = after[0];
  FileState second_failed = test::state_before();
  second_failed[1] = after[1];
  // Each edit spoils one thing in an otherwise valid restore. For the missing id, one entry is
  // renamed to an id already present: the count stays at four, so the count check passes and the
  // search by id has to notice.
  struct Case {
    const char* name;
    Edit edit;
    std::function<std::string(const TxHome&)> error;
    FileState files_after;
  } cases[] = {
      {"schema 1", [](auto& m, auto&, auto&, auto&) { m.schemaVersion = 1; },
       [](auto&) { return kManifestVersionUnsupported + std::string("1"); }, after},
      {"three files for four", [](auto& m, auto&, auto&, auto&) { m.files.pop_back(); },
       [](auto&) { return kManifestFileCountMismatch; }, after},
      {"an id missing",
       [&](auto& m, auto&, auto&, auto&) { entry(m, "router-secret").id = "codex-config"; },
       [](auto&) { return kManifestMissingFile + std::string("router-secret"); }, after},
      {"another target path",
       [&](auto& m, auto&, auto&, auto& t) {
         // The recorded path has to equal the one managed now, or the restore would write to a
         // place the caller never named.
         entry(m, "runtime-state").targetPath = (t.root() / "other.json").string();
       },
       [](auto&) { return kManifestTargetMismatch + std::string("runtime-state"); }, after},
      {"a bad managed set", [](auto&, auto&, auto& files, auto&) { files[1].id = files[0].id; },
       [](auto&) { return kManagedFileIdRepeated + std::string("codex-config"); }, after},
      {"manifest path without a folder",
       [](auto&, auto& path, auto&, auto&) { path = "manifest.json"; },
       [](auto&) { return kManifestFolderInvalid + std::string("manifest.json"); }, after},
      {"no backup name",
       [&](auto& m, auto&, auto&, auto&) { entry(m, "codex-config").backupFile.reset(); },
       [](auto&) {
         // An entry marked as having existed must name its backup; without a name there is nothing
         // to restore from.
         return kSnapshotNoBackupName + std::string("codex-config") + kSnapshotNoBackupNameTail;
       },
       first_failed},
      {"backup in a sub-folder",
       [&](auto& m, auto&, auto&, auto&) { entry(m, "codex-config").backupFile = "sub/a.bak"; },
       [](auto&) { return kSnapshotBackupPathInvalid + std::string("sub/a.bak"); }, first_failed},
      {"absolute backup",
       [&](auto& m, auto&, auto&, auto&) { entry(m, "codex-config").backupFile = "/etc/passwd"; },
       [](auto&) { return kSnapshotBackupPathInvalid + std::string("/etc/passwd"); }, first_failed},
      {"backup ..",
       [&](auto& m, auto&, auto&, auto&) { entry(m, "codex-config").backupFile = ".."; },
       [](auto&) { return kSnapshotBackupPathInvalid + std::string(".."); }, first_failed},
      {"no checksum",
       [&](auto& m, auto&, auto&, auto&) { entry(m, "codex-config").sha256.reset(); },
       [](auto&) { return "codex-config" + std::string(kSnapshotChecksumMismatch); }, first_failed},
      {"backup gone",
       [&](auto& m, auto&, auto&, auto&) { entry(m, "codex-config").backupFile = "gone.bak"; },
       [](auto&) {
         // The manifest still looks valid here, so the failure appears only when the backup is
         // read, and it carries the system's own text.
         return kReadStep + std::string("codex-config") + kTransactionSnapshotReadTail +
                "No such file or directory";
       },
       first_failed},
      {"a folder where a new file was",
       [](auto&, auto&, auto&, auto& t) {
         // The second entry did not exist at the snapshot, so restoring means deleting it. A
         // folder in its place is reported and left alone, not removed with its contents.
         fs::remove(t.files()[1].path);
         fs::create_directories(t.files()[1].path);
       },
       [](auto& t) { return kCannotCleanNonFile + t.files()[1].path.string(); }, second_failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxHome t;
    t.apply(test::state_before());
    auto open = begin(t);
    ASSERT_TRUE(open.ok());
    t.apply(after);
    // The edits work on copies, so a case can alter the manifest, its path or the file set
    // separately.
    TransactionManifest m = open->manifest;
    fs::path path = open->manifestPath;
    std::vector<ManagedFile> files = t.files();
    c.edit(m, path, files, t);
    Status s = restore_from_manifest(path, m, files);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), c.error(t));
    for (std::size_t i = 0; i < 4; ++i) {
      const fs::path& file = t.files()[i].path;
      // The folder case leaves a directory here, which cannot be read as text, so it is skipped.
      if (fs::is_directory(file)) continue;
      if (!c.files_after[i]) {
        EXPECT_FALSE(fs::exists(file)) << t.files()[i].id;
        continue;
      }
      EXPECT_EQ(test::read_text(file), *c.files_after[i]) << t.files()[i].id;
    }
  }

  // A failed delete of the second entry: it stays, the others are back.
  for (const char* step : {"stat", "remove"}) {
    // Either step can stop the delete: looking at the file or removing it. Both give the same
    // cleanup message.
    SCOPED_TRACE(step);
    TxHome t;
    t.apply(test::state_before());
    auto open = begin(t);
    ASSERT_TRUE(open.ok());
    t.apply(after);
    // Set only after opening, because opening also looks at config.json and would fail on the same
    // stat fault.
    ScopedFaultHook fault({step, "config.json", EACCES});
    Status s = restore_from_manifest(open->manifestPath, open->manifest, t.files());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(),
              kCleanupStep + t.files()[1].path.string() + kStepFailedTail + "Permission denied");
    EXPECT_EQ(t.current(), second_failed);
  }
}

// A failed entry does not stop the others, and what already holds the
// snapshot's bytes is left alone: a full disk cannot fail it, and it stays
// the same file. So a repeat once there is room redoes only what is left.
TEST(RestoreFromManifest, GoesOnPastAFailureAndLeavesWhatIsAlreadyBackAlone) {
  TxHome t;
  t.apply(test::state_before());
  auto open = begin(t);
  ASSERT_TRUE(open.ok());
  t.apply(test::state_after());
  // No new file can be made under that name (the atomic write's temporary
  // file is ".<name>.<hex>.tmp").
  auto full_for = [](const fs::path& target) {
    // For config.toml the prefix is ".config.toml.", which matches that target's temporary files
    // and no other managed file's. The hook copies the prefix because it outlives this lambda's
    // local.
    const std::string prefix = "." + target.filename().string() + ".";
    return ScopedFaultHook([prefix](std::string_view step, const fs::path& path) {
      return step == "create" && path.filename().string().rfind(prefix, 0) == 0 ? ENOSPC : 0;
    });
  };
  {
    auto full = full_for(t.files()[0].path);
    Status s = restore_from_manifest(open->manifestPath, open->manifest, t.files());
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find("No space left on device"), std::string::npos) << s.error();
  }
  // Only the first file is still in its after state; the three behind it were restored in spite of
  // the failure.
  FileState expected = test::state_before();
  expected[0] = test::state_after()[0];
  EXPECT_EQ(t.current(), expected);

  // The first pass already restored this file, so the second pass should find nothing to do for
  // it.
  const fs::path secret = t.files()[3].path;
  struct stat was {};
  ASSERT_EQ(::stat(secret.c_str(), &was), 0);
  {
    // Now there is room for the first file but none for the secret. Success is possible only if
    // the secret is compared and skipped, since any rewrite would need a temporary file.
    auto full = full_for(secret);
    Status s = restore_from_manifest(open->manifestPath, open->manifest, t.files());
    ASSERT_TRUE(s.ok()) << s.error();
  }
  EXPECT_EQ(t.current(), test::state_before());
  struct stat is {};
  ASSERT_EQ(::stat(secret.c_str(), &is), 0);
  // An atomic write renames a new file into place and so changes the inode. The same number shows
  // the file was not replaced, which equal bytes alone could not.
  EXPECT_EQ(is.st_ino, was.st_ino);
}

}  // namespace
}  // namespace helmwise
