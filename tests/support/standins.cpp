/*
 * Puts substitute programs within a test's reach and reads back what they were asked. The
 * constructor prepares a folder inside the test's home and exports its path; after that the two
 * sides talk through files there: the scenario and the flag files go out, the call log comes back.
 * The log is read afresh on each query, so an answer reflects what was written by that moment. The
 * free functions build the package evidence, executables and search path that such a test sets up.
 */
#include "support/standins.h"

#include <fstream>
#include <sstream>

#include "os/fs.h"

namespace helmwise::test {

namespace fs = std::filesystem;

Standins::Standins(TempHome& home) : dir_(home.root() / "standins") {
  fs::create_directories(dir_);
  // An unset or empty PATH adds no colon, because an empty PATH element would mean the current
  // directory.
  const auto path = os::get_env("PATH");
  home.set_env("PATH", bin_dir().string() + (path && !path->empty() ? ":" + *path : ""));
  home.set_env("HELMWISE_STANDIN_DIR", dir_.string());
}

fs::path Standins::bin_dir() { return HELMWISE_STANDIN_BIN; }

void Standins::set_scenario(const nlohmann::json& scenario) {
  write_text(dir_ / "scenario.json", scenario.dump(2));
}

std::vector<nlohmann::json> Standins::calls() const {
  std::vector<nlohmann::json> out;
  // With no log yet the stream fails to open, the loop ends at once and the result is empty.
  std::ifstream in(dir_ / "calls.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

std::vector<nlohmann::json> Standins::calls_of(std::string_view program,
                                               std::string_view kind) const {
  std::vector<nlohmann::json> out;
  for (auto& call : calls()) {
    // A missing key counts as an empty string, so a record without a kind is dropped only when a
    // kind is asked for.
    if (call.value("program", "") != program) continue;
    if (!kind.empty() && call.value("kind", "") != kind) continue;
    out.push_back(std::move(call));
  }
  return out;
}

void Standins::release(std::string_view flag) const { write_text(dir_ / std::string(flag), ""); }

fs::path Standins::install_copy(const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  const fs::path target = folder / name;
  fs::copy_file(bin_dir() / "powershell.exe", target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms::owner_all, fs::perm_options::add);
  return target;
}

nlohmann::json trusted_evidence(const fs::path& executable_path) {
  nlohmann::json e = nlohmann::json::object();
  e["name"] = "OpenAI.Codex";
  e["publisher"] = "CN=50BDFD77-8903-4850-9FFE-6E8522F64D5B";
  e["publisherId"] = "2p2nqsd0c76g0";
  e["packageFamilyName"] = "OpenAI.Codex_2p2nqsd0c76g0";
  e["version"] = "26.1203.1410.0";
  e["status"] = "Ok";
  e["signatureKind"] = "Store";
  e["architecture"] = "X64";
  e["appId"] = "App";
  e["executable"] = "app\\ChatGPT.exe";
  e["executablePath"] = executable_path.string();
  e["manifestError"] = "";
  return e;
}

nlohmann::json evidence_response(const nlohmann::json& evidence) {
  return {{"stdout", evidence.dump() + "\r\n"}};
}

fs::path make_codex_executable(const fs::path& root) {
  const fs::path exe = root / "WindowsApps" / "OpenAI.Codex_26.1203.1410.0_x64__2p2nqsd0c76g0" /
                       "app" / "ChatGPT.exe";
  write_text(exe, "stand-in Codex");
  return exe;
}

fs::path use_codex_cli_road(TempHome& home) {
  const fs::path bin = home.root() / "cli-bin";
  fs::create_directories(bin);
  home.set_env("PATH", bin.string() + ":/usr/bin:/bin");
  return bin;
}

fs::path codex_cli_script(const fs::path& file, const std::string& body) {
  write_text(file, "#!/bin/sh\n" + body);
  // This replaces the whole mode, so the umask has no say.
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return file;
}

}  // namespace helmwise::test
