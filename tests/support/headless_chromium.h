#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "os/process.h"

namespace helmwise::test {

inline constexpr const char* kDebianChromium = "/usr/bin/chromium";

// Debian's headless Chromium with its DevTools endpoint on a free loopback
// port, showing one page. Killed with its whole process group on
// destruction.
class HeadlessChromium {
 public:
  // Starts `program` on `url` with a fresh profile under `profile_dir`.
  HeadlessChromium(const std::string& url, const std::filesystem::path& profile_dir,
                   const std::string& program = kDebianChromium);
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // The DevTools port once the endpoint lists the page at its url (the
  // first navigation has committed), or nothing after `timeout` or a failed
  // start.
  std::optional<std::uint16_t> wait_ready(
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  const std::string& start_error() const { return start_error_; }

 private:
  std::string url_;
  std::filesystem::path profile_dir_;
  std::uint16_t port_ = 0;
  std::optional<os::Child> child_;
  std::string start_error_;
};

// A page shaped like the Codex app's: a left panel and a main surface, with
// more than 20 characters of visible text.
extern const char* const kCodexLikePage;

// A port that was free on 127.0.0.1 a moment ago.
std::uint16_t free_loopback_port();

}  // namespace helmwise::test
