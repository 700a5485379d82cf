#pragma once

#include <cstdint>

#include "os/file.h"
#include "os/result.h"

namespace helmwise::os {

// Whether a TCP listening socket can be bound to 127.0.0.1:`port` right now
// (bind and listen both succeed). The socket is closed before this returns,
// so the answer holds only for that moment.
bool loopback_port_can_listen(std::uint16_t port);

// A TCP socket bound to 127.0.0.1 on a port the system picks, never
// listening, held while `socket` lives: an address that leads nowhere. It
// allows no address or port reuse, so no other socket can bind that port
// (on 127.0.0.1 or the wildcard address) while it is held, and a connection
// to it is refused at once. Fails with the system's message.
struct HeldLoopbackPort {
  File socket;
  std::uint16_t port = 0;
};
Result<HeldLoopbackPort> hold_loopback_port();

}  // namespace helmwise::os
