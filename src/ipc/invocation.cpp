/*
 * Passes on the first answer to a call and drops later ones; an unanswered Resolver rejects as it
 * dies.
 */
#include "ipc/invocation.h"

namespace helmwise::ipc {

Resolver::~Resolver() {
  if (!settled_.load()) settle(false, json::Value("command ended without an answer"));
}

void Resolver::settle(bool ok, json::Value payload) {
  bool expected = false;
  if (!settled_.compare_exchange_strong(expected, true)) return;
  if (settle_) settle_(ok, std::move(payload));
}

}  // namespace helmwise::ipc
