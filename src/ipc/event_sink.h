#pragma once

#include <string>

#include "common/strict_json.h"

namespace helmwise::ipc {

// Where a subsystem's progress goes: one named JSON event at a time, queued
// to the page in order. Callable from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const std::string& event, const json::Value& payload) = 0;
};

// The one thing a subsystem may ask of the application beyond events: to
// end with an exit code (the uninstall hand-off). Callable from any thread.
class AppExit {
 public:
  virtual ~AppExit() = default;
  virtual void exit(int code) = 0;
};

}  // namespace helmwise::ipc
