#pragma once

#include <functional>

namespace helmwise::test {

// Runs `body` in a child process as the unprivileged user and group 65534
// (the caller must be root) and returns its result: the child's exit code,
// 90 when it could not change user, -1 when it did not exit.
int as_other_user(const std::function<int()>& body);

}  // namespace helmwise::test
