#pragma once

#include <cstddef>
#include <cstdint>

namespace helmwise::os {

// Fills the buffer from the kernel's cryptographic random source. The
// process stops when the kernel cannot deliver, as nothing sound can follow.
void random_bytes(void* out, std::size_t len);

}  // namespace helmwise::os
