#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/strict_json.h"
#include "ipc/invocation.h"

namespace helmwise::test {

// An application handle that records what the code under test asks of it.
// Safe to use from several threads (installer reader threads emit too).
class RecordingApp final : public ipc::AppHandle {
 public:
  struct Event {
    std::string name;
    json::Value payload;
  };

  void emit(const std::string& event, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({event, payload});
  }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_codes_.push_back(code);
    changed_.notify_all();
  }
  void restart() override {
    std::lock_guard lock(mutex_);
    ++restarts_;
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The payloads of one event name, oldest first.
  std::vector<json::Value> payloads(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<json::Value> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  // The "installer-log" lines, oldest first.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    for (const auto& p : payloads("installer-log")) out.push_back(p.get<std::string>());
    return out;
  }
  std::vector<int> exit_codes() const {
    std::lock_guard lock(mutex_);
    return exit_codes_;
  }
  // Waits up to `timeout` for the first exit request.
  template <class Duration>
  std::optional<int> wait_for_exit(Duration timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !exit_codes_.empty(); }))
      return std::nullopt;
    return exit_codes_.front();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<int> exit_codes_;
  int restarts_ = 0;
};

}  // namespace helmwise::test
