#include "desktop/single_instance_plugin.h"

#include "desktop/trace.h"

namespace helmwise::desktop {

SingleInstancePlugin::SingleInstancePlugin(int listener_fd, SecondLaunchCallback callback)
    : listener_fd_(listener_fd), callback_(std::move(callback)) {}

Status SingleInstancePlugin::attach(App& app) {
  if (listener_fd_ < 0) return failure("no single-instance socket");
  listener_ = std::make_unique<os::InstanceListener>(listener_fd_, [&app, this] {
    app.post([&app, this] {
      trace("second launch");
      callback_(app, {}, {});
    });
  });
  listener_fd_ = -1;
  return {};
}

}  // namespace helmwise::desktop
