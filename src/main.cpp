#include <cstdio>

#include "shell/app_entry.h"
#include "shell/token_helper.h"

int main(int argc, char** argv) {
  // Codex runs this executable for the gateway key: answer before anything
  // of the application (lock, window) is touched.
  if (auto code = helmwise::run_token_helper(argc, argv)) {
    std::fflush(stdout);
    std::fflush(stderr);
    return *code;
  }
  return helmwise::run_application(argc, argv);
}
