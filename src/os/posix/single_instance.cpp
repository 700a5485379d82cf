#include "os/single_instance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "os/fs.h"
#include "os/posix/native.h"

namespace helmwise::os {
namespace {

struct Address {
  sockaddr_un addr{};
  socklen_t length = 0;
};

// The socket beside the guard's lock file, reached through the open folder
// (/proc/self/fd/N/...): the address stays short however deep the folder
// lies, and always names the folder that was checked.
bool make_address(const PrivateFolder& folder, const std::string& stem, Address& out) {
  const std::string path =
      "/proc/self/fd/" + std::to_string(NativeAccess::fd(folder.handle())) + "/" + stem + ".sock";
  if (path.size() + 1 > sizeof(out.addr.sun_path)) return false;
  out.addr.sun_family = AF_UNIX;
  std::memcpy(out.addr.sun_path, path.data(), path.size());
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// The peer's effective uid as the kernel recorded it at connect or listen
// time; -1 when it cannot be read.
long long peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return static_cast<long long>(cred.uid);
}

bool same_user(int fd) { return peer_uid(fd) == static_cast<long long>(::geteuid()); }

// Longest a peer may take to send its message and close.
constexpr int kMessageTimeoutMs = 1000;

// Reads one peer's message (same user only) and calls `on_focus` for "focus".
void handle_focus_request(int conn, const std::function<void()>& on_focus) {
  if (!same_user(conn)) return;
  char buf[16];
  std::size_t total = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMessageTimeoutMs);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return;
    pollfd pfd{conn, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    ssize_t n = ::read(conn, buf + total, sizeof buf - total);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return;
    }
    if (n == 0) break;  // the peer closed: the message is complete
    total += static_cast<std::size_t>(n);
    if (total > kFocusMessage.size()) return;
  }
  if (std::string_view(buf, total) == kFocusMessage) on_focus();
}

}  // namespace

std::string current_display() {
  if (auto wayland = get_env("WAYLAND_DISPLAY"); wayland && !wayland->empty()) {
    return "wayland:" + *wayland;
  }
  auto x = get_env("DISPLAY");
  if (!x || x->empty()) return {};
  std::string display = *x;
  const std::size_t colon = display.rfind(':');
  if (colon != std::string::npos) {
    if (const std::size_t dot = display.find('.', colon); dot != std::string::npos) {
      display.erase(dot);
    }
  }
  return "x11:" + display;
}

std::string instance_file_stem(std::string_view name, std::string_view display) {
  std::string out;
  // The program's own name; anything that cannot stand in a file name goes.
  for (char c : name) out += (c == '/' || c == '\\') ? '_' : c;
  if (display.empty()) return out;
  // A long or odd display name (a host name, a socket path) goes in as a
  // digest, so the name always fits an address and stays a plain file name.
  bool plain = display.size() <= 24;
  for (unsigned char c : display) plain = plain && c > 0x20 && c < 0x7f && c != '/' && c != '\\';
  if (plain) return out + "." + std::string(display);
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : display) hash = (hash ^ c) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return out + ".#" + hex;
}

namespace {

// Binds and listens on the guard's socket; a socket file left by an ended
// holder is replaced. Only the holder of the lock gets here.
File listen_beside(const PrivateFolder& folder, const std::string& stem, const Address& address) {
  const std::string file = stem + ".sock";
  if (::unlinkat(NativeAccess::fd(folder.handle()), file.c_str(), 0) != 0 && errno != ENOENT) {
    return {};
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  File socket = NativeAccess::adopt(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length) != 0 ||
      ::listen(fd, 16) != 0) {
    return {};
  }
  return socket;
}

}  // namespace

InstanceClaim claim_instance(const PrivateFolder& folder, std::string_view name) {
  const std::string stem = instance_file_stem(name, current_display());
  Address address;
  if (!folder.is_open() || !make_address(folder, stem, address)) return {};
  auto lock = open_lock_file(folder, stem + ".lock");
  if (!lock) return {};
  auto taken = lock->try_lock();
  if (!taken) return {};
  if (!*taken) return {InstanceRole::secondary, {}, {}};
  // Without a socket nobody could reach this instance: a later launch must
  // not find the guard held, so it goes with the socket.
  File socket = listen_beside(folder, stem, address);
  if (!socket.is_open()) return {};
  return {InstanceRole::primary, std::move(socket), std::move(*lock)};
}

SignalOutcome signal_running_instance(const PrivateFolder& folder, std::string_view name,
                                      int attempts, std::chrono::milliseconds interval) {
  Address address;
  if (!folder.is_open() ||
      !make_address(folder, instance_file_stem(name, current_display()), address)) {
    return SignalOutcome::not_delivered;
  }
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(interval);
    // Non-blocking, so a holder that never accepts (full backlog) costs one
    // attempt instead of hanging the launch.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length) != 0) {
      ::close(fd);
      continue;
    }
    // Only a process of our own user is told anything.
    if (!same_user(fd)) {
      ::close(fd);
      return SignalOutcome::foreign_owner;
    }
    ssize_t sent = ::send(fd, kFocusMessage.data(), kFocusMessage.size(), MSG_NOSIGNAL);
    ::close(fd);
    if (sent == static_cast<ssize_t>(kFocusMessage.size())) return SignalOutcome::delivered;
  }
  return SignalOutcome::not_delivered;
}

InstanceListener::InstanceListener(File socket, std::function<void()> on_focus)
    : socket_(std::move(socket)),
      stop_(NativeAccess::adopt(::eventfd(0, EFD_CLOEXEC))),
      on_focus_(std::move(on_focus)) {
  thread_ = std::thread([this] { serve(); });
}

InstanceListener::~InstanceListener() {
  uint64_t one = 1;
  if (stop_.is_open()) (void)!::write(NativeAccess::fd(stop_), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void InstanceListener::serve() {
  const int listener = NativeAccess::fd(socket_);
  const int stop = NativeAccess::fd(stop_);
  while (true) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
    int n = ::poll(fds, stop >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) continue;
    handle_focus_request(conn, on_focus_);
    ::close(conn);
  }
}

}  // namespace helmwise::os
