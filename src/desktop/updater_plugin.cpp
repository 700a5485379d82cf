/*
 * Registers the updater plugin only when a configuration exists, and hands the state over last
 * because a failed registration still changes it.
 */
#include "desktop/updater_plugin.h"

#include <utility>

#include "updater/failure_texts.h"

namespace helmwise::desktop {

void join_updater(App& app, HelmwiseUpdaterState state, std::unique_ptr<Plugin> plugin) {
  if (state.config) {
    if (Status registered = app.register_plugin(std::move(plugin)); !registered) {
      mark_updater_unconfigured(state, kUpdaterPluginFailed + registered.error());
    }
  }
  app.manage(std::move(state));
}

}  // namespace helmwise::desktop
