#include "ipc/state_registry.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace helmwise::ipc {
namespace {

struct UpdaterState {
  std::string channel;
  std::unique_ptr<int> pending;  // move-only, like a state with its own handles
};

// Each type has its own slot; the first value of a type stays, at a fixed
// address, and a type never managed is not found.
TEST(StateRegistry, OneValuePerTypeFirstOneKept) {
  StateRegistry states;
  EXPECT_EQ(states.state<UpdaterState>(), nullptr);
  EXPECT_TRUE(states.manage(UpdaterState{"stable", std::make_unique<int>(7)}));
  EXPECT_TRUE(states.manage(std::string("text")));
  UpdaterState* held = states.state<UpdaterState>();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->channel, "stable");

  EXPECT_FALSE(states.manage(UpdaterState{"beta", nullptr}));
  EXPECT_EQ(states.state<UpdaterState>(), held);
  EXPECT_EQ(held->channel, "stable");
  ASSERT_NE(held->pending, nullptr);
  EXPECT_EQ(*held->pending, 7);

  ASSERT_NE(states.state<std::string>(), nullptr);
  EXPECT_EQ(*states.state<std::string>(), "text");
  EXPECT_EQ(states.state<int>(), nullptr);
}

}  // namespace
}  // namespace helmwise::ipc
