#pragma once

#include <filesystem>
#include <string>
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

// Where the running program keeps what only its own processes share (the
// single-instance guard, the lock that lets one process of the user at a
// time change the user's files): $XDG_RUNTIME_DIR/Helmwise when that folder
// is the user's own and private, else "Helmwise-run" beside the folder of
// Helmwise's data, so that deleting the data leaves a lock held there alone.
// Made 0700 and checked (the user's, not a link) on every call.
Result<os::PrivateFolder> open_run_folder();
inline constexpr const char* kRunFolderName = "Helmwise";
inline constexpr const char* kRunFolderBesideData = "Helmwise-run";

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
