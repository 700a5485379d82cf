#include "updater/update_download.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/secret_envelope.h"
#include "support/http_limits.h"
#include "support/recording_app.h"
#include "support/temp_home.h"
#include "support/tls_server.h"

namespace helmwise {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void run_in(const fs::path& dir, const std::string& command) {
  const std::string line = "cd '" + dir.string() + "' && " + command + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0) << command;
}

char pattern_byte(std::uint64_t i) { return static_cast<char>(i * 31 + 7); }

// Package bytes i..i+n of the test pattern. It repeats every 256 bytes, so
// they are copied from two periods rather than made one at a time: that
// took most of a minute for the size-limit test's gigabyte in the
// sanitizer's unoptimised build.
std::string pattern(std::uint64_t from, std::size_t n) {
  static const std::string periods = [] {
    std::string bytes(512, '\0');
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = pattern_byte(k);
    return bytes;
  }();
  const std::size_t start = static_cast<std::size_t>(from % 256);
  std::string out;
  out.reserve(n);
  while (out.size() < n) out.append(periods, start, std::min<std::size_t>(256, n - out.size()));
  return out;
}

// A package server over TLS on 127.0.0.1 (see support/tls_server.h); each
// test sets how /package answers.
class TlsPackageServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit TlsPackageServer(const fs::path& dir) : tls_(dir) {
    tls_.server().Get("/package", [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
        handler = handler_;
      }
      handler(req, res);
    });
    tls_.start();
  }
  // Before the members the handler uses go.
  ~TlsPackageServer() { tls_.stop(); }

  std::string url() const { return tls_.url("/package"); }
  const std::string& ca_pem() const { return tls_.ca_pem(); }
  void answer(Handler h) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(h);
  }
  std::vector<httplib::Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  test::TlsServer tls_;
  std::mutex mutex_;
  Handler handler_;
  std::vector<httplib::Request> requests_;
};

// Sends `total` pattern bytes in chunks of `chunk`, announced by
// Content-Length.
TlsPackageServer::Handler stream_pattern(std::uint64_t total, std::size_t chunk,
                                         std::chrono::milliseconds pause = {}) {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(total, "application/octet-stream",
                             [=](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               if (pause.count() > 0) std::this_thread::sleep_for(pause);
                               const std::size_t n = std::min<std::size_t>(chunk, length);
                               const std::string block = pattern(offset, n);
                               return sink.write(block.data(), block.size());
                             });
  };
}

// The same bytes chunked, with no length announced.
TlsPackageServer::Handler chunked_pattern(std::uint64_t total, std::size_t chunk) {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/octet-stream",
        [=, sent = std::uint64_t{0}](std::size_t, httplib::DataSink& sink) mutable {
          if (sent == total) {
            sink.done();
            return true;
          }
          const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - sent));
          const std::string block = pattern(sent, n);
          sent += n;
          return sink.write(block.data(), block.size());
        });
  };
}

class UpdateDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("minisign -v >/dev/null 2>&1") != 0) {
      GTEST_FAIL() << "minisign is missing: run scripts/install-deps";
    }
    keys_ = home.root() / "keys";
    fs::create_directories(keys_);
    run_in(keys_, "minisign -G -W -f -p release.pub -s release.key");
    run_in(keys_, "minisign -G -W -f -p other.pub -s other.key");
  }

  // Writes `size` pattern bytes and returns the Base64 of their signature.
  std::string sign_pattern(std::uint64_t size, const std::string& key = "release") {
    {
      std::ofstream out(keys_ / "package.exe", std::ios::binary | std::ios::trunc);
      for (std::uint64_t at = 0; at < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, size - at));
        out << pattern(at, n);
        at += n;
      }
    }
    run_in(keys_, "minisign -S -s " + key + ".key -m package.exe -x package.minisig -t test");
    return base64_encode(test::read_text(keys_ / "package.minisig"));
  }

  // A state whose last check offered the server's package with `signature`.
  HelmwiseUpdaterState checked(const std::string& signature) {
    HelmwiseUpdaterState state =
        build_updater_state({"https://127.0.0.1:1/latest.json",
                             base64_encode(test::read_text(keys_ / "release.pub")), "beta", false},
                            std::nullopt);
    EXPECT_TRUE(state.config.has_value()) << state.config_error.value_or("");
    UpdateRecord update;
    update.version = "0.9.17";
    update.download_url = server.url();
    update.signature = signature;
    update.headers = {{"X-Update-Channel", "beta"}};
    finish_update_check(state, update);
    return state;
  }
  UpdateNetwork network() const { return UpdateNetwork{server.ca_pem()}; }
  // The updater sends nothing but its status.
  void TearDown() override {
    for (const auto& e : sink.events()) EXPECT_EQ(e.name, "helmwise-update-status");
  }

  test::TempHome home;
  TlsPackageServer server{home.root() / "server"};
  test::RecordingApp sink;
  fs::path keys_;
};

TEST_F(UpdateDownload, ReportsEveryWholePercentOnceAndKeepsTheVerifiedPackage) {
  HelmwiseUpdaterState state = checked(sign_pattern(1000));
  server.answer(stream_pattern(1000, 10, std::chrono::milliseconds(1)));

  auto done = download_helmwise_update(state, sink, network());
  ASSERT_TRUE(done.ok()) << done.error().technical.detail;
  EXPECT_EQ(done->phase, UpdatePhase::ready_to_install);
  EXPECT_EQ(done->verification, UpdateVerification::verified);
  EXPECT_TRUE(done->canInstall);

  const auto events = sink.payloads("helmwise-update-status");
  ASSERT_EQ(events.size(), 102u) << "start, 1 % to 100 %, end";
  EXPECT_EQ(events.front().at("phase"), "downloading");
  EXPECT_EQ(events.front().at("progressPercent"), 0);
  for (int p = 1; p <= 100; ++p) {
    EXPECT_EQ(events[p].at("progressPercent"), p);
    EXPECT_EQ(events[p].at("downloadedBytes"), p * 10);
    EXPECT_EQ(events[p].at("totalBytes"), 1000);
  }
  EXPECT_EQ(events.back().at("phase"), "ready_to_install");
  EXPECT_EQ(events.back().at("totalBytes"), 1000);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].get_header_value("Accept"), "application/octet-stream");
  EXPECT_EQ(requests[0].get_header_value("X-Update-Channel"), "beta");
  EXPECT_EQ(requests[0].get_header_value("User-Agent").rfind("helmwise-updater/", 0), 0u);

  // The installation takes exactly the verified bytes.
  auto install = begin_update_install(state);
  ASSERT_TRUE(install.ok());
  EXPECT_EQ(install->package, pattern(0, 1000));
}

TEST_F(UpdateDownload, ContentLengthIsReadOnlyAsAnUnsignedDecimal) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"1000", 1000},
      {"+42", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"12a", std::nullopt},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"1 000", std::nullopt},
      {"١٢", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.value), c.expected) << c.value;
}

TEST_F(UpdateDownload, AnUnknownSizeSendsOneProgressEventWithoutAPercent) {
  const std::string signature = sign_pattern(1000);
  // Chunked bodies: no length at all, and one with a length curl tolerates
  // beside chunked framing but that is no unsigned decimal.
  for (const std::optional<std::string>& length : {std::optional<std::string>(), {"12a"}}) {
    SCOPED_TRACE(length.value_or("<none>"));
    test::RecordingApp events;
    HelmwiseUpdaterState state = checked(signature);
    server.answer([length](const httplib::Request&, httplib::Response& res) {
      if (length) res.set_header("Content-Length", *length);
      res.set_chunked_content_provider(
          "application/octet-stream",
          [sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
            if (sent == 1000) {
              sink.done();
              return true;
            }
            const std::string block = pattern(sent, 10);
            sent += 10;
            return sink.write(block.data(), block.size());
          });
    });
    auto done = download_helmwise_update(state, events, network());
    ASSERT_TRUE(done.ok()) << done.error().technical.detail;
    const auto got = events.payloads("helmwise-update-status");
    ASSERT_EQ(events.events().size(), 3u);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[1].at("progressPercent").is_null());
    EXPECT_EQ(got[1].at("downloadedBytes"), 10);
    EXPECT_EQ(got[2].at("progressPercent"), 100);
    EXPECT_EQ(got[2].at("totalBytes"), 1000);
  }
}

TEST_F(UpdateDownload, FailuresAreRecordedAnnouncedThenRejected) {
  const std::string good = sign_pattern(1000);
  const std::string foreign = sign_pattern(1000, "other");
  struct Case {
    const char* name;
    std::string signature;
    TlsPackageServer::Handler handler;
    const char* code;
    std::string text;
  } cases[] = {
      {"404", good,
       [](const httplib::Request&, httplib::Response& res) {
         res.status = 404;
         res.set_content("gone", "text/plain");
       },
       "UPDATE_DOWNLOAD_FAILED", "`Download request failed with status: 404 Not Found`"},
      {"unknown status", good,
       [](const httplib::Request&, httplib::Response& res) { res.status = 599; },
       "UPDATE_DOWNLOAD_FAILED",
       "`Download request failed with status: 599 <unknown status code>`"},
      {"another key", foreign, stream_pattern(1000, 100), "UPDATE_SIGNATURE_INVALID",
       "minisign: the signature was made with another key"},
      {"not Base64", "%%%", stream_pattern(1000, 100), "UPDATE_SIGNATURE_INVALID", ""},
      {"tampered byte", good,
       [](const httplib::Request&, httplib::Response& res) {
         std::string body = pattern(0, 1000);
         body[500] ^= 1;
         res.set_content(body, "application/octet-stream");
       },
       "UPDATE_SIGNATURE_INVALID", "minisign: the signature does not match the data"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RecordingApp events;
    HelmwiseUpdaterState state = checked(c.signature);
    server.answer(c.handler);
    auto refused = download_helmwise_update(state, events, network());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(refused.error().stage, "update_download");
    if (!c.text.empty()) {
      EXPECT_EQ(refused.error().technical.detail, c.text);
    }

    const UpdateStatus now = snapshot_update_status(state);
    EXPECT_EQ(now.phase, UpdatePhase::failed);
    EXPECT_EQ(now.blockerCode, c.code);
    EXPECT_TRUE(now.canDownload);
    EXPECT_FALSE(now.canInstall);
    if (std::string_view(c.code) == "UPDATE_SIGNATURE_INVALID") {
      EXPECT_EQ(now.verification, UpdateVerification::failed);
    }
    const auto got = events.payloads("helmwise-update-status");
    EXPECT_EQ(got.size(), events.events().size());
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.back().at("phase"), "failed");
    EXPECT_EQ(got.back().at("blockerMessage"), refused.error().technical.detail);
  }
}

TEST_F(UpdateDownload, RefusalsSendNothing) {
  test::RecordingApp events;
  HelmwiseUpdaterState unchecked = build_updater_state({}, std::nullopt);
  EXPECT_EQ(download_helmwise_update(unchecked, events, network()).error().code,
            "UPDATE_NOT_AVAILABLE");

  // A second download while one runs is refused and the first goes on.
  HelmwiseUpdaterState state = checked(sign_pattern(1000));
  server.answer(stream_pattern(1000, 10, std::chrono::milliseconds(5)));
  std::thread first([&] { EXPECT_TRUE(download_helmwise_update(state, sink, network()).ok()); });
  while (snapshot_update_status(state).phase != UpdatePhase::downloading) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto second = download_helmwise_update(state, events, network());
  first.join();
  EXPECT_EQ(second.error().code, "UPDATE_BUSY");
  EXPECT_EQ(second.error().stage, "update_download");
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(snapshot_update_status(state).phase, UpdatePhase::ready_to_install);
}

#if defined(__SANITIZE_ADDRESS__)
#define HELMWISE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HELMWISE_UNDER_ASAN 1
#endif
#endif
#if defined(HELMWISE_UNDER_ASAN)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

// The process's resident-set high-water mark, reset to the present size.
std::uint64_t reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
std::uint64_t peak_rss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The size limit over the wire: the body is streamed, and no more than the
// limit is ever held, however long the body runs and whether or not its
// length is announced.
TEST_F(UpdateDownload, TheSizeLimitHoldsWithBoundedMemory) {
  constexpr std::uint64_t limit = kUpdatePackageLimit;
  // Enough headroom for the kept buffer and the allocator, and far below
  // what keeping a whole longer body would need. AddressSanitizer keeps
  // freed chunks in its quarantine (up to 256 MiB), so there the resident
  // size says nothing about what the download holds: the bound is checked in
  // the plain build only.
  constexpr std::uint64_t allowed = kUnderAddressSanitizer ? UINT64_MAX : limit + (96ull << 20);

  {
    HelmwiseUpdaterState state = checked(sign_pattern(limit));
    server.answer(stream_pattern(limit, 1 << 16));
    const std::uint64_t base = reset_peak_rss();
    auto done = download_helmwise_update(state, sink, network());
    ASSERT_TRUE(done.ok()) << done.error().technical.detail;
    EXPECT_EQ(done->phase, UpdatePhase::ready_to_install);
    EXPECT_EQ(done->totalBytes, limit);
    EXPECT_LT(peak_rss() - base, allowed);
  }
  {
    HelmwiseUpdaterState state = checked(sign_pattern(limit + 1));
    server.answer(stream_pattern(limit + 1, 1 << 16));
    const std::uint64_t base = reset_peak_rss();
    auto refused = download_helmwise_update(state, sink, network());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, "UPDATE_DOWNLOAD_FAILED");
    EXPECT_EQ(refused.error().technical.detail,
              "update package exceeds the 268435456 byte limit: 268435457");
    EXPECT_FALSE(snapshot_update_status(state).canInstall);
    EXPECT_LT(peak_rss() - base, allowed);
  }
  {
    // 300 MiB, correctly signed, with and without a length: the transfer
    // stops at the first chunk past the limit, the package is refused for
    // its size with the bytes received, its signature is never checked, and
    // an unknown size costs no more memory than a known one. Chunks of
    // 12,000 bytes: a buffer that just doubled from there would pass 187 MiB
    // and copy itself into twice that.
    constexpr std::uint64_t size = 300ull << 20;
    const std::string signature = sign_pattern(size);
    for (const bool announced : {true, false}) {
      SCOPED_TRACE(announced ? "Content-Length" : "chunked");
      HelmwiseUpdaterState state = checked(signature);
      server.answer(announced ? stream_pattern(size, 1 << 16) : chunked_pattern(size, 12000));
      const std::uint64_t base = reset_peak_rss();
      auto refused = download_helmwise_update(state, sink, network());
      const std::uint64_t peak = peak_rss() - base;
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().code, "UPDATE_DOWNLOAD_FAILED");
      const UpdateStatus now = snapshot_update_status(state);
      EXPECT_GT(now.downloadedBytes, limit);
      EXPECT_LT(now.downloadedBytes, limit + (1 << 20));
      EXPECT_EQ(refused.error().technical.detail,
                "update package exceeds the 268435456 byte limit: " +
                    std::to_string(now.downloadedBytes));
      EXPECT_NE(now.verification, UpdateVerification::failed);
      EXPECT_FALSE(now.canInstall);
      EXPECT_LT(peak, allowed);
    }
  }
}

// A trickling package fails on its rate, and the failure frees the updater:
// the next check is not refused as busy.
TEST_F(UpdateDownload, ATrickleFailsAndTheNextCheckMayStart) {
  const test::ScopedHttpLimits limits(300ms, 1s);
  HelmwiseUpdaterState state = checked(sign_pattern(1000));
  server.answer(stream_pattern(1000, 1, 100ms));  // 10 bytes/s: 100 s in all
  const auto start = std::chrono::steady_clock::now();
  auto refused = download_helmwise_update(state, sink, network());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "UPDATE_DOWNLOAD_FAILED");
  EXPECT_EQ(refused.error().technical.detail,
            "Operation timed out: fewer than 1024 bytes moved in 1000 ms");
  EXPECT_GE(elapsed, 950ms);
  const UpdateStatus now = snapshot_update_status(state);
  EXPECT_EQ(now.phase, UpdatePhase::failed);
  EXPECT_TRUE(now.canDownload);
  EXPECT_EQ(sink.payloads("helmwise-update-status").back().at("phase"), "failed");

  // The feed of this state is unreachable: the check runs and fails.
  auto check = check_for_helmwise_update(state, sink, network());
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error().code, "UPDATE_CHECK_FAILED");
}

// Slow but steady passes, also long past the whole-exchange limit of a
// bounded answer.
TEST_F(UpdateDownload, ASlowButSteadyPackageArrives) {
  const test::ScopedHttpLimits limits(300ms, 1s);
  HelmwiseUpdaterState state = checked(sign_pattern(8000));
  server.answer(stream_pattern(8000, 100, 20ms));  // 5 KB/s: 1.6 s in all
  auto done = download_helmwise_update(state, sink, network());
  ASSERT_TRUE(done.ok()) << done.error().technical.detail;
  EXPECT_EQ(done->phase, UpdatePhase::ready_to_install);
  EXPECT_EQ(done->totalBytes, 8000u);
}

// The program's own figures: a minute of silence, and at least 1,024 bytes
// in any minute.
TEST_F(UpdateDownload, TheDownloadAllowsAMinuteWithoutData) {
  const HttpClient client = update_download_client(network());
  EXPECT_EQ(client.options().read_timeout, std::chrono::seconds(60));
  EXPECT_EQ(client.options().low_speed_window, std::chrono::seconds(60));
  EXPECT_EQ(client.options().low_speed_bytes, 1024u);
}

}  // namespace
}  // namespace helmwise
