#include <cstdio>

#include "os/secret_box.h"
#include "shell/app_entry.h"
#include "shell/token_helper.h"

int main(int argc, char** argv) {
  // Codex runs this executable for the gateway key, often: answer before
  // anything of the application (lock, window) is touched, in a process that
  // asks of the crypto library only the key's cipher.
  if (helmwise::is_token_helper_call(argc, argv)) helmwise::os::use_short_lived_crypto();
  if (auto code = helmwise::run_token_helper(argc, argv)) {
    std::fflush(stdout);
    std::fflush(stderr);
    return *code;
  }
  return helmwise::run_application(argc, argv);
}
