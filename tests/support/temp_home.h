#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace helmwise::test {

// A throw-away home for one test: HOME, LOCALAPPDATA, CODEX_HOME and the XDG
// folders (XDG_RUNTIME_DIR a private one) point into a fresh temporary folder, USERPROFILE and
// every proxy variable are unset. The previous environment comes back on destruction.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path local_app_data() const { return root_ / "local"; }
  std::filesystem::path codex_home() const { return root_ / "home" / ".codex"; }
  std::filesystem::path run_dir() const { return root_ / "run"; }

  // Sets or unsets a variable for the rest of the test (restored afterwards).
  void set_env(const std::string& name, const std::optional<std::string>& value);

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Writes a file, creating its folders. For fixtures.
void write_text(const std::filesystem::path& path, const std::string& bytes);
std::string read_text(const std::filesystem::path& path);

}  // namespace helmwise::test
