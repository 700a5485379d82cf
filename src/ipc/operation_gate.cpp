/*
 * Admits one operation at a time by recording its name with a fresh token under a mutex. The guard
 * hands that token back on release, which lets the gate tell its present holder from an earlier
 * one.
 */
#include "ipc/operation_gate.h"

#include "ipc/failure_texts.h"

namespace helmwise::ipc {

OperationGuard::OperationGuard(OperationGuard&& other) noexcept
    : gate_(other.gate_), token_(other.token_) {
  other.gate_ = nullptr;
}

OperationGuard& OperationGuard::operator=(OperationGuard&& other) noexcept {
  if (this != &other) {
    // Overwriting gate_ without this would leave the gate it points to busy for good.
    release();
    gate_ = other.gate_;
    token_ = other.token_;
    other.gate_ = nullptr;
  }
  return *this;
}

void OperationGuard::release() {
  if (gate_) {
    gate_->release(token_);
    gate_ = nullptr;
  }
}

Result<OperationGuard> OperationGate::acquire(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (active_) return failure(kOperationBusy + active_->name);
  uint64_t token = next_token_++;
  active_ = Active{std::string(name), token};
  return OperationGuard(this, token);
}

void OperationGate::release(uint64_t token) {
  std::lock_guard lock(mutex_);
  // With token 2 admitted, a late release(1) matches nothing.
  if (active_ && active_->token == token) active_.reset();
}

std::optional<std::string> OperationGate::active_name() const {
  std::lock_guard lock(mutex_);
  if (!active_) return std::nullopt;
  return active_->name;
}

OperationGate& process_operation_gate() {
  static OperationGate gate;
  return gate;
}

}  // namespace helmwise::ipc
