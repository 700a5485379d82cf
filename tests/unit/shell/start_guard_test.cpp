// The single-instance guard against another local user, with the real
// program: whatever that user holds, the start goes on and the guard stays
// the user's own.

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/app_paths.h"
#include "os/posix/native.h"
#include "os/process.h"
#include "os/single_instance.h"
#include "shell/app_entry.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds, as the unprivileged user 65534 (setpriv), either the abstract socket
// name an earlier guard used (bound, never listening), or the guard's lock
// and a listening socket in `folder`, until killed.
constexpr const char* kSquatter = R"(
use Socket; use Fcntl qw(:flock);
my ($mode, $where, $stem) = @ARGV;
socket(my $s, PF_UNIX, SOCK_STREAM, 0) or die "socket: $!";
my $lock;
if ($mode eq "abstract") {
  bind($s, pack_sockaddr_un("\0" . $where)) or die "bind: $!";
} else {
  mkdir($where, 0700);
  open($lock, ">>", "$where/$stem.lock") or die "open: $!";
  flock($lock, LOCK_EX) or die "flock: $!";
  bind($s, pack_sockaddr_un("$where/$stem.sock")) or die "bind: $!";
  listen($s, 0) or die "listen: $!";
}
$| = 1; print "ready\n"; sleep 120;
)";

class Squatter {
 public:
  Squatter(const std::string& mode, const std::string& where, const std::string& stem) {
    auto child = os::spawn_piped({"setpriv",
                                  {"--reuid=65534", "--regid=65534", "--clear-groups", "perl", "-e",
                                   kSquatter, mode, where, stem}});
    if (!child) return;
    child_ = std::move(*child);
    os::PipeReader out = child_.take_stdout();
    pollfd pfd{os::NativeAccess::fd(out), POLLIN, 0};
    char line[6] = {};
    ready_ =
        ::poll(&pfd, 1, 10000) == 1 && ::read(pfd.fd, line, 5) == 5 && std::string(line) == "ready";
  }
  bool ready() const { return ready_; }

 private:
  os::Child child_;  // killed with its group when the test ends
  bool ready_ = false;
};

// The program without a display: past the guard it tries to open its
// window and ends with the fatal code 101; a start the guard sent away
// ends with 0.
int start_without_display() {
  auto run = os::run_captured({HELMWISE_EXE, {}}, 60s, 1 << 16);
  if (!run.status || run.status->signaled) return -1;
  return run.status->code_or_signal;
}

// A folder owned by 65534 with `mode`, for that user to fill.
fs::path folder_of_nobody(const test::TempHome& home, const char* name, fs::perms mode) {
  const fs::path dir = home.root() / name;
  fs::create_directory(dir);
  EXPECT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  fs::permissions(dir, mode);
  return dir;
}

TEST(StartGuard, AnotherUserNeitherStopsTheStartNorTakesTheGuard) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  const std::string stem = os::instance_file_stem(kPreflightName, "");
  struct Case {
    const char* label;
    // Starts the squatter and points the environment where it squats.
    std::function<std::unique_ptr<Squatter>(test::TempHome&)> squat;
  } cases[] = {
      {"the abstract name an earlier guard used",
       [&](test::TempHome&) {
         return std::make_unique<Squatter>(
             "abstract", std::string(kPreflightName) + "." + std::to_string(::geteuid()), stem);
       }},
      {"a runtime folder of that user's, holding a guard there",
       [&](test::TempHome& home) {
         const fs::path runtime = folder_of_nobody(home, "nobody-run", fs::perms::owner_all);
         home.set_env("XDG_RUNTIME_DIR", runtime.string());
         return std::make_unique<Squatter>("folder", (runtime / "Helmwise").string(), stem);
       }},
      {"a runtime folder open to all, where that user made the guard's folder",
       [&](test::TempHome& home) {
         const fs::path runtime = home.root() / "shared-run";
         fs::create_directory(runtime);
         fs::permissions(runtime, fs::perms::all | fs::perms::sticky_bit);
         home.set_env("XDG_RUNTIME_DIR", runtime.string());
         return std::make_unique<Squatter>("folder", (runtime / "Helmwise").string(), stem);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempHome home;
    home.set_env("DISPLAY", std::nullopt);
    home.set_env("WAYLAND_DISPLAY", std::nullopt);
    // The other user may walk through the test's folder, as through a home.
    fs::permissions(home.root(), fs::perms::owner_all | fs::perms::others_exec);
    std::unique_ptr<Squatter> squatter = c.squat(home);
    ASSERT_TRUE(squatter->ready());

    EXPECT_EQ(start_without_display(), 101) << "the start did not get past the guard";
    // The guard this user's starts take is out of that user's hands.
    os::InstanceClaim first = claim_preflight_guard();
    EXPECT_EQ(first.role, os::InstanceRole::primary);
    EXPECT_EQ(claim_preflight_guard().role, os::InstanceRole::secondary);
    EXPECT_EQ(start_without_display(), 0) << "a second start opened another window";
  }
}

}  // namespace
}  // namespace helmwise
