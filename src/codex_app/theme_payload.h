#pragma once

#include <optional>
#include <string>

namespace helmwise {

// What applying a theme places into the Codex page. The appearance module
// prepares it; the injection only carries it, so the record lives down here.
struct ThemeInjection {
  std::string key;                          // the value of data-helmwise-theme
  std::string css;                          // the text of the style element helmwise-theme-style
  std::optional<std::string> imageDataUrl;  // absent for the focus theme

  bool operator==(const ThemeInjection&) const = default;
};

}  // namespace helmwise
