#include "ipc/operation_gate.h"
#include "ipc/failure_texts.h"

#include <gtest/gtest.h>

namespace helmwise::ipc {
namespace {

TEST(OperationGate, TokensBusyTextAndReleases) {
  OperationGate gate;
  auto first = gate.acquire("configure_codex");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->token(), 1u);

  // A refusal names the running operation and consumes no token.
  auto refused = gate.acquire("appearance_apply");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kOperationBusy + std::string("configure_codex"));

  OperationGuard held = std::move(*first);
  held.release();
  held.release();  // repeated release: nothing more happens
  EXPECT_EQ(gate.active_name(), std::nullopt);

  auto second = gate.acquire("appearance_apply");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->token(), 2u);

  // A stale token never frees an operation it did not start.
  gate.release(1);
  EXPECT_EQ(gate.active_name(), "appearance_apply");

  {
    OperationGuard scoped = std::move(*second);
  }  // destroyed on any path out: the gate is free again
  EXPECT_EQ(gate.active_name(), std::nullopt);
  EXPECT_EQ(gate.acquire("restart_chatgpt")->token(), 3u);
}

TEST(OperationGate, MovedGuardReleasesOnce) {
  OperationGate gate;
  auto a = gate.acquire("x");
  OperationGuard g1 = std::move(*a);
  OperationGuard g2;
  g2 = std::move(g1);
  g1.release();  // moved-from: no effect
  EXPECT_EQ(gate.active_name(), "x");
  g2.release();
  EXPECT_EQ(gate.active_name(), std::nullopt);
}

}  // namespace
}  // namespace helmwise::ipc
