/*
 * Prints the stored gateway key when the program is started with a token-helper switch.
 * run_token_helper checks the switch, then read_token_helper_state loads the state file named by
 * argv[2], looks up the key its fields point to and compares the key's gateway with the one from
 * argv[3]. Only after all of that succeeds is anything written to standard output; failures go to
 * standard error and into the exit code.
 */
#include "shell/token_helper.h"

#include <array>
#include <cstring>

#include "common/record_fields.h"
#include "common/state_read.h"
#include "common/strict_json.h"
#include "common/utf8.h"
#include "os/file.h"
#include "os/fs.h"
#include "setup/gateway_secret.h"

namespace helmwise {
namespace {

// Only tokenMode has to be present; without it the parse fails, while the other two fields may
// stay empty.
constexpr auto kFields =
    json::record("TokenHelperState",
                 json::field("tokenMode", &TokenHelperState::tokenMode, json::Need::Required),
                 json::field("keyPath", &TokenHelperState::keyPath),
                 json::field("secretStorage", &TokenHelperState::secretStorage));

// This build's switch, and the one settings written by the earlier product
// name still carry.
constexpr const char* kSwitches[] = {"--helmwise-token-helper", kEarlierTokenHelperSwitch};
}  // namespace

std::optional<std::string_view> token_helper_gateway(int argc, const char* const* argv) {
  // The gateway is the fourth entry, after program, switch and state path. A fourth entry without
  // the prefix counts as no gateway named, whereas the bare prefix gives an empty name, which is
  // still a value.
  if (argc < 4) return std::nullopt;
  std::string_view arg = argv[3];
  if (!arg.starts_with(kTokenHelperGatewayPrefix)) return std::nullopt;
  return arg.substr(kTokenHelperGatewayPrefix.size());
}

Result<TokenHelperState> parse_token_helper_state(std::string_view text) {
  auto doc = json::read_document(text, {json::Duplicates::Keep});
  if (!doc) return std::move(doc).take_failure();
  return json::read_record(*doc, kFields);
}

Result<std::optional<std::string>> read_token_helper_state(
    const std::string& path, const std::optional<std::string_view>& gateway) {
  auto raw = os::read_regular_file(path, kRoutingStateCap);
  if (!raw) return failure("Read Helmwise state: " + raw.error().text);
  if (!is_valid_utf8(*raw))
    return failure("Read Helmwise state: stream did not contain valid UTF-8");
  auto state = parse_token_helper_state(*raw);
  if (!state) return failure("Parse Helmwise state: " + state.error());
  auto stored = read_gateway_key(state->tokenMode, state->keyPath, state->secretStorage);
  if (!stored) return std::move(stored).take_failure();
  // No stored key is a success without a value: run_token_helper then prints nothing and returns
  // 0.
  if (!*stored) return std::optional<std::string>();
  if (Status same = check_helper_key_gateway(**stored, gateway); !same) {
    return std::move(same).take_failure();
  }
  return std::optional<std::string>(std::move((*stored)->key));
}

bool is_token_helper_call(int argc, const char* const* argv) {
  if (argc < 2) return false;
  bool is_switch = false;
  // Only argv[1] is compared, and as a whole, so a switch further along does not count.
  for (const char* s : kSwitches) is_switch = is_switch || std::strcmp(argv[1], s) == 0;
  return is_switch;
}

std::optional<int> run_token_helper(int argc, const char* const* argv) {
  if (!is_token_helper_call(argc, argv)) return std::nullopt;
  if (argc < 3) {
    os::write_stderr("Missing Helmwise state path\n");
    return 2;
  }
  auto key = read_token_helper_state(argv[2], token_helper_gateway(argc, argv));
  if (!key) {
    os::write_stderr(key.error() + "\n");
    return 1;
  }
  if (!key->has_value()) return 0;
  // Codex reads the key from this output: a write that did not go through
  // (output closed or full, no reader) left Codex without it.
  if (auto written = os::write_stdout(**key + "\n"); !written) {
    os::write_stderr("Write gateway secret: " + written.error() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace helmwise
