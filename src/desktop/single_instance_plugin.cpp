/*
 * Attaching hands the held socket to a listener whose handler only posts a task to the app. That
 * task runs the callback, so the app and this plugin must outlive both the listener and its queued
 * tasks.
 */
#include "desktop/single_instance_plugin.h"

#include "desktop/trace.h"

namespace helmwise::desktop {

SingleInstancePlugin::SingleInstancePlugin(os::File socket, SecondLaunchCallback callback)
    : socket_(std::move(socket)), callback_(std::move(callback)) {}

Status SingleInstancePlugin::attach(App& app) {
  if (!socket_.is_open()) return failure("no single-instance socket");
  listener_ = std::make_unique<os::InstanceListener>(std::move(socket_), [&app, this] {
    app.post([&app, this] {
      trace("second launch");
      callback_(app, {}, {});
    });
  });
  return {};
}

}  // namespace helmwise::desktop
