#include "updater/updater_state.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "helmwise/build_config.h"
#include "support/temp_home.h"
#include "updater/failure_texts.h"
#include "updater/update_operations.h"

namespace helmwise {
namespace {
namespace fs = std::filesystem;

constexpr const char* kStateEndpoint = "https://releases.example.test/helmwise/latest.json";
// Any non-empty text passes the settings check; signatures judge the key.
constexpr const char* kKey = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk=";

UpdateStatus status_of(const HelmwiseUpdaterState& state) { return snapshot_update_status(state); }

struct SettingsCase {
  const char* name;
  UpdateSettings settings;
  std::optional<std::string> config_error;  // none: configured
  std::string channel;                      // the status's channel
};

// Test names show the case's name, not its bytes.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class BuildUpdaterState : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(BuildUpdaterState, DecidesTheConfiguration) {
  const SettingsCase& c = GetParam();
  HelmwiseUpdaterState state = build_updater_state(c.settings, std::nullopt);
  const UpdateStatus s = status_of(state);
  EXPECT_EQ(s.channel, c.channel);
  EXPECT_EQ(s.currentVersion, build::kVersion);
  EXPECT_EQ(s.platform, "windows");
  EXPECT_EQ(s.architecture, "x86_64");
  if (!c.config_error) {
    ASSERT_TRUE(state.config.has_value());
    EXPECT_FALSE(state.config_error.has_value());
    EXPECT_EQ(state.config->channel, c.channel);
    EXPECT_EQ(s.phase, UpdatePhase::idle);
    EXPECT_TRUE(s.configured);
    EXPECT_TRUE(s.canCheck);
    EXPECT_EQ(s.blockerCode, std::nullopt);
    EXPECT_EQ(s.blockerMessage, std::nullopt);
    return;
  }
  EXPECT_FALSE(state.config.has_value());
  EXPECT_EQ(s.phase, UpdatePhase::not_configured);
  EXPECT_FALSE(s.configured);
  EXPECT_FALSE(s.canCheck);
  EXPECT_EQ(s.blockerCode, "UPDATE_NOT_CONFIGURED");
  if (c.config_error->empty()) {
    // Nothing set at all is no error, only an unconfigured build.
    EXPECT_FALSE(state.config_error.has_value());
    EXPECT_EQ(s.blockerMessage, "当前构建未配置更新服务。");
  } else {
    EXPECT_EQ(state.config_error, *c.config_error);
    EXPECT_EQ(s.blockerMessage, *c.config_error);
  }
}

std::string long_endpoint(std::size_t bytes) {
  std::string url = "https://releases.example.test/";
  url += std::string(bytes - url.size() - 5, 'a');
  return url + ".json";
}

INSTANTIATE_TEST_SUITE_P(
    Settings, BuildUpdaterState,
    ::testing::Values(
        SettingsCase{"nothing_set", {"", "", "", false}, "", "internal-test"},
        SettingsCase{"only_white_space", {" \t", "\u3000\n", "  ", false}, "", "internal-test"},
        SettingsCase{"only_key", {"", kKey, "", false}, kUpdateSettingsHalfSet, "internal-test"},
        SettingsCase{"only_endpoint",
                     {kStateEndpoint, " ", "", false},
                     kUpdateSettingsHalfSet,
                     "internal-test"},
        SettingsCase{"both", {kStateEndpoint, kKey, "", false}, std::nullopt, "internal-test"},
        SettingsCase{"trimmed_beta",
                     {std::string(" ") + kStateEndpoint + "\n", kKey, "  beta ", false},
                     std::nullopt,
                     "beta"},
        SettingsCase{"stable", {kStateEndpoint, kKey, "stable", false}, std::nullopt, "stable"},
        SettingsCase{"channel_case",
                     {kStateEndpoint, kKey, "Beta", false},
                     kUpdateChannelUnknown,
                     "internal-test"},
        SettingsCase{
            "endpoint_2048", {long_endpoint(2048), kKey, "", false}, std::nullopt, "internal-test"},
        SettingsCase{"endpoint_2049",
                     {long_endpoint(2049), kKey, "", false},
                     kUpdateEndpointTooLong,
                     "internal-test"},
        // The first fault in the order wins.
        SettingsCase{"long_endpoint_and_bad_channel",
                     {long_endpoint(2049), kKey, "nightly", false},
                     kUpdateEndpointTooLong,
                     "internal-test"},
        SettingsCase{"relative_endpoint",
                     {"releases/latest.json", kKey, "", false},
                     kUpdateEndpointMalformed,
                     "internal-test"},
        SettingsCase{"http_endpoint",
                     {"http://releases.example.test/latest.json", kKey, "", false},
                     kUpdateEndpointNotHttps,
                     "internal-test"},
        // The feed is tested with the loopback flag off, whatever the build says.
        SettingsCase{"http_loopback_endpoint_with_flag",
                     {"http://127.0.0.1:8443/latest.json", kKey, "", true},
                     kUpdateEndpointNotHttps,
                     "internal-test"},
        SettingsCase{"endpoint_with_user",
                     {"https://me@releases.example.test/latest.json", kKey, "", false},
                     kUpdateEndpointNotHttps,
                     "internal-test"},
        SettingsCase{"key_4096",
                     {kStateEndpoint, std::string(4096, 'k'), "", false},
                     std::nullopt,
                     "internal-test"},
        SettingsCase{"key_4097",
                     {kStateEndpoint, std::string(4097, 'k'), "", false},
                     kUpdatePublicKeyInvalid,
                     "internal-test"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BuildUpdaterState, KeepsTheTrimmedSettingsAndTheLoopbackFlag) {
  HelmwiseUpdaterState state = build_updater_state(
      {std::string("\u3000") + kStateEndpoint, std::string(kKey) + " \n", "stable", true},
      std::nullopt);
  ASSERT_TRUE(state.config.has_value());
  EXPECT_EQ(state.config->endpoint.serialize(), kStateEndpoint);
  EXPECT_EQ(state.config->public_key, kKey);
  EXPECT_TRUE(state.config->allow_loopback_http);
  EXPECT_FALSE(state.receipt_path.has_value());
}

TEST(BuildUpdaterState, ReceiptLivesInTheRoamingFolderAndFeedsLastUpdate) {
  test::TempHome home;
  const fs::path roaming = home.root() / "config";
  const fs::path receipt = roaming / "cn.orvanta.helmwise" / "updates" / "update-state.json";

  // No file: nothing to show.
  EXPECT_EQ(status_of(build_updater_state({}, roaming)).lastUpdate, std::nullopt);

  test::write_text(receipt, R"({"schemaVersion":1,"fromVersion":"0.9.15","toVersion":"0.9.16",)"
                            R"("status":"healthy","startedAt":"2026-01-02T03:04:05Z",)"
                            R"("completedAt":"2026-01-02T03:05:00Z"})");
  HelmwiseUpdaterState state = build_updater_state({}, roaming);
  EXPECT_EQ(state.receipt_path, receipt);
  EXPECT_EQ(status_of(state).lastUpdate,
            (UpdateReceiptSummary{"0.9.15", "0.9.16", "healthy", "2026-01-02T03:04:05Z",
                                  "2026-01-02T03:05:00Z"}));

  // An unreadable receipt costs only the line; start-up goes on.
  for (const char* bad : {"{not json", R"({"schemaVersion":2,"fromVersion":"a","toVersion":"b",)"
                                       R"("status":"healthy","startedAt":"x"})"}) {
    test::write_text(receipt, bad);
    HelmwiseUpdaterState again = build_updater_state({}, roaming);
    EXPECT_EQ(status_of(again).lastUpdate, std::nullopt) << bad;
    EXPECT_EQ(test::read_text(receipt), bad) << "the file is left as it was";
  }
}

TEST(BuildUpdaterState, ThisBuildResolvesTheReceiptUnderXdgConfigHome) {
  test::TempHome home;
  home.set_env("XDG_CONFIG_HOME", (home.root() / "xdg").string());
  HelmwiseUpdaterState state = build_updater_state();
  EXPECT_EQ(state.receipt_path,
            home.root() / "xdg" / "cn.orvanta.helmwise" / "updates" / "update-state.json");
  // A relative value counts as unset: ~/.config then.
  home.set_env("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ(build_updater_state().receipt_path,
            home.home() / ".config" / "cn.orvanta.helmwise" / "updates" / "update-state.json");
}

TEST(MarkUpdaterUnconfigured, TurnsAConfiguredStateOffForGood) {
  HelmwiseUpdaterState state =
      build_updater_state({kStateEndpoint, kKey, "beta", false}, std::nullopt);
  (void)store_last_update(state, {1, "0.9.15", "0.9.16", "healthy", "t0", "t1"});
  mark_updater_unconfigured(state, kUpdaterPluginFailed + std::string("boom"));
  EXPECT_FALSE(state.config.has_value());
  EXPECT_EQ(state.config_error, kUpdaterPluginFailed + std::string("boom"));
  const UpdateStatus s = status_of(state);
  EXPECT_EQ(s.phase, UpdatePhase::not_configured);
  EXPECT_FALSE(s.configured || s.canCheck || s.canDownload || s.canInstall);
  EXPECT_EQ(s.blockerCode, "UPDATE_NOT_CONFIGURED");
  EXPECT_EQ(s.blockerMessage, kUpdaterPluginFailed + std::string("boom"));
  EXPECT_EQ(s.channel, "beta");
  ASSERT_TRUE(s.lastUpdate.has_value());
  EXPECT_EQ(s.lastUpdate->status, "healthy");
}

struct UrlCase {
  const char* url;
  bool allow_loopback;
  const char* failure;  // nullptr: passes
};

TEST(ValidateUpdateUrl, AcceptsHttpsAndLoopbackHttpOnlyWhenAllowed) {
  const char* kInvalid = kUpdateDownloadUrlInvalid;
  const char* kNotHttps = kUpdateDownloadUrlNotHttps;
  const UrlCase cases[] = {
      {"https://cdn.example.test/helmwise.exe", false, nullptr},
      {"https://me@cdn.example.test/helmwise.exe", false, kInvalid},
      {"https://:secret@cdn.example.test/helmwise.exe", true, kInvalid},
      {"http://127.0.0.1:41234/pkg", true, nullptr},
      {"http://127.0.0.1:41234/pkg", false, kNotHttps},
      {"http://localhost/pkg", true, nullptr},
      {"http://LOCALHOST/pkg", true, nullptr},
      {"http://[::1]:8080/pkg", true, nullptr},
      {"http://[::1]:8080/pkg", false, kNotHttps},
      {"http://127.0.0.2/pkg", true, kNotHttps},
      {"http://cdn.example.test/pkg", true, kNotHttps},
      {"ftp://cdn.example.test/pkg", true, kNotHttps},
  };
  for (const UrlCase& c : cases) {
    auto url = parse_url(c.url);
    ASSERT_TRUE(url.ok()) << c.url;
    const Status result = validate_update_url(*url, c.allow_loopback);
    if (c.failure == nullptr) {
      EXPECT_TRUE(result.ok()) << c.url << ": " << result.error();
    } else {
      EXPECT_EQ(result.ok() ? std::string("passed") : result.error(), c.failure)
          << c.url << " loopback=" << c.allow_loopback;
    }
  }
  Url without_host;  // the parser refuses such text; the check still holds
  without_host.scheme = "https";
  without_host.path = "/pkg";
  EXPECT_EQ(validate_update_url(without_host, true).error(), kInvalid);
}

}  // namespace
}  // namespace helmwise
