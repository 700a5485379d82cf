#pragma once

#include <cstddef>
#include <functional>

namespace helmwise::os {

// Runs `job` on a new thread with a stack of `stack_bytes` and waits for it;
// false when the thread could not be started.
bool run_on_stack(std::size_t stack_bytes, std::function<void()> job);

}  // namespace helmwise::os
