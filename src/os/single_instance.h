#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "os/file.h"
#include "os/private_folder.h"

namespace helmwise::os {

// One instance per user and graphical session, kept in a folder only the
// user can reach, so another user can neither hold the guard nor keep the
// program from starting: a lock file whose holder is the running instance
// (the system frees it when the process ends, however it ends) and beside
// it the socket that instance listens on. Both are named after the guard's
// name and the display, so two displays of one user (two X servers, say)
// each get their own window.

// The display the window would open on: WAYLAND_DISPLAY, else DISPLAY
// without its screen number (":1.0" and ":1" are one server); empty when
// neither is set.
std::string current_display();

// The guard's file name without its ending (".lock", ".sock"), for `name`
// and `display` as `current_display` gives it (empty leaves it out).
std::string instance_file_stem(std::string_view name, std::string_view display);

enum class InstanceRole {
  primary,    // this process holds the guard; `socket` is its listening socket
  secondary,  // another process holds the guard
  unguarded,  // the guard could not be had; run without it
};

struct InstanceClaim {
  InstanceRole role = InstanceRole::unguarded;
  File socket;    // close-on-exec; open only for the primary
  LockFile lock;  // held by the primary for as long as it runs
};

// Takes the guard for the current display in `folder` and listens beside it.
InstanceClaim claim_instance(const PrivateFolder& folder, std::string_view name);

enum class SignalOutcome {
  delivered,      // "focus" was handed to the holder of the name
  not_delivered,  // no holder answered within the attempts
  foreign_owner,  // the socket is another user's: nothing sent
};

// The second launch: connects to the socket of the guard's holder in
// `folder`, checks that it runs as the same user, and sends "focus".
// Connecting is tried `attempts` times, `interval` apart.
SignalOutcome signal_running_instance(const PrivateFolder& folder, std::string_view name,
                                      int attempts, std::chrono::milliseconds interval);

// The holder's side: accepts connections on a thread of its own and calls
// `on_focus` (on that thread) for each peer of the same user that sent
// exactly "focus" and closed. Anything else is dropped unanswered.
class InstanceListener {
 public:
  InstanceListener(File socket, std::function<void()> on_focus);
  ~InstanceListener();  // stops the thread and closes the socket
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

 private:
  void serve();
  File socket_;
  File stop_;
  std::function<void()> on_focus_;
  std::thread thread_;
};

// The one message of the protocol.
inline constexpr std::string_view kFocusMessage = "focus";

}  // namespace helmwise::os
