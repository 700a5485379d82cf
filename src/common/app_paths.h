#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "os/private_folder.h"
#include "os/result.h"

namespace helmwise {

struct AppPaths {
  std::filesystem::path stateDir;         // <local data>/Helmwise/runtime
  std::filesystem::path codexConfigPath;  // <codex home>/config.toml
};

// Home is USERPROFILE, else HOME; a variable that is empty or not an
// absolute path counts as unset (`os::folder_from_env`).
// Local data is LOCALAPPDATA, else XDG_DATA_HOME, else <home>/.local/share.
// Codex's config.toml lies in its home (`resolve_codex_home`), where Codex
// reads it. Creates nothing; fails without a home even when CODEX_HOME is set.
Result<AppPaths> resolve_app_paths();

// Where the running program keeps its single-instance guard:
// $XDG_RUNTIME_DIR/Helmwise when that folder is the user's own and private,
// else the lock folder below. Made 0700 and checked (the user's, not a
// link) on every call.
Result<os::PrivateFolder> open_run_folder();
inline constexpr const char* kRunFolderName = "Helmwise";

// Where the lock lies that lets one process of the user at a time change the
// user's files: "Helmwise-run" beside the folder of Helmwise's data, so that
// deleting the data leaves a lock held there alone. Never chosen by
// XDG_RUNTIME_DIR or another variable that two processes of one user may see
// differently (a desktop session and a shell after su or from cron): what
// decides is the data folder they share. Creates nothing.
Result<std::filesystem::path> resolve_lock_folder();
inline constexpr const char* kRunFolderBesideData = "Helmwise-run";

// The refusal of a gated operation whose lock cannot be had, around the path
// that stands in the way. Its head decides how it is classified, whatever
// the path holds.
inline constexpr std::string_view kUserLockUnusableHead = "Helmwise的锁文件无法使用：";
inline constexpr std::string_view kUserLockUnusableTail =
    "（不是当前用户的普通文件）。为避免与其他 Helmwise "
    "进程同时修改设置，本次操作未执行；请删除或移走该路径后重试。";

// Records keep paths as text, so a path that is not valid UTF-8 would not
// read back (the rollback would no longer find its files): every run that
// writes refuses such a state folder or Codex folder up front with
// kPathNotUtf8Error followed by the folder.
Status require_utf8_paths(const AppPaths& paths);
inline constexpr const char* kPathNotUtf8Error = "路径不是有效的 UTF-8，无法安全写入: ";

// Codex's own folder: CODEX_HOME when set to an absolute path, else <home>/.codex.
Result<std::filesystem::path> resolve_codex_home();

struct ManagedFile {
  std::string id;
  std::filesystem::path path;
};

// The files every configuration transaction snapshots, in this order:
// codex-config, runtime-state, model-catalog, router-secret.
std::vector<ManagedFile> managed_file_set(const AppPaths& paths);

inline constexpr const char* kInstallStateFile = "config.json";
inline constexpr const char* kModelCatalogFile = "models.json";
inline constexpr const char* kRouterSecretFile = "router-key.secret";

}  // namespace helmwise
