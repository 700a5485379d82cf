/*
 * Pins the on-disk JSON of the three transaction records, the manifest, the active marker and the
 * summary, from both sides. Saving is checked against exact text and by loading back an equal
 * value; loading is checked with valid records and altered ones. The loaders share their error
 * form: a step, the path, a tail, then the cause, with the read step for files that cannot be
 * taken in and the parse step for content that is refused. Loading judges the form of a record,
 * not whether its paths exist.
 */
#include "transactions/records.h"
#include "common/failure_texts.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "support/temp_home.h"
#include "transactions/failure_texts.h"
#include "tx_fixture.h"

namespace helmwise {
namespace {
namespace fs = std::filesystem;
using test::starts_with;

// No test here hashes a file; the digest just has to come through saving and loading unchanged.
constexpr const char* kEmptySha =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The two file entries cover both shapes: a file that existed, with its backup name and digest,
// and one that did not, with neither. The paths hold non-ASCII text, and completedAt and failure
// stay unset.
TransactionManifest sample_manifest() {
  TransactionManifest m;
  m.transactionId = "0f8b6c1e-7d2a-4c59-9a51-2b8e3f4d6a70";
  m.operation = "configure";
  m.createdAt = "2026-03-01T08:00:00.5Z";
  m.createdOrder = "1772352000500000000";
  m.appVersion = "0.9.16";
  m.status = TransactionStatus::SnapshotCreated;
  m.files = {
      {"codex-config", "/home/家/.codex/config.toml", true, "codex-config.bak", kEmptySha},
      {"runtime-state", "/本地/Helmwise/runtime/config.json", false, std::nullopt, std::nullopt},
  };
  return m;
}

// Compares the whole text, so a change of key order, indent or escaping shows up here. Non-ASCII
// paths stay as plain UTF-8, and unset fields are left out: the second file entry has no
// backupFile or sha256 key.
TEST(TransactionRecords, ManifestFileFormIsPrettyOrderedAndEndsWithOneNewline) {
  test::TempHome home;
  // The test does not create the snap folder; saving has to.
  fs::path path = home.root() / "snap" / "manifest.json";
  ASSERT_TRUE(save_transaction_manifest(path, sample_manifest()).ok());
  EXPECT_EQ(test::read_text(path), R"({
  "schemaVersion": 2,
  "transactionId": "0f8b6c1e-7d2a-4c59-9a51-2b8e3f4d6a70",
  "operation": "configure",
  "createdAt": "2026-03-01T08:00:00.5Z",
  "createdOrder": "1772352000500000000",
  "appVersion": "0.9.16",
  "status": "snapshot_created",
  "files": [
    {
      "id": "codex-config",
      "targetPath": "/home/家/.codex/config.toml",
      "existed": true,
      "backupFile": "codex-config.bak",
      "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    },
    {
      "id": "runtime-state",
      "targetPath": "/本地/Helmwise/runtime/config.json",
      "existed": false
    }
  ]
}
)");

  ActiveTransaction marker{2, "t-1", "/s/snapshots/t-1/manifest.json"};
  ASSERT_TRUE(save_active_transaction(home.root() / "active.json", marker).ok());
  EXPECT_EQ(test::read_text(home.root() / "active.json"), R"({
  "schemaVersion": 2,
  "transactionId": "t-1",
  "manifestPath": "/s/snapshots/t-1/manifest.json"
}
)");
}

TEST(TransactionRecords, EveryRecordReadsBackAsWritten) {
  test::TempHome home;
  std::vector<TransactionManifest> manifests;
  for (TransactionStatus status : {TransactionStatus::SnapshotCreated, TransactionStatus::Writing,
                                   TransactionStatus::Committed, TransactionStatus::RolledBack,
                                   TransactionStatus::RollbackFailed}) {
    TransactionManifest m = sample_manifest();
    m.status = status;
    // These two statuses belong to a transaction still open, so no completion time is set.
    if (status != TransactionStatus::SnapshotCreated && status != TransactionStatus::Writing) {
      m.completedAt = "2026-03-01T08:00:09Z";
    }
    if (status == TransactionStatus::RolledBack || status == TransactionStatus::RollbackFailed) {
      // Quotes and a tab need JSON escapes, so this fails if writing and reading disagree about
      // them.
      m.failure = "验证失败; rollback: \"quoted\"\ttab";
    }
    manifests.push_back(m);
  }
  TransactionManifest empty_files = sample_manifest();
  empty_files.files.clear();
  // An empty createdOrder and an empty file list must read back as empty, and not as an error.
  empty_files.createdOrder.clear();
  manifests.push_back(empty_files);

  fs::path path = home.root() / "manifest.json";
  // Each save goes to the same path, so it must replace the earlier record whole: the shorter
  // manifest without files comes after longer ones.
  for (const TransactionManifest& m : manifests) {
    SCOPED_TRACE(std::string(transaction_status_text(m.status)));
    ASSERT_TRUE(save_transaction_manifest(path, m).ok());
    std::string text = test::read_text(path);
    EXPECT_TRUE(text.ends_with("}\n") && !text.ends_with("\n\n"));
    // No sample text contains this word, so finding it would mean an unset field was written as
    // null.
    EXPECT_EQ(text.find("null"), std::string::npos);
    auto back = load_transaction_manifest(path);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, m);
  }

  ActiveTransaction marker{2, "t-1", "/s/snapshots/t-1/manifest.json"};
  ASSERT_TRUE(save_active_transaction(path, marker).ok());
  EXPECT_EQ(*load_active_transaction(path), marker);

  // One summary has a completion time and no failure, the other a failure and no completion time.
  for (const TransactionSummary& s :
       {TransactionSummary{2, "t-1", "restore", TransactionStatus::Committed, "/m", "2026", {}},
        TransactionSummary{2,
                           "t-2",
                           "configure",
                           TransactionStatus::RollbackFailed,
                           "/m",
                           {},
                           "x; rollback: y"}}) {
    ASSERT_TRUE(save_transaction_summary(path, s).ok());
    EXPECT_EQ(*load_transaction_summary(path), s);
  }
}

enum class Kind { Manifest, Marker, Summary };

// Changes the first match only; with ":2," that is the schemaVersion at the head of the record. A
// missing match is a test failure, so that a case cannot pass on text that was not changed. EXPECT
// is used because ASSERT needs a function that returns void.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Starts from one valid record of each kind and alters it case by case. Unknown keys, null
// optionals and white space at the end are accepted; repeated keys, wrong types, missing required
// keys and other text after the object are refused. schemaVersion must be a whole number that is
// at most 255: 3 loads as 3 although saving here writes 2, while 256, -1 and 2.0 are refused.
TEST(TransactionRecords, ReadingIsStrict) {
  const std::string m =
      R"({"schemaVersion":2,"transactionId":"t-1","operation":"configure","createdAt":"c",)"
      R"("createdOrder":"5","appVersion":"0.9.16","status":"writing",)"
      R"("files":[{"id":"codex-config","targetPath":"/x","existed":false}]})";
  const std::string a = R"({"schemaVersion":2,"transactionId":"t-1","manifestPath":"/m"})";
  const std::string s =
      R"({"schemaVersion":2,"transactionId":"t-1","operation":"restore","status":"committed",)"
      R"("manifestPath":"/m"})";
  using Check = std::function<void(const TransactionManifest&)>;
  struct Case {
    const char* name;
    Kind kind;
    std::string text;
    bool ok;
    // Called for manifests that load; with a null check, the successful load is all that is
    // tested.
    Check check;
  } cases[] = {
      {"plain", Kind::Manifest, m, true,
       [](const auto& r) {
         EXPECT_EQ(r.createdOrder, "5");
         EXPECT_EQ(r.status, TransactionStatus::Writing);
         EXPECT_FALSE(r.completedAt);
       }},
      {"unknown keys ignored", Kind::Manifest,
       replaced(m, R"("status")", R"("extra":{"a":[1,null]},"status")"), true, nullptr},
      {"no createdOrder", Kind::Manifest, replaced(m, R"("createdOrder":"5",)", ""), true,
       [](const auto& r) { EXPECT_EQ(r.createdOrder, ""); }},
      {"null createdOrder", Kind::Manifest, replaced(m, R"("5")", "null"), true,
       [](const auto& r) { EXPECT_EQ(r.createdOrder, ""); }},
      {"null optionals", Kind::Manifest,
       replaced(replaced(m, "}]}", R"(,"backupFile":null,"sha256":null}]})"), R"("status")",
                R"("completedAt":null,"failure":null,"status")"),
       true,
       [](const auto& r) {
         // null reads the same as a key that is not there.
         EXPECT_FALSE(r.completedAt);
         EXPECT_FALSE(r.failure);
         EXPECT_FALSE(r.files[0].backupFile);
       }},
      {"schema 3 reads", Kind::Manifest, replaced(m, ":2,", ":3,"), true,
       [](const auto& r) { EXPECT_EQ(r.schemaVersion, 3); }},
      {"schema 255 reads", Kind::Manifest, replaced(m, ":2,", ":255,"), true, nullptr},
      {"trailing white space", Kind::Manifest, m + "\r\n\t \n", true, nullptr},
      {"schema 256", Kind::Manifest, replaced(m, ":2,", ":256,"), false, nullptr},
      {"schema -1", Kind::Manifest, replaced(m, ":2,", ":-1,"), false, nullptr},
      {"schema 2.0", Kind::Manifest, replaced(m, ":2,", ":2.0,"), false, nullptr},
      {"schema as text", Kind::Manifest, replaced(m, ":2,", R"(:"2",)"), false, nullptr},
      {"unknown status", Kind::Manifest, replaced(m, R"("writing")", R"("done")"), false, nullptr},
      {"status case", Kind::Manifest, replaced(m, R"("writing")", R"("Writing")"), false, nullptr},
      {"key twice", Kind::Manifest, replaced(m, R"("status")", R"("operation":"x","status")"),
       false, nullptr},
      {"key twice in a file entry", Kind::Manifest,
       replaced(m, R"("existed":false)", R"("existed":false,"id":"y")"), false, nullptr},
      {"missing transactionId", Kind::Manifest, replaced(m, R"("transactionId":"t-1",)", ""), false,
       nullptr},
      {"missing files", Kind::Manifest,
       replaced(m, R"(,"files":[{"id":"codex-config","targetPath":"/x","existed":false}])", ""),
       false, nullptr},
      {"files not a list", Kind::Manifest, replaced(m, R"("files":[)", R"("files":{"a":)"), false,
       nullptr},
      {"file entry without existed", Kind::Manifest, replaced(m, R"(,"existed":false)", ""), false,
       nullptr},
      {"existed as text", Kind::Manifest, replaced(m, R"("existed":false)", R"("existed":"false")"),
       false, nullptr},
      {"operation as number", Kind::Manifest, replaced(m, R"("configure")", "7"), false, nullptr},
      {"second object after", Kind::Manifest, m + "\n{}", false, nullptr},
      {"text after", Kind::Manifest, m + " x", false, nullptr},
      {"an array", Kind::Manifest, "[" + m + "]", false, nullptr},
      {"empty", Kind::Manifest, "", false, nullptr},
      {"marker", Kind::Marker, a, true, nullptr},
      {"marker without manifestPath", Kind::Marker, replaced(a, R"(,"manifestPath":"/m")", ""),
       false, nullptr},
      {"marker schema 300", Kind::Marker, replaced(a, ":2,", ":300,"), false, nullptr},
      {"marker with text after", Kind::Marker, a + "}", false, nullptr},
      {"summary with null optionals", Kind::Summary,
       replaced(s, "}", R"(,"completedAt":null,"failure":null,"x":1})"), true, nullptr},
      {"summary with unknown status", Kind::Summary, replaced(s, "committed", "aborted"), false,
       nullptr},
      {"summary without operation", Kind::Summary, replaced(s, R"("operation":"restore",)", ""),
       false, nullptr},
  };

  test::TempHome home;
  const fs::path path = home.root() / "record.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_text(path, c.text);
    std::string error;
    if (c.kind == Kind::Manifest) {
      auto r = load_transaction_manifest(path);
      if (r.ok() && c.check) c.check(*r);
      error = r.ok() ? "" : r.error();
    } else if (c.kind == Kind::Marker) {
      auto r = load_active_transaction(path);
      error = r.ok() ? "" : r.error();
    } else {
      auto r = load_transaction_summary(path);
      error = r.ok() ? "" : r.error();
    }
    if (c.ok) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_TRUE(starts_with(error, kParseStep + path.string() + kStepFailedTail)) << error;
      // The cause is the parser's own wording, so it is not compared, but it must not be empty.
      EXPECT_GT(error.size(), (kParseStep + path.string() + kStepFailedTail).size());
    }
  }

  auto missing = load_active_transaction(home.root() / "none.json");
  ASSERT_FALSE(missing.ok());
  // A missing file fails at the read step, unlike bad content, and the cause is the system's text
  // for ENOENT.
  EXPECT_EQ(missing.error(), kReadStep + (home.root() / "none.json").string() + kStepFailedTail +
                                 "No such file or directory");
}

// A record path that names a device or a FIFO, or a record over 1 MiB, is
// answered at once by every loader; a link to a record is followed.
TEST(TransactionRecords, LoadersReadOnlyRegularFilesUpToTheCap) {
  test::TempHome home;
  const fs::path root = home.root();
  // Nobody opens the writing end, so a plain blocking open of this FIFO for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo((root / "fifo.json").c_str(), 0600), 0);
  // /dev/zero has no end, so a loader that simply read until the end would not stop.
  fs::create_symlink("/dev/zero", root / "zero.json");
  // One byte over the cap: 1048577 against 1048576.
  test::write_text(root / "big.json", std::string(1024 * 1024 + 1, ' '));
  // Valid JSON but not an object, so all three loaders reach the parse step and fail there.
  test::write_text(root / "real.json", "[]");
  fs::create_symlink(root / "real.json", root / "link.json");
  using Load = std::function<std::string(const fs::path&)>;
  // error() is taken without asking ok() first, so a case added below must fail in every loader.
  const Load loaders[] = {
      [](const fs::path& p) { return load_transaction_manifest(p).error(); },
      [](const fs::path& p) { return load_active_transaction(p).error(); },
      [](const fs::path& p) { return load_transaction_summary(p).error(); },
  };
  struct Case {
    std::string name;
    std::string verb;   // the error is verb, the path, " 失败: ", then the cause
    std::string cause;  // empty: any parser message
  };
  const Case cases[] = {
      {"fifo.json", kReadStep, kNotRegularFile},
      {"zero.json", kReadStep, kNotRegularFile},
      {"big.json", kReadStep, kTooLargeHead + std::string("1048576") + kTooLargeTail},
      {"link.json", kParseStep, ""},  // read through the link, then judged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For link.json this is the path of the link as given, not of real.json behind it.
    const std::string prefix = c.verb + (root / c.name).string() + kStepFailedTail;
    for (const Load& load : loaders) {
      const std::string error = load(root / c.name);
      if (c.cause.empty()) {
        EXPECT_TRUE(starts_with(error, prefix)) << error;
      } else {
        EXPECT_EQ(error, prefix + c.cause);
      }
    }
  }
}

}  // namespace
}  // namespace helmwise
