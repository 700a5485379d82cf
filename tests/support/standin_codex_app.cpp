#include "support/standin_codex_app.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/temp_home.h"

namespace helmwise::test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr auto kPollPause = std::chrono::milliseconds(20);

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Returns the first usable port and moves on to the next argument when the number is out of range.
// strtol stops at the first character that is not a digit, so "--remote-debugging-port=9222' more"
// still gives 9222.
std::optional<std::uint16_t> activation_port(const Json& call) {
  const std::string marker = "--remote-debugging-port=";
  for (const auto& arg : call.value("args", Json::array())) {
    if (!arg.is_string()) continue;
    const std::string text = arg.get<std::string>();
    const auto at = text.find(marker);
    if (at == std::string::npos) continue;
    const long port = std::strtol(text.c_str() + at + marker.size(), nullptr, 10);
    if (port > 0 && port <= 65535) return static_cast<std::uint16_t>(port);
  }
  return std::nullopt;
}

StandinCodexApp::StandinCodexApp(fs::path standin_dir, fs::path executable, fs::path work_dir,
                                 std::function<void(const Json&)> on_event)
    : standin_dir_(std::move(standin_dir)),
      executable_(std::move(executable)),
      work_dir_(std::move(work_dir)),
      on_event_(std::move(on_event)) {
  site_.on("GET", "/",
           with_body(200, {{"Content-Type", "text/html; charset=utf-8"}}, kCodexLikePage));
  // Taken before the follower exists, so calls already in the file are skipped and no lock is
  // needed. The page above must also be in place before a browser can ask for it.
  played_ = complete_calls(nullptr);
  follower_ = std::thread([this] { follow(); });
}

StandinCodexApp::~StandinCodexApp() {
  done_ = true;
  // Once the follower is joined, this thread alone uses chromium_ and relay_ and may tear them
  // down.
  follower_.join();
  stop_running();
}

// The calls the stand-ins have written whole (a line still being written has
// no line feed yet).
std::size_t StandinCodexApp::complete_calls(std::vector<Json>* out) const {
  const std::string text = read_file(standin_dir_ / "calls.jsonl");
  std::size_t count = 0;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    // Empty lines are neither counted nor pushed, so played_ works as an index into the list.
    if (end == at) continue;
    ++count;
    if (out != nullptr) out->push_back(Json::parse(text.substr(at, end - at), nullptr, false));
  }
  return count;
}

void StandinCodexApp::follow() {
  while (!done_) {
    std::vector<Json> calls;
    complete_calls(&calls);
    std::size_t next;
    {
      std::lock_guard lock(mutex_);
      next = played_;
    }
    for (; next < calls.size(); ++next) {
      // Runs without the lock because start and stop_running take mutex_ themselves. played_ goes
      // up only afterwards, so a waiter that sees the new count also sees the effects of the call.
      play(calls[next]);
      std::lock_guard lock(mutex_);
      played_ = next + 1;
      changed_.notify_all();
    }
    std::this_thread::sleep_for(kPollPause);
  }
}

void StandinCodexApp::play(const Json& call) {
  if (call.value("program", "") != "powershell.exe") return;
  const std::string kind = call.value("kind", "");
  if (kind == "stop") {
    stop_running();
  } else if (kind == "activate") {
    // Windows starts one instance; an activation while one runs would only
    // bring it forward, which no caller relies on.
    stop_running();
    if (auto port = activation_port(call)) start(*port);
  }
}

void StandinCodexApp::start(std::uint16_t port) {
  std::size_t number;
  {
    std::lock_guard lock(mutex_);
    // Failed starts count too, so each launch gets its own directory: after one success and one
    // failure the next is "chromium-2".
    number = started_.size() + errors_.size();
  }
  auto chromium = std::make_unique<HeadlessChromium>(
      site_.url() + "/", work_dir_ / ("chromium-" + std::to_string(number)));
  const auto chromium_port = chromium->wait_ready();
  std::unique_ptr<DevToolsRelay> relay;
  std::string error = chromium->start_error();
  if (chromium_port) {
    // Written before the relay opens the port, so whoever finds the port open can already have its
    // owner checked. It is taken back if the relay fails.
    set_listener(port);
    try {
      relay = std::make_unique<DevToolsRelay>(*chromium_port, "app://-/index.html", port);
    } catch (const std::exception& e) {
      error = e.what();
      set_listener(std::nullopt);
    }
  }
  std::lock_guard lock(mutex_);
  // Covers both a browser that did not come up and a relay that threw; the local browser object is
  // destroyed on return.
  if (!relay) {
    errors_.push_back("port " + std::to_string(port) + ": " + error);
    emit({{"event", "failed"}, {"port", port}, {"error", error}});
    return;
  }
  chromium_ = std::move(chromium);
  relay_ = std::move(relay);
  running_port_ = port;
  started_.push_back(port);
  emit({{"event", "started"}, {"port", port}, {"chromiumPort", *chromium_port}});
}

void StandinCodexApp::stop_running() {
  std::optional<std::uint16_t> port;
  {
    std::lock_guard lock(mutex_);
    port = running_port_;
  }
  if (!port) return;
  // The relay goes before the browser behind it, and running_port_ is cleared last, so
  // wait_stopped cannot return while either still exists.
  relay_.reset();
  chromium_.reset();
  set_listener(std::nullopt);
  std::lock_guard lock(mutex_);
  running_port_.reset();
  emit({{"event", "stopped"}, {"port", *port}});
}

// Replaced whole in one rename: a stand-in starting meanwhile reads the old
// scenario or the new one.
void StandinCodexApp::set_listener(std::optional<std::uint16_t> port) const {
  const fs::path file = standin_dir_ / "scenario.json";
  Json scenario = Json::parse(read_file(file), nullptr, false);
  // A missing or broken scenario is replaced by an empty one; otherwise the other entries are
  // kept.
  if (!scenario.is_object()) scenario = Json::object();
  if (port) {
    scenario["listeners"] =
        Json::array({{{"port", *port}, {"pid", kStandinCodexPid}, {"path", executable_.string()}}});
  } else {
    scenario.erase("listeners");
  }
  const fs::path next = standin_dir_ / "scenario.json.next";
  write_text(next, scenario.dump(2));
  fs::rename(next, file);
}

// Callers hold mutex_, so on_event_ must not call the accessors or waiting methods of this object:
// they would lock it again.
void StandinCodexApp::emit(const Json& event) const {
  if (on_event_) on_event_(event);
}

std::optional<std::uint16_t> StandinCodexApp::wait_running(std::chrono::milliseconds timeout) {
  // Counted on entry so that an old instance is not taken for the new one. With 3 calls recorded
  // and 2 played, the old port may still be set, but the wait goes on until played_ reaches 3.
  const std::size_t recorded = complete_calls(nullptr);
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout,
                         [&] { return played_ >= recorded && running_port_.has_value(); })) {
    return std::nullopt;
  }
  return running_port_;
}

bool StandinCodexApp::wait_stopped(std::chrono::milliseconds timeout) {
  const std::size_t recorded = complete_calls(nullptr);
  std::unique_lock lock(mutex_);
  // The follower notifies after each played call, when running_port_ is already up to date, so the
  // condition is tested again at the right time.
  return changed_.wait_for(lock, timeout,
                           [&] { return played_ >= recorded && !running_port_.has_value(); });
}

std::vector<std::uint16_t> StandinCodexApp::started_ports() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::vector<std::string> StandinCodexApp::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

}  // namespace helmwise::test
