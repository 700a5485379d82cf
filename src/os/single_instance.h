#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "os/file.h"

namespace helmwise::os {

// One instance per user and graphical session: a listening socket in the
// abstract namespace whose name is the guard's name, the user id and the
// display. Two displays of one user (two X servers, say) each get their own
// window. The kernel frees the name when the process ends, however it ends.

// The display the window would open on: WAYLAND_DISPLAY, else DISPLAY
// without its screen number (":1.0" and ":1" are one server); empty when
// neither is set.
std::string current_display();

// The socket address bytes (without the leading zero byte). `display` as
// `current_display` gives it; empty leaves it out.
std::string instance_socket_name(std::string_view name, std::uint32_t uid,
                                 std::string_view display);

enum class InstanceRole {
  primary,    // this process holds the name; `socket` is its listening socket
  secondary,  // another process holds the name
  unguarded,  // no socket could be made; run without the guard
};

struct InstanceClaim {
  InstanceRole role = InstanceRole::unguarded;
  File socket;  // close-on-exec; open only for the primary
};

// Binds and listens on the name for the current user and display.
InstanceClaim claim_instance(std::string_view name);

enum class SignalOutcome {
  delivered,      // "focus" was handed to the holder of the name
  not_delivered,  // no holder answered within the attempts
  foreign_owner,  // the name is held by another user's process: nothing sent
};

// The second launch: connects to the holder of the name, checks that it runs
// as the same user, and sends "focus". Connecting is tried `attempts` times,
// `interval` apart.
SignalOutcome signal_running_instance(std::string_view name, int attempts,
                                      std::chrono::milliseconds interval);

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
