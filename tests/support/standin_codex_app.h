#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/devtools_relay.h"
#include "support/headless_chromium.h"
#include "support/loopback_server.h"

namespace helmwise::test {

// The process id the owner check finds on a running stand-in Codex's port.
inline constexpr int kStandinCodexPid = 4242;

// The Codex app as Windows would run it behind the stand-ins: every
// activation that the stand-in powershell.exe records starts "Codex" with
// its DevTools endpoint on the port the activation asks for (Debian's
// headless Chromium showing a Codex-like page, behind a DevToolsRelay that
// listens on that port), and every stop call ends it, so a themed relaunch
// meets a real peer and the next one a fresh page. While one runs, the
// scenario's "listeners" name its port with `executable`, so the stand-in
// answers the owner check as Windows would. Calls recorded before the
// construction are not played.
class StandinCodexApp {
 public:
  // `on_event` gets {"event": "started", "port", "chromiumPort"},
  // {"event": "stopped", "port"} or {"event": "failed", "port", "error"}, on
  // the follower's thread.
  StandinCodexApp(std::filesystem::path standin_dir, std::filesystem::path executable,
                  std::filesystem::path work_dir,
                  std::function<void(const nlohmann::json&)> on_event = {});
  ~StandinCodexApp();
  StandinCodexApp(const StandinCodexApp&) = delete;
  StandinCodexApp& operator=(const StandinCodexApp&) = delete;

  // The DevTools port of the Codex that runs, once the calls recorded so far
  // are played and one runs; nullopt after `timeout`.
  std::optional<std::uint16_t> wait_running(
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // True once the calls recorded so far are played and none runs.
  bool wait_stopped(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The port of every start so far, oldest first.
  std::vector<std::uint16_t> started_ports() const;
  // Starts that failed (a browser that did not come up), with the reason.
  std::vector<std::string> errors() const;

 private:
  std::size_t complete_calls(std::vector<nlohmann::json>* out) const;
  void follow();
  void play(const nlohmann::json& call);
  void start(std::uint16_t port);
  void stop_running();
  void set_listener(std::optional<std::uint16_t> port) const;
  void emit(const nlohmann::json& event) const;

  std::filesystem::path standin_dir_;
  std::filesystem::path executable_;
  std::filesystem::path work_dir_;
  std::function<void(const nlohmann::json&)> on_event_;
  LoopbackServer site_;

  // The running Codex; only the follower's thread touches these.
  std::unique_ptr<HeadlessChromium> chromium_;
  std::unique_ptr<DevToolsRelay> relay_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t played_ = 0;
  std::optional<std::uint16_t> running_port_;
  std::vector<std::uint16_t> started_;
  std::vector<std::string> errors_;
  std::atomic<bool> done_{false};
  std::thread follower_;
};

// The port of "--remote-debugging-port=N" in a recorded call's arguments.
std::optional<std::uint16_t> activation_port(const nlohmann::json& call);

}  // namespace helmwise::test
