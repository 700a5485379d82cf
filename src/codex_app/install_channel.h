#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codex_app/package_evidence.h"
#include "common/strict_json.h"
#include "ipc/event_sink.h"
#include "os/clock.h"
#include "os/file.h"
#include "os/result.h"

namespace helmwise {

struct InstallChannelInfo {
  std::string adapter = "winget-store";
  std::string source = "microsoft-store";
  bool available = false;
  std::string detail;
};

struct OfficialInstallResult {
  std::string adapter = "winget-store";
  std::string source = "microsoft-store";
  std::string productId = "9PLM9XGG6VKS";
  std::optional<std::string> appVersion;
  std::string appSource;
  bool appTrusted = false;

  bool operator==(const OfficialInstallResult&) const = default;
};

// Keys in field order; appVersion is null when absent.
json::Value write_official_install_result(const OfficialInstallResult& result);

// An installation route.
class InstallChannel {
 public:
  virtual ~InstallChannel() = default;
  virtual std::string id() const = 0;
  virtual InstallChannelInfo describe() const = 0;
  virtual Result<OfficialInstallResult> install(ipc::EventSink& app) const = 0;
};

// The Microsoft Store through winget: holds the program to run, or the text
// saying why there is none. The clock paces the installer's polling and the
// package re-checks after it.
class StoreInstallChannel final : public InstallChannel {
 public:
  struct Program {
    std::string text;
  };
  struct Missing {
    std::string text;
  };
  explicit StoreInstallChannel(std::variant<std::monostate, Program, Missing> held,
                               const os::Clock& clock = os::system_clock_source());

  std::string id() const override;
  InstallChannelInfo describe() const override;
  Result<OfficialInstallResult> install(ipc::EventSink& app) const override;

  const std::variant<std::monostate, Program, Missing>& held() const { return held_; }
  const os::Clock& clock() const { return *clock_; }

 private:
  std::variant<std::monostate, Program, Missing> held_;
  const os::Clock* clock_;
};

inline constexpr std::string_view kMissingWingetText =
    "系统缺少 winget（Windows App Installer），无法调用 Microsoft Store 官方安装渠道";

std::string store_channel_id();
InstallChannelInfo describe_store_channel(const StoreInstallChannel& channel);
Result<OfficialInstallResult> install_from_microsoft_store(const StoreInstallChannel& channel,
                                                           ipc::EventSink& app);

StoreInstallChannel locate_install_channel(const os::Clock& clock = os::system_clock_source());
InstallChannelInfo describe_install_channel();
Result<OfficialInstallResult> run_install_channel(
    ipc::EventSink& app, const os::Clock& clock = os::system_clock_source());

// The steps of install_official_codex before it answers the system status:
// nothing when Codex is installed and trusted, a refusal for an untrusted
// package, else the Store installation.
Status install_official_codex_if_needed(ipc::EventSink& app,
                                        const os::Clock& clock = os::system_clock_source());

// Runs an installer hidden, forwarding its output lines as install log lines
// and logging a heartbeat every `heartbeat` while it runs. At `timeout` the
// whole process group is killed.
Status run_installer_command(ipc::EventSink& app, std::string_view display_name,
                             const std::string& program, const std::vector<std::string>& args,
                             std::chrono::nanoseconds timeout, std::chrono::nanoseconds heartbeat,
                             const os::Clock& clock = os::system_clock_source());

// The body of one reader thread: forwards each line of `pipe` (redacted, with
// "\n") as an install log line until the end of the stream. After a line that
// is not UTF-8 nothing more is forwarded, but the pipe is still drained so
// the installer never blocks on it. Once `stop` is set it takes what is
// already in the pipe and returns. Closes the pipe.
void forward_installer_output(ipc::EventSink& app, os::PipeReader pipe,
                              const std::atomic<bool>& stop);

// "exit code: 3010", or "exit code: 0x80070005" when the top bit is set.
std::string describe_installer_exit(std::uint32_t code);

}  // namespace helmwise
