#include "desktop/updater_plugin.h"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "updater/failure_texts.h"
#include "updater/update_operations.h"
#include "windowless_app.h"

namespace helmwise::desktop {
namespace {

class RefusingPlugin final : public Plugin {
 public:
  explicit RefusingPlugin(bool* attached) : attached_(attached) {}
  std::string_view name() const override { return "updater"; }
  Status attach(App&) override {
    *attached_ = true;
    return failure("no runtime");
  }

 private:
  bool* attached_;
};

HelmwiseUpdaterState configured() {
  return build_updater_state({"https://updates.example.com/latest.json", "a2V5", "beta", false},
                             std::nullopt);
}

TEST(JoinUpdater, AFailedRegistrationLeavesTheUpdaterUnconfiguredNotTheApplication) {
  WindowlessApp app;
  bool attached = false;
  join_updater(app, configured(), std::make_unique<RefusingPlugin>(&attached));
  EXPECT_TRUE(attached);
  HelmwiseUpdaterState* state = app.state<HelmwiseUpdaterState>();
  ASSERT_NE(state, nullptr);
  EXPECT_FALSE(state->config);
  const UpdateStatus status = snapshot_update_status(*state);
  EXPECT_EQ(status.phase, UpdatePhase::not_configured);
  EXPECT_EQ(status.blockerCode, "UPDATE_NOT_CONFIGURED");
  EXPECT_EQ(status.blockerMessage, kUpdaterPluginFailed + std::string("no runtime"));
}

TEST(JoinUpdater, OnlyAConfiguredUpdaterRegistersItsPlugin) {
  for (bool with_config : {true, false}) {
    WindowlessApp app;
    bool attached = false;
    join_updater(app, with_config ? configured() : build_updater_state({}, std::nullopt),
                 std::make_unique<RefusingPlugin>(&attached));
    EXPECT_EQ(attached, with_config);
    ASSERT_NE(app.state<HelmwiseUpdaterState>(), nullptr) << "managed either way";
  }
  WindowlessApp app;
  join_updater(app, configured(), std::make_unique<UpdaterPlugin>());
  EXPECT_TRUE(app.state<HelmwiseUpdaterState>()->config);
}

}  // namespace
}  // namespace helmwise::desktop
