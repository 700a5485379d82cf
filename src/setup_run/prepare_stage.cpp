/*
 * Makes sure Codex is present and answers with an outcome or one failure text. Detection runs
 * first and decides the path: a trusted package ends the stage as skipped, one needing repair ends
 * it as a failure, and otherwise the install channel runs if the options allow it. After an
 * installation detection runs again, and the outcome is built from that second result.
 */
#include "setup_run/prepare_stage.h"

#include <algorithm>
#include <string>
#include <vector>

#include "codex_app/failure_texts.h"
#include "codex_app/install_channel.h"
#include "codex_app/package_evidence.h"

namespace helmwise {
namespace {

// Stage details are written with their keys in ascending byte order, nested
// objects included.
json::Value sorted_keys(const json::Value& value) {
  // Elements keep their positions; only objects nested inside them are reordered.
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& item : value) out.push_back(sorted_keys(item));
    return out;
  }
  if (!value.is_object()) return value;
  // Rebuilt by inserting in sorted order: {"b":1,"a":{"d":2,"c":3}} comes out as
  // {"a":{"c":3,"d":2},"b":1}.
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  json::Value out = json::Value::object();
  for (const auto& key : keys) out[key] = sorted_keys(value.at(key));
  return out;
}

}  // namespace

Result<StageOutcome> stage_prepare_codex(ipc::EventSink& app, const SetupOptions& options,
                                         const os::Clock& clock) {
  auto evidence = detect_official_codex();
  if (!evidence) return std::move(evidence).take_failure();

  if (evidence->installed && evidence->trusted) {
    json::Value details = json::Value::object();
    details["detail"] = evidence->detail;
    details["version"] = json::or_null(evidence->version);
    const bool cli = evidence->source == kCodexCliSource;
    return StageOutcome{cli ? "已安装 Codex CLI，无需重复安装" : "已安装官方 Codex，无需重复安装",
                        StageStatus::Skipped, std::move(details)};
  }
  // Tested before the install option, so installChatgpt never leads to an installation over a
  // package in this state.
  if (evidence->state == "needs_repair") {
    return failure(kCodexPackageUntrusted + evidence->detail);
  }
  if (!options.installChatgpt) return failure(kCodexNotInstalledYet);

  auto installed = run_install_channel(app, clock);
  if (!installed) return std::move(installed).take_failure();
  // The first evidence predates the installation, so it cannot supply the detail and version
  // reported below.
  auto fresh = detect_official_codex();
  if (!fresh) return std::move(fresh).take_failure();
  if (!fresh->installed) return failure(kInstalledButNotDetected);

  json::Value details = json::Value::object();
  details["detail"] = fresh->detail;
  details["installer"] = sorted_keys(write_official_install_result(*installed));
  details["version"] = json::or_null(fresh->version);
  return StageOutcome{"官方 Codex 已安装", StageStatus::Complete, std::move(details)};
}

}  // namespace helmwise
