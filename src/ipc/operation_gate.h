#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "os/result.h"

namespace helmwise::ipc {

class OperationGate;

// Held by an admitted operation; releasing or destroying it frees the gate,
// but only while the gate still records this guard's token, so a stale or
// repeated release changes nothing.
class OperationGuard {
 public:
  OperationGuard() = default;
  OperationGuard(OperationGuard&& other) noexcept;
  OperationGuard& operator=(OperationGuard&& other) noexcept;
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;
  ~OperationGuard() { release(); }

  uint64_t token() const { return token_; }
  void release();

 private:
  friend class OperationGate;
  OperationGuard(OperationGate* gate, uint64_t token) : gate_(gate), token_(token) {}
  OperationGate* gate_ = nullptr;
  uint64_t token_ = 0;
};

// Admits one changing operation at a time and refuses every other at once
// with "OPERATION_BUSY: " and the running operation's name. It never queues:
// the page decides whether to try again.
class OperationGate {
 public:
  Result<OperationGuard> acquire(std::string_view name);
  void release(uint64_t token);
  std::optional<std::string> active_name() const;

 private:
  struct Active {
    std::string name;
    uint64_t token;
  };
  mutable std::mutex mutex_;
  std::optional<Active> active_;
  uint64_t next_token_ = 1;  // advanced under the lock: token order is admission order
};

// The process-wide gate every gated command takes.
OperationGate& process_operation_gate();

}  // namespace helmwise::ipc
