#include <openssl/crypto.h>

#include <iostream>

// The yardstick for the token helper's start: the least a program linked as
// the helper is (PIE, full RELRO, BIND_NOW, the shared C++ runtime and
// libcrypto) can do: one call into libcrypto, one into the C++ runtime.
int main() {
  if (OpenSSL_version_num() == 0) return 1;
  std::cout << "baseline-key\n";
  return 0;
}
