#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/strict_json.h"

namespace helmwise {

// What a status read gathers; recommend_next_action turns it into verdicts.
struct StatusFacts {
  std::string platform;
  std::string architecture;
  std::string appState;
  std::string appSource;
  std::string appName;
  std::string appDetail;
  std::optional<std::string> appVersion;
  bool appInstalled = false;
  bool appTrusted = false;
  std::string configPath;
  bool configMatches = false;
  std::string routerDetail;
  bool routerReachable = false;
  std::optional<std::string> gateway;
  std::optional<std::string> model;
  std::optional<std::string> lastVerifiedAt;
  bool responsesVerified = false;
  bool keyConfigured = false;
  std::optional<std::string> lastTransactionId;
  bool backupAvailable = false;
  bool rollbackFailed = false;
};

struct OfficialAppStatus {
  std::string state;
  bool installed = false;
  std::string name;
  std::optional<std::string> version;
  std::string detail;
  bool trusted = false;
  std::string source;
  bool operator==(const OfficialAppStatus&) const = default;
};

struct RouterStatus {
  std::string state;
  bool reachable = false;
  std::string detail;
  std::optional<std::string> gateway;
  std::optional<std::string> model;
  bool keyConfigured = false;
  std::optional<std::string> lastVerifiedAt;
  bool operator==(const RouterStatus&) const = default;
};

struct ConfigStatus {
  std::string state;
  bool present = false;
  std::string path;
  std::string effectiveSource;
  bool backupAvailable = false;
  std::optional<std::string> lastTransactionId;
  bool operator==(const ConfigStatus&) const = default;
};

struct RecommendedAction {
  std::string id;
  std::string label;
  bool operator==(const RecommendedAction&) const = default;
};

// The answer of get_system_status. The page also reads flat keys that
// repeat nested values; to_json_value writes them from the records, so each
// value is held once.
struct SystemOverview {
  std::uint8_t schemaVersion = 1;
  std::string overall;
  std::string platform;
  std::string architecture;
  OfficialAppStatus app;
  RouterStatus router;
  ConfigStatus config;
  RecommendedAction recommendedAction;
  bool ready() const { return overall == "ready"; }
  bool operator==(const SystemOverview&) const = default;
};

// Pure: the overall word, the next action and the state words.
SystemOverview recommend_next_action(StatusFacts facts);

// Every key present, unset values as null, in the record's order.
json::Value to_json_value(const SystemOverview& overview);

}  // namespace helmwise
