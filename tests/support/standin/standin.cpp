// One stand-in for the Windows programs the app starts (powershell.exe,
// winget, explorer.exe, uninstall.exe, or any name it is copied to). It
// answers from HELMWISE_STANDIN_DIR/scenario.json by the name it was started
// under and records every call in HELMWISE_STANDIN_DIR/calls.jsonl.
//
// A response is {"stdout": text or [lines], "stderr": ..., "exit": n,
// "sleep_ms": n, "wait_for": "file"}; a list of responses answers the n-th
// call of its kind with the n-th entry (the last one repeats). PowerShell
// answers by what its -Command script does: "evidence", "stop", "activate",
// "listener" or "other". The stop script is carried out against the
// scenario's "processes" and the stopped ids are recorded; the listener
// check against its "listeners" when the scenario has them.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string script_kind(const std::string& script) {
  if (script.find("Get-AppxPackage") != std::string::npos) return "evidence";
  // The listener check also reads Win32_Process, so it is told apart first.
  if (script.find("Get-NetTCPConnection") != std::string::npos) return "listener";
  if (script.find("Win32_Process") != std::string::npos) return "stop";
  if (script.find("IApplicationActivationManager") != std::string::npos) return "activate";
  return "other";
}

// Length of the single-quote character PowerShell accepts at s[i] (' and
// U+2018..U+201B), or 0.
std::size_t quote_length(const std::string& s, std::size_t i) {
  if (s[i] == '\'') return 1;
  if (i + 2 < s.size() && s[i] == '\xE2' && s[i + 1] == '\x80' &&
      static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
      static_cast<unsigned char>(s[i + 2]) <= 0x9B) {
    return 3;
  }
  return 0;
}

// The text of `$expected = '...'` read as PowerShell reads a single-quoted
// string: any quote kind ends it, the same quote twice stands for one.
std::string expected_path(const std::string& script) {
  const std::string marker = "$expected = '";
  auto at = script.find(marker);
  if (at == std::string::npos) return {};
  std::string out;
  for (std::size_t i = at + marker.size(); i < script.size(); ++i) {
    const std::size_t n = quote_length(script, i);
    if (n > 0) {
      if (i + n < script.size() && quote_length(script, i + n) > 0) {
        out.append(script, i, n);
        i += n + quote_length(script, i + n) - 1;
        continue;
      }
      break;
    }
    out += script[i];
  }
  return out;
}

void write_stream(FILE* stream, const json& value) {
  if (value.is_string()) {
    std::fputs(value.get<std::string>().c_str(), stream);
  } else if (value.is_array()) {
    for (const auto& line : value) {
      std::fputs(line.get<std::string>().c_str(), stream);
      std::fputc('\n', stream);
      std::fflush(stream);
    }
  }
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir_env = std::getenv("HELMWISE_STANDIN_DIR");
  if (dir_env == nullptr || *dir_env == '\0') {
    std::fprintf(stderr, "HELMWISE_STANDIN_DIR is not set\n");
    return 97;
  }
  const fs::path dir = dir_env;
  const std::string program = fs::path(argv[0]).filename().string();
  std::vector<std::string> args(argv + 1, argv + argc);

  json scenario = json::object();
  if (fs::exists(dir / "scenario.json")) scenario = json::parse(read_all(dir / "scenario.json"));

  std::string kind;
  std::string script;
  if (program.rfind("powershell", 0) == 0) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-Command") script = args[i + 1];
    }
    kind = script_kind(script);
  }

  json record = {{"program", program}, {"args", args}};
  if (!kind.empty()) record["kind"] = kind;

  json response = json::object();
  json source = scenario.contains(program) ? scenario[program] : json(nullptr);
  if (!kind.empty() && source.is_object() && source.contains(kind))
    source = source[kind];
  else if (!kind.empty())
    source = nullptr;

  if (kind == "stop") {
    const std::string expected = lower_ascii(expected_path(script));
    json stopped = json::array();
    for (const auto& process : scenario.value("processes", json::array())) {
      if (process.value("name", "ChatGPT.exe") != "ChatGPT.exe") continue;
      if (lower_ascii(process.value("path", "")) == expected)
        stopped.push_back(process.value("pid", 0));
    }
    record["stopped"] = stopped;
  }

  // The listener check is carried out against the scenario's "listeners"
  // ({"port", "pid", "path"}), as Windows would answer it.
  if (kind == "listener" && scenario.contains("listeners")) {
    const std::string marker = "-LocalPort ";
    const auto at = script.find(marker);
    const int port = at == std::string::npos ? -1 : std::atoi(script.c_str() + at + marker.size());
    std::vector<json> owners;
    for (const auto& listener : scenario["listeners"]) {
      if (listener.value("port", 0) != port) continue;
      bool seen = false;
      for (const auto& owner : owners)
        seen = seen || owner.value("pid", 0) == listener.value("pid", 0);
      if (!seen) owners.push_back(listener);
    }
    if (owners.empty()) {
      response = {{"stderr", "No matching MSFT_NetTCPConnection objects found\n"}, {"exit", 1}};
    } else if (owners.size() != 1) {
      response = {{"stderr", "Unexpected listener count\n"}, {"exit", 1}};
    } else if (owners[0].value("path", "").empty() ||
               lower_ascii(owners[0].value("path", "")) != lower_ascii(expected_path(script))) {
      response = {{"stderr", "Listener owner is not the verified ChatGPT executable\n"},
                  {"exit", 1}};
    } else {
      response = {{"stdout", "OK\r\n"}};
    }
    source = nullptr;
  }

  // Count earlier calls of this kind and record this one under one lock, so
  // parallel callers each get their own position in a response list.
  const int lock = ::open((dir / "calls.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  std::size_t index = 0;
  {
    std::ifstream calls(dir / "calls.jsonl");
    std::string line;
    while (std::getline(calls, line)) {
      if (line.empty()) continue;
      json earlier = json::parse(line, nullptr, false);
      if (earlier.is_discarded()) continue;
      if (earlier.value("program", "") == program && earlier.value("kind", "") == kind) ++index;
    }
  }
  {
    std::ofstream calls(dir / "calls.jsonl", std::ios::app | std::ios::binary);
    calls << record.dump() << '\n';
  }
  if (lock >= 0) ::close(lock);

  if (source.is_array() && !source.empty()) {
    response = source[std::min(index, source.size() - 1)];
  } else if (source.is_object()) {
    response = source;
  }

  if (response.contains("wait_for")) {
    const fs::path flag = dir / response["wait_for"].get<std::string>();
    for (int i = 0; i < 6000 && !fs::exists(flag); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (response.contains("sleep_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(response["sleep_ms"].get<int>()));
  }
  if (response.contains("stdout")) write_stream(stdout, response["stdout"]);
  if (response.contains("stderr")) write_stream(stderr, response["stderr"]);
  return response.value("exit", 0);
}
