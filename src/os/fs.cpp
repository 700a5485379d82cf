/*
 * Finds folders and programs through environment variables, wraps std::filesystem removals and
 * copies so that errors come back as a Status, and holds the process-wide fault hook. Folder
 * lookups go from a named variable to a default under HOME by way of folder_from_env, so an empty
 * or relative value gives way to the next choice. The wrappers ask the hook first and touch the
 * disk only when it answers 0.
 */
#include "os/fs.h"

#include <atomic>
#include <cstdlib>
#include <system_error>

#include "os/utf8.h"

namespace helmwise::os {
namespace {
// Atomic because the hook may be set while other threads ask for it; null means that nothing is
// injected.
std::atomic<FaultHook> g_fault_hook{nullptr};

Result<std::filesystem::path> home_dir() {
  auto home = folder_from_env("HOME");
  if (!home) return failure("HOME is not set");
  return *home;
}

// HOME is looked up only when `var` gives no folder, so a missing HOME does no harm while the
// variable is set.
Result<std::filesystem::path> env_dir_or(const char* var, const char* fallback_under_home) {
  if (auto v = folder_from_env(var)) return *v;
  auto home = home_dir();
  if (!home) return home;
  return *home / fallback_under_home;
}
}  // namespace

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool names_existing_file(std::string_view path) {
  if (path.empty() || has_control_character(path)) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(path), ec);
}

std::optional<std::filesystem::path> folder_from_env(const char* name) {
  auto v = get_env(name);
  if (!v || v->empty()) return std::nullopt;
  std::filesystem::path path(*v);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

Status remove_entry(const std::filesystem::path& path) {
  if (int injected = fault_for("remove", path)) return failure(error_text(injected));
  std::error_code ec;
  std::filesystem::remove(path, ec);
  // A path with nothing at it leaves `ec` clear, so the return value of remove is not needed to
  // tell failure from absence.
  if (ec) return failure(error_text(ec.value()));
  return {};
}

Status remove_tree(const std::filesystem::path& path) {
  if (int injected = fault_for("remove", path)) return failure(error_text(injected));
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return failure(error_text(ec.value()));
  return {};
}

Status copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (int injected = fault_for("copy", to)) return failure(error_text(injected));
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return failure(error_text(ec.value()));
  return {};
}

void set_fault_hook(FaultHook hook) { g_fault_hook.store(hook); }

int fault_for(std::string_view step, const std::filesystem::path& path) {
  // Loaded once, so that the null test and the call see the same pointer even if the hook is
  // changed in between.
  FaultHook hook = g_fault_hook.load(std::memory_order_relaxed);
  return hook ? hook(step, path) : 0;
}

Result<std::filesystem::path> local_data_dir() {
  if (auto local = folder_from_env("LOCALAPPDATA")) return *local;
  return env_dir_or("XDG_DATA_HOME", ".local/share");
}

Result<std::filesystem::path> roaming_data_dir() {
  return env_dir_or("XDG_CONFIG_HOME", ".config");
}

// The desktop's own setting lives in user-dirs.dirs as
// XDG_DOWNLOAD_DIR="$HOME/Downloads"; only that form is honoured.
std::optional<std::filesystem::path> download_dir_from_user_dirs(
    const std::filesystem::path& home) {
  auto config = roaming_data_dir();
  if (!config) return std::nullopt;
  auto text = read_file(*config / "user-dirs.dirs");
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
    // The size test keeps the key's opening quote from passing as the closing one: a line that is
    // just the key would otherwise make the length below wrap around.
    if (line.rfind(kKey, 0) != 0 || line.size() < kKey.size() + 1 || line.back() != '"') continue;
    std::string_view value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
    // With a home of /home/u, "$HOME/Music" gives /home/u/Music. A value of neither accepted form
    // is passed over and later lines are still tried.
    if (value.rfind("$HOME/", 0) == 0) return home / std::string(value.substr(6));
    if (!value.empty() && value[0] == '/') return std::filesystem::path(std::string(value));
  }
  return std::nullopt;
}

Result<std::filesystem::path> downloads_dir() {
  if (auto v = folder_from_env("XDG_DOWNLOAD_DIR")) return *v;
  auto home = home_dir();
  if (!home) return home;
  if (auto configured = download_dir_from_user_dirs(*home)) return *configured;
  return *home / "Downloads";
}

std::optional<std::filesystem::path> find_on_path(std::string_view name, PathMatch match) {
  namespace fs = std::filesystem;
  const auto path = get_env("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty() && fs::path(folder).is_absolute()) {
      std::error_code ec;
      fs::path candidate = fs::path(folder) / name;
      if (match == PathMatch::regular_file) {
        if (fs::is_regular_file(candidate, ec)) return candidate;
      } else {
        // symlink_status looks at the link itself, so a dangling link is present; is_directory
        // follows links, so a link to a folder is passed over.
        const bool present = fs::symlink_status(candidate, ec).type() != fs::file_type::not_found;
        if (present && !ec && !fs::is_directory(candidate, ec)) return candidate;
      }
    }
    // Tested after the folder is tried, so that the last entry, which has no colon behind it, is
    // searched too.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace helmwise::os
