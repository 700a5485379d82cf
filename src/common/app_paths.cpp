/*
 * Works out where the program's files live from environment variables, by joining paths and
 * without reading the files themselves. Home and the local data folder become an AppPaths, and the
 * lock folder is derived from that, so a change to the layout in resolve_app_paths moves the lock
 * too. open_run_folder is the one step here that makes a folder.
 */
#include "common/app_paths.h"

#include "common/atomic_write.h"
#include "common/failure_texts.h"
#include "os/fs.h"
#include "os/utf8.h"

namespace helmwise {
namespace {
Result<std::filesystem::path> home_folder() {
  if (auto v = os::folder_from_env("USERPROFILE")) return *v;
  if (auto v = os::folder_from_env("HOME")) return *v;
  return failure(kNoHome);
}

// Codex reads its files, config.toml included, from CODEX_HOME when set.
std::filesystem::path codex_home_under(const std::filesystem::path& home) {
  if (auto v = os::folder_from_env("CODEX_HOME")) return *v;
  return home / ".codex";
}
}  // namespace

Result<AppPaths> resolve_app_paths() {
  auto home = home_folder();
  if (!home) return std::move(home).take_failure();
  std::filesystem::path local;
  if (auto v = os::folder_from_env("LOCALAPPDATA")) {
    local = *v;
  } else if (auto x = os::folder_from_env("XDG_DATA_HOME")) {
    local = *x;
  } else {
    local = *home / ".local" / "share";
  }
  return AppPaths{local / "Helmwise" / "runtime", codex_home_under(*home) / "config.toml"};
}

Result<std::filesystem::path> resolve_lock_folder() {
  auto paths = resolve_app_paths();
  if (!paths) return std::move(paths).take_failure();
  // Undoes the two parts resolve_app_paths added: /home/u/.local/share/Helmwise/runtime goes up to
  // /home/u/.local/share, giving /home/u/.local/share/Helmwise-run. Another level in stateDir must
  // be matched here.
  return paths->stateDir.parent_path().parent_path() / kRunFolderBesideData;
}

Result<os::PrivateFolder> open_run_folder() {
  if (auto runtime = os::folder_from_env("XDG_RUNTIME_DIR")) {
    // Only a runtime folder nobody else can reach keeps the guard out of
    // other users' hands; a shared or foreign one is passed over.
    if (os::open_private_folder(*runtime))
      return os::make_private_folder(*runtime / kRunFolderName);
  }
  // Reached only when XDG_RUNTIME_DIR is unset or did not open as private; if it did open, a
  // failure to make the subfolder is returned, not retried here.
  auto folder = resolve_lock_folder();
  if (!folder) return std::move(folder).take_failure();
  return os::make_private_folder(*folder);
}

Status require_utf8_paths(const AppPaths& paths) {
  const std::filesystem::path codex_folder = paths.codexConfigPath.parent_path();
  // Folders come first so that the message names the folder when it holds the bad bytes; the later
  // check can then fail only on the file name.
  for (const std::filesystem::path* folder : {&paths.stateDir, &codex_folder}) {
    if (!os::is_valid_utf8(folder->native())) {
      return failure(kPathNotUtf8Error + path_to_text(*folder));
    }
  }
  if (!os::is_valid_utf8(paths.codexConfigPath.native())) {
    return failure(kPathNotUtf8Error + path_to_text(paths.codexConfigPath));
  }
  return {};
}

Result<std::filesystem::path> resolve_codex_home() {
  // Returns before home is looked up, so unlike resolve_app_paths this succeeds without a home.
  if (auto v = os::folder_from_env("CODEX_HOME")) return *v;
  auto home = home_folder();
  if (!home) return home;
  return *home / ".codex";
}

std::vector<ManagedFile> managed_file_set(const AppPaths& paths) {
  return {
      {"codex-config", paths.codexConfigPath},
      {"runtime-state", paths.stateDir / kInstallStateFile},
      {"model-catalog", paths.stateDir / kModelCatalogFile},
      {"router-secret", paths.stateDir / kRouterSecretFile},
  };
}

}  // namespace helmwise
