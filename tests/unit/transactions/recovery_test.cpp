/*
 * Exercises what happens to a transaction whose process ended midway, and the read-only queries
 * around it. Tests build a throwaway home, put its managed files in a known state, open a
 * transaction and abandon it or write snapshot folders by hand, then call recovery, clean-up or
 * search and compare files, marker, manifest and last-transaction record with what was there
 * before. The order of steps carries meaning: the files are backed up when the transaction begins,
 * so the change comes after it, and recovery acts only once the live handle is gone. Fault hooks
 * watch or interrupt single file steps, which lets tests count reads and overlap threads without
 * timing. The later tests hold the snapshot order index to the answer of a full scan.
 */
#include "transactions/recovery.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/failure_texts.h"
#include "common/identifiers.h"
#include "support/fixed_clock.h"
#include "transactions/failure_texts.h"
#include "transactions/snapshot_index.h"
#include "tx_fixture.h"

namespace helmwise {
namespace {
namespace fs = std::filesystem;
using test::FileState;
using test::starts_with;
using test::TxHome;

// Lies after both times that leave_open writes, so a completedAt set by the recovery can be told
// from one already in the manifest.
constexpr const char* kRecoveryNow = "2026-03-02T09:00:00Z";

// A transaction left open as an ended process leaves it: marker present,
// files half changed, manifest in the given status, no live handle.
std::string leave_open(TxHome& t, TransactionStatus status, const std::string& id = "left-open") {
  // Callers apply the state they want restored first: the backups are taken from the files as they
  // stand at this call.
  auto open = begin_transaction(t.state_dir(), id, "configure", "2026-03-01T08:00:00Z", "0.9.16",
                                t.files());
  EXPECT_TRUE(open.ok()) << open.error();
  // Has to follow begin_transaction. The other way round the backups would already hold the
  // changed bytes, and a rollback would restore the wrong state.
  t.apply(test::state_after());
  open->manifest.status = status;
  // Only the two ended statuses get a completion time. The other statuses keep the manifest as
  // begin_transaction filled it, apart from the status itself.
  if (status == TransactionStatus::Committed || status == TransactionStatus::RolledBack) {
    open->manifest.completedAt = "2026-03-01T08:00:09Z";
  }
  if (status == TransactionStatus::RolledBack) open->manifest.failure = "earlier";
  EXPECT_TRUE(save_transaction_manifest(open->manifestPath, open->manifest).ok());
  // Hands back the path as text because the handle dies on return. Its end matters as well: while
  // a handle is open in this process, recovery leaves the transaction alone.
  return open->manifestPath.string();
}

// The manifest status alone picks the branch. SnapshotCreated, Writing and RollbackFailed put the
// old files back, so a failed rollback is tried again; Committed and RolledBack already ended, and
// only the marker and the last-transaction record remain to be settled.
TEST(RecoverInterruptedTransaction, FinishesOrRollsBackByTheManifestStatus) {
  struct Case {
    TransactionStatus left;
    bool rolls_back;
  } cases[] = {
      {TransactionStatus::SnapshotCreated, true}, {TransactionStatus::Writing, true},
      {TransactionStatus::RollbackFailed, true},  {TransactionStatus::Committed, false},
      {TransactionStatus::RolledBack, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(transaction_status_text(c.left)));
    TxHome t;
    t.apply(test::state_before());
    std::string manifest_path = leave_open(t, c.left);
    // Taken before the recovery, so the branch for ended transactions can show that the manifest
    // was not rewritten, not even with equal content and a new completion time.
    std::string manifest_bytes = test::read_text(manifest_path);

    auto r = recover_interrupted_transaction(t.state_dir(), t.files(), kRecoveryNow);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->has_value());
    // The first dereference opens the Result, the second the optional inside it; both were
    // asserted just above.
    const TransactionSummary& s = **r;
    EXPECT_EQ(s.transactionId, "left-open");
    EXPECT_EQ(s.operation, "configure");
    EXPECT_EQ(s.manifestPath, manifest_path);
    if (c.rolls_back) {
      EXPECT_EQ(t.current(), test::state_before());
      EXPECT_EQ(s.status, TransactionStatus::RolledBack);
      // A transaction rolled back by recovery has the interruption as its failure and the time
      // passed in as its completion, whatever the ended process had stored.
      EXPECT_EQ(s.failure, kTransactionInterrupted);
      EXPECT_EQ(s.completedAt, kRecoveryNow);
      EXPECT_EQ(load_transaction_manifest(manifest_path)->status, TransactionStatus::RolledBack);
    } else {
      // Only the bookkeeping: files and manifest stay exactly as they are.
      EXPECT_EQ(t.current(), test::state_after());
      EXPECT_EQ(s.status, c.left);
      EXPECT_EQ(test::read_text(manifest_path), manifest_bytes);
    }
    // The summary returned and the one stored on disk must be equal in full, since a later reader
    // sees only the stored one.
    EXPECT_EQ(*load_last_transaction(t.state_dir()), r->value());
    EXPECT_FALSE(fs::exists(t.marker()));
    EXPECT_FALSE(has_failed_rollback(t.state_dir()));
    // With the marker gone a second run succeeds with an empty optional, so recovery can be
    // repeated at no cost to the result of the first.
    auto again = recover_interrupted_transaction(t.state_dir(), t.files(), kRecoveryNow);
    EXPECT_TRUE(again.ok() && !again->has_value());
  }
}

TEST(RecoverInterruptedTransaction, NoMarkerOrAFolderMeansNothingToDo) {
  TxHome t;
  auto r = recover_interrupted_transaction(t.state_dir(), t.files(), kRecoveryNow);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  // Looking for a marker must not create the state folder; a home that was never used stays as it
  // was.
  EXPECT_FALSE(fs::exists(t.state_dir()));
  EXPECT_FALSE(has_failed_rollback(t.state_dir()));

  // A directory at the marker's path is not read as a damaged marker: the call succeeds with no
  // value and the directory stays.
  fs::create_directories(t.marker());
  r = recover_interrupted_transaction(t.state_dir(), t.files(), kRecoveryNow);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(fs::is_directory(t.marker()));
}

// Nothing is touched when the marker cannot be trusted.
TEST(RecoverInterruptedTransaction, RefusesAMarkerItCannotTrust) {
  // One way to make a marker unacceptable. The edit starts from a marker that would have been
  // recovered, so the refusal can come only from that one change.
  struct Case {
    const char* name;
    std::function<void(const TxHome&, ActiveTransaction&)> edit;  // on a valid marker
    // Built after the edit has run, because some messages quote the manifest path that the edit
    // put into the marker.
    std::function<std::string(const TxHome&, const ActiveTransaction&)> error;
    // What has_failed_rollback says while this marker lies there. Only the missing manifest counts
    // as a failed rollback in this table; the other refusals do not.
    bool failed_rollback;
  } cases[] = {
      {"other version", [](auto&, auto& a) { a.schemaVersion = 3; },
       [](auto&, auto&) { return std::string(kActiveVersionUnsupported + std::string("3")); },
       false},
      {"manifest outside the snapshots folder",
       [](auto& t, auto& a) {
         // A real copy of the manifest is placed at the new path, so the location is what gets
         // refused and not a file that fails to open.
         fs::path elsewhere = t.root() / "elsewhere" / "manifest.json";
         fs::create_directories(elsewhere.parent_path());
         fs::copy_file(a.manifestPath, elsewhere);
         a.manifestPath = elsewhere.string();
       },
       [](auto&, auto& a) { return kActiveManifestOutside + a.manifestPath; }, false},
      {"manifest path climbing out",
       [](auto& t, auto& a) {
         fs::path out = t.state_dir() / "outside" / "manifest.json";
         fs::create_directories(out.parent_path());
         fs::copy_file(a.manifestPath, out);
         // As text this path starts with the snapshots folder, yet the ".." makes it resolve to
         // the "outside" folder beside it. A check that compared only the unresolved prefix would
         // let it through.
         a.manifestPath =
             (t.state_dir() / kSnapshotsFolder / ".." / "outside" / "manifest.json").string();
       },
       [](auto&, auto& a) { return kActiveManifestOutside + a.manifestPath; }, false},
      {"ids differ", [](auto&, auto& a) { a.transactionId = "someone-else"; },
       [](auto&, auto&) { return std::string(kActiveIdMismatch); }, false},
      {"manifest missing", [](auto&, auto& a) { fs::remove(a.manifestPath); },
       [](auto&, auto& a) {
         // The manifest lies where it should by path but cannot be read, so the error is that of
         // the read step, with the system's own text at its end.
         return kReadStep + a.manifestPath + kStepFailedTail + "No such file or directory";
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxHome t;
    t.apply(test::state_before());
    leave_open(t, TransactionStatus::Writing);
    ActiveTransaction marker = *load_active_transaction(t.marker());
    c.edit(t, marker);
    ASSERT_TRUE(save_active_transaction(t.marker(), marker).ok());
    // Read after the edited marker is saved: the recovery must leave exactly this marker, not the
    // one begin_transaction wrote.
    std::string marker_bytes = test::read_text(t.marker());

    auto r = recover_interrupted_transaction(t.state_dir(), t.files(), kRecoveryNow);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error(t, marker));
    // The files were changed before the recovery and must still be changed after it, which shows
    // that no backup was copied back before the refusal.
    EXPECT_EQ(t.current(), test::state_after());
    EXPECT_EQ(test::read_text(t.marker()), marker_bytes);
    // A refused recovery ends nothing, so it must not write a last-transaction record either.
    EXPECT_FALSE(fs::exists(t.last()));
    EXPECT_EQ(has_failed_rollback(t.state_dir()), c.failed_rollback);
  }

  // An empty marker and one cut off in the middle of its JSON both exist but do not parse. Unlike
  // an absent marker they are an error, they count as a failed rollback, and their bytes are kept.
  for (const char* damaged : {"", "{\"schemaVersion\":2"}) {
    TxHome t;
    test::write_text(t.marker(), damaged);
    auto r = recover_interrupted_transaction(t.state_dir(), t.files(), kRecoveryNow);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(starts_with(r.error(), kParseStep + t.marker().string() + kStepFailedTail))
        << r.error();
    EXPECT_TRUE(has_failed_rollback(t.state_dir()));
    EXPECT_EQ(test::read_text(t.marker()), damaged);
  }
}

// Another instance's recovery ends the transaction while a status read
// looks: a marker that is gone by the failed read leaves nothing pending.
TEST(HasFailedRollback, AMarkerRemovedDuringTheReadIsNoFailure) {
  // The marker can vanish at two points: before it is read itself, or after it was read and while
  // the manifest it names is being read.
  for (bool at_manifest : {false, true}) {
    SCOPED_TRACE(at_manifest ? "while the manifest is read" : "while the marker is read");
    TxHome t;
    t.apply(test::state_before());
    const fs::path manifest_path = leave_open(t, TransactionStatus::Writing);
    // Returning 0 lets the step go on, so the read really runs and finds the file gone. In the
    // manifest round the marker goes too, as it does when another instance finishes the recovery.
    test::ScopedFaultHook hook([&](std::string_view step, const fs::path& path) {
      if (step != "read" || path != (at_manifest ? manifest_path : t.marker())) return 0;
      fs::remove(t.marker());
      if (at_manifest) fs::remove(manifest_path);
      return 0;
    });
    // Compare the "manifest missing" case above, where the marker is still present after the
    // failed read and the answer is true. The difference is whether the marker still exists.
    EXPECT_FALSE(has_failed_rollback(t.state_dir()));
  }
}

TEST(RecoverInterruptedTransaction, ATamperedBackupFailsEveryTimeAndTheRestGoesBack) {
  TxHome t;
  t.apply(test::state_before());
  std::string manifest_path = leave_open(t, TransactionStatus::Writing);
  fs::path backup = fs::path(manifest_path).parent_path() / "codex-config.bak";
  const std::string original = test::read_text(backup);
  // One added byte is enough to break the checksum recorded for the backup; the original text is
  // kept so the end of the test can put it back.
  test::write_text(backup, original + "#");
  const std::string marker_bytes = test::read_text(t.marker());

  const std::string expected = kRollbackFailed +
                               ("codex-config" + std::string(kSnapshotChecksumMismatch)) +
                               kRollbackManifestTail + manifest_path;
  // The second round starts from what the first left on disk, a marker still present and a
  // rollback already recorded as failed, and has to give the same error and the same files.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto r = recover_interrupted_transaction(t.state_dir(), t.files(), kRecoveryNow);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), expected);
    EXPECT_EQ(test::read_text(t.marker()), marker_bytes);
    EXPECT_TRUE(has_failed_rollback(t.state_dir()));
    // Only the entry whose backup is in doubt keeps the run's bytes.
    FileState expected_files = test::state_before();
    // Entry 0 is the codex-config file. Its backup fails the checksum, so the changed bytes stay,
    // while the remaining entries are restored in spite of that failure.
    expected_files[0] = test::state_after()[0];
    EXPECT_EQ(t.current(), expected_files);
    EXPECT_EQ(test::read_text(backup), original + "#");
    // As long as the marker remains, a new transaction is refused. Otherwise its snapshot would
    // take the half restored files as the state to go back to.
    auto blocked =
        begin_transaction(t.state_dir(), "next", "restore", kRecoveryNow, "0.9.16", t.files());
    ASSERT_FALSE(blocked.ok());
    EXPECT_TRUE(starts_with(blocked.error(), kTransactionUnfinished));
  }
  // After two attempts the text holds one "; rollback:" part, not two: each attempt builds the
  // failure anew instead of appending to the stored one.
  EXPECT_EQ(load_transaction_manifest(manifest_path)->failure,
            std::string(kTransactionInterrupted) + "; rollback: codex-config" +
                std::string(kSnapshotChecksumMismatch));

  // Once the cause is gone the same recovery finishes the job.
  test::write_text(backup, original);
  auto r = recover_interrupted_transaction(t.state_dir(), t.files(), kRecoveryNow);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)->status, TransactionStatus::RolledBack);
  // The successful run drops the rollback part from the failure, leaving only the interruption as
  // the reason.
  EXPECT_EQ((*r)->failure, kTransactionInterrupted);
  EXPECT_EQ(t.current(), test::state_before());
  EXPECT_FALSE(has_failed_rollback(t.state_dir()));
}

// A status read recovers outside the operation gate; it must not roll back
// what a running operation of this process holds open.
TEST(RecoverInterruptedTransaction, LeavesATransactionOfThisProcessAloneWhileItIsOpen) {
  TxHome t;
  t.apply(test::state_before());
  {
    // Declared in an inner block so that the handle's life ends at a known point: the recovery
    // inside the block must hold back, the same call after it must act.
    auto open = begin_transaction(t.state_dir(), "in-progress", "configure", kRecoveryNow, "0.9.16",
                                  t.files());
    ASSERT_TRUE(open.ok());
    open->manifest.status = TransactionStatus::Writing;
    ASSERT_TRUE(save_transaction_manifest(open->manifestPath, open->manifest).ok());
    // Marker, Writing status and changed files now look on disk just like an ended process's
    // transaction. The live handle is the only thing that tells them apart.
    t.apply(test::state_after());

    // Starts as a failure, so the assertion after the join cannot pass unless the thread really
    // stored a result.
    Result<std::optional<TransactionSummary>> seen = failure("not run");
    // Runs on a second thread because the protection has to hold for the whole process, not merely
    // for the thread that opened the transaction.
    std::thread status_read(
        [&] { seen = recover_interrupted_transaction(t.state_dir(), t.files(), kRecoveryNow); });
    status_read.join();
    ASSERT_TRUE(seen.ok()) << seen.error();
    EXPECT_FALSE(seen->has_value());
    EXPECT_EQ(t.current(), test::state_after());
    EXPECT_TRUE(fs::exists(t.marker()));
    EXPECT_EQ(load_transaction_manifest(open->manifestPath)->status, TransactionStatus::Writing);
    EXPECT_FALSE(has_failed_rollback(t.state_dir()));
    // The handle is dropped here without an ending, as a failed operation may.
  }
  // With the handle gone the identical call rolls back. Dropping a handle without commit or
  // rollback therefore leaves work for the next recovery and does not block it.
  auto r = recover_interrupted_transaction(t.state_dir(), t.files(), kRecoveryNow);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->transactionId, "in-progress");
  EXPECT_EQ(t.current(), test::state_before());
}

// The clean-up may run on another thread (a status read's, say) while an
// operation of this process writes: the temp file of a write under way and
// the open transaction's folder are not leftovers; a stale temp file is.
TEST(RemoveInterruptedLeftovers, LeavesWhatAWriteUnderWayUses) {
  TxHome t;
  t.apply(test::state_before());
  const std::string id = "0f0f0f0f-0000-4000-8000-00000000000a";
  auto open = begin_transaction(t.state_dir(), id, "configure", kRecoveryNow, "0.9.16", t.files());
  ASSERT_TRUE(open.ok()) << open.error();
  // Shaped like the name of an atomic write's temp file, with a target name and 32 hex digits, so
  // that the clean-up takes it for one of its own.
  const fs::path stale = t.state_dir() / ".config.json.0123456789abcdef0123456789abcdef.tmp";
  test::write_text(stale, "left by a run that was killed");

  std::vector<fs::path> removed;
  std::vector<fs::path> temps_during_write;
  test::ScopedFaultHook hook([&](std::string_view step, const fs::path& path) {
    // At the fsync step the temp file has been created but not yet moved onto its target, which is
    // the moment a clean-up could do harm. The check for an empty list keeps this from running
    // more than once.
    if (step == "fsync" && path == t.files()[1].path && temps_during_write.empty()) {
      for (const auto& e : fs::directory_iterator(t.state_dir())) {
        if (is_atomic_temp_name(e.path().filename().string())) {
          temps_during_write.push_back(e.path());
        }
      }
      std::thread other([&] { removed = remove_interrupted_leftovers(t.state_dir(), t.files()); });
      // Joining inside the hook holds the write still until the clean-up has finished, so the
      // overlap is certain. It also means that a clean-up which waited for the write to end would
      // hang here.
      other.join();
    }
    return 0;
  });
  ASSERT_TRUE(write_file_atomically(t.files()[1].path, "new state").ok());
  // The two are the stale file and the temp file of the write under way. This proves that both lay
  // in the folder when the clean-up ran, so the next check really shows a choice between them.
  EXPECT_EQ(temps_during_write.size(), 2u);
  EXPECT_EQ(removed, std::vector<fs::path>{stale});
  // Had the temp file been removed, the write could not have moved it into place and the new text
  // would not be here.
  EXPECT_EQ(test::read_text(t.files()[1].path), "new state");
  EXPECT_TRUE(fs::exists(open->manifestPath));
  ASSERT_TRUE(commit_transaction(*open, kRecoveryNow).ok());
}

// The sweep before a change looks only where a kill can have left something:
// the newest snapshot the index names, the open transaction's, and those the
// index does not name yet; never the folders of a long history, so that a
// change costs the same however many snapshots are kept.
TEST(RemoveInterruptedLeftovers, VisitsTheRecentFoldersAloneHoweverLongTheHistory) {
  TxHome t;
  t.apply(test::state_before());
  const fs::path snapshots = t.state_dir() / kSnapshotsFolder;
  std::vector<std::string> ids;
  // Builds forty committed snapshots, each begun through begin_transaction so that the order index
  // names them.
  for (int n = 0; n < 40; ++n) {
    ids.push_back(new_uuid_string());
    auto open = begin_transaction(t.state_dir(), ids.back(), "configure", kRecoveryNow, "0.9.16",
                                  t.files());
    ASSERT_TRUE(open.ok()) << open.error();
    // Alternates the states so that each transaction changes something: round 0 applies the after
    // state, round 1 the before state, and round 39 ends on the before state.
    t.apply(n % 2 ? test::state_before() : test::state_after());
    ASSERT_TRUE(commit_transaction(*open, kRecoveryNow).ok());
  }
  const std::string temp_name = ".manifest.json.0123456789abcdef0123456789abcdef.tmp";
  // Runs the clean-up and collects the snapshot folders it lists. A listing of the snapshots
  // folder itself is not counted, as its parent is the state folder. Paths are appended, so
  // callers reusing the vector clear it first.
  auto sweep = [&](std::vector<fs::path>& listed) {
    test::ScopedFaultHook hook([&](std::string_view step, const fs::path& path) {
      if (step == "list" && path.parent_path() == snapshots) listed.push_back(path);
      return 0;
    });
    return remove_interrupted_leftovers(t.state_dir(), t.files());
  };

  // The last transaction, killed in its bookkeeping after the marker went.
  const fs::path newest_temp = t.snapshot_dir(ids.back()) / temp_name;
  test::write_text(newest_temp, "{\"half\":");
  std::vector<fs::path> listed;
  std::vector<fs::path> removed = sweep(listed);
  EXPECT_EQ(removed, std::vector<fs::path>{newest_temp});
  // One folder out of forty is listed, the last one begun; the other thirty-nine are passed over.
  EXPECT_EQ(listed, std::vector<fs::path>{t.snapshot_dir(ids.back())});

  // An open transaction, and a folder made after the index's last line.
  const std::string open_id = new_uuid_string();
  // This becomes the newest snapshot the index names, so the folder visited in the first sweep is
  // no longer among those expected in the second.
  leave_open(t, TransactionStatus::Writing, open_id);
  const fs::path open_temp = t.snapshot_dir(open_id) / temp_name;
  test::write_text(open_temp, "{\"half\":");
  const std::string late = new_uuid_string();
  // Borrowed from a committed transaction, with only the id changed to match the new folder. As a
  // finished snapshot the folder has to stay, while the temp file in it goes.
  TransactionManifest copy = *load_transaction_manifest(t.snapshot_dir(ids[0]) / kManifestFile);
  copy.transactionId = late;
  test::write_text(t.snapshot_dir(late) / kManifestFile,
                   serialize_transaction_manifest(copy) + "\n");
  const fs::path late_temp = t.snapshot_dir(late) / temp_name;
  test::write_text(late_temp, "{\"half\":");
  listed.clear();
  removed = sweep(listed);
  // The order in which folders are visited is not part of the contract, so both sides are sorted
  // before they are compared.
  std::sort(removed.begin(), removed.end());
  std::vector<fs::path> expected{open_temp, late_temp};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  std::sort(listed.begin(), listed.end());
  expected = {t.snapshot_dir(open_id), t.snapshot_dir(late)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  EXPECT_TRUE(fs::exists(t.snapshot_dir(late) / kManifestFile));
  // Forty from the loop, the open one and the late one make 42, so the sweeps removed temp files
  // but no snapshot folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(snapshots), fs::directory_iterator()), 42);
}

// What a kill in an opening leaves beside history: the recovery removes the
// folders that nothing will ever name and brings the order index back to
// speaking for the folder, reading only the manifests the index does not
// name. Folders of other forms, of another id, of a finished transaction or
// the open one stay.
TEST(RecoverInterruptedTransaction, RemovesEndedOpeningsAndRepairsTheIndex) {
  // One digit short of a UUID: the last group has eleven characters, and the digit added at each
  // use completes it. Names of this form can belong to the program; "my-notes" and "my-copy"
  // cannot.
  const std::string a = "0a0a0a0a-0000-4000-8000-00000000000";
  // Takes the folder name and the id apart from each other, so a manifest can be made that speaks
  // of a transaction other than the one its folder is named for.
  auto hand_manifest = [](const TxHome& t, const std::string& folder, const std::string& id,
                          TransactionStatus status) {
    TransactionManifest m;
    m.schemaVersion = kTransactionSchemaVersion;
    m.transactionId = id;
    m.operation = "configure";
    m.createdAt = "2026-03-02T08:00:00Z";
    // Orders are compared by length first, so these twenty digits outrank a present-day nanosecond
    // clock value, which has nineteen.
    m.createdOrder = "99999999999999999999";
    m.appVersion = "0.9.16";
    m.status = status;
    for (const ManagedFile& f : t.files()) {
      m.files.push_back({f.id, f.path.string(), false, std::nullopt, std::nullopt});
    }
    test::write_text(t.snapshot_dir(folder) / kManifestFile,
                     serialize_transaction_manifest(m) + "\n");
  };
  using S = TransactionStatus;
  struct Folder {
    std::string name;
    std::function<void(const TxHome&, const std::string&)> make;
    bool removed;
  };
  // A folder is removed only when its name has the id form and it holds either no manifest or its
  // own manifest still at SnapshotCreated. Each kept entry breaks one of these conditions: a
  // different id inside, a status that has ended, or a name of another form.
  const std::vector<Folder> folders = {
      {a + "1",
       [](const TxHome& t, const std::string& n) {
         test::write_text(t.snapshot_dir(n) / "codex-config.bak", "copy of the user's file");
       },
       true},
      {a + "2",
       [&](const TxHome& t, const std::string& n) {
         hand_manifest(t, n, n, S::SnapshotCreated);
         test::write_text(t.snapshot_dir(n) / "codex-config.bak", "copy of the user's file");
       },
       true},
      {a + "3",
       [&](const TxHome& t, const std::string& n) {
         hand_manifest(t, n, a + "9", S::SnapshotCreated);
       },
       false},
      {a + "4",
       [&](const TxHome& t, const std::string& n) { hand_manifest(t, n, n, S::RolledBack); },
       false},
      {"my-notes",
       [](const TxHome& t, const std::string& n) {
         test::write_text(t.snapshot_dir(n) / "note.txt", "user");
       },
       false},
      {"my-copy",
       [&](const TxHome& t, const std::string& n) { hand_manifest(t, n, n, S::SnapshotCreated); },
       false},
  };

  TxHome t;
  t.apply(test::state_before());
  const std::string baseline = t.commit_change(test::state_after());
  // With the baseline these make 21 snapshots that the index names, the number that must not be
  // read again during the repair.
  for (int n = 0; n < 20; ++n) t.commit_change(test::state_after());
  for (const Folder& f : folders) f.make(t, f.name);
  // An opening of this process under way, its line not yet written.
  const std::string held_id = a + "5";
  // Calls the snapshot step directly, without the rest of begin_transaction, so the folder and its
  // manifest exist while the index has no line for them. On disk it resembles the removable folder
  // ending in "2"; the live handle is what must keep it.
  auto held = snapshot_managed_files(t.files(), t.snapshot_dir(held_id), held_id, "configure",
                                     "2026-03-02T08:00:00Z", "0.9.16", t.marker(), t.state_dir());
  ASSERT_TRUE(held.ok()) << held.error();
  const fs::path snapshots = t.state_dir() / kSnapshotsFolder;
  const fs::path index = t.state_dir() / tx_detail::kSnapshotOrderFile;
  // Stands for the search's own test of a candidate: committed, and fitting the present set of
  // managed files.
  auto usable = [&](const TransactionManifest& m) {
    return m.status == TransactionStatus::Committed &&
           validate_manifest_against_files(m, t.files()).ok();
  };
  // An empty outer optional means the index cannot answer for the folder. That is different from
  // an answer saying no snapshot is usable, which would be an empty inner optional.
  ASSERT_FALSE(tx_detail::newest_snapshot_from_index(t.state_dir(), usable).has_value())
      << "the folders made by hand must leave the index stale";

  // Counts manifest reads during the recovery. The folders ending in "2", "3" and "4", "my-copy"
  // and the held one have a manifest without an index line, which gives five; the folder ending in
  // "1" and "my-notes" have none to read.
  int reads = 0;
  {
    test::ScopedFaultHook hook([&](std::string_view step, const fs::path& path) {
      if (step == "read" && path.filename() == kManifestFile) ++reads;
      return 0;
    });
    auto r = recover_interrupted_transaction(t.state_dir(), t.files(), kRecoveryNow);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  for (const Folder& f : folders) {
    EXPECT_EQ(fs::exists(t.snapshot_dir(f.name)), !f.removed) << f.name;
  }
  EXPECT_TRUE(fs::exists(held->manifestPath));
  // The five manifests that the index does not name, once each; none of the
  // 21 it names.
  EXPECT_EQ(reads, 5);
  auto indexed = tx_detail::newest_snapshot_from_index(t.state_dir(), usable);
  ASSERT_TRUE(indexed.has_value()) << "the index does not speak for the folder";
  // Without its index the search has to read the manifests, which gives a second answer to compare
  // with. The file is moved rather than deleted so that the later checks run on the very index the
  // recovery wrote.
  fs::rename(index, t.root() / "index.aside");
  auto scanned = find_latest_committed_snapshot(t.state_dir(), t.files());
  ASSERT_TRUE(scanned.ok() && scanned->has_value() && indexed->has_value());
  EXPECT_EQ((*indexed)->manifestPath, (*scanned)->manifestPath);
  fs::rename(t.root() / "index.aside", index);

  // The clean-up before a change removes folders of its own (one without a
  // manifest, wherever the index stands) and leaves the index fresh as well.
  const std::string late = a + "6";
  test::write_text(t.snapshot_dir(late) / "router-secret.bak", "copy");
  std::vector<fs::path> removed = remove_interrupted_leftovers(t.state_dir(), t.files());
  EXPECT_NE(std::find(removed.begin(), removed.end(), t.snapshot_dir(late)), removed.end());
  EXPECT_FALSE(fs::exists(t.snapshot_dir(late)));
  EXPECT_TRUE(tx_detail::newest_snapshot_from_index(t.state_dir(), usable).has_value());
  EXPECT_TRUE(fs::exists(snapshots / baseline));
  EXPECT_TRUE(fs::exists(held->manifestPath));
  // Two clean-ups have passed over the held transaction, and it must still have all it needs to
  // commit.
  ASSERT_TRUE(commit_transaction(*held, kRecoveryNow).ok());
}

TEST(TransactionQueries, LastTransactionAndFailedRollback) {
  TxHome t;
  // No record yet is a success without a value; only a record that exists and does not parse is an
  // error, as with "{}" below, which is valid JSON but lacks the fields.
  auto none = load_last_transaction(t.state_dir());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  std::string id = t.commit_change(test::state_after());
  auto last = load_last_transaction(t.state_dir());
  ASSERT_TRUE(last.ok() && last->has_value());
  EXPECT_EQ((*last)->transactionId, id);
  EXPECT_EQ((*last)->status, TransactionStatus::Committed);

  test::write_text(t.last(), "{}");
  auto damaged = load_last_transaction(t.state_dir());
  ASSERT_FALSE(damaged.ok());
  EXPECT_TRUE(starts_with(damaged.error(), kParseStep + t.last().string() + kStepFailedTail));

  struct Case {
    TransactionStatus status;
    bool failed;
  } cases[] = {{TransactionStatus::Writing, false},
               {TransactionStatus::SnapshotCreated, false},
               {TransactionStatus::RollbackFailed, true}};
  // With a marker and manifest that can both be read, the stored status decides: an interrupted
  // Writing is still to be recovered and is no failed rollback, while RollbackFailed is.
  for (const Case& c : cases) {
    TxHome h;
    leave_open(h, c.status);
    EXPECT_EQ(has_failed_rollback(h.state_dir()), c.failed) << transaction_status_text(c.status);
  }
}

TEST(FindLatestCommittedSnapshot, PicksTheNewestUsableCommittedSnapshot) {
  // One hand-made snapshot, reduced to the fields the choice depends on. The defaults describe a
  // usable one, so a row spells out only what disqualifies it.
  struct Snap {
    std::string id;
    // Decimal text compared as a number: "1000" beats "999" by its length, though plain text order
    // would put "999" last. An empty order is older than any given one.
    std::string order;
    // Decides only between equal orders, and as text: "2026-01-01T00" beats "2026-01-01" because
    // it goes on after the same beginning.
    std::string created_at;
    TransactionStatus status = TransactionStatus::Committed;
    // Lets the manifest name files under another root, as a snapshot from a different home would;
    // such a snapshot must not be offered for these files.
    bool foreign_paths = false;
    std::uint8_t schema = 2;
  };
  struct Case {
    const char* name;
    std::vector<Snap> snaps;
    const char* expected;  // nullptr: none
  } cases[] = {
      {"longer order wins", {{"a", "1000", "x"}, {"b", "999", "x"}}, "a"},
      {"no order loses", {{"a", "", "z"}, {"b", "1", "a"}}, "b"},
      {"same order, later createdAt", {{"a", "5", "2026-01-02"}, {"b", "5", "2026-01-01"}}, "a"},
      {"same order, longer createdAt",
       {{"a", "5", "2026-01-01T00"}, {"b", "5", "2026-01-01"}},
       "a"},
      {"only committed count",
       {{"a", "1", "x"},
        {"b", "9", "x", TransactionStatus::RolledBack},
        {"c", "9", "x", TransactionStatus::Writing}},
       "a"},
      {"other state folder",
       {{"a", "1", "x"}, {"b", "9", "x", TransactionStatus::Committed, true}},
       "a"},
      {"other schema",
       {{"a", "1", "x"}, {"b", "9", "x", TransactionStatus::Committed, false, 3}},
       "a"},
      {"nothing usable", {{"b", "9", "x", TransactionStatus::RolledBack}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxHome t;
    for (const Snap& s : c.snaps) {
      TransactionManifest m;
      m.schemaVersion = s.schema;
      m.transactionId = s.id;
      m.operation = "configure";
      m.createdAt = s.created_at;
      m.createdOrder = s.order;
      m.appVersion = "0.9.16";
      m.status = s.status;
      for (const ManagedFile& f : t.files()) {
        fs::path p = s.foreign_paths ? t.root() / "other" / f.id : f.path;
        m.files.push_back({f.id, p.string(), false, std::nullopt, std::nullopt});
      }
      // Saved without begin_transaction, so no order index is kept and the choice comes from
      // reading the folders.
      ASSERT_TRUE(save_transaction_manifest(t.snapshot_dir(s.id) / kManifestFile, m).ok());
    }
    // Folders that are no snapshot at all are passed over.
    fs::create_directories(t.snapshot_dir("empty"));
    // Valid JSON that even claims to be committed, but without the other fields. It must be
    // skipped without turning the whole search into an error, as must the directory in a
    // manifest's place and the plain file among the folders.
    test::write_text(t.snapshot_dir("damaged") / kManifestFile, "{\"status\":\"committed\"}");
    fs::create_directories(t.snapshot_dir("folder") / kManifestFile);
    test::write_text(t.state_dir() / kSnapshotsFolder / "stray-file", "");

    auto r = find_latest_committed_snapshot(t.state_dir(), t.files());
    ASSERT_TRUE(r.ok()) << r.error();
    if (!c.expected) {
      EXPECT_FALSE(r->has_value());
      continue;
    }
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->manifest.transactionId, c.expected);
    EXPECT_EQ((*r)->manifestPath, t.snapshot_dir(c.expected) / kManifestFile);
  }

  // A home without a state folder gives success with no value, the same as one without a usable
  // snapshot.
  TxHome t;
  auto r = find_latest_committed_snapshot(t.state_dir(), t.files());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

// Every entry below the state folder with its bytes and modification time.
std::map<std::string, std::string> state_tree(const TxHome& t) {
  std::map<std::string, std::string> tree;
  auto note = [&tree](const fs::path& p) {
    std::string& entry = tree[p.string()];
    // The time is kept beside the bytes, so that a file rewritten with equal content, or a folder
    // in which something came and went, shows up as a difference.
    entry = std::to_string(fs::last_write_time(p).time_since_epoch().count());
    if (fs::is_regular_file(p)) entry += ":" + test::read_text(p);
  };
  // Noted on its own because the recursive iterator yields only what lies below the folder, not
  // the folder itself.
  note(t.state_dir());
  for (const auto& e : fs::recursive_directory_iterator(t.state_dir())) note(e.path());
  return tree;
}

// The search, with the manifests it read and whether it looked into the
// folder "empty", which only a listing finds.
Result<std::optional<CommittedSnapshot>> search(const TxHome& t, int& manifest_reads,
                                                bool& listed) {
  // Both outputs are reset here, so a caller gets the figures of this search alone.
  manifest_reads = 0;
  listed = false;
  test::ScopedFaultHook hook([&](std::string_view step, const fs::path& path) {
    if (step == "read" && path.filename() == kManifestFile) ++manifest_reads;
    // "empty" has no manifest and no index line. A stat of a path inside it therefore comes only
    // from going through the folder listing, which tells a scan from an index lookup.
    if (step == "stat" && path.parent_path().filename() == "empty") listed = true;
    return 0;
  });
  return find_latest_committed_snapshot(t.state_dir(), t.files());
}

// The order index that begin_transaction keeps lets the search read only the
// newest snapshots; whatever has become of the index, the choice is the one
// of reading every manifest.
TEST(FindLatestCommittedSnapshot, TheOrderIndexGivesTheChoiceOfTheFullScan) {
  enum class Do {
    Tx,          // a real transaction, ended as `status` says
    Hand,        // a snapshot folder made by hand (or copied in)
    RemoveDir,   // a snapshot folder removed by hand
    CutIndex,    // the index's last line loses its end
    BreakIndex,  // the index's last line names a path outside the folder
    EditOrder,   // the manifest's createdOrder is changed by hand
    Many,        // 200 snapshot folders by hand, "old-<n>", orders 1000 + n
  };
  using S = TransactionStatus;
  // One step in preparing a home; the fields that matter depend on the action. A Tx step needs an
  // order made of digits, because it is turned into a clock value.
  struct Step {
    Do what;
    std::string id;
    std::string order = "";  // Tx: the clock's nanoseconds
    std::string at = "2026-01-01T00:00:00Z";
    S status = S::Committed;
    bool fits = true;          // of the managed file set
    bool index_fails = false;  // the index cannot be written
  };
  // Whether the search is expected to answer from the index or to fall back to listing the
  // folders.
  enum class Way { Index, Scan };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* expected;  // nullptr: none; "": whichever the full scan picks
    Way way;
    // The walk goes from the newest order down to the first usable snapshot and reads each
    // manifest on the way. With "d" at 4000 and "c" at 3000 not committed, "b" at 2000 is the
    // third read.
    int reads = 0;  // Index: manifests read (-1: not counted)
  } cases[] = {
      {"newest committed",
       {{Do::Tx, "a", "1000"}, {Do::Tx, "b", "2000"}, {Do::Tx, "c", "3000"}},
       "c",
       Way::Index,
       1},
      {"newest ones not committed",
       {{Do::Tx, "a", "1000"},
        {Do::Tx, "b", "2000"},
        {Do::Tx, "c", "3000", "2026-01-01T00:00:00Z", S::RolledBack},
        {Do::Tx, "d", "4000", "2026-01-01T00:00:00Z", S::Writing}},
       "b",
       Way::Index,
       3},
      {"newest not fitting the file set",
       {{Do::Tx, "a", "1000"}, {Do::Tx, "b", "2000", "2026-01-01T00:00:00Z", S::Committed, false}},
       "a",
       Way::Index,
       2},
      {"equal createdOrder, later createdAt wins",
       {{Do::Tx, "a", "5000", "2026-01-02T00:00:00Z"},
        {Do::Tx, "b", "5000", "2026-01-01T00:00:00Z"}},
       "a",
       Way::Index,
       1},
      {"clock gone back",
       {{Do::Tx, "a", "5000"}, {Do::Tx, "b", "9000"}, {Do::Tx, "c", "3000"}},
       "b",
       Way::Index,
       1},
      {"a shorter createdOrder is older",
       {{Do::Tx, "a", "900"}, {Do::Tx, "b", "1000"}, {Do::Tx, "c", "999"}},
       "b",
       Way::Index,
       1},
      {"legacy manifests without createdOrder",
       {{Do::Hand, "x", "", "2026-01-02T00:00:00Z"},
        {Do::Hand, "y", "", "2026-01-01T00:00:00Z"},
        {Do::Tx, "a", "1000", "2026-01-01T00:00:00Z", S::RolledBack}},
       "x",
       Way::Index,
       2},
      {"a full tie goes to the listing",
       {{Do::Hand, "x", ""},
        {Do::Hand, "y", ""},
        {Do::Tx, "a", "1000", "2026-01-01T00:00:00Z", S::RolledBack}},
       "",
       Way::Scan},
      {"folder added by hand after the last transaction",
       {{Do::Tx, "a", "1000"}, {Do::Tx, "b", "2000"}, {Do::Hand, "z", "9000"}},
       "z",
       Way::Scan},
      {"the next transaction takes it in",
       {{Do::Tx, "a", "1000"}, {Do::Hand, "z", "9000"}, {Do::Tx, "b", "2000"}},
       "z",
       Way::Index,
       1},
      {"folder removed by hand",
       {{Do::Tx, "a", "1000"}, {Do::Tx, "b", "2000"}, {Do::RemoveDir, "b"}},
       "a",
       Way::Scan},
      {"last line cut short",
       {{Do::Tx, "a", "1000"}, {Do::Tx, "b", "2000"}, {Do::CutIndex}},
       "b",
       Way::Scan},
      {"damaged last line",
       {{Do::Tx, "a", "1000"}, {Do::Tx, "b", "2000"}, {Do::BreakIndex}},
       "b",
       Way::Scan},
      {"manifest that differs from its line",
       {{Do::Tx, "a", "3000"}, {Do::Tx, "b", "2000"}, {Do::EditOrder, "a", "1000"}},
       "b",
       Way::Scan},
      {"index that cannot be written",
       {{Do::Tx, "a", "1000"},
        {Do::Tx, "b", "2000", "2026-01-01T00:00:00Z", S::Committed, true, true}},
       "b",
       Way::Scan},
      {"a long index read from its end",
       {{Do::Many, "", "", "2026-01-01T00:00:00Z", S::RolledBack},
        {Do::Hand, "a", "900000"},
        {Do::Tx, "b", "1000000", "2026-01-01T00:00:00Z", S::RolledBack}},
       "a",
       Way::Index,
       2},
      {"the answer lies before the first block read",
       {{Do::Hand, "a", "5"},
        {Do::Many, "", "", "2026-01-01T00:00:00Z", S::RolledBack},
        {Do::Tx, "b", "1000000", "2026-01-01T00:00:00Z", S::RolledBack}},
       "a",
       Way::Index,
       -1},
      {"nothing usable",
       {{Do::Tx, "a", "1000", "2026-01-01T00:00:00Z", S::RolledBack},
        {Do::Tx, "b", "2000", "2026-01-01T00:00:00Z", S::Committed, false}},
       nullptr,
       Way::Index,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxHome t;
    const fs::path snapshots = t.state_dir() / kSnapshotsFolder;
    const fs::path index = t.state_dir() / tx_detail::kSnapshotOrderFile;
    // The managed files without the last one. A manifest recording this shorter set does not fit
    // t.files(), so its snapshot is unusable even when committed.
    std::vector<ManagedFile> other_set(t.files().begin(), t.files().end() - 1);
    // Made before the steps, so that the first transaction already finds it there and its creation
    // does not make an index look out of date.
    fs::create_directories(t.snapshot_dir("empty"));
    for (const Step& s : c.steps) {
      // File times are coarse: a change by hand lands ticks after the
      // program's own, which is what makes the folder's time move.
      auto by_hand = [&](const std::function<void()>& change) {
        fs::create_directories(snapshots);
        auto before = fs::last_write_time(snapshots);
        change();
        // Adding or removing a folder may leave the same time stamp when it falls within one clock
        // tick. The push of 5 ms makes the change visible, which an index has to notice in order
        // to step aside.
        if (fs::last_write_time(snapshots) == before) {
          fs::last_write_time(snapshots, before + std::chrono::milliseconds(5));
        }
      };
      switch (s.what) {
        case Do::Tx: {
          // An error number of 0 makes the hook harmless, so it can be installed for each
          // transaction. With EIO the append to the index fails, and begin_transaction must still
          // succeed, since the index is only an aid.
          test::ScopedFaultHook hook(
              test::FailStep{"append", tx_detail::kSnapshotOrderFile, s.index_fails ? EIO : 0, 0});
          // The fixed clock turns the step's order into the manifest's createdOrder, which lets a
          // row repeat a value or let the clock run backwards.
          auto open = begin_transaction(
              t.state_dir(), s.id, "configure", s.at, "0.9.16", s.fits ? t.files() : other_set,
              test::FixedClock(std::chrono::nanoseconds(std::stoll(s.order))));
          ASSERT_TRUE(open.ok()) << open.error();
          if (s.status == S::Committed) {
            ASSERT_TRUE(commit_transaction(*open, "2026-01-01T00:00:01Z").ok());
          } else if (s.status == S::RolledBack) {
            ASSERT_TRUE(roll_back_transaction(*open, "2026-01-01T00:00:01Z", "test").ok());
          } else {
            // Neither committed nor rolled back, so the marker stays behind. Such a step can only
            // be the last transaction of a row, because the next begin_transaction would be
            // refused.
            open->manifest.status = s.status;
            ASSERT_TRUE(save_transaction_manifest(open->manifestPath, open->manifest).ok());
          }
          break;
        }
        case Do::Hand:
        case Do::Many:
          by_hand([&] {
            TransactionManifest m;
            m.operation = "configure";
            m.createdAt = s.at;
            m.appVersion = "0.9.16";
            m.status = s.status;
            for (const ManagedFile& f : t.files()) {
              m.files.push_back({f.id, f.path.string(), false, std::nullopt, std::nullopt});
            }
            // Many writes orders 1000 to 1199 under a single by_hand change; Hand runs the same
            // body once with the step's own id and order.
            for (int n = 0; n < (s.what == Do::Many ? 200 : 1); ++n) {
              m.transactionId = s.what == Do::Many ? "old-" + std::to_string(n) : s.id;
              m.createdOrder = s.what == Do::Many ? std::to_string(1000 + n) : s.order;
              test::write_text(t.snapshot_dir(m.transactionId) / kManifestFile,
                               serialize_transaction_manifest(m) + "\n");
            }
          });
          break;
        case Do::RemoveDir:
          by_hand([&] { fs::remove_all(t.snapshot_dir(s.id)); });
          break;
        case Do::CutIndex: {
          std::string text = test::read_text(index);
          // Takes away the final newline. A last line without its end may be half written, so it
          // must not be relied on even though its text looks complete.
          test::write_text(index, text.substr(0, text.size() - 1));
          break;
        }
        case Do::BreakIndex: {
          std::string text = test::read_text(index);
          // Searching from size - 2 skips the newline that ends the file and finds the one before
          // the last line. In an index of one line rfind returns npos, and adding 1 wraps it to 0,
          // the start of that line.
          std::size_t last = text.rfind('\n', text.size() - 2) + 1;
          // The name is the third field, so its start is one past the second tab of the line. The
          // insertion then turns "b" into "../b", which points out of the snapshots folder.
          std::size_t name = text.find('\t', text.find('\t', last) + 1) + 1;
          test::write_text(index, text.insert(name, "../"));
          break;
        }
        case Do::EditOrder: {
          const fs::path path = t.snapshot_dir(s.id) / kManifestFile;
          auto m = load_transaction_manifest(path);
          ASSERT_TRUE(m.ok());
          // The index still lists "a" at 3000 while its manifest now says 1000, so "b" at 2000 is
          // the newest. The rewrite happens inside the folder of "a" and leaves the time of the
          // snapshots folder alone; only comparing line and manifest reveals it.
          m->createdOrder = s.order;
          ASSERT_TRUE(save_transaction_manifest(path, *m).ok());
          break;
        }
      }
    }
    // Makes sure there is an index to answer from before the search is judged on having used it.
    if (c.way == Way::Index) {
      ASSERT_TRUE(fs::is_regular_file(index));
    }

    // Taken right before the search and compared right after it: a search only reads, even when it
    // finds the index stale or damaged, and leaves the repair to others.
    const auto tree = state_tree(t);
    int reads = 0;
    bool listed = false;
    auto found = search(t, reads, listed);
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(state_tree(t), tree) << "the search wrote";
    EXPECT_EQ(listed, c.way == Way::Scan);
    if (c.way == Way::Index && c.reads >= 0) {
      EXPECT_EQ(reads, c.reads);
    }

    // The reference: every manifest read, with no index to go by.
    if (fs::exists(index)) fs::rename(index, t.root() / "index.aside");
    auto scanned = find_latest_committed_snapshot(t.state_dir(), t.files());
    ASSERT_TRUE(scanned.ok()) << scanned.error();
    // The agreement of both ways is checked first, so it holds for rows that expect nothing as
    // well as for those that name a snapshot.
    ASSERT_EQ(found->has_value(), scanned->has_value());
    if (!c.expected) {
      EXPECT_FALSE(found->has_value());
      continue;
    }
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->manifestPath, (*scanned)->manifestPath);
    EXPECT_EQ((*found)->manifest, (*scanned)->manifest);
    // An empty name means that either of the tied snapshots will do, as long as both searches
    // picked the same one, which was checked just above.
    if (*c.expected) {
      EXPECT_EQ((*found)->manifestPath, t.snapshot_dir(c.expected) / kManifestFile);
    }
  }
}

}  // namespace
}  // namespace helmwise
