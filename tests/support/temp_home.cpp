/*
 * Gives a test its own environment and file tree, and takes both away afterwards. The constructor
 * saves and clears a fixed list of variables and then points most of them into a new temporary
 * folder; set_env adds further variables to the same record. The destructor replays that record
 * and deletes the folder. The environment belongs to the whole process, so two of these alive at
 * once must be destroyed in reverse order.
 */
#include "support/temp_home.h"

#include <stdlib.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace helmwise::test {
namespace {
const char* const kManaged[] = {
    "HOME",           "USERPROFILE",    "LOCALAPPDATA",
    "CODEX_HOME",     "XDG_DATA_HOME",  "XDG_CONFIG_HOME",
    "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_DOWNLOAD_DIR",
    "HTTPS_PROXY",    "https_proxy",    "HTTP_PROXY",
    "http_proxy",     "ALL_PROXY",      "all_proxy",
    "NO_PROXY",       "no_proxy",       "XDG_RUNTIME_DIR",
};

std::filesystem::path make_temp_root() {
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and the
  // changed string is the result.
  std::string tmpl = (std::filesystem::temp_directory_path() / "helmwise-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}
}  // namespace

TempHome::TempHome() : root_(make_temp_root()) {
  for (const char* name : kManaged) {
    const char* v = getenv(name);
    // An empty optional marks a variable that was unset, which differs from one set to an empty
    // string.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    unsetenv(name);
  }
  std::filesystem::create_directories(home());
  std::filesystem::create_directories(local_app_data());
  setenv("HOME", home().c_str(), 1);
  setenv("LOCALAPPDATA", local_app_data().c_str(), 1);
  setenv("CODEX_HOME", codex_home().c_str(), 1);
  setenv("XDG_DATA_HOME", (root_ / "xdg-data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root_ / "xdg-config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root_ / "xdg-cache").c_str(), 1);
  setenv("XDG_STATE_HOME", (root_ / "xdg-state").c_str(), 1);
  setenv("XDG_DOWNLOAD_DIR", (root_ / "downloads").c_str(), 1);
  // The run folder, with the program's locks, is the test's own too: tests
  // side by side never wait for each other's operations.
  std::filesystem::create_directory(run_dir());
  // The umask affected the mode at creation; this makes it exactly 0700, as a runtime folder
  // requires.
  std::filesystem::permissions(run_dir(), std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", run_dir().c_str(), 1);
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void TempHome::set_env(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change saves the old value; a second save would record the test's own value as
  // the original.
  if (!saved_.count(name)) {
    const char* v = getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

void write_text(const std::filesystem::path& path, const std::string& bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write fixture " + path.string());
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace helmwise::test
