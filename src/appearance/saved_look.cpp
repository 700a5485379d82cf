/*
 * Starts or restarts the Codex app and puts the saved look back on it. Both entry points hold the
 * launch lock for their entire run and end in launch_in_saved_look, which either applies the saved
 * theme or starts the app plainly.
 */
#include "appearance/saved_look.h"

#include <chrono>
#include <mutex>
#include <string_view>

#include "appearance/appearance_state.h"
#include "appearance/apply_theme.h"
#include "appearance/theme_id.h"
#include "codex_app/codex_process.h"
#include "codex_app/failure_texts.h"
#include "codex_app/package_evidence.h"
#include "common/app_paths.h"

namespace helmwise {
namespace {

constexpr auto kRestartPause = std::chrono::milliseconds(900);

// Looks at prefixes only: "preset:abc" counts as themed even when the table has no such entry, and
// apply_theme has to deal with it.
bool is_themed_look(std::string_view theme) {
  return theme == "focus" || theme == "custom" ||
         theme.starts_with(appearance::kPresetThemePrefix) ||
         theme.starts_with(appearance::kGalleryThemePrefix);
}

Status launch_in_saved_look(const os::Clock& clock) {
  auto paths = resolve_app_paths();
  if (!paths) return std::move(paths).take_failure();
  // An unreadable state means no theme; the Codex CLI has no look to restore.
  auto state = appearance::read_appearance_state(paths->stateDir);
  if (state && is_themed_look(state->selectedTheme) && !on_codex_cli_road()) {
    auto applied = appearance::apply_theme(state->selectedTheme, false, clock);
    if (!applied) return std::move(applied).take_failure();
    return {};
  }
  return launch_official_codex();
}

}  // namespace

Status launch_codex_app() {
  std::lock_guard guard(codex_launch_lock());
  return launch_in_saved_look(os::system_clock_source());
}

Status restart_codex_app(const os::Clock& clock) {
  // Held across stop, pause and launch, so launch_codex_app cannot start the app in between.
  std::lock_guard guard(codex_launch_lock());
  auto evidence = detect_official_codex();
  if (!evidence) return std::move(evidence).take_failure();
  if (!evidence->installed) return failure(kCodexNotDetected);
  auto stopped = stop_codex_processes(*evidence);
  // When the stop fails, no launch is attempted.
  if (!stopped) return stopped;
  clock.sleep_for(kRestartPause);
  return launch_in_saved_look(clock);
}

}  // namespace helmwise
