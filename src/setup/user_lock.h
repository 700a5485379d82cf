#pragma once

#include <chrono>
#include <optional>

#include "os/clock.h"
#include "os/private_folder.h"
#include "os/result.h"

namespace helmwise {

// One writer per user. The operation gate keeps the operations of one
// process apart; this lock, a file in the lock folder (`resolve_lock_folder`),
// keeps those of the user's other processes out too (two windows on two
// displays share the state folder and Codex's files). Every gated operation
// holds it while it runs; the status read's recovery and the start's sweep
// of leftovers take it only when it is free.
//
// A lock that is there but cannot be had (the folder or the file a link,
// a FIFO, a folder, another user's, or refusing the lock) refuses the gated
// operation with kUserLockUnusableHead's text naming the path, and keeps
// housekeeping out: nothing runs unlocked beside it. Only without a data
// folder at all, where the user's processes share nothing, is nothing held
// and the caller let go on, as the gate alone would.
class UserLockHold {
 public:
  UserLockHold() = default;
  UserLockHold(UserLockHold&& other) noexcept;
  UserLockHold& operator=(UserLockHold&& other) noexcept;
  UserLockHold(const UserLockHold&) = delete;
  UserLockHold& operator=(const UserLockHold&) = delete;
  ~UserLockHold() { release(); }

  // Whether this hold keeps the lock file locked (false for a lock that
  // could not be had, and for the nested hold of `try_user_lock`).
  bool locks() const { return file_.is_open(); }
  void release();

 private:
  friend Result<UserLockHold> acquire_user_lock(std::chrono::nanoseconds, const os::Clock&);
  friend std::optional<UserLockHold> try_user_lock();
  explicit UserLockHold(os::LockFile file, bool owner);
  os::LockFile file_;
  bool owner_ = false;  // the hold of a gated operation, which its thread's recovery may use
};

inline constexpr std::chrono::seconds kUserLockWait{10};
inline constexpr const char* kUserLockFile = "operations.lock";
// Begins like the gate's own refusals, so it is classified and shown alike.
inline constexpr const char* kUserLockBusy = "OPERATION_BUSY: another Helmwise process";

// For a gated operation: waits up to `wait` (on `clock`) while another
// holder has the lock, then fails with kUserLockBusy; fails at once when
// the lock cannot be had.
Result<UserLockHold> acquire_user_lock(std::chrono::nanoseconds wait,
                                       const os::Clock& clock = os::system_clock_source());

// For housekeeping beside the operations: never waits. Nothing when another
// holder has the lock (an operation of this process on another thread
// included) or when the lock cannot be had; otherwise a hold for the
// caller's work. On the thread of the
// gated operation that holds it, an empty hold: the operation's own work
// may go on.
std::optional<UserLockHold> try_user_lock();

}  // namespace helmwise
