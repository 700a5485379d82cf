/*
 * Registers the rows of the themes view, each pairing a stage and a failure text with a small
 * closure over the appearance functions. Applying a theme and importing an image are gated, while
 * the status and the two lists run without a gate. The gallery address given at registration is
 * shared by the status, apply and gallery rows.
 */
#include <string>
#include <vector>

#include "appearance/appearance_state.h"
#include "appearance/apply_theme.h"
#include "appearance/gallery.h"
#include "appearance/presets.h"
#include "shell/failure_texts.h"
#include "shell/rows/rows.h"

namespace helmwise {

// Commands of the themes view: the report, applying a theme, the custom
// image and the two theme lists.
void register_appearance_commands(CommandTable& table, std::string_view gallery_base) {
  // An owned copy, because the closures below run long after this function has returned and a view
  // could dangle by then.
  const std::string base(gallery_base);

  table.add({
      .name = "get_appearance_status",
      .stage = "appearance_status",
      .task_failure_text = kAppearanceStatusTaskFailed,
      .bind = bind_no_args(
          [base](CommandContext&) { return answer(appearance::read_appearance_status(base)); }),
  });

  table.add({
      .name = "apply_appearance",
      .gate = "appearance_apply",
      .stage = "appearance_apply",
      .task_failure_text = kAppearanceApplyTaskFailed,
      .bind = bind_text_arg("theme",
                            [base](const std::string& theme, CommandContext&) {
                              return answer(appearance::apply_appearance_task(theme, base));
                            }),
  });

  table.add({
      .name = "import_theme_image",
      .gate = "appearance_import",
      .stage = "appearance_import",
      .task_failure_text = kImageImportTaskFailed,
      .bind = bind_record_arg<ThemeImageRequest>(
          "request",
          [](const ThemeImageRequest& request, CommandContext&) {
            return answer(appearance::store_custom_theme_image(request));
          }),
  });

  table.add({
      .name = "list_preset_themes",
      .stage = "appearance_presets",
      .task_failure_text = kPresetsTaskFailed,
      .bind = bind_no_args([](CommandContext&) -> Result<json::Value> {
        // Starting from an array makes an empty list answer as [] and not as null. The presets
        // have no failure result to test, so only an exception can fail this row.
        json::Value list = json::Value::array();
        for (const auto& theme : appearance::list_preset_themes_task())
          list.push_back(appearance::preset_theme_value(theme));
        return list;
      }),
  });

  table.add({
      .name = "list_gallery_themes",
      .stage = "appearance_gallery",
      .task_failure_text = kGalleryTaskFailed,
      .bind = bind_no_args([base](CommandContext&) -> Result<json::Value> {
        auto themes = appearance::fetch_gallery_themes(base);
        // A failed fetch ends the command with its own text under the appearance_gallery stage, so
        // the page can tell it from a gallery that is merely empty.
        if (!themes) return std::move(themes).take_failure();
        json::Value list = json::Value::array();
        for (const auto& theme : *themes) list.push_back(appearance::gallery_theme_value(theme));
        return list;
      }),
  });
}

}  // namespace helmwise
