/*
 * Starts a browser on a port chosen beforehand and finds out when its page is open. The
 * constructor only spawns the process; wait_ready() then polls the DevTools target list over HTTP
 * until the wanted address shows up, the process exits or time runs out. Failures end up in
 * start_error_ rather than in an exception, so a caller reads it when wait_ready() returns
 * nothing.
 */
#include "support/headless_chromium.h"

#include "support/devtools_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

namespace helmwise::test {

const char* const kCodexLikePage = R"html(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Codex</title></head>
<body>
  <div class="app-shell">
    <aside class="app-shell-left-panel"><nav>New thread</nav><ul><li>Fix the parser</li></ul></aside>
    <main class="main-surface">
      <h1>What should we build in helmwise?</h1>
      <div class="composer-surface-chrome"><textarea placeholder="Ask Codex anything"></textarea></div>
    </main>
  </div>
</body>
</html>
)html";

// Binds to port 0, which makes the kernel pick a free port, and reads the choice back with
// getsockname(). The socket is closed before returning so that the browser can bind the port
// itself; another process could take it in between. Returns 0 when binding fails.
std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

namespace {

// Whether the endpoint lists a page target at `url` yet. The first
// navigation commits a while after the target appears as about:blank.
bool shows_page(std::uint16_t port, const std::string& url) {
  // A fresh connection for each poll. Until the browser listens, connecting fails, which simply
  // counts as "not yet".
  StopSignal stop;
  auto connection = connect_loopback("127.0.0.1", port, stop);
  if (!connection) return false;
  if (!connection->send_all("GET /json/list HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n")) {
    return false;
  }
  // Parsing with exceptions off gives a discarded value for a broken or empty body. That is not an
  // array, so it too means "not yet".
  const auto list = nlohmann::json::parse(read_http_reply_body(*connection), nullptr, false);
  if (!list.is_array()) return false;
  for (const auto& target : list) {
    if (target.value("type", "") == "page" && target.value("url", "") == url) return true;
  }
  return false;
}

}  // namespace

HeadlessChromium::HeadlessChromium(const std::string& url, const std::filesystem::path& profile_dir,
                                   const std::string& program)
    : url_(url), profile_dir_(profile_dir), port_(free_loopback_port()) {
  std::filesystem::create_directories(profile_dir_);
  // Through sh only to send the browser's chatter to /dev/null: nobody
  // drains the pipes, and a full one would stall it.
  std::vector<std::string> args = {"-c",
                                   "exec \"$0\" \"$@\" >/dev/null 2>&1",
                                   program,
                                   "--headless=new",
                                   "--remote-debugging-address=127.0.0.1",
                                   "--remote-debugging-port=" + std::to_string(port_),
                                   "--user-data-dir=" + profile_dir_.string(),
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-gpu",
                                   "--disable-extensions",
                                   "--disable-background-networking"};
  // Chromium refuses to run as root with its sandbox on.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  // Comes after all the switches, as the one argument that is not an option.
  args.push_back(url);
  // After -c and its script, sh takes the next argument as $0, here the program, and the rest as
  // $@. exec replaces the shell, so the child's process id becomes the program's own and
  // try_wait() reports its exit, not that of a shell around it.
  auto child = os::spawn_piped({"/bin/sh", args});
  if (child) {
    child_ = std::move(child).value();
  } else {
    start_error_ = child.error();
  }
}

HeadlessChromium::~HeadlessChromium() {
  if (child_) {
    // The whole group, since Chromium runs helper processes of its own; then the child is reaped
    // so that no zombie remains.
    child_->kill_group();
    (void)child_->wait();
  }
}

std::optional<std::uint16_t> HeadlessChromium::wait_ready(std::chrono::milliseconds timeout) {
  // start_error_ already holds the spawn error in this case.
  if (!child_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (shows_page(port_, url_)) return port_;
    // Checked on each round, so a browser that dies at start-up is reported at once with its exit
    // code or signal number instead of using up the whole time-out.
    auto ended = child_->try_wait();
    if (ended && ended->has_value()) {
      start_error_ = "chromium exited with " + std::to_string((*ended)->code_or_signal);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  start_error_ = "the page did not open within the time-out";
  return std::nullopt;
}

}  // namespace helmwise::test
