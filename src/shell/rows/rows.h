#pragma once

// The command rows of each subsystem, one rows file each. A new command is
// one row in its subsystem's file plus its work function; a new subsystem
// brings one file here and one call in build_command_table.
//
// The rows sit in the command layer, not in the subsystems' own folders: a
// row names the gate and the stage labels the dispatcher interprets and
// often joins the work of several subsystems (the Codex app rows answer a
// fresh system overview), so the framework stays above the subsystems and
// they see only an event sink.

#include <string>
#include <string_view>
#include <utility>

#include "appearance/gallery.h"
#include "updater/update_check.h"

#include "contracts/results.h"
#include "shell/command_table.h"

namespace helmwise {

// The table every window and the test harness serve: the rows of every
// subsystem.
CommandTable build_command_table();

void register_diagnostics_commands(CommandTable& table);
void register_setup_commands(CommandTable& table);
void register_codex_app_commands(CommandTable& table);
void register_transactions_commands(CommandTable& table);
// `gallery_base` is the theme service; tests give a loopback one.
void register_appearance_commands(CommandTable& table,
                                  std::string_view gallery_base = appearance::kThemeGalleryBase);
void register_codex_account_commands(CommandTable& table);
void register_platform_commands(CommandTable& table);
void register_updater_commands(CommandTable& table);
// The same rows reaching the feed through `network` and handing the package
// to `installer_launcher`; only tests give their own (a loopback feed's
// authority, a stand-in launcher). The build's settings are the defaults.
void register_updater_commands(CommandTable& table, const UpdateNetwork& network,
                               std::string installer_launcher);

// Work that answers a record, or null once it has done its part.
template <class R>
Result<json::Value> answer(Result<R> result) {
  if (!result) return std::move(result).take_failure();
  return to_json_value(*result);
}
inline Result<json::Value> answer_null(Status status) {
  if (!status) return std::move(status).take_failure();
  return json::Value(nullptr);
}

}  // namespace helmwise
