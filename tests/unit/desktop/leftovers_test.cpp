// A write killed (SIGKILL) half way leaves its temp file behind; the next
// start, or the next write of that file, removes it and nothing else.
//
// The child is this test executable run again with HELMWISE_KILL_CHILD set:
// it runs only LeftoverKillChild.Run, which does one write and kills itself
// at the named step of the file system layer.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appearance/appearance_state.h"
#include "codex_account/token_refresh.h"
#include "common/app_paths.h"
#include "common/identifiers.h"
#include "common/secret_envelope.h"
#include "desktop/start_up.h"
#include "diagnostics/bundle.h"
#include "os/fs.h"
#include "os/process.h"
#include "os/secret_box.h"
#include "support/fault_hook.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"
#include "updater/update_receipt.h"
#include "windowless_app.h"

namespace helmwise::desktop {
namespace {
namespace fs = std::filesystem;

constexpr const char* kChildVar = "HELMWISE_KILL_CHILD";
constexpr const char* kTokenUrlVar = "HELMWISE_KILL_CHILD_TOKEN_URL";
constexpr const char* kBundleName = "diagnostics-CA-1767225600-0A1B2C3D.zip";

fs::path state_dir() { return resolve_app_paths()->stateDir; }
fs::path codex_dir() { return *resolve_codex_home(); }
fs::path key_dir(const test::TempHome& home) {
  return home.local_app_data() / "Helmwise" / "protect";
}
fs::path receipt() {
  return *os::roaming_data_dir() / "cn.orvanta.helmwise" / "updates" / "update-state.json";
}
fs::path downloads() { return *os::downloads_dir(); }

DiagnosticExportResult bundle(const std::string& name, const std::string& bytes) {
  DiagnosticExportResult r;
  r.fileName = name;
  r.contentBase64 = base64_encode(bytes);
  r.byteLength = bytes.size();
  r.sha256 = sha256_hex(bytes);
  return r;
}

// The writes, by name; each runs in the child until the kill.
struct Writer {
  const char* name;
  std::string step;       // where the kill comes
  std::string file_name;  // of the path that step is taken on
  std::function<void()> write;
};

const std::vector<Writer>& writers() {
  static const std::vector<Writer> all = {
      {"refreshed login", "fsync", "auth.json",
       [] {
         (void)refresh_codex_tokens(codex_dir() / "auth.json", "old-rt", std::getenv(kTokenUrlVar));
       }},
      {"appearance state", "fsync", "appearance.json",
       [] {
         (void)appearance::save_appearance_state(
             state_dir(), appearance::AppearanceState{"0.9.16", "focus", 9335, "1767225600"});
       }},
      {"key file", "link", "user.key", [] { (void)os::seal("gateway key"); }},
      {"update receipt", "fsync", "update-state.json",
       [] {
         (void)save_update_receipt(receipt(),
                                   UpdateReceiptV1{1, "0.9.15", "0.9.16", "pending_install",
                                                   "2026-01-01T00:00:00Z", std::nullopt});
       }},
      {"diagnostics bundle", "fsync", kBundleName,
       [] {
         DiagnosticExportResult r = bundle(kBundleName, "PK\x03\x04 bundle bytes");
         (void)save_diagnostic_bundle(r, downloads());
       }},
  };
  return all;
}

const Writer* g_writer = nullptr;

int kill_hook(std::string_view step, const fs::path& path) {
  if (step == g_writer->step && path.filename() == g_writer->file_name) ::raise(SIGKILL);
  return 0;
}

TEST(LeftoverKillChild, Run) {
  const char* name = std::getenv(kChildVar);
  if (!name) return;  // only a child started below does anything here
  for (const Writer& w : writers()) {
    if (w.name == std::string(name)) g_writer = &w;
  }
  ASSERT_NE(g_writer, nullptr) << name;
  test::ScopedFaultHook kills(kill_hook);
  g_writer->write();
  FAIL() << "the write never reached " << g_writer->step << " " << g_writer->file_name;
}

void run_child_until_killed(test::TempHome& home, const std::string& writer) {
  home.set_env(kChildVar, writer);
  auto self = os::current_executable();
  ASSERT_TRUE(self.ok());
  os::CapturedRun run = os::run_captured({self->string(), {"--gtest_filter=LeftoverKillChild.Run"}},
                                         std::chrono::seconds(60), 1 << 16);
  home.set_env(kChildVar, std::nullopt);
  ASSERT_FALSE(run.spawn_error) << *run.spawn_error;
  ASSERT_TRUE(run.status);
  ASSERT_EQ(*run.status, (os::ExitStatus{true, SIGKILL})) << run.out << run.err;
}

std::set<fs::path> files_in(const fs::path& folder) {
  std::set<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path());
  return out;
}

TEST(Leftovers, AKilledWriteLeavesNothingPastTheNextStartOrWrite) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const std::string uuid = "0b6c3f0e-5f3a-4f7e-9d1e-2f4c1a7b9e01";
  struct Case {
    const char* writer;
    std::function<fs::path(const test::TempHome&)> folder;
    // Names the program never makes there; they stay.
    std::vector<std::string> look_alikes;
    // What removes the leftover: the start unless told.
    bool by_next_export = false;
  };
  const Case cases[] = {
      {"refreshed login",
       [](const test::TempHome&) { return codex_dir(); },
       {".history.jsonl." + hex + ".tmp", "auth.json.tmp", ".auth.json." + hex + ".tmp.keep"}},
      {"appearance state",
       [](const test::TempHome&) { return state_dir(); },
       {".appearance.json." + hex.substr(2) + ".tmp", "appearance.json.bak"}},
      {"key file",
       [](const test::TempHome& home) { return key_dir(home); },
       {"user.key.tmp-0123", "user.key.tmp-0123456789ABCDEF", "user.key.bak"}},
      {"update receipt",
       [](const test::TempHome&) { return receipt().parent_path(); },
       {".update-state-" + uuid.substr(1) + ".tmp", ".update-state.json.tmp"}},
      {"diagnostics bundle",
       [](const test::TempHome&) { return downloads(); },
       {".report.pdf." + hex + ".tmp", ".diagnostics-x.zip." + hex + ".tmp",
        "diagnostics-CA-1767225600-0A1B2C3D.zip.part"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    test::TempHome home;
    test::LoopbackServer token_endpoint;
    token_endpoint.on("POST", "/oauth/token",
                      test::json(200, R"({"access_token":"new-at","refresh_token":"new-rt"})"));
    home.set_env(kTokenUrlVar, token_endpoint.url() + "/oauth/token");
    const std::string login = R"({"tokens":{"access_token":"old-at","refresh_token":"old-rt"}})";
    test::write_text(codex_dir() / "auth.json", login);
    const fs::path folder = c.folder(home);
    for (const std::string& name : c.look_alikes) test::write_text(folder / name, "user");
    // As the program makes its folders (the key's is refused otherwise).
    fs::permissions(folder, fs::perms::owner_all);
    const std::set<fs::path> before = files_in(folder);

    run_child_until_killed(home, c.writer);
    if (testing::Test::HasFatalFailure()) return;
    std::set<fs::path> leftovers;
    for (const fs::path& p : files_in(folder)) {
      if (!before.count(p)) leftovers.insert(p);
    }
    ASSERT_EQ(leftovers.size(), 1u) << "the kill left no temp file";
    if (std::string(c.writer) == "refreshed login") {
      // What the kill would keep on disk for ever: the new refresh token.
      EXPECT_NE(test::read_text(*leftovers.begin()).find("new-rt"), std::string::npos);
      EXPECT_EQ(test::read_text(codex_dir() / "auth.json"), login);
    }

    if (c.by_next_export) {
      DiagnosticExportResult next = bundle("diagnostics-CA-1767225601-0A1B2C3E.zip", "PK next");
      ASSERT_TRUE(save_diagnostic_bundle(next, downloads()).ok());
    } else {
      WindowlessApp app;
      setup_app(app);
    }
    for (const fs::path& p : leftovers) EXPECT_FALSE(fs::exists(p)) << "left: " << p;
    for (const std::string& name : c.look_alikes) {
      EXPECT_EQ(test::read_text(folder / name), "user") << name;
    }
  }
}

// A kill between the key's link and the removal of its temp file leaves the
// key published and the temp file (the same key) beside it; no step of the
// file system layer lies between, so the leftover is planted.
TEST(Leftovers, AKeyTempFileBesideThePublishedKeyGoesAtStart) {
  test::TempHome home;
  auto blob = os::seal("gateway key");
  ASSERT_TRUE(blob.ok()) << blob.error();
  const fs::path key = key_dir(home) / "user.key";
  const fs::path temp = key_dir(home) / "user.key.tmp-0123456789abcdef";
  fs::copy_file(key, temp);
  WindowlessApp app;
  setup_app(app);
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(files_in(key_dir(home)), std::set<fs::path>{key});
  auto back = os::open(*blob);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, "gateway key");
}

}  // namespace
}  // namespace helmwise::desktop
