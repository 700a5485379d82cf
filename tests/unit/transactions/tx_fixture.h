#pragma once

// A temporary home whose state folder and Codex folder have non-ASCII names,
// and the three states of the managed files that the tests move between.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/app_paths.h"
#include "common/atomic_write.h"
#include "os/fs.h"
#include "support/fault_hook.h"
#include "support/temp_home.h"
#include "transactions/records.h"
#include "transactions/transaction.h"

namespace helmwise::test {

// One content per managed file in set order; nullopt: the file is absent.
using FileState = std::array<std::optional<std::string>, 4>;

inline std::string bytes(const char* data, std::size_t size) { return std::string(data, size); }

// Before anything: CRLF text, a missing catalog, a key with NUL bytes.
inline FileState state_zero() {
  return {"model = \"base\"\r\nprofile = \"默认\"\r\n", "{\n  \"v\": 0\n}\n", std::nullopt,
          bytes("\0k0\0", 4)};
}
// The state a transaction starts from: no config.json, an empty catalog.
inline FileState state_before() {
  return {"[model_providers.x]\r\nname = \"ü 路由\"\r\n", std::nullopt, "", bytes("\0\r\nk1\0", 6)};
}
// What a configure run writes: all four present.
inline FileState state_after() {
  return {"model = \"new\"\n", "{\"v\": 2}\n", "[]\n", bytes("k2\0\0\xff", 5)};
}

class TxHome {
 public:
  TxHome() {
    home_.set_env("HOME", (home_.root() / "家 ü").string());
    home_.set_env("LOCALAPPDATA", (home_.root() / "本地 データ").string());
    auto resolved = resolve_app_paths();
    EXPECT_TRUE(resolved.ok());
    paths_ = *resolved;
    files_ = managed_file_set(paths_);
  }

  const AppPaths& paths() const { return paths_; }
  const std::filesystem::path& state_dir() const { return paths_.stateDir; }
  const std::vector<ManagedFile>& files() const { return files_; }
  const std::filesystem::path& root() const { return home_.root(); }
  std::filesystem::path marker() const { return state_dir() / kActiveTransactionFile; }
  std::filesystem::path last() const { return state_dir() / kLastTransactionFile; }
  std::filesystem::path snapshot_dir(const std::string& id) const {
    return state_dir() / kSnapshotsFolder / id;
  }
  TempHome& home() { return home_; }

  void apply(const FileState& state) const {
    for (std::size_t i = 0; i < files_.size(); ++i) {
      std::error_code ec;
      if (state[i]) {
        write_text(files_[i].path, *state[i]);
      } else {
        std::filesystem::remove(files_[i].path, ec);
      }
    }
  }

  FileState current() const {
    FileState out;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      std::error_code ec;
      if (std::filesystem::symlink_status(files_[i].path, ec).type() !=
          std::filesystem::file_type::not_found) {
        out[i] = read_text(files_[i].path);
      }
    }
    return out;
  }

  // A whole transaction from the current files to `target`, committed.
  std::string commit_change(const FileState& target, const std::string& operation = "configure") {
    std::string id = "base-" + std::to_string(++counter_);
    auto open =
        begin_transaction(state_dir(), id, operation, "2026-01-01T00:00:00Z", "0.9.16", files_);
    EXPECT_TRUE(open.ok()) << open.error();
    open->manifest.status = TransactionStatus::Writing;
    EXPECT_TRUE(save_transaction_manifest(open->manifestPath, open->manifest).ok());
    apply(target);
    EXPECT_TRUE(commit_transaction(*open, "2026-01-01T00:00:01Z").ok());
    return id;
  }

 private:
  TempHome home_;
  AppPaths paths_;
  std::vector<ManagedFile> files_;
  int counter_ = 0;
};

inline bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace helmwise::test
