// Every command that changes Codex's settings or the state folder, run
// through the harness with Codex's folder or the state folder on a real small
// file system that is full, nearly full or read-only. After each failure:
// the key the token helper gives belongs to the gateway Codex's settings
// name (or it gives none), no file is half-written, and once the disk is
// sound again the command goes through.

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appearance/theme_id.h"
#include "appearance/theme_image.h"
#include "common/app_paths.h"
#include "common/strict_json.h"
#include "os/process.h"
#include "setup/install_state.h"
#include "setup/toml_edit.h"
#include "support/fake_gateway.h"
#include "support/harness_process.h"
#include "support/setup_fixture.h"
#include "support/standins.h"
#include "support/temp_home.h"
#include "transactions/failure_texts.h"
#include "unit/shell/codex_helper_call.h"

namespace helmwise {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDiskKeyA = "sk-disk-key-a-0123456789";
constexpr const char* kDiskKeyB = "sk-disk-key-b-9876543210";

// A tmpfs mounted over a folder for one case; unmounted when it goes.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=512k,mode=0700") == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

  // Leaves `kib` KiB free (0: none) with a filler file.
  void fill_to(std::uintmax_t kib) {
    struct statvfs sv {};
    ASSERT_EQ(::statvfs(dir_.c_str(), &sv), 0);
    const std::uintmax_t free_bytes = std::uintmax_t(sv.f_bavail) * sv.f_frsize;
    ASSERT_GE(free_bytes, kib * 1024);
    std::ofstream(filler(), std::ios::binary)
        << std::string(static_cast<std::size_t>(free_bytes - kib * 1024), 'f');
    ASSERT_EQ(::statvfs(dir_.c_str(), &sv), 0);
    ASSERT_EQ(std::uintmax_t(sv.f_bavail) * sv.f_frsize, kib * 1024);
  }
  void read_only(bool on) {
    const unsigned long flags = MS_REMOUNT | (on ? MS_RDONLY : 0);
    ASSERT_EQ(::mount(nullptr, dir_.c_str(), nullptr, flags, "size=512k,mode=0700"), 0)
        << std::strerror(errno);
  }
  void sound_again() {
    read_only(false);
    fs::remove(filler());
  }

 private:
  fs::path filler() const { return dir_ / "zz-disk-filler"; }

  fs::path dir_;
  bool mounted_ = false;
  std::string why_;
};

enum class Op { Setup, SecondSetup, Restore, Disconnect, LifecycleRestore, ImageImport };
enum class Where { CodexFolder, StateFolder };

struct DiskFault {
  const char* name;
  std::optional<std::uintmax_t> free_kib;  // none: read-only
};

constexpr DiskFault kDiskFaults[] = {
    {"0 B free", 0}, {"4 KiB free", 4}, {"8 KiB free", 8}, {"12 KiB free", 12}, {"read-only", {}}};

json::Value image_args() {
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x10\0\0\0\x08", 24);
  png.resize(64, '\0');
  json::Value request = json::Value::object();
  request["fileName"] = "sea.png";
  request["mimeType"] = "image/png";
  request["dataUrl"] = appearance::image_data_url("image/png", png);
  json::Value args = json::Value::object();
  args["request"] = request;
  return args;
}

std::string key_of(const std::string& base_url, const test::FakeGateway& a,
                   const test::FakeGateway& b) {
  if (base_url == a.base_url()) return kDiskKeyA;
  if (base_url == b.base_url()) return kDiskKeyB;
  return "<no key for " + base_url + ">";
}

// Every file below the folder with its bytes (the filler left out).
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().filename() != "zz-disk-filler") {
      out[fs::relative(e.path(), root).string()] = test::read_text(e.path());
    }
  }
  return out;
}

// One case: a home whose two folders are small file systems, two gateways,
// and the harness.
class DiskFaultCase {
 public:
  DiskFaultCase()
      : standins_(home_),
        codex_fs_(home_.codex_home()),
        state_fs_(home_.local_app_data() / "Helmwise" / "runtime") {
    standins_.set_scenario(test::trusted_codex_scenario(home_));
    a_.expect_key(kDiskKeyA);
    b_.expect_key(kDiskKeyB);
    test::serve_models_and_responses(a_, {"m-a"});
    test::serve_models_and_responses(b_, {"m-b"});
    paths_ = *resolve_app_paths();
  }

  bool mounted(std::string& why) const {
    why = !codex_fs_.mounted() ? codex_fs_.why() : state_fs_.why();
    return codex_fs_.mounted() && state_fs_.mounted();
  }
  SmallFileSystem& at(Where where) { return where == Where::CodexFolder ? codex_fs_ : state_fs_; }

  json::Value call(const std::string& cmd, const json::Value& args) {
    harness_.send(++id_, cmd, args);
    auto lines = harness_.read_until(test::HarnessProcess::answer_to(id_));
    if (lines.empty()) return json::Value();
    return lines.back();
  }
  bool setup(const test::FakeGateway& gw, const std::string& key) {
    json::Value answer = call("start_setup", setup_call_args(gw, key));
    return answer["ok"] == true && answer["value"]["success"] == true;
  }

  // What the case leaves in place before the command under test.
  void prepare(Op op) {
    if (op == Op::Setup) return;
    ASSERT_TRUE(setup(a_, kDiskKeyA));
    if (op == Op::Restore) {
      ASSERT_TRUE(setup(b_, kDiskKeyB));
    }
  }

  // The command under test: whether it succeeded, and the answer.
  std::pair<bool, json::Value> run(Op op) {
    json::Value answer;
    switch (op) {
      case Op::Setup:
        answer = call("start_setup", setup_call_args(a_, kDiskKeyA));
        break;
      case Op::SecondSetup:
        answer = call("start_setup", setup_call_args(b_, kDiskKeyB));
        break;
      case Op::Restore:
        answer = call("restore_codex_config", json::Value::object());
        break;
      case Op::Disconnect:
        answer = call("disconnect_router", json::Value::object());
        break;
      case Op::LifecycleRestore:
        answer = call("run_lifecycle_action", test::lifecycle_restore_args());
        break;
      case Op::ImageImport:
        answer = call("import_theme_image", image_args());
        break;
    }
    const bool setup = op == Op::Setup || op == Op::SecondSetup;
    const bool ok = answer["ok"] == true && (!setup || answer["value"]["success"] == true);
    return {ok, answer};
  }

  // The gateway Codex's settings should name once the command went through.
  const test::FakeGateway* gateway_after(Op op) const {
    switch (op) {
      case Op::SecondSetup:
        return &b_;
      case Op::Disconnect:
      case Op::LifecycleRestore:
        return nullptr;
      default:
        return &a_;
    }
  }

  // The token helper gives the key of the gateway the settings name, or
  // refuses with one line and prints nothing.
  void expect_helper_coherent(bool must_answer) {
    test::HelperAnswer h = test::ask_codex_helper(paths_.codexConfigPath);
    if (!h.configured) return;
    if (h.code == 0 || must_answer) {
      EXPECT_EQ(h.code, 0) << h.err;
      EXPECT_EQ(h.out, key_of(h.base_url, a_, b_) + "\n") << "settings name " << h.base_url;
      return;
    }
    EXPECT_EQ(h.code, 1);
    EXPECT_EQ(h.out, "");
    EXPECT_EQ(std::count(h.err.begin(), h.err.end(), '\n'), 1) << h.err;
    EXPECT_EQ(h.err.find("sk-disk"), std::string::npos);
  }

  // Whole files only: no temp file of the atomic writer, and each managed
  // file that is there reads as what it is.
  void expect_no_half_file() {
    for (const fs::path& root : {paths_.codexConfigPath.parent_path(), paths_.stateDir}) {
      for (const auto& [name, bytes] : files_below(root)) {
        EXPECT_FALSE(name.ends_with(".tmp")) << name;
      }
    }
    std::error_code ec;
    if (fs::exists(paths_.stateDir / kInstallStateFile, ec)) {
      auto state = read_install_state(paths_.stateDir);
      EXPECT_TRUE(state.ok()) << state.error();
    }
    if (fs::exists(paths_.stateDir / kModelCatalogFile, ec)) {
      auto catalog = json::read_document(test::read_text(paths_.stateDir / kModelCatalogFile));
      EXPECT_TRUE(catalog.ok()) << catalog.error();
    }
    // config.toml is parsed by ask_codex_helper.
  }

  // The four managed files, "" for absent.
  std::vector<std::string> managed() const {
    std::vector<std::string> out;
    for (const ManagedFile& f : managed_file_set(paths_)) {
      std::error_code ec;
      out.push_back(fs::exists(f.path, ec) ? test::read_text(f.path) : "");
    }
    return out;
  }

  const test::FakeGateway& a() const { return a_; }

 private:
  test::TempHome home_;
  test::Standins standins_;
  SmallFileSystem codex_fs_;
  SmallFileSystem state_fs_;
  test::FakeGateway a_;
  test::FakeGateway b_;
  AppPaths paths_;
  test::HarnessProcess harness_{HELMWISE_HARNESS};
  int id_ = 0;
};

// The code of the error a command answered (a rejection, or the failed
// setup run's error), "" for none.
std::string error_code(const json::Value& answer) {
  const json::Value& error = answer["ok"] == true && answer["value"].is_object()
                                 ? answer["value"]["error"]
                                 : answer["error"];
  if (!error.is_object() || !error["code"].is_string()) return "";
  return error["code"].get<std::string>();
}

std::string error_detail(const json::Value& answer) {
  const json::Value& error = answer["ok"] == true && answer["value"].is_object()
                                 ? answer["value"]["error"]
                                 : answer["error"];
  if (!error.is_object() || !error["technical"].is_object()) return "";
  return error["technical"].value("detail", "");
}

const char* op_name(Op op) {
  switch (op) {
    case Op::Setup:
      return "setup";
    case Op::SecondSetup:
      return "second setup";
    case Op::Restore:
      return "restore";
    case Op::Disconnect:
      return "disconnect";
    case Op::LifecycleRestore:
      return "lifecycle restore";
    case Op::ImageImport:
      return "image import";
  }
  return "?";
}

class DiskFaults : public ::testing::TestWithParam<Op> {};

TEST_P(DiskFaults, KeyMatchesTheGatewayNoHalfFileAndARetryGoesThrough) {
  const Op op = GetParam();
  for (Where where : {Where::CodexFolder, Where::StateFolder}) {
    for (const DiskFault& fault : kDiskFaults) {
      SCOPED_TRACE(std::string(op_name(op)) + ", " +
                   (where == Where::CodexFolder ? "Codex's folder " : "state folder ") +
                   fault.name);
      DiskFaultCase c;
      std::string why;
      if (!c.mounted(why)) GTEST_SKIP() << "cannot mount a small file system here: " << why;
      c.prepare(op);
      if (::testing::Test::HasFatalFailure()) return;
      const std::vector<std::string> before = c.managed();

      SmallFileSystem& small = c.at(where);
      if (fault.free_kib) {
        small.fill_to(*fault.free_kib);
      } else {
        small.read_only(true);
      }
      if (::testing::Test::HasFatalFailure()) return;
      auto [ok, answer] = c.run(op);
      c.expect_helper_coherent(false);
      c.expect_no_half_file();
      // A failure that left every managed file as it was is the command's
      // own failure, never a failed rollback. (Every failure of the restore
      // command carries the rollback's label and so its code; its text
      // still tells.)
      if (c.managed() == before && !ok) {
        EXPECT_NE(error_detail(answer).rfind(kRollbackFailed, 0), 0u) << to_compact_json(answer);
        if (op != Op::Restore) {
          EXPECT_NE(error_code(answer), "ROLLBACK_FAILED") << to_compact_json(answer);
        }
      }

      small.sound_again();
      if (!ok) {
        auto [retried, again] = c.run(op);
        EXPECT_TRUE(retried) << to_compact_json(again) << "\nfirst: " << to_compact_json(answer);
      }
      c.expect_no_half_file();
      c.expect_helper_coherent(true);
      test::HelperAnswer h = test::ask_codex_helper(resolve_app_paths()->codexConfigPath);
      const test::FakeGateway* expected = c.gateway_after(op);
      EXPECT_EQ(h.configured, expected != nullptr);
      if (expected) {
        EXPECT_EQ(h.base_url, expected->base_url());
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, DiskFaults,
                         ::testing::Values(Op::Setup, Op::SecondSetup, Op::Restore, Op::Disconnect,
                                           Op::LifecycleRestore, Op::ImageImport),
                         [](const ::testing::TestParamInfo<Op>& info) {
                           std::string name = op_name(info.param);
                           for (char& ch : name) {
                             if (ch == ' ') ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace helmwise
