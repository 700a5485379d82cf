#include "os/loopback_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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

// A socket of anyone, asking for every kind of reuse, on `address`:`port`.
int bind_with_reuse(in_addr_t address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = address;
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

int connect_to_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

TEST(HoldLoopbackPort, NobodyElseCanBindTheHeldPortAndNothingConnects) {
  auto held = hold_loopback_port();
  ASSERT_TRUE(held.ok()) << held.error();
  ASSERT_NE(held->port, 0);
  for (in_addr_t address : {htonl(INADDR_LOOPBACK), htonl(INADDR_ANY)}) {
    EXPECT_EQ(bind_with_reuse(address, held->port), EADDRINUSE);
  }
  EXPECT_FALSE(loopback_port_can_listen(held->port));
  EXPECT_EQ(connect_to_loopback(held->port), ECONNREFUSED);

  // Let go, the port is anyone's again.
  const std::uint16_t port = held->port;
  held->socket.close();
  EXPECT_EQ(bind_with_reuse(htonl(INADDR_LOOPBACK), port), 0);
}

}  // namespace
}  // namespace helmwise::os
