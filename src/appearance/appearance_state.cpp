/*
 * Keeps the chosen look in appearance.json and builds from it the report that the themes view
 * shows. Reading passes a size limit and a UTF-8 check before the record is decoded; saving turns
 * the whole record into text first and then replaces the file. The report and the repair action
 * both put the default state in place of one that can't be read, so a damaged file appears as the
 * official look and not as an error. Nothing is cached here: each report reads the file again and,
 * for a themed look, asks the saved port again.
 */
#include "appearance/appearance_state.h"

#include <array>
#include <limits>

#include "appearance/custom_theme_import.h"
#include "appearance/failure_texts.h"
#include "appearance/theme_id.h"
#include "appearance/theme_image.h"
#include "appearance/theme_pack.h"
#include "codex_app/devtools_targets.h"
#include "common/app_paths.h"
#include "common/atomic_write.h"
#include "common/record_fields.h"
#include "common/time_text.h"
#include "common/utf8.h"
#include "helmwise/build_config.h"
#include "os/fs.h"

namespace helmwise::appearance {
namespace {

// Written from the list; read by hand below, for the port's range.
constexpr auto kStateFields =
    json::record("AppearanceState", json::field("version", &AppearanceState::version),
                 json::field("selectedTheme", &AppearanceState::selectedTheme),
                 json::field("port", &AppearanceState::port),
                 json::field("appliedAt", &AppearanceState::appliedAt));
// The parser uses these keys for both its duplicate count and its missing-field check, so a field
// added to the list above becomes required as well.
constexpr auto kStateKeys = json::field_keys(kStateFields);
// appearance.json is four short texts; anything far larger is not ours.
constexpr std::size_t kMaxStateBytes = std::size_t{1024} * 1024;

// Only ids with the preset or gallery prefix have a pack to look for; the picture of "custom" is
// checked by read_appearance_status itself. Any failure of the install without download counts as
// missing files.
bool theme_files_present(const std::filesystem::path& state_dir, std::string_view theme,
                         std::string_view base) {
  if (!theme.starts_with(kPresetThemePrefix) && !theme.starts_with(kGalleryThemePrefix)) {
    return true;
  }
  return install_theme_pack(state_dir, theme, kWithoutDownload, base).ok();
}

}  // namespace

AppearanceState default_appearance_state() {
  return AppearanceState{.version = build::kVersion, .selectedTheme = "official"};
}

Result<std::string> write_appearance_state(const AppearanceState& state) {
  const json::Value v = json::write(state, kStateFields);
  // dump throws when a string is not valid UTF-8. Turning that into a failure here lets
  // save_appearance_state stop before it touches the file.
  try {
    return v.dump(2) + "\n";
  } catch (const std::exception& e) {
    return failure(kAppearanceStateMakeFailed + std::string(e.what()));
  }
}

Result<AppearanceState> parse_appearance_state(std::string_view text) {
  // Repeats are kept in the member list because the parsed object holds only one value for a key
  // and could not show them.
  auto doc = json::read_document(text, {.duplicates = json::Duplicates::Keep});
  if (!doc) return std::move(doc).take_failure();
  if (!doc->value.is_object()) {
    return failure("invalid type: " + json::describe_found(doc->value) +
                   ", expected struct AppearanceState");
  }
  // One counter per required key: the second "port" raises its counter to 2 and is refused with
  // its position. Unknown keys match no counter, so they may repeat.
  std::array<int, kStateKeys.size()> seen{};
  for (const json::Member& member : doc->top_members) {
    for (std::size_t k = 0; k < kStateKeys.size(); ++k) {
      if (member.key == kStateKeys[k] && ++seen[k] > 1) {
        return failure("duplicate field `" + member.key + "`" + json::at(member.value_end));
      }
    }
  }
  const json::Value& v = doc->value;
  // Presence is settled for all keys before a type is looked at, so the at() calls below can't
  // throw. A record with a numeric version and no port therefore reports the missing port.
  for (std::string_view key : kStateKeys) {
    if (!v.contains(key)) return failure("missing field `" + std::string(key) + "`");
  }
  AppearanceState state;
  for (auto [key, out] :
       {std::pair{"version", &state.version}, std::pair{"selectedTheme", &state.selectedTheme},
        std::pair{"appliedAt", &state.appliedAt}}) {
    const json::Value& field = v.at(key);
    if (!field.is_string()) {
      return failure("invalid type: " + json::describe_found(field) + ", expected a string");
    }
    *out = field.get<std::string>();
  }
  const json::Value& port = v.at("port");
  // A negative number or a fraction such as 9335.0 is not stored as unsigned and fails here. 65535
  // passes and 65536 fails; without the range test the cast below would wrap 65536 to 0.
  if (!port.is_number_unsigned() ||
      port.get<std::uint64_t>() > std::numeric_limits<std::uint16_t>::max()) {
    return failure("invalid value: " + json::describe_found(port) + ", expected u16");
  }
  state.port = static_cast<std::uint16_t>(port.get<std::uint64_t>());
  return state;
}

Status save_appearance_state(const std::filesystem::path& state_dir, const AppearanceState& state) {
  auto text = write_appearance_state(state);
  if (!text) return std::move(text).take_failure();
  if (Status s = write_file_atomically(state_dir / kAppearanceStateFile, *text); !s) {
    return failure(kAppearanceStateSaveFailed + s.error());
  }
  return {};
}

Result<AppearanceState> read_appearance_state(const std::filesystem::path& state_dir) {
  auto text = os::read_regular_file(state_dir / kAppearanceStateFile, kMaxStateBytes);
  if (!text) return failure(text.error().text);
  if (!is_valid_utf8(*text)) return failure("stream did not contain valid UTF-8");
  return parse_appearance_state(*text);
}

Result<AppearanceStatus> read_appearance_status(std::string_view base) {
  auto paths = resolve_app_paths();
  if (!paths) return std::move(paths).take_failure();
  const std::filesystem::path& state_dir = paths->stateDir;
  auto read = read_appearance_state(state_dir);
  // The default names "official", so a failed read leads to the early return below and no port is
  // probed.
  const AppearanceState state = read ? std::move(*read) : default_appearance_state();

  AppearanceStatus status;
  status.selectedTheme = state.selectedTheme;
  // Looked up for every look, the official one included, so the report can tell that a custom
  // picture is ready before it is chosen.
  if (auto custom = load_custom_theme_image(state_dir)) {
    status.customThemeReady = true;
    status.customThemeName = custom->info.fileName;
  }
  const bool files_present = theme_files_present(state_dir, state.selectedTheme, base);

  if (state.selectedTheme == "official") {
    status.message = "当前使用 Codex 官方外观";
    return status;
  }
  auto targets = fetch_debug_targets(state.port);
  // A failed request and an empty target list both count as not active, and then a restart is
  // asked for.
  status.active = targets && !targets->empty();
  status.requiresRestart = !status.active;
  // Missing files come before the active session: with Codex still open, active stays true while
  // the message names the missing files.
  if (state.selectedTheme == "custom" && !status.customThemeReady) {
    status.message = "自定义背景文件缺失，请重新选择图片";
  } else if (!files_present) {
    status.message = std::string(kThemeFilesMissing);
  } else if (status.active) {
    status.message = "主题已在本次 Codex 会话中生效";
  } else {
    status.message = "主题已保存，下次从Helmwise打开 Codex 时生效";
  }
  return status;
}

Result<std::string> reset_appearance_session() {
  auto paths = resolve_app_paths();
  if (!paths) return std::move(paths).take_failure();
  auto read = read_appearance_state(paths->stateDir);
  const AppearanceState state = read ? std::move(*read) : default_appearance_state();
  // An unreadable file also ends here through the default state, and is left as it is on disk.
  if (state.selectedTheme == "official") return std::string("当前已经使用官方外观，无需清理");
  AppearanceState official = default_appearance_state();
  // The default state has no time of its own; its version and port are saved unchanged.
  official.appliedAt = unix_seconds_text();
  if (Status s = save_appearance_state(paths->stateDir, official); !s) {
    return std::move(s).take_failure();
  }
  return std::string("已清除失效主题会话，后续将使用 Codex 官方外观");
}

Result<AppearanceStatus> store_custom_theme_image(const ThemeImageRequest& request) {
  auto imported = import_custom_theme_image(request);
  if (!imported) return std::move(imported).take_failure();
  return read_appearance_status();
}

namespace {
constexpr auto kAppearanceStatusFields =
    json::record("AppearanceStatus", json::field("supported", &AppearanceStatus::supported),
                 json::field("selectedTheme", &AppearanceStatus::selectedTheme),
                 json::field("active", &AppearanceStatus::active),
                 json::field("requiresRestart", &AppearanceStatus::requiresRestart),
                 json::field("customThemeReady", &AppearanceStatus::customThemeReady),
                 json::field("customThemeName", &AppearanceStatus::customThemeName),
                 json::field("message", &AppearanceStatus::message));
}  // namespace

json::Value to_json_value(const AppearanceStatus& status) {
  return json::write(status, kAppearanceStatusFields);
}

}  // namespace helmwise::appearance
