/*
 * Checks how legacy snapshot records are recognised, how the latest is chosen, and how a restore
 * puts the four files back. A record counts when its file name and its content agree on one
 * number; the stamp is also the suffix of the copies beside the targets. A restore goes through
 * the targets in order: a file whose flag is set is written from its copy, one whose flag is clear
 * is deleted if present. The copies stay in place, and a failure stops the run without undoing
 * earlier targets.
 */
#include "transactions/legacy_snapshot.h"

#include <gtest/gtest.h>

#include "common/failure_texts.h"
#include "transactions/failure_texts.h"
#include "tx_fixture.h"

namespace helmwise {
namespace {
namespace fs = std::filesystem;
using test::FileState;
using test::TxHome;

// stamp_json goes in as raw JSON, so the caller brings the quotes: record("\"1\"") holds a string,
// record("1") a number, which is refused. flags fills codexConfigExisted alone.
std::string record(const std::string& stamp_json, const std::string& flags = "true") {
  return R"({"version":"0.8.2","timestamp":)" + stamp_json + R"(,"codexConfigExisted":)" + flags +
         R"(,"stateExisted":false,"modelsExisted":false,"keyExisted":false})";
}

TEST(LegacySnapshot, OnlySnapshotDotNumberDotJsonWithItsOwnStampCounts) {
  struct Case {
    std::string name;
    std::string text;
    // Empty when the file must not count. The stamp is compared with the plain digits of the
    // parsed number: name 007 gives 7, so stamp "7" matches and "007" does not. A leading + is
    // accepted, a minus or a space is not. 18446744073709551615 is the largest 64-bit value; one
    // more is refused instead of wrapping to 0.
    std::optional<std::uint64_t> number;
  } cases[] = {
      {"snapshot.12.json", record("\"12\""), 12},
      {"snapshot.007.json", record("\"7\""), 7},
      {"snapshot.007.json", record("\"007\""), std::nullopt},
      {"snapshot.+12.json", record("\"12\""), 12},
      {"snapshot.18446744073709551615.json", record("\"18446744073709551615\""),
       18446744073709551615ull},
      {"snapshot.18446744073709551616.json", record("\"18446744073709551616\""), std::nullopt},
      {"snapshot.json", record("\"0\""), std::nullopt},
      {"snapshot..json", record("\"0\""), std::nullopt},
      {"snapshot.+.json", record("\"0\""), std::nullopt},
      {"snapshot.-1.json", record("\"1\""), std::nullopt},
      {"snapshot. 1.json", record("\"1\""), std::nullopt},
      {"Snapshot.1.json", record("\"1\""), std::nullopt},
      {"snapshot.1.JSON", record("\"1\""), std::nullopt},
      {"snapshot.1.json.bak", record("\"1\""), std::nullopt},
      {"snapshot.1.json", record("1"), std::nullopt},
      {"snapshot.1.json", record("\"1\"", "\"yes\""), std::nullopt},
      {"snapshot.1.json", R"({"version":"1","timestamp":"1"})", std::nullopt},
      {"snapshot.1.json", record("\"1\"") + " {}", std::nullopt},
      {"snapshot.1.json", record("\"1\"") + " \n", 1},
      {"snapshot.1.json", "not json", std::nullopt},
      {"snapshot.1.json",
       R"({"version":"a","version":"b","timestamp":"1")"
       R"(,"codexConfigExisted":true,"stateExisted":false,)"
       R"("modelsExisted":false,"keyExisted":false})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.text);
    test::TempHome home;
    fs::path path = home.root() / c.name;
    test::write_text(path, c.text);
    auto entry = read_legacy_snapshot_entry(fs::directory_entry(path));
    ASSERT_EQ(entry.has_value(), c.number.has_value());
    if (!entry) continue;
    EXPECT_EQ(entry->number, *c.number);
    EXPECT_EQ(entry->path, path);
    EXPECT_EQ(entry->snapshot.version, "0.8.2");
    EXPECT_TRUE(entry->snapshot.codexConfigExisted);
  }
}

// Numbers are compared as numbers: as text, 9 would beat 10. The damaged record 11 is passed over
// and does not fail the search.
TEST(LegacySnapshot, TheLargestNumberIsTheLatest) {
  TxHome t;
  auto none = find_latest_legacy_snapshot(t.state_dir());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  test::write_text(t.state_dir() / "snapshot.9.json", record("\"9\""));
  test::write_text(t.state_dir() / "snapshot.10.json", record("\"10\""));
  test::write_text(t.state_dir() / "snapshot.11.json", "damaged");
  auto latest = find_latest_legacy_snapshot(t.state_dir());
  ASSERT_TRUE(latest.ok());
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->number, 10u);
  EXPECT_EQ((*latest)->path, t.state_dir() / "snapshot.10.json");

  test::TempHome home;
  test::write_text(home.root() / "state-file", "");
  // A plain file where the state folder should be counts as no snapshot, not as an error.
  auto not_a_folder = find_latest_legacy_snapshot(home.root() / "state-file");
  ASSERT_TRUE(not_a_folder.ok());
  EXPECT_FALSE(not_a_folder->has_value());
}

// The copies sit beside their targets: config.toml.bak.<T> next to Codex's
// settings, the others in the state folder.
void write_copies(const TxHome& t, const std::string& stamp, const FileState& state) {
  for (std::size_t i = 0; i < 4; ++i) {
    const fs::path& target = t.files()[i].path;
    if (state[i]) {
      test::write_text(target.parent_path() / (target.filename().string() + ".bak." + stamp),
                       *state[i]);
    }
  }
}

TEST(LegacySnapshot, RestorePutsTheFilesBackAndKeepsTheSnapshot) {
  TxHome t;
  // The line ending and the NUL bytes show that a copy is restored byte for byte. The flags in
  // snap follow the same order as these four entries.
  const FileState saved = {"a = 1\r\n", std::nullopt, std::nullopt, test::bytes("\0k\0", 3)};
  write_copies(t, "42", saved);
  ConfigurationSnapshot snap{"0.8.2", "42", true, false, false, true};
  // config.json exists but did not then: deleted; models.json did not and
  // does not: left alone.
  FileState now = test::state_after();
  now[2].reset();
  t.apply(now);

  // The second round succeeds only if the first left the copies in place. state_after() puts all
  // four files there, so this time models.json exists and must be deleted too.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(restore_legacy_snapshot(t.paths(), snap).ok());
    EXPECT_EQ(t.current(), saved);
    EXPECT_EQ(test::read_text(t.state_dir() / "router-key.secret.bak.42"), *saved[3]);
    EXPECT_TRUE(fs::exists(t.paths().codexConfigPath.parent_path() / "config.toml.bak.42"));
    t.apply(test::state_after());
  }
}

TEST(LegacySnapshot, AMissingCopyStopsTheRestoreAfterTheEarlierTargets) {
  TxHome t;
  write_copies(t, "7", {"restored\n", std::nullopt, std::nullopt, std::nullopt});
  t.apply(test::state_after());
  // config.json is flagged as existing, but write_copies made no copy of it.
  ConfigurationSnapshot snap{"0.8.2", "7", true, true, false, false};
  Status s = restore_legacy_snapshot(t.paths(), snap);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), kLegacySnapshotIncomplete + (t.state_dir() / "config.json.bak.7").string());
  FileState expected = test::state_after();
  // config.toml keeps its restored text, and the two later files are not deleted although their
  // flags are clear: the run ended before them.
  expected[0] = "restored\n";
  EXPECT_EQ(t.current(), expected);
}

TEST(LegacySnapshot, FileRestoreFailures) {
  TxHome t;
  fs::path folder = t.root() / "a-folder";
  // The inner folder keeps a-folder from being empty, so replacing it with a file fails, and so
  // does removing it without its contents.
  fs::create_directories(folder / "inner");
  test::write_text(t.root() / "a-folder.bak.1", "copy");
  struct Case {
    fs::path target;
    bool existed;
    std::string error_prefix;
  } cases[] = {
      {"config.toml", true, kBackupFolderUnknown + std::string("config.toml")},
      {t.root() / "dir" / "", true, kBackupNameInvalid + (t.root() / "dir" / "").string()},
      {t.root() / "absent", true, kLegacySnapshotIncomplete + (t.root() / "absent.bak.1").string()},
      {folder, true, kRestoreStep + folder.string() + kStepFailedTail},
      {folder, false, kCleanupStep + folder.string() + kStepFailedTail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.string());
    Status s = restore_legacy_snapshot_file(c.target, "1", c.existed);
    ASSERT_FALSE(s.ok());
    // Just the start is compared, since a system message may follow the fixed part.
    EXPECT_TRUE(test::starts_with(s.error(), c.error_prefix)) << s.error();
  }
  EXPECT_TRUE(fs::is_directory(folder / "inner"));
}

}  // namespace
}  // namespace helmwise
