/*
 * Tests how a gallery theme pack is downloaded, checked, unpacked and installed, and how an
 * installed copy or a built-in preset is prepared for use. Packs are built in memory with
 * ZipWriter and served by a local server, so each install runs the real sequence: details first,
 * then the package, then files written to a staging folder that is renamed to the version folder.
 * The tests then compare the error text, the files on disk and the number of requests. GalleryHome
 * gives each case a fresh home and service, since files and request counts would otherwise carry
 * over.
 */
#include "appearance/theme_pack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "appearance/failure_texts.h"
#include "appearance/gallery.h"
#include "appearance/presets.h"
#include "common/app_paths.h"
#include "common/identifiers.h"
#include "support/fake_theme_service.h"
#include "support/fault_hook.h"
#include "support/http_limits.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"
#include "support/zip_writer.h"

namespace helmwise::appearance {
namespace {

namespace fs = std::filesystem;
using test::FakeThemeService;
using test::TempHome;
using test::ZipWriter;

// The part after "ver_" returns in the theme key, here as "art-g-sea00001".
constexpr const char* kVersion = "ver_sea00001";

void put_be32(std::string& out, std::uint32_t v) {
  // The counter is signed on purpose: it ends the loop at -8, where an unsigned one would wrap
  // around and go on.
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// A picture header good enough for the checks, which decode nothing.
std::string png(std::uint32_t width, std::uint32_t height, std::size_t total = 33) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  put_be32(out, 13);
  out += "IHDR";
  put_be32(out, width);
  put_be32(out, height);
  // Fills up with zeros to total bytes, but never cuts into the 24 bytes already written. The size
  // tests use this to reach a limit with a header that stays valid.
  out.resize(std::max(total, out.size()), '\0');
  return out;
}

// SOI and a start-of-frame segment: 32 x 16, three components.
const std::string kJpeg(
    "\xff\xd8\xff\xc0\x00\x11\x08\x00\x10\x00\x20\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 21);

// The appearance, focus and accent here differ from what a theme.json without them yields (dark,
// 0.5 and the default colors), so a value that was not read shows up.
const std::string kThemeJson =
    R"({"name":"Sea","appearance":"light","art":{"focusX":0.25,"focusY":0.75},)"
    R"("colors":{"accent":"#123456"},"image":"background.png"})";

// README stands for an entry that is neither theme.json nor a background: it is accepted but not
// installed. The writer is returned before bytes() is called, so a case can still add entries.
ZipWriter standard_pack() {
  return ZipWriter()
      .add("theme.json", kThemeJson)
      .add("background.png", png(4, 3))
      .add("README", "x");
}

// Every path under `root` with its size, except what lies in `skip`.
std::map<std::string, std::uintmax_t> listing(const fs::path& root, const fs::path& skip) {
  std::map<std::string, std::uintmax_t> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    // Relative to skip, a path outside it begins with "..", while skip itself gives "." and its
    // contents give plain names. With skip /h/g, the path /h/a becomes "../a" and is kept, and
    // /h/g/v becomes "v" and is left out.
    auto rel = p.lexically_relative(skip);
    if (!rel.empty() && *rel.begin() != "..") continue;
    // Only sizes are compared, with 0 for anything that is not a regular file, so a change that
    // keeps the size goes unnoticed. That is why outside.json is also compared by its content.
    out[p.string()] = it->is_regular_file() ? it->file_size() : 0;
  }
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  // With an error code the iterator does not throw for a folder that is missing, and the result is
  // then empty, just as for an empty folder.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted; expected lists must be sorted as
  // well.
  std::sort(names.begin(), names.end());
  return names;
}

// One home with the gallery folder made, and the theme service beside it.
struct GalleryHome {
  // Must stay the first member: members are built in declaration order, so the temporary home
  // exists before the service starts and before the constructor body asks for the app paths.
  TempHome home;
  FakeThemeService service;
  fs::path state;
  fs::path root;

  GalleryHome() {
    auto paths = resolve_app_paths();
    // An empty path marks a failed lookup.
    state = paths.ok() ? paths->stateDir : fs::path();
    root = gallery_root_dir(state);
    fs::create_directories(root);
  }
  fs::path version_dir() const { return gallery_theme_dir(state, kVersion); }
};

TEST(ThemePackInstall, RefusedPacksReachTheirTextsAndWriteNothing) {
  const std::string good_zip = standard_pack().bytes();
  const std::string sha = sha256_hex(good_zip);
  std::string sixty_five;
  {
    ZipWriter w;
    // These entries would all be ignored and there is no theme.json among them. The expected text
    // is still the one for too many files, so the count covers ignored entries and is checked
    // before theme.json is missed.
    for (int i = 0; i < 65; ++i) w.add("ignored" + std::to_string(i), "");
    sixty_five = w.bytes();
  }
  const std::string over_48_mib(kThemePackMaxBytes + 1, 'z');

  struct Case {
    const char* label;
    std::string package;
    // The complete error text expected, not just its beginning.
    std::string text;
    // Details to serve in place of the package's true size and checksum.
    std::optional<std::string> details = std::nullopt;
    int package_status = 200;
  };
  // A pack with two backgrounds fails here because the last one counts and theme.json names the
  // other. The declared size 50331649 is 48 * 1024 * 1024 + 1. Details of "{}" declare neither
  // size nor checksum, so such a case gets past those comparisons and must be refused for its
  // content. An empty checksum string, in contrast, is compared and does not match.
  const Case cases[] = {
      {"climbing name", standard_pack().add("../x", "a").bytes(), kPackUnsafePath},
      {"climbing later", standard_pack().add("a/../../x", "a").bytes(), kPackUnsafePath},
      {"absolute name", standard_pack().add("/abs", "a").bytes(), kPackUnsafePath},
      {"backslash root", standard_pack().add("\\abs", "a").bytes(), kPackUnsafePath},
      {"drive prefix", standard_pack().add("C:x", "a").bytes(), kPackUnsafePath},
      {"network prefix", standard_pack().add("\\\\server\\share\\x", "a").bytes(), kPackUnsafePath},
      {"unsafe name first, ignored kind",
       ZipWriter().add("../../.bashrc", "echo").add("theme.json", kThemeJson).bytes(),
       kPackUnsafePath},
      {"symlink as background",
       ZipWriter()
           .add("theme.json", kThemeJson)
           .add_symlink("background.png", "/etc/passwd")
           .bytes(),
       kImageUnreadable},
      {"symlink as theme.json",
       ZipWriter()
           .add_symlink("theme.json", "../../../outside.json")
           .add("background.png", png(4, 3))
           .bytes(),
       kPackNoThemeJson},
      {"65 ignored entries", sixty_five, kPackTooManyFiles},
      {"declared 48 MiB + 1", good_zip, kPackTooLarge,
       R"({"packageBytes":50331649,"packageSha256":")" + sha + "\"}"},
      {"body 48 MiB + 1", over_48_mib, kPackTooLarge, "{}"},
      {"wrong checksum", good_zip, kPackChecksumMismatch,
       R"({"packageSha256":")" + std::string(64, '0') + "\"}"},
      {"empty checksum", good_zip, kPackChecksumMismatch, R"({"packageSha256":""})"},
      {"declared size 0", good_zip, kPackSizeMismatch, R"({"packageBytes":0})"},
      {"not a zip", "PK\x03\x04 but not really", kPackNotZip, "{}"},
      // No bytes at all are no archive; an archive of no entries is one.
      {"zero bytes", "", kPackNotZip, "{}"},
      {"no entries", ZipWriter().bytes(), kPackNoThemeJson},
      {"missing theme.json", ZipWriter().add("background.png", png(4, 3)).bytes(),
       kPackNoThemeJson},
      {"theme.json not JSON",
       ZipWriter().add("theme.json", "{name:").add("background.png", png(4, 3)).bytes(),
       kPackNoThemeJson},
      {"theme.json too deep",
       ZipWriter()
           .add("a/b/theme.json", kThemeJson)
           .add("a/../theme.json", kThemeJson)
           .add("background.png", png(4, 3))
           .bytes(),
       kPackNoThemeJson},
      {"two backgrounds, image names the first",
       ZipWriter()
           .add("theme.json", kThemeJson)
           .add("background.png", png(4, 3))
           .add("background.webp", "RIFF")
           .bytes(),
       kPackNoBackground},
      {"no background", ZipWriter().add("theme.json", R"({"name":"x"})").bytes(),
       kPackNoBackground},
      {"gif and other names are no background",
       ZipWriter()
           .add("theme.json", R"({"name":"x"})")
           .add("background.gif", "GIF89a")
           .add("picture.png", png(4, 3))
           .add("background.", png(4, 3))
           .bytes(),
       kPackNoBackground},
      {"background over 8 MiB",
       ZipWriter()
           .add("theme.json", kThemeJson)
           .add("background.png", png(4, 3, kThemeBackgroundMaxBytes + 1))
           .bytes(),
       kPackBackgroundTooLarge},
      {"JPEG named png",
       ZipWriter().add("theme.json", kThemeJson).add("background.png", kJpeg).bytes(),
       kImageUnreadable},
      {"picture too large",
       ZipWriter().add("theme.json", kThemeJson).add("background.png", png(20000, 10)).bytes(),
       kImageTooLarge},
      {"download refused", good_zip, kPackDownloadFailed + std::string("HTTP status 404"), "{}",
       404},
  };

  for (const Case& c : cases) {
    GalleryHome g;
    ASSERT_FALSE(g.state.empty());
    test::write_text(g.home.home() / "outside.json", "keep");
    // Taken after outside.json is written and before the install, so a later difference can only
    // come from the install. The gallery folder is left out here and checked on its own below.
    const auto before = listing(g.home.root(), g.root);
    if (c.details) {
      // Details and package are set separately so that they can contradict each other; publish()
      // would make them agree.
      g.service.set_details(kVersion, 200, *c.details);
      g.service.set_package(kVersion, c.package_status, c.package);
    } else {
      g.service.publish(kVersion, c.package);
    }

    Status installed = install_theme_pack(g.state, kVersion, g.service.base());
    ASSERT_FALSE(installed.ok()) << c.label;
    EXPECT_EQ(installed.error(), c.text) << c.label;
    EXPECT_EQ(listing(g.home.root(), g.root), before) << c.label;
    // The staging folder would show up here too, so a refused pack must leave neither a version
    // folder nor a partly written one.
    EXPECT_TRUE(names_in(g.root).empty()) << c.label;
    EXPECT_EQ(test::read_text(g.home.home() / "outside.json"), "keep") << c.label;
    // Converted to std::string so that the texts are compared and not the two pointers.
    if (std::string(c.label) == "declared 48 MiB + 1") {
      // The single request is the one for the details: the declared size alone is enough to refuse
      // the pack.
      EXPECT_EQ(g.service.request_count(), 1u) << "refused before the download";
    }
  }
}

TEST(ThemePackInstall, DetailsFailuresGiveTheirTexts) {
  const struct {
    int status;
    const char* body;
    std::string text;
  } cases[] = {
      {404, R"({"error":"gone"})", kThemeDetailsFetchFailed + std::string("HTTP status 404")},
      {200, "not json", kThemeDetailsUnreadable},
  };
  for (const auto& c : cases) {
    GalleryHome g;
    g.service.set_details(kVersion, c.status, c.body);
    Status installed = install_theme_pack(g.state, kVersion, g.service.base());
    ASSERT_FALSE(installed.ok());
    // Only the beginning is compared, because the message may go on with details of the failure.
    EXPECT_TRUE(installed.error().starts_with(c.text)) << installed.error();
    // After failed details the package must not be requested at all.
    EXPECT_EQ(g.service.request_count(), 1u);
  }
}

// Pads an ignored entry so that the whole archive is exactly `total` bytes.
std::string zip_of_size(std::size_t total) {
  auto build = [](std::size_t filler) {
    return standard_pack().add("filler.bin", std::string(filler, 'f')).bytes();
  };
  // Measures the archive with an empty filler and then makes up the difference. This relies on
  // each filler byte adding exactly one byte to the archive, and total must not be below base, or
  // the unsigned subtraction would wrap around.
  const std::size_t base = build(0).size();
  return build(total - base);
}

// A pack download is held to a rate, not to the whole-exchange limit of the
// details before it.
TEST(ThemePackInstall, ATricklingPackFailsAndASteadyOneArrives) {
  using namespace std::chrono_literals;
  // The short limits let the test finish in seconds; the 1 s is the span named in the expected
  // error, "in 1000 ms".
  const test::ScopedHttpLimits limits(300ms, 1s);
  const std::string pack = zip_of_size(8000);
  // 8000 bytes in pieces of 200 make 40 pieces, and 50 ms after each adds up to 2 s. That is about
  // 4000 bytes per second, well above the 1024 required, yet far longer than the 300 ms limit.
  test::Reply steady = test::Reply().head(200, {{"Content-Length", "8000"}});
  for (std::size_t at = 0; at < pack.size(); at += 200)
    steady.raw(pack.substr(at, 200)).delay(50ms);
  const test::Reply trickle =
      test::Reply().head(200, {{"Content-Length", "8000"}}).trickle(pack.substr(0, 40), 100ms);
  const struct {
    const char* name;
    // Points to the replies above, which outlive the table.
    const test::Reply* reply;
    std::string outcome;
  } cases[] = {
      {"4 KB/s for 2 s", &steady, "ok"},
      {"10 bytes/s", &trickle,
       kPackReadFailed +
           std::string("Operation timed out: fewer than 1024 bytes moved in 1000 ms")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GalleryHome g;
    test::LoopbackServer service;
    const std::string path = std::string("/v1/themes/") + kVersion;
    service.on("GET", path, test::json(200, R"({"packageBytes":8000})"));
    service.on("GET", path + "/download", *c.reply);
    Status installed = install_theme_pack(g.state, kVersion, service.url());
    EXPECT_EQ(installed.ok() ? "ok" : installed.error(), c.outcome);
    // meta.json must exist exactly when the install reports success, so a pack that timed out
    // leaves no copy that looks installed.
    EXPECT_EQ(fs::exists(g.version_dir() / "meta.json"), installed.ok());
  }
}

TEST(ThemePackInstall, InstalledCopyHoldsMetaAndTheBackgroundOnly) {
  std::string sixty_four;
  {
    ZipWriter w;
    // 62 extra entries plus theme.json and the background make 64, the largest number accepted;
    // the refusal test uses 65.
    for (int i = 0; i < 62; ++i) w.add("extra" + std::to_string(i) + ".txt", "");
    sixty_four = w.add("theme.json", kThemeJson).add("background.png", png(4, 3)).bytes();
  }
  const std::string eight_mib = png(4, 3, kThemeBackgroundMaxBytes);
  struct Case {
    const char* label;
    std::string package;
    std::string extra;                          // further details members
    // Receives the result expected for the standard pack and changes only what differs in this
    // case.
    std::function<void(ArtThemeMeta&)> expect;  // changes from the standard result
    std::string image = png(4, 3);
  };
  auto same = [](ArtThemeMeta&) {};
  // Names are matched without regard to case and may lie one folder deep; the stored name is in
  // lower case and without the folder. In the 1 MiB case, spaces fill theme.json up to the cap and
  // the text after it is not JSON, so parsing only succeeds if reading stops at the cap. With two
  // backgrounds the last one is installed, here because the image member names it too.
  const Case cases[] = {
      {"standard", standard_pack().bytes(), R"("authorDisplayName":"Ann","license":"MIT")", same},
      {"capitals and a folder",
       ZipWriter()
           .add("pack/THEME.JSON", R"({"name":"Sea","appearance":"light",)"
                                   R"("art":{"focusX":0.25,"focusY":0.75},)"
                                   R"("colors":{"accent":"#123456"},"image":"BACKGROUND.x.png"})")
           .add("pack/Background.X.PNG", png(4, 3))
           .add("./README", "")
           .bytes(),
       R"("authorDisplayName":"Ann","license":"MIT")", same},
      {"duplicate theme.json: the later one that parses wins",
       ZipWriter()
           .add("theme.json", R"({"name":"First"})")
           .add("background.png", png(4, 3))
           .add("theme.json", kThemeJson)
           .add("theme.json", "not json")
           .bytes(),
       R"("authorDisplayName":"Ann","license":"MIT")", same},
      {"two backgrounds: the last counts",
       ZipWriter()
           .add("theme.json", R"({"name":"Sea","image":"Background.jpeg"})")
           .add("background.png", png(4, 3))
           .add("sub/Background.jpeg", kJpeg)
           .bytes(),
       R"("authorDisplayName":"Ann","license":"MIT")",
       [](ArtThemeMeta& m) {
         m.appearance = "dark";
         // This theme.json has no art member, and a missing focus falls back to the middle.
         m.focusX = m.focusY = 0.5;
         m.colors = default_art_colors();
         m.storedFile = "background.jpeg";
         m.mime = "image/jpeg";
       },
       kJpeg},
      {"clamped focus, odd appearance, no author",
       ZipWriter()
           .add("theme.json", R"({"appearance":"Dark","art":{"focusX":1.7,"focusY":-2},)"
                              R"("colors":{"accent":5}})")
           .add("background.webp", std::string("RIFF\0\0\0\0WEBPVP8X", 16) + std::string(14, '\0'))
           .bytes(),
       "",
       [](ArtThemeMeta& m) {
         // The fallback name for a theme.json that has none.
         m.name = "画廊主题";
         m.author = m.license = "";
         m.appearance = "dark";
         // Values outside 0 to 1 are clamped and not dropped: 1.7 becomes 1 and -2 becomes 0.
         m.focusX = 1;
         m.focusY = 0;
         // The accent is the number 5 and not a string, so the default color stays.
         m.colors = default_art_colors();
         m.storedFile = "background.webp";
         m.mime = "image/webp";
       },
       std::string("RIFF\0\0\0\0WEBPVP8X", 16) + std::string(14, '\0')},
      {"focus as text",
       ZipWriter()
           .add("theme.json", R"({"name":"Sea","art":{"focusX":"1"}})")
           .add("background.png", png(4, 3))
           .bytes(),
       R"("authorDisplayName":"Ann","license":"MIT")",
       [](ArtThemeMeta& m) {
         m.appearance = "dark";
         // The text "1" is not converted to a number; the focus stays at its default as if it were
         // missing.
         m.focusX = m.focusY = 0.5;
         m.colors = default_art_colors();
       }},
      {"theme.json is read up to 1 MiB",
       ZipWriter()
           .add("theme.json", kThemeJson +
                                  std::string(kThemeJsonMaxBytes - kThemeJson.size(), ' ') +
                                  "trailing bytes past the cap")
           .add("background.png", png(4, 3))
           .bytes(),
       R"("authorDisplayName":"Ann","license":"MIT")", same},
      {"64 entries", sixty_four, R"("authorDisplayName":"Ann","license":"MIT")", same},
      {"background of exactly 8 MiB",
       ZipWriter().add("theme.json", kThemeJson).add("background.png", eight_mib).bytes(),
       R"("authorDisplayName":"Ann","license":"MIT")", same, eight_mib},
      {"package of exactly 48 MiB", zip_of_size(kThemePackMaxBytes),
       R"("authorDisplayName":"Ann","license":"MIT")", same},
  };

  for (const Case& c : cases) {
    GalleryHome g;
    test::write_text(g.home.home() / "outside.json", "keep");
    const auto before = listing(g.home.root(), g.root);
    g.service.publish(kVersion, c.package, c.extra);

    // The true permits a download, which is needed because nothing is installed yet.
    auto prepared =
        prepare_art_theme(g.state, std::string("gallery:") + kVersion, true, g.service.base());
    ASSERT_TRUE(prepared.ok()) << c.label << ": " << prepared.error();
    // Spells out the result of the standard pack, with name and colors from kThemeJson and author
    // and license from the details. The case's expect then adjusts it, so the table lists only the
    // differences.
    ArtThemeMeta expected = default_art_theme_meta();
    expected.name = "Sea";
    expected.author = "Ann";
    expected.license = "MIT";
    expected.appearance = "light";
    expected.focusX = 0.25;
    expected.focusY = 0.75;
    expected.colors = default_art_colors();
    expected.colors.accent = "#123456";
    expected.storedFile = "background.png";
    expected.mime = "image/png";
    c.expect(expected);
    EXPECT_EQ(prepared->key, "art-g-sea00001") << c.label;
    EXPECT_EQ(prepared->meta, expected) << c.label;
    // A plain comparison, so a mismatch does not print pictures of up to 8 MiB.
    EXPECT_TRUE(prepared->image == c.image) << c.label;

    // Only the version folder may remain, which also proves that the staging folder is gone.
    EXPECT_EQ(names_in(g.root), std::vector<std::string>{kVersion}) << c.label;
    // README and the other extra entries must not appear here. The braces list the names in sorted
    // order, as each stored name begins with "background", before "meta.json".
    EXPECT_EQ(names_in(g.version_dir()),
              (std::vector<std::string>{expected.storedFile, "meta.json"}))
        << c.label;
    EXPECT_EQ(test::read_text(g.version_dir() / "meta.json"), write_art_theme_meta(expected))
        << c.label;
    EXPECT_EQ(listing(g.home.root(), g.root), before) << c.label;
    // One request for the details and one for the package.
    EXPECT_EQ(g.service.request_count(), 2u) << c.label;
  }
}

TEST(ThemePackInstall, ChecksumIsComparedAfterLowerCasingAndIsOptional) {
  const std::string package = standard_pack().bytes();
  std::string upper = sha256_hex(package);
  // Digits stay as they are, so only the letters a to f of the checksum change.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // A checksum that is a number is treated like a missing one, and the install goes on without
  // comparing.
  for (const std::string& details : {R"({"packageSha256":")" + upper + "\"}",
                                     std::string(R"({"packageSha256":7})"), std::string("{}")}) {
    GalleryHome g;
    g.service.set_details(kVersion, 200, details);
    g.service.set_package(kVersion, 200, package);
    Status installed = install_theme_pack(g.state, kVersion, g.service.base());
    EXPECT_TRUE(installed.ok()) << details << ": " << installed.error();
  }
}

// libzip turns a NUL inside a stored name into a space before anyone sees
// the name, so the NUL rule of the name check cannot fire for a pack; what
// is left is judged like any other name.
TEST(ThemePackInstall, NamesWithANulAreSeenWithASpace) {
  const struct {
    // Built with an explicit length, because a plain literal would end at the NUL.
    std::string name;
    std::string text;
  } cases[] = {
      // "theme.json /../../x" climbs above the top.
      {std::string("theme.json\0/../../x", 19), kPackUnsafePath},
      // "theme.json x" is no theme.json.
      {std::string("theme.json\0x", 12), kPackNoThemeJson},
  };
  for (const auto& c : cases) {
    GalleryHome g;
    g.service.publish(kVersion,
                      ZipWriter().add(c.name, kThemeJson).add("background.png", png(4, 3)).bytes());
    Status installed = install_theme_pack(g.state, kVersion, g.service.base());
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), c.text);
    EXPECT_TRUE(names_in(g.root).empty());
  }
}

TEST(ThemePackInstall, ReplacesACopyWithoutMetaAndALeftStagingFolder) {
  GalleryHome g;
  // Without meta.json this folder does not count as installed, so the preparation downloads the
  // pack and replaces the stale picture.
  test::write_text(g.version_dir() / "background.png", "stale");
  // Left as if an earlier install had been interrupted; neither the folder nor its junk file may
  // survive the new install.
  test::write_text(g.root / (std::string(".staging-") + kVersion) / "junk", "old");
  g.service.publish(kVersion, standard_pack().bytes());
  auto prepared =
      prepare_art_theme(g.state, std::string("gallery:") + kVersion, true, g.service.base());
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  EXPECT_EQ(names_in(g.root), std::vector<std::string>{kVersion});
  EXPECT_EQ(test::read_text(g.version_dir() / "background.png"), png(4, 3));

  // Installed now: the next preparation loads it without asking again.
  auto again =
      prepare_art_theme(g.state, std::string("gallery:") + kVersion, true, g.service.base());
  ASSERT_TRUE(again.ok());
  // Still the two requests of the first preparation.
  EXPECT_EQ(g.service.request_count(), 2u);
}

TEST(ThemePackInstall, WriteFailuresKeepOtherVersionsAndLeaveAtMostTheStagingFolder) {
  const std::string staging = std::string(".staging-") + kVersion;
  const struct {
    const char* label;
    // Names the operation to fail, the file name it applies to and the errno to report. The
    // expected texts end with the system's message for that errno.
    test::FailStep fail;
    std::string text;
    // True only for the rename: by then both files are complete in the staging folder, and it
    // stays behind. A failed file write removes it.
    bool staging_left;
  } cases[] = {
      {"background",
       {"create", "background.png", EIO},
       kThemeBackgroundSaveFailed + std::string("Input/output error"),
       false},
      {"meta.json",
       {"create", "meta.json", ENOSPC},
       kThemeMetaSaveFailed + std::string("No space left on device"),
       false},
      {"rename",
       {"rename", kVersion, EXDEV},
       kThemeFilesCommitFailed + std::string("Invalid cross-device link"),
       true},
  };
  for (const auto& c : cases) {
    GalleryHome g;
    // Another installed version, which must outlive every failure.
    test::write_text(g.root / "ver_other0001" / "meta.json", "{}");
    g.service.publish(kVersion, standard_pack().bytes());
    Status installed;
    {
      // The inner block ends the hook right after the install, so the checks below work on an
      // undisturbed file system.
      test::ScopedFaultHook hook(c.fail);
      installed = install_theme_pack(g.state, kVersion, g.service.base());
    }
    ASSERT_FALSE(installed.ok()) << c.label;
    EXPECT_EQ(installed.error(), c.text) << c.label;
    std::vector<std::string> expected = {"ver_other0001"};
    // Goes to the front because "." sorts before "v", matching the sorted names.
    if (c.staging_left) expected.insert(expected.begin(), staging);
    EXPECT_EQ(names_in(g.root), expected) << c.label;
  }

  // The gallery folder cannot be made: a file stands in its way.
  GalleryHome g;
  // The folder is still empty, so a plain remove is enough; a file then takes its name, and
  // creating a folder below it fails with "Not a directory".
  fs::remove(g.root);
  test::write_text(g.root, "in the way");
  g.service.publish(kVersion, standard_pack().bytes());
  Status installed = install_theme_pack(g.state, kVersion, g.service.base());
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), kThemeFolderFailed + std::string("Not a directory"));
}

// Twelve older versions plus the new one make thirteen, and twelve may stay. The ages run from 50
// down to 39 hours, except for number 3 with 100 hours. Since the oldest is not the first by name,
// the test tells pruning by time from pruning by name.
TEST(ThemePackInstall, InstallingAThirteenthVersionPrunesTheOldest) {
  GalleryHome g;
  std::vector<std::string> expected = {kVersion};
  for (int i = 0; i < 12; ++i) {
    const std::string id = "ver_old" + std::to_string(10000 + i);
    // Must come before the folder's time is set, because creating a file in a folder updates that
    // time.
    test::write_text(g.root / id / "meta.json", "{}");
    // Hours apart, all in the past; ver_old10003 is the oldest.
    fs::last_write_time(
        g.root / id, fs::file_time_type::clock::now() - std::chrono::hours(i == 3 ? 100 : 50 - i));
    if (i != 3) expected.push_back(id);
  }
  g.service.publish(kVersion, standard_pack().bytes());
  Status installed = install_theme_pack(g.state, kVersion, g.service.base());
  ASSERT_TRUE(installed.ok()) << installed.error();
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(g.root), expected);
}

TEST(PrepareArtTheme, IdsPresetsAndTheNoDownloadForm) {
  GalleryHome g;
  // The false forbids downloads; a preset needs none, since its picture is built in.
  auto wukong = prepare_art_theme(g.state, "preset:wukong", false, g.service.base());
  ASSERT_TRUE(wukong.ok());
  EXPECT_EQ(wukong->key, "art-wukong");
  // Empty because a preset has no installed file.
  EXPECT_EQ(wukong->meta.storedFile, "");
  EXPECT_EQ(wukong->image, find_preset_art("wukong")->image);
  EXPECT_EQ(wukong->meta.mime, "image/webp");

  // A preset or gallery id with a bad remainder gets the text for its kind, while ids of other
  // kinds, and "gallery" without its colon, are unsupported. The last id is well formed but not
  // installed, so without a download its files are missing.
  const struct {
    const char* id;
    std::string text;
  } cases[] = {
      {"preset:", kUnknownPreset},
      {"preset:WUKONG", kUnknownPreset},
      {"gallery:", std::string(kInvalidThemeVersionId)},
      {"gallery:ver_BAD00001", std::string(kInvalidThemeVersionId)},
      {"official", kThemeUnsupported},
      {"focus", kThemeUnsupported},
      {"gallery", kThemeUnsupported},
      {"gallery:ver_sea00001", std::string(kThemeFilesMissing)},
  };
  for (const auto& c : cases) {
    auto prepared = prepare_art_theme(g.state, c.id, false, g.service.base());
    ASSERT_FALSE(prepared.ok()) << c.id;
    EXPECT_EQ(prepared.error(), c.text) << c.id;
    // The form without download must refuse the same ids with the same texts as prepare_art_theme.
    auto status_form = install_theme_pack(g.state, c.id, kWithoutDownload);
    ASSERT_FALSE(status_form.ok()) << c.id;
    EXPECT_EQ(status_form.error(), c.text) << c.id;
  }
  EXPECT_EQ(g.service.request_count(), 0u) << "nothing is downloaded without permission";
  EXPECT_TRUE(install_theme_pack(g.state, "preset:firefly", kWithoutDownload).ok());
}

TEST(LoadInstalledGalleryTheme, ChecksTheStoredCopyAgain) {
  ArtThemeMeta good = default_art_theme_meta();
  good.storedFile = "background.png";
  good.mime = "image/png";
  // Only the stored name changes, so the rest of the record stays valid and the name alone causes
  // the failure.
  auto with_file = [&](std::string stored) {
    ArtThemeMeta m = good;
    m.storedFile = std::move(stored);
    return write_art_theme_meta(m);
  };
  const struct {
    const char* label;
    // Empty means that no meta.json is written at all.
    std::optional<std::string> meta;
    std::string image;
    std::string text;
  } cases[] = {
      {"no meta.json", std::nullopt, png(4, 3), kThemeMetaMissing},
      {"meta.json broken", "{\"name\":", png(4, 3), kThemeMetaBroken},
      {"slash", with_file("background./x"), png(4, 3), kThemeBackgroundNameUnsafe},
      {"backslash", with_file("background.\\x"), png(4, 3), kThemeBackgroundNameUnsafe},
      {"space", with_file("background. x"), png(4, 3), kThemeBackgroundNameUnsafe},
      {"other prefix", with_file("picture.png"), png(4, 3), kThemeBackgroundNameUnsafe},
      {"prefix alone", with_file("background."), png(4, 3), kThemeBackgroundMissing},
      {"too long", with_file("background." + std::string(54, 'p')), png(4, 3),
       kThemeBackgroundNameUnsafe},
      {"missing file", with_file("background.jpg"), png(4, 3), kThemeBackgroundMissing},
      {"over 8 MiB", write_art_theme_meta(good), png(4, 3, kThemeBackgroundMaxBytes + 1),
       kThemeBackgroundTooLarge},
      {"not the mime's format", write_art_theme_meta(good), kJpeg, kImageUnreadable},
  };
  for (const auto& c : cases) {
    TempHome home;
    const fs::path dir = home.root() / "ver_load0001";
    fs::create_directories(dir);
    if (c.meta) test::write_text(dir / "meta.json", *c.meta);
    // Written in each case, under this one name. The cases with a bad name thus fail although a
    // picture is there, and "background.jpg" is missing because only the png exists.
    test::write_text(dir / "background.png", c.image);
    auto loaded = load_installed_gallery_theme(dir, "ver_load0001");
    ASSERT_FALSE(loaded.ok()) << c.label;
    EXPECT_EQ(loaded.error(), c.text) << c.label;
  }
}

// A name is safe as long as ".." never climbs above the start: "a/b/../../c" goes down two levels
// and back to zero, while "a/../.." ends one above. Backslashes count as separators too. A letter
// before a colon is a drive, so "c:x" is refused and "1:x" is not.
TEST(PackEntryNames, SafetyRule) {
  const struct {
    std::string name;
    bool safe;
  } cases[] = {
      {"theme.json", true},    {"a/../theme.json", true},
      {"./a/./b", true},       {"a/b/../../c", true},
      {"..", false},           {"a/../..", false},
      {"a\\..\\..\\x", false}, {"/x", false},
      {"\\x", false},          {"c:x", false},
      {"//host/share", false}, {std::string("a\0b", 3), false},
      {"dir/", true},          {"1:x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_pack_entry_name(c.name), c.safe) << c.name;
}

}  // namespace
}  // namespace helmwise::appearance
