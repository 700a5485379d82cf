/*
 * Checks which theme id texts parse, which key each parsed id yields, and how picture bytes turn
 * into data URLs. One table drives the id checks: each text goes through parse_theme_id, and only
 * an id that parsed is handed on to theme_key and is_art_theme. The data URL test does not use the
 * table and compares whole strings.
 */
#include "appearance/theme_id.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "appearance/theme_image.h"

namespace helmwise::appearance {
namespace {

struct IdCase {
  // A std::string rather than a C string, because the last case holds a NUL as its sixth byte.
  std::string text;
  std::optional<ThemeId> id;
  // Empty for a refused text, but also for "official", which parses and still has no key.
  std::optional<std::string> key;
};

TEST(ThemeId, GrammarKindsAndKeys) {
  const IdCase cases[] = {
      {"official", ThemeId{ThemeKind::Official, ""}, std::nullopt},
      {"focus", ThemeId{ThemeKind::Focus, ""}, "focus"},
      {"custom", ThemeId{ThemeKind::Custom, ""}, "custom"},
      {"preset:wukong", ThemeId{ThemeKind::Preset, "wukong"}, "art-wukong"},
      {"preset:firefly", ThemeId{ThemeKind::Preset, "firefly"}, "art-firefly"},
      {"preset:vault-office", ThemeId{ThemeKind::Preset, "vault-office"}, "art-vault-office"},
      {"gallery:ver_abc123", ThemeId{ThemeKind::Gallery, "ver_abc123"}, "art-g-abc123"},
      {"gallery:ver_0", ThemeId{ThemeKind::Gallery, "ver_0"}, "art-g-0"},
      // Byte for byte: no case folding, no trimming.
      {"PRESET:wukong", std::nullopt, std::nullopt},
      {"Focus", std::nullopt, std::nullopt},
      {"official ", std::nullopt, std::nullopt},
      {" official", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"preset:", std::nullopt, std::nullopt},
      {"preset:Wukong", std::nullopt, std::nullopt},
      {"preset:unknown", std::nullopt, std::nullopt},
      {"preset:wukong ", std::nullopt, std::nullopt},
      {"gallery:", std::nullopt, std::nullopt},
      {"gallery:ver_", std::nullopt, std::nullopt},
      {"gallery:ver_ABC", std::nullopt, std::nullopt},
      {"gallery:ver_a-b", std::nullopt, std::nullopt},
      {"gallery:abc123", std::nullopt, std::nullopt},
      {"gallery:ver_../x", std::nullopt, std::nullopt},
      {std::string("focus\0", 6), std::nullopt, std::nullopt},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE("theme id \"" + c.text + "\"");
    auto id = parse_theme_id(c.text);
    EXPECT_EQ(id, c.id);
    if (id) {
      EXPECT_EQ(theme_key(*id), c.key);
      EXPECT_EQ(is_art_theme(id->kind),
                id->kind == ThemeKind::Preset || id->kind == ThemeKind::Gallery);
    }
  }
}

// Three bytes fill four characters and need no padding, while two bytes leave one "=". The bytes
// FB FF encode to "+/8=", which shows the + and / of the standard alphabet.
TEST(ThemeId, DataUrlUsesPaddedStandardBase64) {
  EXPECT_EQ(image_data_url("image/png", ""), "data:image/png;base64,");
  EXPECT_EQ(image_data_url("image/jpeg", "\xff\xd8\xff"), "data:image/jpeg;base64,/9j/");
  EXPECT_EQ(image_data_url("image/webp", "ab"), "data:image/webp;base64,YWI=");
  EXPECT_EQ(image_data_url("image/webp", "\xfb\xff"), "data:image/webp;base64,+/8=");
}

}  // namespace
}  // namespace helmwise::appearance
