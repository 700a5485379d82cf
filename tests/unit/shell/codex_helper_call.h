#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/strict_json.h"
#include "os/process.h"
#include "setup/toml_edit.h"
#include "support/fake_gateway.h"

namespace helmwise::test {

// The arguments of a setup through `gw` with `key`, as the page sends them.
inline json::Value setup_call_args(const FakeGateway& gw, const std::string& key) {
  json::Value options = json::Value::object();
  options["gateway"] = gw.origin();
  options["key"] = key;
  json::Value args = json::Value::object();
  args["options"] = options;
  return args;
}

// The arguments of the lifecycle's "restore the settings from before
// Helmwise", with its confirmation word, as the page sends them.
inline json::Value lifecycle_restore_args() {
  json::Value request = json::Value::object();
  request["actionId"] = "restore_pre_helmwise_config";
  request["confirmation"] = "PXXQJXO_IXQXWZZ_NWBSVYKJNCHFW";
  json::Value args = json::Value::object();
  args["request"] = request;
  return args;
}

// What the token helper in Codex's settings does: nothing to run (no
// provider with a helper), the key it prints, or a refusal.
struct HelperAnswer {
  bool configured = false;
  std::string base_url;
  int code = 0;
  std::string out, err;
};

// Runs the helper as Codex does, with the arguments config.toml gives it and
// the real entry executable (the harness wrote its own path as the command).
inline HelperAnswer ask_codex_helper(const std::filesystem::path& config_toml) {
  HelperAnswer answer;
  std::error_code ec;
  if (!std::filesystem::exists(config_toml, ec)) return answer;
  std::ifstream in(config_toml, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = toml_edit::parse(text);
  if (!doc) {
    ADD_FAILURE() << "config.toml does not parse: " << doc.error();
    return answer;
  }
  auto provider = (*doc)["model_providers"]["helmwise_router"];
  const toml::array* args = provider["auth"]["args"].as_array();
  if (!args) return answer;
  answer.configured = true;
  answer.base_url = provider["base_url"].value_or(std::string());
  std::vector<std::string> argv;
  for (const toml::node& a : *args) argv.push_back(a.value_or(std::string()));
  auto run = os::run_captured({HELMWISE_EXE, argv}, std::chrono::seconds(60), 1 << 20);
  answer.code = run.status && !run.status->signaled ? run.status->code_or_signal : -1;
  answer.out = run.out;
  answer.err = run.err;
  return answer;
}

}  // namespace helmwise::test
