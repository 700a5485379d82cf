#pragma once

#include <string>

#include "desktop/app.h"

namespace helmwise::desktop {

// An application without a window or an event loop, for the steps that run
// on the application handle.
class WindowlessApp final : public App {
 public:
  WindowlessApp() : App(Context{}) {}

 protected:
  bool init_impl(int&, char**&) override { return true; }
  Status open_window_impl() override { return {}; }
  void run_loop_impl() override {}
  void quit_impl() override {}
  void wake_impl() override {}
  void eval_impl(const std::string&) override {}
  Window* window_impl() override { return nullptr; }
};

}  // namespace helmwise::desktop
