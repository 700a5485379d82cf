#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace helmwise::test {

// Holds a listener on 127.0.0.1:port while it lives; `held` says whether
// the bind succeeded (the port may already be someone else's). Addresses are
// reused as the port check reuses them, so connections of an earlier test's
// listener lingering in TIME_WAIT do not keep the port from being held.
struct HeldPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  bool held = false;
  explicit HeldPort(std::uint16_t port) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  }
  ~HeldPort() { ::close(fd); }
};

}  // namespace helmwise::test
