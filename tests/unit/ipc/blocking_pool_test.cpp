#include "ipc/blocking_pool.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

namespace helmwise::ipc {
namespace {
using namespace std::chrono_literals;

// Jobs spawned back to back while one thread idles: the second must not
// wait for the first (a long command) to end.
TEST(BlockingPool, JobsSpawnedTogetherRunSideBySide) {
  BlockingPool pool(8);
  for (int round = 0; round < 20; ++round) {
    // Leave exactly one idle thread behind.
    pool.spawn([] {});
    pool.wait_until_idle();

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> second_ran;
    pool.spawn([released] { released.wait(); });
    pool.spawn([&second_ran] { second_ran.set_value(); });
    bool side_by_side = second_ran.get_future().wait_for(5s) == std::future_status::ready;
    release.set_value();
    pool.wait_until_idle();
    ASSERT_TRUE(side_by_side) << "round " << round;
  }
}

}  // namespace
}  // namespace helmwise::ipc
