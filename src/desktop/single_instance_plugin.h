#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.h"
#include "os/single_instance.h"

namespace helmwise::desktop {

// Another launch's request, as the callback sees it. The protocol carries
// no arguments, so both are empty.
using SecondLaunchCallback =
    std::function<void(App& app, const std::vector<std::string>& argv, const std::string& cwd)>;

// Serves the single-instance socket the entry took at start-up: each
// accepted request runs `callback` on the main thread.
class SingleInstancePlugin final : public Plugin {
 public:
  SingleInstancePlugin(os::File socket, SecondLaunchCallback callback);
  std::string_view name() const override { return "single-instance"; }
  Status attach(App& app) override;

 private:
  os::File socket_;
  SecondLaunchCallback callback_;
  std::unique_ptr<os::InstanceListener> listener_;
};

}  // namespace helmwise::desktop
