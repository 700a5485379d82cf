#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/strict_json.h"
#include "ipc/event_sink.h"

namespace helmwise::ipc {

// Settles the page's promise exactly once. A rejection carries either an
// error object or a plain text (the framework's own refusals).
class Resolver {
 public:
  using Settle = std::function<void(bool ok, json::Value payload)>;
  explicit Resolver(Settle settle) : settle_(std::move(settle)) {}
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  // A task dropped without an answer still settles the promise.
  ~Resolver();

  void resolve(json::Value value) { settle(true, std::move(value)); }
  void reject(json::Value error) { settle(false, std::move(error)); }
  bool settled() const { return settled_.load(); }

 private:
  void settle(bool ok, json::Value payload);
  Settle settle_;
  std::atomic<bool> settled_{false};
};

// One call from the page.
struct Invocation {
  std::string name;
  json::Value args = json::Value::object();
  bool bytes_payload = false;  // the call carried raw bytes instead of a JSON object
  std::shared_ptr<Resolver> resolver;
};

// What the command layer may ask of the running application: events, exit
// and restart. Subsystems get only the part they need (EventSink, AppExit).
class AppHandle : public EventSink, public AppExit {
 public:
  virtual void restart() = 0;
};

}  // namespace helmwise::ipc
