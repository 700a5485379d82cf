// The stand-in Codex app (support/standin_codex_app.h) as a program, for
// tests that drive Helmwise from outside its process:
//   helmwise_standin_codex_app STANDIN_DIR EXECUTABLE WORK_DIR
// It plays the calls the stand-ins record in STANDIN_DIR until its standard
// input ends, and prints one JSON line per event: {"event": "following"}
// once it watches, then "started", "stopped" and "failed" as they happen.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "support/standin_codex_app.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s STANDIN_DIR EXECUTABLE WORK_DIR\n", argv[0]);
    return 2;
  }
  std::mutex out;
  auto print = [&](const nlohmann::json& event) {
    std::lock_guard lock(out);
    std::cout << event.dump() << std::endl;
  };
  {
    helmwise::test::StandinCodexApp app(argv[1], argv[2], argv[3], print);
    print({{"event", "following"}});
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  }
  return 0;
}
