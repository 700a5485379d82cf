/*
 * Installs Codex through winget and tells the caller what was installed. A check for an existing
 * package comes first, then winget is located and run, and then detection is repeated until a
 * trusted package shows up or the wait ends. While the installer runs, the calling thread polls
 * it, logs heartbeats and enforces the time limit, as two reader threads forward its output to the
 * same event sink. The readers share a stop flag and a running count with the caller, and must be
 * joined before the child handle and the sink go away.
 */
#include "codex_app/install_channel.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "codex_app/failure_texts.h"
#include "common/failure_texts.h"
#include "common/record_fields.h"
#include "contracts/redaction.h"
#include "ipc/install_log.h"
#include "os/fs.h"
#include "os/process.h"

namespace helmwise {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDisplayName = "winget install Codex";
constexpr std::string_view kStoreProductId = "9PLM9XGG6VKS";
constexpr auto kWingetTimeout = 720s;
constexpr auto kWingetHeartbeat = 15s;
constexpr auto kPackageWait = 90s;
constexpr auto kPackageRecheck = 2s;
constexpr auto kInstallerPoll = 250ms;

// Fractions are cut off, not rounded: 15.9 s gives "15".
std::string whole_seconds(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Only the fields learned from the evidence are set; adapter, source and productId keep the values
// their type starts with.
OfficialInstallResult install_result_from(const OfficialAppEvidence& evidence) {
  OfficialInstallResult result;
  result.appVersion = evidence.version;
  result.appSource = evidence.source;
  result.appTrusted = evidence.trusted;
  return result;
}

// The two reader threads of one installer run. They are always joined before
// the run returns, so none outlives the application handle it writes to.
class InstallerReaders {
 public:
  explicit InstallerReaders(ipc::EventSink& app) : app_(app) {}
  // The threads capture `this`, so the object must stay at one address; deleting the copy
  // operations also rules out moving it.
  InstallerReaders(const InstallerReaders&) = delete;
  InstallerReaders& operator=(const InstallerReaders&) = delete;
  ~InstallerReaders() { stop_and_join(); }

  // Takes over one of the installer's pipes.
  Status start(os::PipeReader pipe) {
    // Counted before the thread exists; otherwise done() could see 0 while a reader was still
    // about to start. A failed start takes the count back.
    running_.fetch_add(1);
    try {
      threads_.emplace_back([this, pipe = std::move(pipe)]() mutable {
        forward_installer_output(app_, std::move(pipe), stop_);
        running_.fetch_sub(1);
      });
    } catch (const std::system_error& e) {
      running_.fetch_sub(1);
      return failure(e.what());
    }
    return {};
  }

  // Zero means the forwarding calls have returned, not that the threads have ended, so join() is
  // still needed. It is also zero before the first start().
  bool done() const { return running_.load() == 0; }

  void stop_and_join() {
    // The flag is never cleared, so one object serves one installer run.
    stop_.store(true);
    join();
  }

  void join() {
    for (auto& t : threads_) {
      // The joinable test lets join() run twice, as happens when the destructor follows an
      // explicit join.
      if (t.joinable()) t.join();
    }
  }

 private:
  ipc::EventSink& app_;
  std::atomic<bool> stop_{false};
  std::atomic<int> running_{0};
  std::vector<std::thread> threads_;
};

// Ends a run whose installer is still there: the whole group goes, then the
// readers take what is left in the pipes.
void kill_and_collect(os::Child& child, InstallerReaders& readers) {
  // Killing comes first: wait() and the joins could otherwise last as long as the installer keeps
  // running and holding its pipes open.
  child.kill_group();
  (void)child.wait();
  readers.stop_and_join();
}

std::string describe_exit(std::string_view display_name, const os::ExitStatus& status) {
  // A process ended by a signal has no exit code; name the signal instead.
  const std::string how =
      status.signaled ? "signal: " + std::to_string(status.code_or_signal)
                      : describe_installer_exit(static_cast<std::uint32_t>(status.code_or_signal));
  // For exit code 1 the text reads "winget install Codex 未成功完成（exit code: 1）".
  return std::string(display_name) + kInstallerNotCompleted + how + "）";
}

}  // namespace

json::Value write_official_install_result(const OfficialInstallResult& result) {
  static constexpr auto kFields =
      json::record("OfficialInstallResult", json::field("adapter", &OfficialInstallResult::adapter),
                   json::field("source", &OfficialInstallResult::source),
                   json::field("productId", &OfficialInstallResult::productId),
                   json::field("appVersion", &OfficialInstallResult::appVersion),
                   json::field("appSource", &OfficialInstallResult::appSource),
                   json::field("appTrusted", &OfficialInstallResult::appTrusted));
  return json::write(result, kFields);
}

// Only a pointer to the clock is kept, so the clock must outlive the channel.
StoreInstallChannel::StoreInstallChannel(std::variant<std::monostate, Program, Missing> held,
                                         const os::Clock& clock)
    : held_(std::move(held)), clock_(&clock) {}

std::string StoreInstallChannel::id() const { return store_channel_id(); }
InstallChannelInfo StoreInstallChannel::describe() const { return describe_store_channel(*this); }
Result<OfficialInstallResult> StoreInstallChannel::install(ipc::EventSink& app) const {
  return install_from_microsoft_store(*this, app);
}

std::string store_channel_id() { return "microsoft-store"; }

InstallChannelInfo describe_store_channel(const StoreInstallChannel& channel) {
  InstallChannelInfo info;
  // Only a held program sets `available`. The remaining branches supply the reason, which
  // install_from_microsoft_store also returns as its failure text.
  if (const auto* program = std::get_if<StoreInstallChannel::Program>(&channel.held())) {
    info.available = true;
    info.detail = "Microsoft Store 官方安装渠道可用：" + program->text;
  } else if (const auto* missing = std::get_if<StoreInstallChannel::Missing>(&channel.held())) {
    info.detail = missing->text;
  } else {
    info.detail = kWingetUnavailable;
  }
  return info;
}

StoreInstallChannel locate_install_channel(const os::Clock& clock) {
  namespace fs = std::filesystem;
  for (const char* name : {"winget.exe", "winget"}) {
    // The bare name is kept rather than the path found, so the name is looked up again when the
    // installer is started.
    if (os::find_on_path(name))
      return StoreInstallChannel(StoreInstallChannel::Program{name}, clock);
  }
  // Only an absolute folder: a relative one would make the program depend on
  // the working folder.
  if (const auto local = os::get_env("LOCALAPPDATA"); local && fs::path(*local).is_absolute()) {
    const fs::path copy = fs::path(*local) / "Microsoft" / "WindowsApps" / "winget.exe";
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined counts as absent instead of
    // throwing.
    if (fs::is_regular_file(copy, ec)) {
      return StoreInstallChannel(StoreInstallChannel::Program{copy.string()}, clock);
    }
  }
  // A missing winget is still a channel, not a failure here: describing it gives the text, and
  // installing through it fails with that text.
  return StoreInstallChannel(StoreInstallChannel::Missing{std::string(kMissingWingetText)}, clock);
}

InstallChannelInfo describe_install_channel() { return locate_install_channel().describe(); }

Result<OfficialInstallResult> run_install_channel(ipc::EventSink& app, const os::Clock& clock) {
  // Without PowerShell there is no Store to install from (a winget found
  // here is not one): the user installs the Codex CLI.
  if (on_codex_cli_road()) return failure(std::string(kCodexCliMissingText));
  return locate_install_channel(clock).install(app);
}

Result<OfficialInstallResult> install_from_microsoft_store(const StoreInstallChannel& channel,
                                                           ipc::EventSink& app) {
  const auto* program = std::get_if<StoreInstallChannel::Program>(&channel.held());
  if (program == nullptr) return failure(describe_store_channel(channel).detail);
  const os::Clock& clock = channel.clock();

  emit_install_log(app, "正在调用 Microsoft Store 官方安装渠道，此过程可能出现系统确认窗口。\n");
  // The two accept options settle the agreements in advance, since nothing here writes answers to
  // the installer's input.
  const std::vector<std::string> args = {
      "install", "--id",    std::string(kStoreProductId), "-e",
      "-s",      "msstore", "--accept-source-agreements", "--accept-package-agreements"};
  // Any failed run ends the installation here, a timeout or non-zero exit included, without
  // looking for the package.
  if (auto run = run_installer_command(app, kDisplayName, program->text, args, kWingetTimeout,
                                       kWingetHeartbeat, clock);
      !run) {
    return std::move(run).take_failure();
  }

  // The Store registers the package some time after winget returns.
  const auto deadline = clock.steady_now() + kPackageWait;
  // Detection precedes the deadline test, so at least one check is made, and one more follows the
  // last pause. With instant checks they fall at 0, 2, 4 and so on, and the one at 90 s still
  // counts before the wait fails.
  for (;;) {
    auto evidence = detect_official_codex();
    if (!evidence) return std::move(evidence).take_failure();
    if (evidence->installed && evidence->trusted) return install_result_from(*evidence);
    // This state ends the wait at once; an absent package, or one not yet trusted in another
    // state, is checked again until the deadline.
    if (evidence->state == "needs_repair") {
      return failure(kInstalledButUntrusted + evidence->detail);
    }
    if (clock.steady_now() >= deadline) {
      return failure(kInstalledButNoPackage + whole_seconds(kPackageWait) +
                     kInstalledButNoPackageTail);
    }
    clock.sleep_for(kPackageRecheck);
  }
}

Status install_official_codex_if_needed(ipc::EventSink& app, const os::Clock& clock) {
  auto evidence = detect_official_codex();
  if (!evidence) return std::move(evidence).take_failure();
  // Tested before the state, so "needs_repair" matters only when the evidence does not say
  // installed. In that case the function fails without starting an installer.
  if (evidence->installed) return {};
  if (evidence->state == "needs_repair") {
    return failure(kCodexPackageUntrusted + evidence->detail);
  }
  if (auto installed = run_install_channel(app, clock); !installed)
    return std::move(installed).take_failure();
  return {};
}

Status run_installer_command(ipc::EventSink& app, std::string_view display_name,
                             const std::string& program, const std::vector<std::string>& args,
                             std::chrono::nanoseconds timeout, std::chrono::nanoseconds heartbeat,
                             const os::Clock& clock) {
  const std::string name(display_name);
  auto spawned = os::spawn_piped(os::SpawnRequest{program, args});
  if (!spawned) return failure(kProgramStartFailed + name + kStepFailedTail + spawned.error());
  // Declared after the child so that the readers are joined before the
  // child's handle goes (which kills a group still running).
  os::Child child = std::move(spawned).value();
  InstallerReaders readers(app);
  // Each pipe gets its own reader, because an installer blocked on one full pipe would never
  // finish while only the other was being read.
  os::PipeReader pipes[] = {child.take_stdout(), child.take_stderr()};
  for (os::PipeReader& pipe : pipes) {
    if (auto started = readers.start(std::move(pipe)); !started) {
      // The first reader may already be running when the second fails to start, so the installer
      // is ended and that reader joined before returning.
      kill_and_collect(child, readers);
      return failure(kProgramStartFailed + name + kStepFailedTail + started.error());
    }
  }

  const auto start = clock.steady_now();
  auto last_heartbeat = start;
  for (;;) {
    auto state = child.try_wait();
    if (!state) {
      const std::string& reason = state.error();
      kill_and_collect(child, readers);
      std::string text = kProgramWaitFailed;
      text += name;
      text += kStepFailedTail;
      text += reason;
      return failure(std::move(text));
    }
    if (*state) {
      // Something the installer started may still hold the pipes; wait for
      // the readers no longer than the installer itself may run.
      while (!readers.done()) {
        // Measured from the start of the run, not from the installer's exit. Reaching the limit
        // here only cuts the output short: the exit status below still decides, so a successful
        // installer stays a success.
        if (clock.steady_now() - start >= timeout) {
          child.kill_group();
          readers.stop_and_join();
          break;
        }
        clock.sleep_for(kInstallerPoll);
      }
      readers.join();
      const os::ExitStatus status = **state;
      if (status.success()) return {};
      return failure(describe_exit(name, status));
    }
    const auto now = clock.steady_now();
    // Reached only when the poll above found the installer still running, so an exit seen in the
    // same round wins over the time limit.
    if (now - start >= timeout) {
      kill_and_collect(child, readers);
      return failure(name + kProgramTimedOut + whole_seconds(timeout) + kProgramTimedOutTail);
    }
    if (now - last_heartbeat >= heartbeat) {
      emit_install_log_owned(app,
                             name + " 仍在进行，已等待 " + whole_seconds(now - start) + " 秒\n");
      // Counting restarts from the moment of logging, so late polls push later heartbeats back
      // instead of bunching them.
      last_heartbeat = now;
    }
    clock.sleep_for(kInstallerPoll);
  }
}

void forward_installer_output(ipc::EventSink& app, os::PipeReader pipe,
                              const std::atomic<bool>& stop) {
  // Runs on both reader threads while the polling thread logs heartbeats, so the sink must accept
  // concurrent calls. Each line is redacted before it reaches the log.
  os::forward_pipe_lines(std::move(pipe), stop, [&app](std::string_view line) {
    emit_install_log_owned(app, redact_secrets(line) + "\n");
  });
}

std::string describe_installer_exit(std::uint32_t code) {
  // Codes with the top bit set are written in hexadecimal, the rest in decimal: 5 gives "exit
  // code: 5", 2147942405 gives "exit code: 0x80070005".
  if ((code & 0x80000000u) == 0) return "exit code: " + std::to_string(code);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  // Takes the lowest four bits each time and puts their digit in front. The top bit is set here,
  // so the result has eight digits and needs no padding.
  for (std::uint32_t v = code; v != 0; v >>= 4) digits.insert(digits.begin(), kHex[v & 0xF]);
  return "exit code: 0x" + digits;
}

}  // namespace helmwise
