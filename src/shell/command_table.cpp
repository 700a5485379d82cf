/*
 * Holds the command table that calls are looked up in and the binders that turn a call's JSON
 * arguments into work ready to run. Rows are checked once, when they are added; arguments are
 * checked on each call. A binder with an argument first fetches it through call_argument, then
 * tests its type, and only then builds a closure that owns the decoded value, so a refused call
 * never reaches its work.
 */
#include "shell/command_table.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace helmwise {

// The fixed size rejects a longer list at compile time, but a shorter one would compile and end in
// empty names, which add would then accept.
const std::array<std::string_view, 38> kCommandNames = {
    "get_system_status",
    "run_deep_diagnosis",
    "export_diagnostics",
    "get_repair_plan",
    "run_repair",
    "discover_models",
    "start_setup",
    "install_chatgpt_app",
    "launch_chatgpt",
    "restart_chatgpt",
    "restore_codex_config",
    "disconnect_router",
    "get_lifecycle_status",
    "run_lifecycle_action",
    "complete_helmwise_uninstall_handoff",
    "get_appearance_status",
    "apply_appearance",
    "import_theme_image",
    "list_preset_themes",
    "list_gallery_themes",
    "get_codex_account_status",
    "import_codex_account",
    "check_codex_connectivity",
    "get_platform_account_status",
    "platform_register",
    "platform_login",
    "platform_logout",
    "platform_create_payment",
    "platform_query_payment",
    "platform_payment_qr",
    "platform_list_plans",
    "platform_list_recharge_tiers",
    "platform_upgrade_plan",
    "check_for_helmwise_update",
    "download_helmwise_update",
    "install_helmwise_update",
    "get_helmwise_update_status",
    "confirm_helmwise_update_health",
};

void CommandTable::add(CommandRow row) {
  if (std::find(kCommandNames.begin(), kCommandNames.end(), row.name) == kCommandNames.end()) {
    throw std::logic_error("not a command of the page: " + row.name);
  }
  // Only the gate refuses, so a refusal stage on an ungated row is a slip.
  if (row.refusal_stage && !row.gate) {
    throw std::logic_error("a refusal stage on a row without a gate: " + row.name);
  }
  // The key is copied first because the row, its name included, is moved in the same call. A
  // second row under the same name replaces the first.
  std::string name = row.name;
  rows_.insert_or_assign(std::move(name), std::move(row));
}

// The result points into the map, so it holds only while the table lives and the row is not
// replaced.
const CommandRow* CommandTable::find(std::string_view name) const {
  auto it = rows_.find(name);
  return it == rows_.end() ? nullptr : &it->second;
}

CommandBinder bind_no_args(CommandWork work) {
  // The call is not looked at, so surplus arguments are ignored rather than refused.
  return [work = std::move(work)](const ipc::Invocation&) -> Result<CommandWork> { return work; };
}

Result<const json::Value*> call_argument(const ipc::Invocation& call, const std::string& key) {
  if (call.bytes_payload) {
    return failure("command " + call.name + " expected a value for key " + key +
                   " but the IPC call used a bytes payload");
  }
  // Arguments that are not an object have no key to find, like an object
  // without it.
  if (!call.args.is_object() || !call.args.contains(key)) {
    return failure("command " + call.name + " missing required key " + key);
  }
  // Points into the call's own arguments, so callers must copy what they need before the call goes
  // away. A key holding null counts as present and is left to the caller's type check.
  return &call.args.at(key);
}

Failure invalid_argument(const ipc::Invocation& call, const std::string& key,
                         const std::string& reason) {
  return failure("invalid args `" + key + "` for command `" + call.name + "`: " + reason);
}

namespace {
Failure invalid_type(const ipc::Invocation& call, const std::string& key, const json::Value& found,
                     const char* expected) {
  return invalid_argument(
      call, key, "invalid type: " + json::describe_found(found) + ", expected " + expected);
}
}  // namespace

CommandBinder bind_text_arg(std::string key,
                            std::function<CommandResult(std::string value, CommandContext&)> work) {
  return [key = std::move(key),
          work = std::move(work)](const ipc::Invocation& call) -> Result<CommandWork> {
    auto v = call_argument(call, key);
    if (!v) return std::move(v).take_failure();
    if (!(*v)->is_string()) return invalid_type(call, key, **v, "a string");
    // The closure gives its string away when it runs, so each bound work is good for one run.
    return CommandWork([work, value = (*v)->get<std::string>()](CommandContext& ctx) mutable {
      return work(std::move(value), ctx);
    });
  };
}

CommandBinder bind_integer_arg(std::string key,
                               std::function<CommandResult(int64_t value, CommandContext&)> work) {
  return [key = std::move(key),
          work = std::move(work)](const ipc::Invocation& call) -> Result<CommandWork> {
    auto v = call_argument(call, key);
    if (!v) return std::move(v).take_failure();
    const json::Value& value = **v;
    // The reader keeps non-negative integers unsigned; nlohmann counts both
    // kinds as integers.
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      // Without this check 9223372036854775808, one above the int64_t maximum, would pass the
      // integer test below and turn negative in the conversion.
      return invalid_argument(call, key,
                              "invalid value: integer `" + value.dump() + "`, expected i64");
    }
    // Both 7 and -7 pass here, while 7.0 is stored as a float and is refused as a wrong type.
    if (value.is_number_integer()) {
      return CommandWork(
          [work, n = value.get<int64_t>()](CommandContext& ctx) { return work(n, ctx); });
    }
    return invalid_type(call, key, value, "i64");
  };
}

}  // namespace helmwise
