#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_home.h"

namespace helmwise::test {

// The stand-ins for powershell.exe, winget, explorer.exe and uninstall.exe
// (tests/support/standin/standin.cpp), put first on PATH for one test. They
// answer from a scenario and record each call with its arguments.
class Standins {
 public:
  // Creates <home>/standins, puts the stand-in folder first on PATH and
  // points the stand-ins at the new folder. An empty scenario answers every
  // call with no output and exit code 0.
  explicit Standins(TempHome& home);

  const std::filesystem::path& dir() const { return dir_; }
  // The folder with every stand-in under its Windows name.
  static std::filesystem::path bin_dir();

  // Replaces the scenario (see standin.cpp for its form).
  void set_scenario(const nlohmann::json& scenario);
  // Every recorded call, oldest first: {"program", "args", "kind"?, "stopped"?}.
  std::vector<nlohmann::json> calls() const;
  std::vector<nlohmann::json> calls_of(std::string_view program, std::string_view kind = {}) const;
  // Creates the file a response's "wait_for" waits for.
  void release(std::string_view flag) const;
  // Copies the stand-in executable to `folder/name` (for programs found
  // elsewhere than on PATH, such as an uninstaller beside an executable).
  static std::filesystem::path install_copy(const std::filesystem::path& folder,
                                            const std::string& name);

 private:
  std::filesystem::path dir_;
};

// Package evidence, as the evidence script prints it, of the official app
// with every check passing; `executable_path` should name an existing file.
nlohmann::json trusted_evidence(const std::filesystem::path& executable_path);
// A ready scenario response printing the evidence as one JSON line.
nlohmann::json evidence_response(const nlohmann::json& evidence);
// Creates the executable file the evidence points to, under `root`.
std::filesystem::path make_codex_executable(const std::filesystem::path& root);

// The Codex CLI road: PATH is <home>/cli-bin and the system's own tools, so
// powershell.exe is absent. Returns the folder, where `codex_cli_script` puts
// the `codex` stand-in.
std::filesystem::path use_codex_cli_road(TempHome& home);
// A `codex` stand-in: a shell script with `body` after "#!/bin/sh", mode
// 0755, at `file`. The road's usual one prints "codex-cli 0.177.3".
std::filesystem::path codex_cli_script(const std::filesystem::path& file,
                                       const std::string& body = "echo 'codex-cli 0.177.3'\n");

}  // namespace helmwise::test
