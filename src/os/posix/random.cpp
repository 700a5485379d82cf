/*
 * Fills the whole buffer with kernel randomness or aborts the process, so callers have no error to
 * check.
 */
#include "os/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace helmwise::os {

void random_bytes(void* out, std::size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("kernel random source unavailable\n", stderr);
      std::abort();
    }
    // One call may fill only part of the request.
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

}  // namespace helmwise::os
