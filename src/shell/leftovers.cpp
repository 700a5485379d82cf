#include "shell/leftovers.h"

#include <string_view>

#include "common/app_paths.h"
#include "common/atomic_write.h"
#include "os/secret_box.h"
#include "setup/user_lock.h"

namespace helmwise {
namespace {
void take(std::vector<std::filesystem::path>& into, std::vector<std::filesystem::path> more) {
  for (auto& path : more) into.push_back(std::move(path));
}
}  // namespace

std::vector<std::filesystem::path> remove_leftovers_at_start() {
  std::vector<std::filesystem::path> removed;
  // What looks left over may be the writes of another of the user's
  // processes at work right now: then the next start sweeps.
  auto hold = try_user_lock();
  if (!hold) return removed;
  if (auto paths = resolve_app_paths()) {
    // Everything of the writer's form in the state folder is the program's.
    take(removed, remove_stale_temp_files(paths->stateDir, [](std::string_view) { return true; }));
    // Codex's folder is Codex's: only the temp files of the two files the
    // program writes there (the refreshed login, the managed settings).
    take(removed,
         remove_stale_temp_files(paths->codexConfigPath.parent_path(), [](std::string_view name) {
           return name == "auth.json" || name == "config.toml";
         }));
  }
  take(removed, os::remove_leftover_key_files());
  return removed;
}

}  // namespace helmwise
