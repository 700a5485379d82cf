#pragma once

// An HTTPS server on 127.0.0.1 whose certificate authority and server
// certificate openssl makes for the occasion, in a folder of the caller's.
// The program under test is handed the authority's certificate by code.
//
// Header only: it needs Debian's cpp-httplib with TLS (its pkg-config flags
// turn it on), which only the targets that serve TLS link.

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace helmwise::test {

// Runs `command` in `dir` with its output discarded; throws when it fails.
inline void run_in_folder(const std::filesystem::path& dir, const std::string& command) {
  const std::string line = "cd '" + dir.string() + "' && " + command + " >/dev/null 2>&1";
  if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TlsServer {
 public:
  // Makes the certificates in `dir`; routes are added through server()
  // before start().
  explicit TlsServer(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "server.ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run_in_folder(
        dir, "openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca");
    run_in_folder(dir,
                  "openssl req" + ec + " -keyout server.key -out server.csr -subj /CN=127.0.0.1");
    run_in_folder(
        dir,
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile server.ext -out server.pem");
    ca_pem_path_ = dir / "ca.pem";
    ca_pem_ = read_whole_file(ca_pem_path_);
    server_ = std::make_unique<httplib::SSLServer>((dir / "server.pem").c_str(),
                                                   (dir / "server.key").c_str());
    if (!server_->is_valid())
      throw std::runtime_error("the TLS server could not load its certificate");
    server_->set_keep_alive_max_count(1);
  }
  ~TlsServer() { stop(); }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  httplib::SSLServer& server() { return *server_; }

  // Binds an ephemeral port and serves on a thread of its own.
  void start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing to a server whose loop has not started yet, and
    // the join would then wait for ever: return only once it runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!server_->is_running()) throw std::runtime_error("the TLS server did not start");
  }

  void stop() {
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::string& ca_pem() const { return ca_pem_; }
  const std::filesystem::path& ca_pem_path() const { return ca_pem_path_; }

 private:
  std::string ca_pem_;
  std::filesystem::path ca_pem_path_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace helmwise::test
