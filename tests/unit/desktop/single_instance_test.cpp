/*
 * Tests the guard that allows one instance per display and lets a later launch ask the running one
 * for focus. claim_instance gives a role: a primary gets an open socket, which is moved into an
 * InstanceListener, while a secondary uses signal_running_instance to reach that listener. The
 * lock and socket files share a stem made from the name and the current display, so both sides
 * must see matching display variables to meet. FocusCounter carries the listener's callbacks over
 * to the test's thread. The tests that act as another user are skipped unless run as root.
 */
#include "os/single_instance.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/posix/native.h"
#include "os/process.h"
#include "support/other_user.h"
#include "support/temp_home.h"

namespace helmwise::os {
namespace {
using namespace std::chrono_literals;
using test::as_other_user;

// A name of the test's own, so a running Helmwise is never involved.
std::string unique_name() {
  // The process id keeps test runs at the same time apart, and the counter keeps names within one
  // run apart.
  static std::atomic<int> counter{0};
  return "helmwise-test-instance-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// The guard's folder for one test, in its temporary home.
PrivateFolder guard_folder(const test::TempHome& home) {
  auto folder = make_private_folder(home.root() / "guard");
  EXPECT_TRUE(folder.ok()) << folder.error();
  // ASSERT cannot be used in a function that returns a value, so a failure is recorded above and
  // an empty folder is returned.
  return folder ? std::move(*folder) : PrivateFolder();
}

std::filesystem::path socket_path(const PrivateFolder& folder, const std::string& name) {
  // The display is read at the time of the call, so this names a guard's socket only while the
  // environment gives the same display as it did for the claim.
  return folder.path() / (instance_file_stem(name, current_display()) + ".sock");
}

// The path and its terminator must fit into sun_path. The caller passes the returned length on to
// bind or connect.
sockaddr_un address_at(const std::filesystem::path& path, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  // Counts the bytes before sun_path, the path and the closing NUL, which the zeroed struct
  // already holds. With sun_path at offset 2, a path of 20 bytes gives 2 + 20 + 1 = 23.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.native().size() + 1);
  return addr;
}

// Holds the guard's lock as a holder would, without a socket.
LockFile hold_guard_lock(const PrivateFolder& folder, const std::string& name) {
  auto lock = open_lock_file(folder, instance_file_stem(name, current_display()) + ".lock");
  EXPECT_TRUE(lock.ok());
  if (!lock) return {};
  EXPECT_EQ(lock->try_lock().value(), true);
  // The returned object carries the lock, so a caller keeps it in a variable for the rest of the
  // test.
  return std::move(*lock);
}

// A socket bound at `path` (not yet listening).
int bound_socket(const std::filesystem::path& path) {
  // The caller owns the descriptor and either closes it or hands it to NativeAccess::adopt. Until
  // listen is called on it, a connect to the path is refused, which imitates a holder that is
  // still starting.
  socklen_t length;
  sockaddr_un addr = address_at(path, length);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), length), 0) << std::strerror(errno);
  return fd;
}

// Counts the focus requests a listener accepted.
class FocusCounter {
 public:
  // The callback keeps a pointer to this counter, so the counter must outlive the listener. The
  // tests declare it first, which destroys it last.
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  bool wait_for(int n, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mutex_);
    // The predicate is also checked before waiting, so a request that came earlier is not missed.
    // It is met by n or more: a test that wants an exact number waits a little longer and then
    // compares count().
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

// Connects to the socket at `path` and sends `bytes` raw, then closes (or
// keeps the connection open for `hold`).
void send_raw(const std::filesystem::path& path, const std::string& bytes,
              std::chrono::milliseconds hold = 0ms) {
  socklen_t length;
  sockaddr_un addr = address_at(path, length);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), length), 0);
  // With no bytes, the listener sees a connection that opens and closes without a message.
  if (!bytes.empty()) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // The listener sees no end of the stream before the close, so a long hold turns even the right
  // bytes into an unfinished message.
  std::this_thread::sleep_for(hold);
  ::close(fd);
}

TEST(SingleInstance, SecondLaunchOfTheSameUserFocusesTheFirst) {
  test::TempHome home;
  PrivateFolder folder = guard_folder(home);
  std::string name = unique_name();
  InstanceClaim first = claim_instance(folder, name);
  ASSERT_EQ(first.role, InstanceRole::primary);
  FocusCounter focus;
  InstanceListener listener(std::move(first.socket), focus.callback());

  InstanceClaim second = claim_instance(folder, name);
  EXPECT_EQ(second.role, InstanceRole::secondary);
  // A secondary gets no socket; it can only signal the first.
  EXPECT_FALSE(second.socket.is_open());
  EXPECT_EQ(signal_running_instance(folder, name, 40, 125ms), SignalOutcome::delivered);
  EXPECT_TRUE(focus.wait_for(1));
}

// The holder's end frees the guard; the socket file it leaves is replaced.
TEST(SingleInstance, TheGuardIsFreeAgainOnceTheHolderIsGone) {
  test::TempHome home;
  PrivateFolder folder = guard_folder(home);
  std::string name = unique_name();
  {
    // Leaving this block destroys the listener and the claim, and nothing else releases the guard.
    InstanceClaim first = claim_instance(folder, name);
    ASSERT_EQ(first.role, InstanceRole::primary);
    InstanceListener listener(std::move(first.socket), [] {});
  }
  // The old socket file is still there, and bind fails on a path that exists, so the next claim
  // has to clear it away before it can be primary.
  ASSERT_TRUE(std::filesystem::exists(socket_path(folder, name)));
  InstanceClaim again = claim_instance(folder, name);
  EXPECT_EQ(again.role, InstanceRole::primary);
  EXPECT_TRUE(again.socket.is_open());
  FocusCounter focus;
  InstanceListener listener(std::move(again.socket), focus.callback());
  EXPECT_EQ(signal_running_instance(folder, name, 40, 25ms), SignalOutcome::delivered);
  EXPECT_TRUE(focus.wait_for(1));
}

TEST(SingleInstance, OnlyTheExactFocusMessageIsAccepted) {
  test::TempHome home;
  PrivateFolder folder = guard_folder(home);
  std::string name = unique_name();
  InstanceClaim first = claim_instance(folder, name);
  ASSERT_EQ(first.role, InstanceRole::primary);
  FocusCounter focus;
  InstanceListener listener(std::move(first.socket), focus.callback());
  const std::filesystem::path at = socket_path(folder, name);

  // Near misses: nothing, too short, a trailing newline, the wrong case, the message twice, and
  // another word.
  for (const char* message : {"", "focu", "focus\n", "FOCUS", "focusfocus", "quit"}) {
    SCOPED_TRACE(message);
    send_raw(at, message);
  }
  // The length is given because a string built from the literal alone would stop at the NUL and
  // send a valid "focus".
  send_raw(at, std::string("focus\0", 6));
  // A peer that never finishes its message is dropped without stalling the
  // listener for good.
  send_raw(at, "focus", 1500ms);
  // The one valid message comes last, so its arrival also shows that the listener survived the bad
  // ones.
  send_raw(at, "focus");
  ASSERT_TRUE(focus.wait_for(1));
  // Leaves time for a late callback from an earlier message, which would raise the count above 1.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(focus.count(), 1);
}

TEST(SingleInstance, SecondLaunchRetriesUntilTheHolderListens) {
  test::TempHome home;
  PrivateFolder folder = guard_folder(home);
  std::string name = unique_name();
  // The guard is held, but nobody listens yet.
  LockFile held = hold_guard_lock(folder, name);
  int fd = bound_socket(socket_path(folder, name));
  EXPECT_EQ(claim_instance(folder, name).role, InstanceRole::secondary);

  FocusCounter focus;
  // Declared outside the thread, so the listener lives on after the thread ends and can still take
  // the request.
  std::unique_ptr<InstanceListener> listener;
  std::thread late([&] {
    // With 50ms between attempts, about the first six find nobody listening. Forty attempts span
    // roughly two seconds, well past this delay.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::listen(fd, 4), 0);
    listener = std::make_unique<InstanceListener>(NativeAccess::adopt(fd), focus.callback());
  });
  auto start = std::chrono::steady_clock::now();
  SignalOutcome outcome = signal_running_instance(folder, name, 40, 50ms);
  late.join();
  EXPECT_EQ(outcome, SignalOutcome::delivered);
  // The clock starts after the thread does, so the bound is 250ms and not the full 300ms. A
  // shorter time would mean that the signal did not wait for the listener.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_TRUE(focus.wait_for(1));
}

TEST(SingleInstance, SecondLaunchGivesUpAfterItsAttempts) {
  test::TempHome home;
  PrivateFolder folder = guard_folder(home);
  std::string name = unique_name();
  LockFile held = hold_guard_lock(folder, name);
  int fd = bound_socket(socket_path(folder, name));
  EXPECT_EQ(claim_instance(folder, name).role, InstanceRole::secondary);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(signal_running_instance(folder, name, 3, 20ms), SignalOutcome::not_delivered);
  // Three attempts have two pauses between them: 2 x 20ms = 40ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  ::close(fd);
}

// A holder that cannot listen could never be reached: it keeps no guard, so
// the next launch runs too rather than waiting on nobody.
TEST(SingleInstance, WithoutASocketTheGuardIsNotKept) {
  test::TempHome home;
  PrivateFolder folder = guard_folder(home);
  std::string name = unique_name();
  // A folder at the socket's path stops bind and, unlike a stale socket file, cannot be unlinked.
  std::filesystem::create_directory(socket_path(folder, name));
  InstanceClaim first = claim_instance(folder, name);
  EXPECT_EQ(first.role, InstanceRole::unguarded);
  EXPECT_FALSE(first.socket.is_open());
  // The first claim is still alive here. Had it kept the lock, this one would be secondary.
  EXPECT_EQ(claim_instance(folder, name).role, InstanceRole::unguarded);
}

// (WAYLAND_DISPLAY, DISPLAY); nullptr: unset.
using Session = std::pair<const char*, const char*>;

void enter(test::TempHome& env, Session session) {
  // Keeps null apart from "": null unsets the variable, while "" sets it to an empty value. The
  // cases expect both to mean no display.
  auto value = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
  env.set_env("WAYLAND_DISPLAY", value(session.first));
  env.set_env("DISPLAY", value(session.second));
}

TEST(SingleInstance, OneInstancePerDisplay) {
  struct Case {
    Session first, second;
    bool shared;
  };
  // The screen number is ignored, so ":91.1" and ":91.0" share a guard, but the host and display
  // number count. A WAYLAND_DISPLAY that is not empty decides alone, whatever DISPLAY says; an
  // empty one falls back to DISPLAY. The long host names must follow the same rules.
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
    PrivateFolder folder = guard_folder(env);
    // Both claims use this folder and name, so the display is all that can separate them.
    std::string name = unique_name();
    enter(env, c.first);
    InstanceClaim first = claim_instance(folder, name);
    ASSERT_EQ(first.role, InstanceRole::primary);
    FocusCounter focus_first;
    InstanceListener listener(std::move(first.socket), focus_first.callback());

    // The first listener stays on the socket it already has; the change affects the claims and
    // signals that follow.
    enter(env, c.second);
    InstanceClaim second = claim_instance(folder, name);
    if (c.shared) {
      EXPECT_EQ(second.role, InstanceRole::secondary);
      EXPECT_EQ(signal_running_instance(folder, name, 40, 25ms), SignalOutcome::delivered);
      EXPECT_TRUE(focus_first.wait_for(1));
    } else {
      // The other display's launch runs a window of its own and is not
      // absorbed by the first.
      ASSERT_EQ(second.role, InstanceRole::primary);
      FocusCounter focus_second;
      InstanceListener other(std::move(second.socket), focus_second.callback());
      EXPECT_EQ(signal_running_instance(folder, name, 40, 25ms), SignalOutcome::delivered);
      EXPECT_TRUE(focus_second.wait_for(1));
      // Back on the first display, the same call must reach the first listener, and the second
      // one's count must stay at 1.
      enter(env, c.first);
      EXPECT_EQ(signal_running_instance(folder, name, 40, 25ms), SignalOutcome::delivered);
      EXPECT_TRUE(focus_first.wait_for(1));
      EXPECT_EQ(focus_second.count(), 1);
    }
    // Holds in both branches: when shared, the second launch's signal is the one request; when
    // not, it is the signal sent after switching back.
    EXPECT_EQ(focus_first.count(), 1);
  }
}

TEST(SingleInstance, TheFileNameCarriesTheDisplay) {
  // An empty display adds neither a dot nor a suffix.
  EXPECT_EQ(instance_file_stem("n", ""), "n");
  EXPECT_EQ(instance_file_stem("n", "x11::1"), "n.x11::1");
  // The C++ literal stands for Local\n/m with a real backslash. The backslash and the slash each
  // become an underscore.
  EXPECT_EQ(instance_file_stem("Local\\n/m", ""), "Local_n_m");
  const std::string long_host = "x11:" + std::string(200, 'h') + ":0";
  for (std::string_view display : {std::string_view(long_host), std::string_view("x11:a b:0"),
                                   std::string_view("wayland:/run/user/0/wayland-0")}) {
    const std::string stem = instance_file_stem("n", display);
    // A display that is too long, or holds a space or a slash, is replaced by a part of fixed
    // size: 3 + 16 = 19 characters in all, even for the host of 200 letters.
    EXPECT_EQ(stem.size(), std::string("n.#").size() + 16) << stem;
    // The other display also has a space, so its stem is shortened too; the two must still differ.
    EXPECT_NE(stem, instance_file_stem("n", "x11:c d:0"));
  }
}

// A folder every user may enter and write, as a misplaced guard might use.
PrivateFolder open_to_all(const test::TempHome& home) {
  const std::filesystem::path dir = home.root() / "shared";
  std::filesystem::create_directory(dir);
  // Set separately, because the umask may take bits away when the folder is created. The change to
  // the home's root lets others pass through it without listing it.
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  std::filesystem::permissions(
      home.root(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  // Wrapped directly instead of through make_private_folder, since this folder is meant to be
  // open.
  return PrivateFolder(NativeAccess::adopt(fd), dir);
}

// The listener's own check: even where another user can reach its socket,
// such a peer is not heard.
TEST(SingleInstance, AnotherUserCannotAskForFocus) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test::TempHome home;
  PrivateFolder shared = open_to_all(home);
  std::string name = unique_name();
  const std::filesystem::path at = socket_path(shared, name);
  int fd = bound_socket(at);
  ASSERT_EQ(::listen(fd, 4), 0);
  // On Linux, connecting to a Unix socket needs write permission on its file, which the umask may
  // have removed at bind.
  ASSERT_EQ(::chmod(at.c_str(), 0777), 0);
  FocusCounter focus;
  InstanceListener listener(NativeAccess::adopt(fd), focus.callback());

  socklen_t length;
  sockaddr_un addr = address_at(at, length);
  // A result of 0 means that the other user did connect, so file permissions are not what keeps
  // the request out of the count.
  int connected = as_other_user([&] {
    int peer = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(peer, reinterpret_cast<sockaddr*>(&addr), length) != 0) return 1;
    // The holder may already have hung up on us.
    (void)::send(peer, "focus", 5, MSG_NOSIGNAL);
    ::close(peer);
    return 0;
  });
  ASSERT_EQ(connected, 0);
  // The user's own request comes after the foreign one, and it alone must be counted.
  send_raw(at, "focus");
  ASSERT_TRUE(focus.wait_for(1));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(focus.count(), 1);
}

// The second launch's own check: a socket another user listens on is told
// nothing.
TEST(SingleInstance, ASocketOfAnotherUserIsToldNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test::TempHome home;
  PrivateFolder shared = open_to_all(home);
  std::string name = unique_name();
  socklen_t length;
  sockaddr_un addr = address_at(socket_path(shared, name), length);
  // The child writes to ready once it listens; the parent writes to done once its signal attempt
  // is over.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: after setuid gives up root, the process could no longer change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(fd, 4) != 0) {
      ::_exit(91);
    }
    (void)!::write(ready[1], "r", 1);
    // Whatever reaches this squatter is reported back as its exit code.
    char byte = 0;
    (void)!::read(done[0], &byte, 1);
    // The flag applies to the accepted connection, so the read below does not wait for bytes when
    // none were sent.
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
    char buf[8];
    // A read gives 0 if the peer hung up and -1 if nothing is waiting; both end in exit code 0.
    // Any byte received ends in 1.
    ssize_t n = conn >= 0 ? ::read(conn, buf, sizeof buf) : 0;
    ::_exit(n > 0 ? 1 : 0);
  }
  char byte;
  // Waits until the socket is listening, so that the signal cannot come too early and find nothing
  // there.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(signal_running_instance(shared, name, 3, 10ms), SignalOutcome::foreign_owner);
  (void)!::write(done[1], "d", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the squatter received bytes";
}

// Another user, as a real process of its own, can reach neither the lock nor
// the socket of a guard in the user's private folder: it can neither take
// the guard nor ask for anything, and the user's next launch still finds
// the first.
TEST(SingleInstance, TheGuardIsOutOfAnotherUsersReach) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test::TempHome home;
  PrivateFolder folder = guard_folder(home);
  // The way down to the folder is open; the folder itself is what keeps
  // others out.
  std::filesystem::permissions(
      home.root(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  std::string name = unique_name();
  InstanceClaim first = claim_instance(folder, name);
  ASSERT_EQ(first.role, InstanceRole::primary);
  FocusCounter focus;
  InstanceListener listener(std::move(first.socket), focus.callback());

  const std::string stem = (folder.path() / instance_file_stem(name, current_display())).string();
  auto as_nobody = [](std::vector<std::string> command) {
    // The groups are cleared as well, since the ids alone would leave root's supplementary groups
    // in place.
    std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups"};
    args.insert(args.end(), command.begin(), command.end());
    return run_captured({"setpriv", args}, 30s, 1 << 16);
  };
  // Taking the lock, or connecting to the socket and sending "focus".
  CapturedRun lock = as_nobody({"flock", "--nonblock", "--exclusive", stem + ".lock", "true"});
  ASSERT_FALSE(lock.spawn_error) << *lock.spawn_error;
  ASSERT_TRUE(lock.status);
  EXPECT_FALSE(lock.status->success()) << "another user took the guard's lock";
  // flock also fails when the lock is merely held, as it is here, so the exit status alone would
  // not show that access was refused.
  EXPECT_NE(lock.err.find("Permission denied"), std::string::npos) << lock.err;
  CapturedRun focus_run =
      as_nobody({"perl", "-MSocket", "-e",
                 "socket(S, PF_UNIX, SOCK_STREAM, 0) or exit 3;"
                 "connect(S, pack_sockaddr_un($ARGV[0])) or exit 4; send(S, 'focus', 0); exit 0;",
                 stem + ".sock"});
  ASSERT_TRUE(focus_run.status);
  // The script exits with 3 if it cannot make a socket, 4 if connect fails and 0 after sending, so
  // 4 shows that it was stopped at the connect.
  EXPECT_EQ(focus_run.status->code_or_signal, 4) << focus_run.err;

  // After both attempts the guard is still held and its listener still answers the user's own
  // launch.
  EXPECT_EQ(claim_instance(folder, name).role, InstanceRole::secondary);
  EXPECT_EQ(signal_running_instance(folder, name, 40, 25ms), SignalOutcome::delivered);
  ASSERT_TRUE(focus.wait_for(1));
  std::this_thread::sleep_for(200ms);
  // One request in all: the user's own.
  EXPECT_EQ(focus.count(), 1);
}

}  // namespace
}  // namespace helmwise::os
