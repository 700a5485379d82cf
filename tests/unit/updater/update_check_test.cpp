/*
 * Runs check_for_helmwise_update against a local TLS feed and compares three things: the returned
 * status or error, the events sent to the app, and what the state keeps for begin_update_download.
 * Each test sets the feed's answer first, then builds a state and checks with it. The feed's
 * handler runs on a server thread, so its answer and the recorded channels are shared under a
 * mutex. A check that gets as far as the feed sends "checking" and then its outcome, while a
 * refused one sends nothing.
 */
#include "updater/update_check.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_app.h"
#include "support/temp_home.h"
#include "support/tls_server.h"
#include "updater/failure_texts.h"

namespace helmwise {
namespace {
namespace fs = std::filesystem;

// A release feed over TLS on 127.0.0.1 (see support/tls_server.h).
class TlsFeed {
 public:
  // Left at its defaults, silent is false, so most tests give just a status and a body.
  struct Answer {
    int status = 200;
    std::string body;
    bool silent = false;  // accepts the request and never answers
  };

  explicit TlsFeed(const fs::path& dir) : tls_(dir) {
    // The handler captures this and runs on a server thread, so the route is set before start and
    // the server is stopped before the members go.
    tls_.server().Get("/latest.json", [this](const httplib::Request& req, httplib::Response& res) {
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        channels_.push_back(req.has_header("X-Update-Channel")
                                ? req.get_header_value("X-Update-Channel")
                                : std::string("<none>"));
        // Copied under the lock, so the reply is built without holding it and a later answer()
        // changes only later requests.
        answer = answer_;
      }
      if (answer.silent) {
        std::unique_lock lock(mutex_);
        // Waiting gives up the mutex, so the destructor can set release_. The predicate covers a
        // release that came before the wait as well as spurious wakeups. 40 seconds outlast the
        // client's 15, so the client gives up first.
        released_.wait_for(lock, std::chrono::seconds(40), [this] { return release_; });
        return;
      }
      res.status = answer.status;
      // 204 means no content, so no body is attached.
      if (answer.status != 204) res.set_content(answer.body, "application/json");
    });
    tls_.start();
  }
  ~TlsFeed() {
    {
      std::lock_guard lock(mutex_);
      // Set before stop, as a silent handler would otherwise hold its thread for the rest of its
      // 40 seconds.
      release_ = true;
    }
    released_.notify_all();
    // Before the members the handler uses go.
    tls_.stop();
  }

  std::string endpoint() const { return tls_.url("/latest.json"); }
  const std::string& ca_pem() const { return tls_.ca_pem(); }
  void answer(Answer a) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(a);
  }
  // Returns a copy, which the test can read while the server goes on recording.
  std::vector<std::string> channels() {
    std::lock_guard lock(mutex_);
    return channels_;
  }

 private:
  // Declared first and so destroyed last: without the stop in the destructor, the server would
  // outlive the mutex and the answer.
  test::TlsServer tls_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
  Answer answer_;
  std::vector<std::string> channels_;
};

// Both arguments are pasted in unescaped, so neither may hold a quote or a backslash. The
// signature is fixed, and the download test below expects the same text back.
std::string feed_json(const std::string& version, const std::string& url) {
  return R"({"version":")" + version + R"(","notes":"说明","pub_date":"2026-03-01T08:00:00Z",)" +
         R"("platforms":{"windows-x86_64":{"url":")" + url + R"(","signature":"c2ln"}}})";
}

class UpdateCheck : public ::testing::Test {
 protected:
  HelmwiseUpdaterState configured(bool allow_loopback_http = false) {
    return build_updater_state({feed.endpoint(), "a2V5", "beta", allow_loopback_http},
                               std::nullopt);
  }
  // Carries the test authority's certificate, without which the client rejects the feed.
  UpdateNetwork network() const { return UpdateNetwork{feed.ca_pem()}; }
  // The phases sent, each of which must be a status.
  static std::vector<std::string> phases(const test::RecordingApp& from) {
    std::vector<std::string> out;
    for (const auto& e : from.events()) {
      EXPECT_EQ(e.name, "helmwise-update-status");
      out.push_back(e.payload.at("phase").get<std::string>());
    }
    return out;
  }

  // The order matters: feed keeps its files under home, so home has to be built before it and
  // destroyed after it.
  test::TempHome home;
  TlsFeed feed{home.root() / "feed"};
  test::RecordingApp sink;
};

TEST_F(UpdateCheck, NotConfiguredAnswersAtOnceWithoutAnEvent) {
  HelmwiseUpdaterState none = build_updater_state({}, std::nullopt);
  auto refused = check_for_helmwise_update(none, sink, network());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "UPDATE_NOT_CONFIGURED");
  EXPECT_EQ(refused.error().stage, "update_check");
  EXPECT_EQ(refused.error().technical.detail, "update endpoint and public key are not configured");

  // An endpoint without a key is neither unset nor usable, and has its own text.
  HelmwiseUpdaterState half = build_updater_state({feed.endpoint(), "", "", false}, std::nullopt);
  EXPECT_EQ(check_for_helmwise_update(half, sink, network()).error().technical.detail,
            kUpdateSettingsHalfSet);
  HelmwiseUpdaterState lost = configured();
  // Takes a complete configuration out of use; the reason given here comes back as the error's
  // detail.
  mark_updater_unconfigured(lost, kUpdaterPluginFailed + std::string("no runtime"));
  EXPECT_EQ(check_for_helmwise_update(lost, sink, network()).error().technical.detail,
            kUpdaterPluginFailed + std::string("no runtime"));

  // All three checks shared this sink and this feed, so the two empty lists cover each of them.
  EXPECT_TRUE(phases(sink).empty());
  EXPECT_TRUE(feed.channels().empty());
  EXPECT_EQ(snapshot_update_status(none).phase, UpdatePhase::not_configured);
}

TEST_F(UpdateCheck, ANewerVersionIsOfferedAndKeptForTheDownload) {
  // Versions in these tests are relative to the running build: 0.9.17 must be newer than it and
  // 0.9.16 must not. Raising the build's version means raising these too.
  feed.answer({200, feed_json("0.9.17", "https://cdn.example.test/helmwise-0.9.17.exe")});
  HelmwiseUpdaterState state = configured();
  auto found = check_for_helmwise_update(state, sink, network());
  ASSERT_TRUE(found.ok()) << found.error().technical.detail;
  EXPECT_EQ(found->phase, UpdatePhase::available);
  EXPECT_EQ(found->availableVersion, "0.9.17");
  EXPECT_EQ(found->releaseNotes, "说明");
  EXPECT_EQ(found->publishedAt, "2026-03-01T08:00:00Z");
  EXPECT_TRUE(found->checkedAt.has_value());
  EXPECT_TRUE(found->canDownload);
  EXPECT_EQ(phases(sink), (std::vector<std::string>{"checking", "available"}));
  EXPECT_EQ(feed.channels(), std::vector<std::string>{"beta"});

  // Takes what the check stored, including the channel header, so the package request names the
  // same channel as the feed request.
  auto download = begin_update_download(state);
  ASSERT_TRUE(download.ok());
  EXPECT_EQ(download->update.download_url, "https://cdn.example.test/helmwise-0.9.17.exe");
  EXPECT_EQ(download->update.signature, "c2ln");
  EXPECT_EQ(download->update.headers, (HttpHeaders{{"X-Update-Channel", "beta"}}));
}

TEST_F(UpdateCheck, NothingNewerIsUpToDate) {
  // Three ways to have nothing newer: an equal version, a pre-release, which sorts below its
  // release, and a 204 without a body.
  for (TlsFeed::Answer answer :
       {TlsFeed::Answer{200, feed_json("0.9.16", "https://cdn.example.test/p")},
        TlsFeed::Answer{200, feed_json("0.9.16-rc.2", "https://cdn.example.test/p")},
        TlsFeed::Answer{204, ""}}) {
    feed.answer(answer);
    HelmwiseUpdaterState state = configured();
    auto checked = check_for_helmwise_update(state, sink, network());
    ASSERT_TRUE(checked.ok()) << answer.body << ": " << checked.error().technical.detail;
    EXPECT_EQ(checked->phase, UpdatePhase::up_to_date);
    EXPECT_TRUE(checked->checkedAt.has_value());
    EXPECT_EQ(checked->availableVersion, std::nullopt);
    EXPECT_EQ(begin_update_download(state).error().code, "UPDATE_NOT_AVAILABLE");
  }
}

TEST_F(UpdateCheck, FailuresAreRecordedAnnouncedThenRejected) {
  // The first case has the loopback flag on and still fails, since the flag does not extend to
  // other hosts; the second has a loopback address but the flag off.
  struct Case {
    const char* name;
    TlsFeed::Answer answer;
    bool allow_loopback_http;
    std::string text;
  } cases[] = {
      {"http package",
       {200, feed_json("0.9.17", "http://cdn.example.test/p.exe")},
       true,
       kUpdateDownloadUrlNotHttps},
      {"http loopback package, flag off",
       {200, feed_json("0.9.17", "http://127.0.0.1:1/p")},
       false,
       kUpdateDownloadUrlNotHttps},
      {"package with user information",
       {200, feed_json("0.9.17", "https://u:p@cdn.example.test/p")},
       false,
       kUpdateDownloadUrlInvalid},
      {"server error",
       {500, "{}"},
       false,
       "the release feed answered with status: 500 Internal Server Error"},
      {"no package for this build",
       {200, R"({"version":"0.9.17","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})"},
       false,
       "the release feed has no package for windows-x86_64"},
  };
  for (const Case& c : cases) {
    // A fresh recorder per case, so the exact list of phases is not mixed with earlier ones.
    test::RecordingApp events;
    feed.answer(c.answer);
    HelmwiseUpdaterState state = configured(c.allow_loopback_http);
    auto failed = check_for_helmwise_update(state, events, network());
    ASSERT_FALSE(failed.ok()) << c.name;
    EXPECT_EQ(failed.error().code, "UPDATE_CHECK_FAILED") << c.name;
    EXPECT_EQ(failed.error().stage, "update_check");
    EXPECT_EQ(failed.error().technical.detail, c.text) << c.name;
    EXPECT_EQ(phases(events), (std::vector<std::string>{"checking", "failed"})) << c.name;
    // The failure also stays in the state: a later reader sees the same code and text, and
    // canCheck allows another try.
    const UpdateStatus s = snapshot_update_status(state);
    EXPECT_EQ(s.blockerCode, "UPDATE_CHECK_FAILED");
    EXPECT_EQ(s.blockerMessage, c.text);
    EXPECT_TRUE(s.canCheck);
    EXPECT_FALSE(s.canDownload) << c.name << ": nothing is stored";
    EXPECT_EQ(begin_update_download(state).error().code, "UPDATE_NOT_AVAILABLE");
  }

  // http to loopback with the build's flag on is a package address we take.
  feed.answer({200, feed_json("0.9.17", "http://127.0.0.1:1/p")});
  HelmwiseUpdaterState loopback = configured(true);
  EXPECT_TRUE(check_for_helmwise_update(loopback, sink, network()).ok());
}

TEST_F(UpdateCheck, TheFeedsCertificateMustBeTrusted) {
  feed.answer({200, feed_json("0.9.17", "https://cdn.example.test/p")});
  HelmwiseUpdaterState state = configured();
  // The system's store does not know the test's authority.
  auto failed = check_for_helmwise_update(state, sink, UpdateNetwork{});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, "UPDATE_CHECK_FAILED");
  EXPECT_EQ(snapshot_update_status(state).phase, UpdatePhase::failed);
}

TEST_F(UpdateCheck, ACheckDuringADownloadIsRefusedWithoutAnEvent) {
  feed.answer({200, feed_json("0.9.17", "https://cdn.example.test/p")});
  HelmwiseUpdaterState state = configured();
  ASSERT_TRUE(check_for_helmwise_update(state, sink, network()).ok());
  // Moves the state from available to downloading, which is what makes the next check busy.
  ASSERT_TRUE(begin_update_download(state).ok());
  // A separate recorder, because sink already holds the two events of the first check.
  test::RecordingApp events;
  auto busy = check_for_helmwise_update(state, events, network());
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().code, "UPDATE_BUSY");
  EXPECT_TRUE(phases(events).empty());
  EXPECT_EQ(snapshot_update_status(state).phase, UpdatePhase::downloading);
}

// Slow by nature: the whole-request limit is 15 seconds.
TEST_F(UpdateCheck, ASilentFeedFailsAfterFifteenSeconds) {
  feed.answer({200, "", true});
  HelmwiseUpdaterState state = configured();
  // The steady clock is not moved by changes to the system time.
  const auto started = std::chrono::steady_clock::now();
  auto failed = check_for_helmwise_update(state, sink, network());
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, "UPDATE_CHECK_FAILED");
  EXPECT_NE(failed.error().technical.detail.find("timed out"), std::string::npos)
      << failed.error().technical.detail;
  // The 100 ms allow for a timer that fires slightly early: 14.9 seconds pass, 14.8 do not.
  EXPECT_GE(waited, std::chrono::seconds(15) - std::chrono::milliseconds(100));
  EXPECT_EQ(phases(sink), (std::vector<std::string>{"checking", "failed"}));
}

}  // namespace
}  // namespace helmwise
