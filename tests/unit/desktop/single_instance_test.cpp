#include "os/single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "os/posix/native.h"
#include "support/temp_home.h"

namespace helmwise::os {
namespace {
using namespace std::chrono_literals;

// A name of the test's own, so a running Helmwise is never involved.
std::string unique_name() {
  static std::atomic<int> counter{0};
  return "helmwise-test-instance-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

sockaddr_un address_of(const std::string& name, uid_t uid, socklen_t& length) {
  std::string path = instance_socket_name(name, uid, current_display());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, path.data(), path.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  return addr;
}

// Counts the focus requests a listener accepted.
class FocusCounter {
 public:
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  bool wait_for(int n, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Connects to the holder of `name` and sends `bytes` raw, then closes (or
// keeps the connection open for `hold`).
void send_raw(const std::string& name, const std::string& bytes,
              std::chrono::milliseconds hold = 0ms) {
  socklen_t length;
  sockaddr_un addr = address_of(name, ::geteuid(), length);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), length), 0);
  if (!bytes.empty()) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  std::this_thread::sleep_for(hold);
  ::close(fd);
}

TEST(SingleInstance, SecondLaunchOfTheSameUserFocusesTheFirst) {
  std::string name = unique_name();
  InstanceClaim first = claim_instance(name);
  ASSERT_EQ(first.role, InstanceRole::primary);
  FocusCounter focus;
  InstanceListener listener(std::move(first.socket), focus.callback());

  InstanceClaim second = claim_instance(name);
  EXPECT_EQ(second.role, InstanceRole::secondary);
  EXPECT_FALSE(second.socket.is_open());
  EXPECT_EQ(signal_running_instance(name, 40, 125ms), SignalOutcome::delivered);
  EXPECT_TRUE(focus.wait_for(1));
}

TEST(SingleInstance, TheNameIsFreeAgainOnceTheHolderIsGone) {
  std::string name = unique_name();
  {
    InstanceClaim first = claim_instance(name);
    ASSERT_EQ(first.role, InstanceRole::primary);
    InstanceListener listener(std::move(first.socket), [] {});
  }
  InstanceClaim again = claim_instance(name);
  EXPECT_EQ(again.role, InstanceRole::primary);
  EXPECT_TRUE(again.socket.is_open());
}

TEST(SingleInstance, OnlyTheExactFocusMessageIsAccepted) {
  std::string name = unique_name();
  InstanceClaim first = claim_instance(name);
  ASSERT_EQ(first.role, InstanceRole::primary);
  FocusCounter focus;
  InstanceListener listener(std::move(first.socket), focus.callback());

  for (const char* message : {"", "focu", "focus\n", "FOCUS", "focusfocus", "quit"}) {
    SCOPED_TRACE(message);
    send_raw(name, message);
  }
  send_raw(name, std::string("focus\0", 6));
  // A peer that never finishes its message is dropped without stalling the
  // listener for good.
  send_raw(name, "focus", 1500ms);
  send_raw(name, "focus");
  ASSERT_TRUE(focus.wait_for(1));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(focus.count(), 1);
}

TEST(SingleInstance, SecondLaunchRetriesUntilTheHolderListens) {
  std::string name = unique_name();
  // The name is held, but nobody listens yet.
  socklen_t length;
  sockaddr_un addr = address_of(name, ::geteuid(), length);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), length), 0);
  EXPECT_EQ(claim_instance(name).role, InstanceRole::secondary);

  FocusCounter focus;
  std::unique_ptr<InstanceListener> listener;
  std::thread late([&] {
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::listen(fd, 4), 0);
    listener = std::make_unique<InstanceListener>(NativeAccess::adopt(fd), focus.callback());
  });
  auto start = std::chrono::steady_clock::now();
  SignalOutcome outcome = signal_running_instance(name, 40, 50ms);
  late.join();
  EXPECT_EQ(outcome, SignalOutcome::delivered);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_TRUE(focus.wait_for(1));
}

TEST(SingleInstance, SecondLaunchGivesUpAfterItsAttempts) {
  std::string name = unique_name();
  socklen_t length;
  sockaddr_un addr = address_of(name, ::geteuid(), length);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), length), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(signal_running_instance(name, 3, 20ms), SignalOutcome::not_delivered);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  ::close(fd);
}

// (WAYLAND_DISPLAY, DISPLAY); nullptr: unset.
using Session = std::pair<const char*, const char*>;

void enter(test::TempHome& env, Session session) {
  auto value = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
  env.set_env("WAYLAND_DISPLAY", value(session.first));
  env.set_env("DISPLAY", value(session.second));
}

TEST(SingleInstance, OneInstancePerDisplay) {
  struct Case {
    Session first, second;
    bool shared;
  };
  const Case cases[] = {
      {{nullptr, ":91"}, {nullptr, ":91"}, true},
      {{nullptr, ":91"}, {nullptr, ":91.0"}, true},
      {{nullptr, ":91.1"}, {nullptr, ":91.0"}, true},
      {{nullptr, ":91"}, {nullptr, ":92"}, false},
      {{nullptr, ":91"}, {nullptr, "otherhost:91"}, false},
      {{nullptr, ":91"}, {nullptr, nullptr}, false},
      {{nullptr, ":91"}, {"", ":91"}, true},
      {{nullptr, nullptr}, {"", ""}, true},
      {{"wayland-9", ":91"}, {"wayland-9", ":92"}, true},
      {{"wayland-9", ":91"}, {"wayland-8", ":91"}, false},
      {{"wayland-9", ":91"}, {nullptr, ":91"}, false},
      {{nullptr, "a-very-long-host-name.example.internal.test:91.0"},
       {nullptr, "a-very-long-host-name.example.internal.test:91"},
       true},
      {{nullptr, "a-very-long-host-name.example.internal.test:91"},
       {nullptr, "a-very-long-host-name.example.internal.test:92"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first.second ? c.first.second : "-") + " / " +
                 (c.second.second ? c.second.second : "-") + " wayland " +
                 (c.first.first ? c.first.first : "-") + " / " +
                 (c.second.first ? c.second.first : "-"));
    test::TempHome env;
    std::string name = unique_name();
    enter(env, c.first);
    InstanceClaim first = claim_instance(name);
    ASSERT_EQ(first.role, InstanceRole::primary);
    FocusCounter focus_first;
    InstanceListener listener(std::move(first.socket), focus_first.callback());

    enter(env, c.second);
    InstanceClaim second = claim_instance(name);
    if (c.shared) {
      EXPECT_EQ(second.role, InstanceRole::secondary);
      EXPECT_EQ(signal_running_instance(name, 40, 25ms), SignalOutcome::delivered);
      EXPECT_TRUE(focus_first.wait_for(1));
    } else {
      // The other display's launch runs a window of its own and is not
      // absorbed by the first.
      ASSERT_EQ(second.role, InstanceRole::primary);
      FocusCounter focus_second;
      InstanceListener other(std::move(second.socket), focus_second.callback());
      EXPECT_EQ(signal_running_instance(name, 40, 25ms), SignalOutcome::delivered);
      EXPECT_TRUE(focus_second.wait_for(1));
      enter(env, c.first);
      EXPECT_EQ(signal_running_instance(name, 40, 25ms), SignalOutcome::delivered);
      EXPECT_TRUE(focus_first.wait_for(1));
      EXPECT_EQ(focus_second.count(), 1);
    }
    EXPECT_EQ(focus_first.count(), 1);
  }
}

TEST(SingleInstance, TheNameCarriesTheUserAndTheDisplay) {
  EXPECT_EQ(instance_socket_name("n", 1000, ""), "n.1000");
  EXPECT_EQ(instance_socket_name("n", 1000, "x11::1"), "n.1000.x11::1");
  const std::string long_host = "x11:" + std::string(200, 'h') + ":0";
  for (std::string_view display : {std::string_view(long_host), std::string_view("x11:a b:0")}) {
    const std::string socket = instance_socket_name("n", 1000, display);
    EXPECT_EQ(socket.size(), std::string("n.1000.#").size() + 16) << socket;
    EXPECT_NE(socket, instance_socket_name("n", 1000, "x11:c d:0"));
  }
}

// Runs `body` in a child process as another user; the child's exit code.
int as_other_user(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, AnotherUserCannotAskForFocus) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::string name = unique_name();
  InstanceClaim first = claim_instance(name);
  ASSERT_EQ(first.role, InstanceRole::primary);
  FocusCounter focus;
  InstanceListener listener(std::move(first.socket), focus.callback());

  socklen_t length;
  sockaddr_un addr = address_of(name, ::geteuid(), length);
  int connected = as_other_user([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) return 1;
    // The holder may already have hung up on us.
    (void)::send(fd, "focus", 5, MSG_NOSIGNAL);
    ::close(fd);
    return 0;
  });
  ASSERT_EQ(connected, 0);
  send_raw(name, "focus");
  ASSERT_TRUE(focus.wait_for(1));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(focus.count(), 1);
}

TEST(SingleInstance, NameHeldByAnotherUserIsToldNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::string name = unique_name();
  socklen_t length;
  sockaddr_un addr = address_of(name, ::geteuid(), length);
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(fd, 4) != 0) {
      ::_exit(91);
    }
    (void)!::write(ready[1], "r", 1);
    // Whatever reaches this squatter is reported back as its exit code.
    char byte = 0;
    (void)!::read(done[0], &byte, 1);
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
    char buf[8];
    ssize_t n = conn >= 0 ? ::read(conn, buf, sizeof buf) : 0;
    ::_exit(n > 0 ? 1 : 0);
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(claim_instance(name).role, InstanceRole::secondary);
  EXPECT_EQ(signal_running_instance(name, 3, 10ms), SignalOutcome::foreign_owner);
  (void)!::write(done[1], "d", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the squatter received bytes";
}

}  // namespace
}  // namespace helmwise::os
