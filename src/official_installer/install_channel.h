#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/strict_json.h"
#include "desktop/invocation.h"
#include "official_installer/package_evidence.h"
#include "os/clock.h"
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

json::Value write_official_install_result(const OfficialInstallResult& result);

// An installation route.
class InstallChannel {
 public:
  virtual ~InstallChannel() = default;
  virtual std::string id() const = 0;
  virtual InstallChannelInfo describe() const = 0;
  virtual Result<OfficialInstallResult> install(desktop::AppHandle& app) const = 0;
};

// The Microsoft Store through winget: holds the program to run, or the text
// saying why there is none.
class StoreInstallChannel final : public InstallChannel {
 public:
  struct Program {
    std::string text;
  };
  struct Missing {
    std::string text;
  };
  explicit StoreInstallChannel(std::variant<std::monostate, Program, Missing> held);

  std::string id() const override;
  InstallChannelInfo describe() const override;
  Result<OfficialInstallResult> install(desktop::AppHandle& app) const override;

  const std::variant<std::monostate, Program, Missing>& held() const { return held_; }

 private:
  std::variant<std::monostate, Program, Missing> held_;
};

StoreInstallChannel locate_install_channel();
InstallChannelInfo describe_install_channel();
Result<OfficialInstallResult> run_install_channel(desktop::AppHandle& app);

// The steps of install_official_codex before it answers the system status:
// nothing when Codex is installed and trusted, a refusal for an untrusted
// package, else the Store installation.
Status install_official_codex_if_needed(desktop::AppHandle& app);

// "exit code: 3010", or "exit code: 0x80070005" when the top bit is set.
std::string describe_installer_exit(std::uint32_t code);

}  // namespace helmwise
