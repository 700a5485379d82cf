/*
 * Drives the gallery's version id check and its list fetch against scripted servers. The list
 * tests set up a temporary home and usually a fake theme service holding one canned reply, then
 * call fetch_gallery_themes with the service's address and inspect the themes or the error text.
 * The success case also puts folders under the gallery directory before fetching, because the
 * downloaded flag depends on what is on disk at that time.
 */
#include "appearance/gallery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "appearance/failure_texts.h"
#include "common/app_paths.h"
#include "common/failure_texts.h"
#include "support/fake_theme_service.h"
#include "support/http_limits.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace helmwise::appearance {
namespace {

using test::FakeThemeService;
using test::TempHome;

// The limits count the four bytes of the prefix: 4 + 8 gives the shortest id of 12, and 4 + 64 the
// longest of 68. The case with a NUL passes its length, 8 + 1 + 4 = 13, since a plain C string
// would end at the NUL. Its literal is split so that the digits after \0 are not read as part of
// an octal escape.
TEST(ThemeVersionId, AcceptsOnlyVerAndLowerCaseLettersOrDigitsOf12To68Bytes) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"ver_abcd1234", true},                  // 12 bytes
      {"ver_abc1234", false},                  // 11 bytes
      {"ver_" + std::string(64, 'a'), true},   // 68 bytes
      {"ver_" + std::string(65, 'a'), false},  // 69 bytes
      {"ver_abcD1234", false},
      {"ver_abcd-1234", false},
      {"ver_abcd_1234", false},
      {"VER_abcd1234", false},
      {"xer_abcd1234", false},
      {"ver_abcd/../1", false},
      {std::string("ver_abcd\0"
                   "1234",
                   13),
       false},
  };
  for (const auto& c : cases) {
    Status result = validate_theme_version_id(c.id);
    EXPECT_EQ(result.ok(), c.valid) << c.id;
    if (!c.valid) {
      EXPECT_EQ(result.error(), std::string(kInvalidThemeVersionId));
    }
  }
}

// The rest is raw JSON members without a leading comma. Nothing is escaped, so callers must pass
// text that is already valid inside JSON.
std::string item(const std::string& id, const std::string& rest = "") {
  return R"({"id":")" + id + "\"" + (rest.empty() ? "" : "," + rest) + "}";
}

// Elements are joined as they stand, which lets a test slip in an array or an object with a
// numeric id.
std::string items(const std::vector<std::string>& list) {
  std::string out = R"({"items":[)";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
  return out + "]}";
}

TEST(GalleryList, ReadsItemsWithTheirDefaultsAndMarksInstalledVersions) {
  TempHome home;
  FakeThemeService service;
  std::vector<std::string> list = {
      item("ver_full0001", R"("themeId":"th_1","name":"Sea","authorDisplayName":"Ann",)"
                           R"("license":"MIT","downloadCount":42,"packageBytes":1000,)"
                           R"("displayMeta":{"appearance":"sepia","colors":{"accent":"#123456"}},)"
                           R"("other":true)"),
      item("ver_bare0001"),
      R"(["not","an","object"])",
      item("ver_Upper001"),
      item("ver_fraction", R"("name":"","downloadCount":12.0,"packageBytes":-3,)"
                           R"("displayMeta":{"appearance":7,"colors":{"accent":5}})"),
      item("ver_textsize", R"("name":5,"downloadCount":"9","displayMeta":"x")"),
      R"({"id":12345678901234})",
  };
  // Seven elements come before these, so a cap of 24 reaches 24 - 7 = 17 of them, ver_many1000 to
  // ver_many1016. Of the first seven, the array, the id with a capital and the numeric id are
  // dropped, leaving four.
  for (int i = 0; i < 30; ++i) list.push_back(item("ver_many" + std::to_string(1000 + i)));
  service.set_list(200, items(list));

  auto paths = resolve_app_paths();
  ASSERT_TRUE(paths.ok());
  // Installed means that meta.json exists, whatever it holds; the second folder is made without
  // one to show that the folder alone is not enough.
  test::write_text(gallery_theme_dir(paths->stateDir, "ver_full0001") / "meta.json", "");
  std::filesystem::create_directories(gallery_theme_dir(paths->stateDir, "ver_bare0001"));

  auto themes = fetch_gallery_themes(service.base());
  ASSERT_TRUE(themes.ok()) << themes.error();
  ASSERT_EQ(service.request_count(), 1u);
  // The request already asks for 24, yet the reply holds 37 elements, so the size check below
  // shows that the cap is also applied to what comes back.
  EXPECT_EQ(service.requests()[0].request_line(), "GET /v1/themes?sort=popular&limit=24 HTTP/1.1");

  // The 24 elements looked at hold four usable items and 20 of the later ones.
  ASSERT_EQ(themes->size(), 4u + 17u);
  // The reply gave only the accent; the other colours are expected to be filled from the defaults.
  ArtColors colors = default_art_colors();
  colors.accent = "#123456";
  EXPECT_EQ(write_gallery_theme((*themes)[0]),
            R"({"versionId":"ver_full0001","themeId":"th_1","name":"Sea","author":"Ann",)"
            R"("license":"MIT","downloads":42,"packageBytes":1000,"appearance":"sepia",)"
            R"("colors":)" +
                write_art_colors(colors) + R"(,"downloaded":true})")
      << "an empty meta.json still counts as installed";
  EXPECT_EQ(write_gallery_theme((*themes)[1]),
            R"({"versionId":"ver_bare0001","themeId":"","name":"未命名主题","author":"未知作者",)"
            R"("license":"未声明","downloads":0,"packageBytes":0,"appearance":null,"colors":null,)"
            R"("downloaded":false})")
      << "a folder without meta.json is not installed";
  // An empty name is still a string and is kept, while the numeric name of the next item gives the
  // default. Counts that are fractional, negative or text become 0, and an accent that is no
  // string voids the whole colour set.
  const GalleryTheme& fraction = (*themes)[2];
  EXPECT_EQ(fraction.name, "");
  EXPECT_EQ(fraction.downloads, 0u);
  EXPECT_EQ(fraction.packageBytes, 0u);
  EXPECT_EQ(fraction.appearance, std::nullopt);
  EXPECT_EQ(fraction.colors, std::nullopt);
  const GalleryTheme& textual = (*themes)[3];
  EXPECT_EQ(textual.name, "未命名主题");
  EXPECT_EQ(textual.downloads, 0u);
  EXPECT_EQ(themes->back().versionId, "ver_many1016");
}

TEST(GalleryList, FailuresGiveTheirTexts) {
  // Capitals make all 24 ids invalid; the valid 25th in the second list lies past the cap, so that
  // reply counts as empty.
  std::vector<std::string> invalid(24, item("ver_BAD00000"));
  std::vector<std::string> late = invalid;
  late.push_back(item("ver_late0001"));
  const struct {
    const char* label;
    int status;
    std::string body;
    std::string text;
  } cases[] = {
      {"error status", 503, "{}", kGalleryUnreachable + std::string("HTTP status 503")},
      {"not JSON", 200, "<html>", kGalleryReplyUnreadable},
      {"top level array", 200, R"([{"id":"ver_abcd1234"}])", kGalleryReplyMalformed},
      {"items not an array", 200, R"({"items":{}})", kGalleryReplyMalformed},
      {"empty items", 200, R"({"items":[]})", kGalleryEmpty},
      {"valid only after 24", 200, items(late), kGalleryEmpty},
  };
  for (const auto& c : cases) {
    TempHome home;
    FakeThemeService service;
    service.set_list(c.status, c.body);
    auto themes = fetch_gallery_themes(service.base());
    ASSERT_FALSE(themes.ok()) << c.label;
    // Only the start is compared, so an error may carry further detail after the expected text.
    EXPECT_EQ(themes.error().substr(0, c.text.size()), c.text) << c.label;
  }

  TempHome home;
  std::string closed;
  {
    // The server takes a real address and is gone at the end of this scope, which leaves an
    // address where nothing should answer.
    FakeThemeService gone;
    closed = gone.base();
  }
  auto themes = fetch_gallery_themes(closed);
  ASSERT_FALSE(themes.ok());
  EXPECT_TRUE(themes.error().starts_with(kGalleryUnreachable)) << themes.error();
}

TEST(GalleryList, ATricklingListEndsWithinTheWholeExchangeLimit) {
  using namespace std::chrono_literals;
  TempHome home;
  // Bytes arrive every 100 ms, well inside 500 ms, so a limit on silence alone would not end this
  // reply. Only a limit on the whole exchange stops it before its 6 s are over.
  const test::ScopedHttpLimits limits(500ms, 1s);
  test::LoopbackServer service;
  const std::string body(60, ' ');  // 6 s at one byte per 100 ms
  service.on("GET", "/v1/themes",
             test::Reply().head(200, {{"Content-Length", "60"}}).trickle(body, 100ms));
  auto themes = fetch_gallery_themes(service.url());
  ASSERT_FALSE(themes.ok());
  EXPECT_EQ(themes.error(),
            kGalleryUnreachable + std::string("Operation timed out: no complete answer "
                                              "within 500 ms"));
}

TEST(GalleryList, WithoutAHomeFailsWithThePathTextAndAsksNothing) {
  TempHome home;
  // Both variables are removed so that no state folder can be resolved. The request count of 0
  // then proves that the path is settled before the network is used.
  home.set_env("HOME", std::nullopt);
  home.set_env("LOCALAPPDATA", std::nullopt);
  FakeThemeService service;
  auto themes = fetch_gallery_themes(service.base());
  ASSERT_FALSE(themes.ok());
  EXPECT_EQ(themes.error(), kNoHome);
  EXPECT_EQ(service.request_count(), 0u);
}

}  // namespace
}  // namespace helmwise::appearance
