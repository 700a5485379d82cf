#pragma once

#include <cstdint>

namespace helmwise::os {

// Whether a TCP listening socket can be bound to 127.0.0.1:`port` right now
// (bind and listen both succeed). The socket is closed before this returns,
// so the answer holds only for that moment.
bool loopback_port_can_listen(std::uint16_t port);

}  // namespace helmwise::os
