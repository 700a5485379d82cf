#include "appearance/apply_theme.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "appearance/failure_texts.h"
#include "appearance/theme_css.h"
#include "appearance/theme_id.h"
#include "appearance/theme_image.h"
#include "appearance/theme_pack.h"
#include "codex_app/codex_process.h"
#include "codex_app/devtools_launch.h"
#include "codex_app/devtools_targets.h"
#include "codex_app/failure_texts.h"
#include "codex_app/package_evidence.h"
#include "codex_app/theme_injection.h"
#include "common/app_paths.h"
#include "common/time_text.h"
#include "contracts/error_contract.h"
#include "helmwise/build_config.h"
#include "os/fs.h"

namespace helmwise::appearance {
namespace {

constexpr auto kPauseAfterStop = std::chrono::milliseconds(700);
constexpr auto kPauseBeforeFallback = std::chrono::milliseconds(500);

bool accepted_theme_id(std::string_view theme) {
  return theme == "focus" || theme == "custom" || theme == "official" ||
         theme.starts_with(kPresetThemePrefix) || theme.starts_with(kGalleryThemePrefix);
}

AppearanceState saved_state(std::string_view theme, std::uint16_t port, const os::Clock& clock) {
  return AppearanceState{.version = build::kVersion,
                         .selectedTheme = std::string(theme),
                         .port = port,
                         .appliedAt = unix_seconds_text(clock)};
}

// Everything the page needs, made before Codex is touched.
Result<ThemeInjection> prepare_injection(const std::filesystem::path& state_dir,
                                         std::string_view theme, bool allow_download,
                                         std::string_view base) {
  if (theme == "focus") return ThemeInjection{"focus", std::string(focus_theme_css()), {}};
  if (theme == "custom") {
    auto image = load_custom_theme_image(state_dir);
    if (!image) return std::move(image).take_failure();
    return ThemeInjection{"custom", std::string(custom_theme_css()),
                          image_data_url(image->info.mimeType, image->bytes)};
  }
  auto art = prepare_art_theme(state_dir, theme, allow_download, base);
  if (!art) return std::move(art).take_failure();
  return ThemeInjection{art->key, build_art_theme_css(art->key, art->meta),
                        image_data_url(art->meta.mime, art->image)};
}

// The themed relaunch: the steps after which a failure falls back to the
// normal start.
Status relaunch_themed(const OfficialAppEvidence& evidence, std::uint16_t port,
                       const ThemeInjection& injection, const os::Clock& clock) {
  auto launched = launch_codex_with_debug_port(evidence, port);
  if (!launched) return std::move(launched).take_failure();
  auto pages = wait_for_codex_page_targets(port, clock);
  if (!pages) return std::move(pages).take_failure();
  return inject_theme(port, evidence, injection, *pages);
}

// How a failed step of the normal relaunch is taken.
enum class OnStepFailure {
  stop,      // the caller reports it; later steps would act on a broken state
  carry_on,  // after a failed themed start: Codex must come back whatever fails
};

// Stops Codex, gives it `pause` to let go of its files and ports, saves the
// normal look and starts Codex the normal way. Answers the first failure.
// The caller holds the launch lock.
Status relaunch_official(const OfficialAppEvidence& evidence,
                         const std::filesystem::path& state_dir, std::chrono::milliseconds pause,
                         OnStepFailure on_failure, const os::Clock& clock) {
  Status first;
  // Keeps the first failure; answers whether the relaunch ends here.
  auto ends_here = [&](Status step) {
    if (!step && first) first = std::move(step);
    return !first && on_failure == OnStepFailure::stop;
  };
  if (ends_here(stop_codex_processes(evidence))) return first;
  clock.sleep_for(pause);
  if (ends_here(
          save_appearance_state(state_dir, saved_state("official", kOfficialLookPort, clock)))) {
    return first;
  }
  (void)ends_here(launch_official_codex());
  return first;
}

}  // namespace

Result<AppearanceStatus> apply_theme(std::string_view theme, bool allow_download,
                                     const os::Clock& clock, std::string_view base) {
  if (!accepted_theme_id(theme)) return failure(kThemeUnsupported);
  auto detected = detect_official_codex();
  if (!detected) return std::move(detected).take_failure();
  const OfficialAppEvidence evidence = std::move(*detected);
  if (evidence.state != "installed") return failure(kInstallCodexFirst);
  // The Codex CLI has no pages to style; it reads nothing of the look.
  const bool cli_road = evidence.source == kCodexCliSource;
  if (cli_road && theme != "official") return failure(std::string(kThemeNeedsDesktopApp));

  auto paths = resolve_app_paths();
  if (!paths) return std::move(paths).take_failure();
  const std::filesystem::path state_dir = paths->stateDir;
  if (Status s = os::create_private_folders(state_dir); !s) {
    return failure(kAppearanceFolderFailed + s.error());
  }

  if (theme == "official") {
    if (cli_road) {
      if (Status s =
              save_appearance_state(state_dir, saved_state("official", kOfficialLookPort, clock));
          !s) {
        return std::move(s).take_failure();
      }
      return read_appearance_status(base);
    }
    // No other stop or launch of Codex may run between these steps.
    std::lock_guard guard(codex_launch_lock());
    if (Status s =
            relaunch_official(evidence, state_dir, kPauseAfterStop, OnStepFailure::stop, clock);
        !s) {
      return std::move(s).take_failure();
    }
    return read_appearance_status(base);
  }

  auto injection = prepare_injection(state_dir, theme, allow_download, base);
  if (!injection) return std::move(injection).take_failure();
  std::lock_guard guard(codex_launch_lock());
  if (Status s = stop_codex_processes(evidence); !s) return std::move(s).take_failure();
  clock.sleep_for(kPauseAfterStop);
  auto port = pick_debug_port();
  if (!port) return std::move(port).take_failure();

  if (Status themed = relaunch_themed(evidence, *port, *injection, clock); !themed) {
    (void)relaunch_official(evidence, state_dir, kPauseBeforeFallback, OnStepFailure::carry_on,
                            clock);
    return failure(kThemedStartFailed + clean_error_text(themed.error()));
  }
  if (Status s = save_appearance_state(state_dir, saved_state(theme, *port, clock)); !s) {
    return std::move(s).take_failure();
  }
  return read_appearance_status(base);
}

Result<AppearanceStatus> apply_appearance_task(std::string_view theme, std::string_view base) {
  return apply_theme(theme, true, os::system_clock_source(), base);
}

}  // namespace helmwise::appearance
