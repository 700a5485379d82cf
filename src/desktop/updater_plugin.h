#pragma once

#include <memory>
#include <string_view>

#include "desktop/app.h"
#include "updater/updater_state.h"

namespace helmwise::desktop {

// The updater's place among the application's plugins: present exactly when
// the build carries a complete update configuration. The five update
// commands are rows of the command table and use the managed
// HelmwiseUpdaterState.
class UpdaterPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
};

// The updater's part of the set-up step: with a configuration, `plugin` is
// registered, and a failed registration leaves the updater not configured
// ("updater 插件初始化失败: " and the reason) while the application goes on.
// The state is managed in every case, so the update commands can answer.
void join_updater(App& app, HelmwiseUpdaterState state, std::unique_ptr<Plugin> plugin);

}  // namespace helmwise::desktop
