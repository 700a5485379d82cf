#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "appearance/gallery.h"
#include "common/strict_json.h"
#include "contracts/requests.h"
#include "os/result.h"

namespace helmwise::appearance {

// The DevTools port stored with the official look: the first of the themed
// relaunch's range.
inline constexpr std::uint16_t kOfficialLookPort = 9335;
inline constexpr std::string_view kAppearanceStateFile = "appearance.json";

// The look applied last, as appearance.json holds it.
struct AppearanceState {
  std::string version;
  std::string selectedTheme;
  std::uint16_t port = kOfficialLookPort;
  std::string appliedAt;  // Unix seconds as decimal text
  bool operator==(const AppearanceState&) const = default;
};

// What the themes view shows about the look.
struct AppearanceStatus {
  bool supported = true;
  std::string selectedTheme;
  bool active = false;
  bool requiresRestart = false;
  bool customThemeReady = false;
  std::optional<std::string> customThemeName;
  std::string message;
  bool operator==(const AppearanceStatus&) const = default;
};

// Used wherever a state cannot be read: "official" on port 9335.
AppearanceState default_appearance_state();

// The file form: two-space indentation, keys in declared order, one final
// line feed.
Result<std::string> write_appearance_state(const AppearanceState& state);
// All four keys required, other keys ignored, a key given twice refused;
// the failure is the reader's own message.
Result<AppearanceState> parse_appearance_state(std::string_view text);

// <state folder>/appearance.json, replaced in one step.
Status save_appearance_state(const std::filesystem::path& state_dir, const AppearanceState& state);
// Any failure (no file, not UTF-8, not the record) is the reading or
// parsing error without a prefix; callers treat it as the default state.
Result<AppearanceState> read_appearance_state(const std::filesystem::path& state_dir);

// The report for the saved look. Only a missing home fails it. It never
// downloads a theme from the gallery service at `base`, and it probes the
// saved DevTools port only for a look other than the official one.
Result<AppearanceStatus> read_appearance_status(std::string_view base = kThemeGalleryBase);

// The repair action: the saved look back to the official one, without
// touching Codex or the theme files. Answers the message for the user.
Result<std::string> reset_appearance_session();

// Imports the custom background and answers the fresh report. Applies
// nothing.
Result<AppearanceStatus> store_custom_theme_image(const ThemeImageRequest& request);

// Keys in the order of the record; customThemeName null when absent.
json::Value to_json_value(const AppearanceStatus& status);

}  // namespace helmwise::appearance
