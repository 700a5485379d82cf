#pragma once

#include <string_view>

#include "appearance/appearance_state.h"
#include "appearance/gallery.h"
#include "os/clock.h"
#include "os/result.h"

namespace helmwise::appearance {

// Gives the running Codex app the look `theme` names: stops it, relaunches
// it with a loopback DevTools port and places the theme in its pages, or
// relaunches it the normal way for "official". Everything that can fail
// without Codex (the id, the package, the theme's files, a download allowed
// by `allow_download`) is done before Codex is stopped; a themed start that
// fails afterwards restores the normal start. The choice is saved in
// appearance.json. The pauses run on `clock`; `base` is the gallery service.
Result<AppearanceStatus> apply_theme(std::string_view theme, bool allow_download,
                                     const os::Clock& clock = os::system_clock_source(),
                                     std::string_view base = kThemeGalleryBase);

// The work of the command apply_appearance: downloads allowed.
Result<AppearanceStatus> apply_appearance_task(std::string_view theme,
                                               std::string_view base = kThemeGalleryBase);

}  // namespace helmwise::appearance
