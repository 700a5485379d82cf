#include "os/loopback_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace helmwise::os {
namespace {

// A listener on 127.0.0.1 at a port the kernel picks.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  explicit Listener(in_addr_t address = htonl(INADDR_LOOPBACK)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0)
      return;
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

TEST(LoopbackPortCanListen, ATakenPortIsNotFreeAndAReleasedOneIs) {
  for (in_addr_t address : {htonl(INADDR_LOOPBACK), htonl(INADDR_ANY)}) {
    Listener held(address);
    ASSERT_NE(held.port, 0);
    EXPECT_FALSE(loopback_port_can_listen(held.port));
    held.close();
    EXPECT_TRUE(loopback_port_can_listen(held.port));
    // The probe's own socket is gone: the port binds again at once.
    EXPECT_TRUE(loopback_port_can_listen(held.port));
  }
}

}  // namespace
}  // namespace helmwise::os
