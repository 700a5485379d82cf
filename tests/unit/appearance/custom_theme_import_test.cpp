/*
 * Follows a picked picture from its data URL to the themes folder: the header and base64 are
 * checked, a display name is made from the path, and the picture and a JSON record naming it are
 * stored. The record is written to a temporary file and renamed into place, and pictures no longer
 * named by it are swept away afterwards, so the record decides which picture is in force. The
 * failure tests force errors at single file steps, or pass bad input, and check that the earlier
 * picture still loads.
 */
#include "appearance/custom_theme_import.h"
#include "appearance/theme_image.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "appearance/failure_texts.h"
#include "common/failure_texts.h"
#include "common/secret_envelope.h"
#include "os/process.h"
#include "support/fault_hook.h"
#include "support/temp_home.h"
#include "theme_image_fixtures.h"

namespace helmwise::appearance {
namespace {

namespace fs = std::filesystem;
using namespace test_images;

// The type is put in unchanged, so a case can pass capitals or a type that does not fit the
// picture.
std::string data_url(std::string_view mime, std::string_view picture) {
  return "data:" + std::string(mime) + ";base64," + base64_encode(picture);
}

struct DataUrlCase {
  const char* name;
  std::string url;
  std::string request_mime;
  std::string mime;  // expected type; empty with an error
  std::string error;
};

TEST(ThemeImageDataUrl, HeaderTypeAndStrictBase64) {
  const std::string picture = png(2, 2);
  const std::string payload = base64_encode(picture);
  // The two types are compared without regard to case or to blanks around the request's type, and
  // the result is in small letters. The "data:" and ";base64" marks must match exactly. A request
  // type that is blank skips the comparison, so even a type with a charset, or an empty one, gets
  // through this step; the import judges later whether it is supported.
  const DataUrlCase cases[] = {
      {"plain", data_url("image/png", picture), "image/png", "image/png", ""},
      {"header type in capitals", data_url("IMAGE/PNG", picture), "image/png", "image/png", ""},
      {"request type in capitals", data_url("image/png", picture), "IMAGE/PNG", "image/png", ""},
      {"blank request type skips the comparison", data_url("image/webp", picture), " \t",
       "image/webp", ""},
      {"request type with blanks", data_url("image/png", picture), " image/png\n", "image/png", ""},
      // The whole text between "data:" and ";base64" is the type.
      {"charset, no request type", "data:image/png;charset=utf-8;base64," + payload, "",
       "image/png;charset=utf-8", ""},
      {"empty type", "data:;base64," + payload, "", "", ""},
      {"charset with a request type", "data:image/png;charset=utf-8;base64," + payload, "image/png",
       "", kImageMimeMismatch},
      {"other request type", data_url("image/png", picture), "image/jpeg", "", kImageMimeMismatch},
      {"no comma", "data:image/png;base64" + payload, "", "", kImageDataMalformed},
      {"comma first", "," + payload, "", "", kImageNotDataUrl},
      {"BASE64 in capitals", "data:image/png;BASE64," + payload, "", "", kImageNotDataUrl},
      {"not base64", "data:image/png," + payload, "", "", kImageNotDataUrl},
      {"other scheme", "Data:image/png;base64," + payload, "", "", kImageNotDataUrl},
      {"line break in the payload",
       "data:image/png;base64," + payload.substr(0, 8) + "\n" + payload.substr(8), "", "",
       kImageBase64Invalid},
      {"padding left out", "data:image/png;base64,QQ", "", "", kImageBase64Invalid},
      // "QR==" carries bits that "QQ==" leaves zero: not canonical.
      {"non-canonical tail", "data:image/png;base64,QR==", "", "", kImageBase64Invalid},
      {"URL-safe alphabet", "data:image/png;base64,-_-_", "", "", kImageBase64Invalid},
      {"padding inside", "data:image/png;base64,QQ==QQ==", "", "", kImageBase64Invalid},
  };
  for (const DataUrlCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_theme_image_data_url(c.url, c.request_mime);
    // The branch goes by the error and not by the type, because the "empty type" case succeeds
    // with an empty type.
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->mimeType, c.mime);
      EXPECT_EQ(read->bytes, picture);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(ThemeImageDataUrl, EightMiBDecodedIsTheLimit) {
  // The content is no real picture, which this step does not mind. The limit counts decoded bytes:
  // base64 makes 4 characters of every 3 bytes, so a limit on the text would refuse this URL.
  std::string picture(kMaxThemeImageBytes, 'p');
  auto at_limit = read_theme_image_data_url(data_url("image/png", picture), "");
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->bytes.size(), kMaxThemeImageBytes);
  picture += 'p';
  auto over = read_theme_image_data_url(data_url("image/png", picture), "");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kImageTooManyBytes);
}

TEST(ThemeImageDisplayName, LastComponentOfAWindowsPathWithoutControls) {
  const std::string fallback = "自定义背景";
  // Both slashes separate components, and a trailing separator or "." is ignored. Drive, server
  // and share belong to the root and are not names, so "C:a.png" gives "a.png" while a bare share
  // gives the fallback, as do ".." and names of only blanks or control characters. Blanks around a
  // real name are kept.
  const std::pair<std::string, std::string> cases[] = {
      {"sunset.png", "sunset.png"},
      {"C:\\Users\\li\\Pictures\\晚霞.jpg", "晚霞.jpg"},
      {"C:/Users/li/Pictures/a.webp", "a.webp"},
      {"Pictures\\a.png\\", "a.png"},
      {"Pictures\\a.png\\.", "a.png"},
      {"C:a.png", "a.png"},
      {"\\\\server\\share\\a.png", "a.png"},
      {"\\\\?\\C:\\a.png", "a.png"},
      {" a b.png ", " a b.png "},
      {"a\tb\x7f.png", "ab.png"},
      {"a\xc2\x85z", "az"},  // U+0085, a C1 control
      {"", fallback},
      {"   ", fallback},
      {"\t\n\x01", fallback},
      {"C:", fallback},
      {"C:\\", fallback},
      {"\\", fallback},
      {"\\\\server\\share", fallback},
      {"\\\\server\\share\\", fallback},
      {"\\\\?\\UNC\\server\\share", fallback},
      {"Pictures\\..", fallback},
      {"Pictures\\..\\", fallback},
      {std::string(200, 'x'), std::string(120, 'x')},
  };
  for (const auto& [file_name, display] : cases) {
    EXPECT_EQ(theme_image_display_name(file_name), display) << file_name;
  }
  // 200 characters, control characters among them: the first 120 others.
  std::string mixed;
  // This makes 100 control characters and 100 others. All 100 others survive because the limit of
  // 120 is counted after the removal; counted before it, only 60 would be left.
  for (int i = 0; i < 200; ++i) mixed += (i % 2 == 0) ? "\x01" : "字";
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "字";
  EXPECT_EQ(theme_image_display_name(mixed), expected);
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "字";
  expected.clear();
  // The limit is in characters, not bytes: each of these takes three bytes in UTF-8, so 360 bytes
  // remain.
  for (int i = 0; i < 120; ++i) expected += "字";
  EXPECT_EQ(theme_image_display_name(long_name), expected);
}

TEST(ThemeImageDisplayName, StripControlCharsCountsOnlyWhatItKeeps) {
  EXPECT_EQ(strip_control_chars("abc", 0), "");
  // The literal is split because a hex escape takes in every hex digit that follows, and "abc"
  // would become part of it.
  EXPECT_EQ(strip_control_chars("\x01\x02"
                                "abc",
                                2),
            "ab");
  // The bytes C2 9F are U+009F, the last C1 control, and are removed; C2 A0 is U+00A0, the
  // no-break space just after that range, and stays.
  EXPECT_EQ(strip_control_chars("a\x1f"
                                "b\x7f"
                                "c\xc2\x9f"
                                "d\xc2\xa0",
                                10),
            "abcd\xc2\xa0");
  EXPECT_EQ(strip_control_chars("字字字", 2), "字字");
}

class CustomThemeImport : public ::testing::Test {
 protected:
  fs::path state() const { return home_.local_app_data() / "Helmwise" / "runtime"; }
  fs::path themes() const { return state() / "themes"; }
  fs::path record() const { return themes() / "custom-theme.json"; }

  // The same type goes into the request and the URL header, so these requests pass the comparison
  // of the two; cases that need a mismatch build the request by hand.
  ThemeImageRequest request(std::string mime, const std::string& picture,
                            std::string file = "C:\\Pictures\\sea.png") {
    return ThemeImageRequest{std::move(file), mime, data_url(mime, picture)};
  }

  // Takes in every path under the home, with the content of regular files. Two equal listings mean
  // that no file was added, removed or changed, temporary ones included.
  std::set<std::string> listing() const {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(home_.root())) {
      std::string name = entry.path().lexically_relative(home_.root()).string();
      if (entry.is_regular_file()) name += " " + test::read_text(entry.path());
      names.insert(name);
    }
    return names;
  }

  test::TempHome home_;
};

TEST_F(CustomThemeImport, StoresThePictureAndItsRecord) {
  auto info = import_custom_theme_image(request("image/png", png(640, 360)));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->fileName, "sea.png");
  EXPECT_EQ(info->mimeType, "image/png");
  EXPECT_EQ(info->width, 640u);
  EXPECT_EQ(info->height, 360u);
  EXPECT_TRUE(info->storedFile.starts_with("custom-background-"));
  // The stored name ends with the process id and an extension that fits the type; the user's file
  // name appears only in the record.
  EXPECT_TRUE(info->storedFile.ends_with("-" + std::to_string(os::current_process_id()) + ".png"));
  EXPECT_EQ(test::read_text(record()), *write_theme_image_info(*info));
  EXPECT_EQ(test::read_text(themes() / info->storedFile), png(640, 360));
  // The temporary file was renamed to the record, so nothing of it may remain.
  EXPECT_FALSE(fs::exists(themes() / ".custom-theme.json.tmp"));
  // Importing applies nothing.
  EXPECT_FALSE(fs::exists(state() / "appearance.json"));

  auto loaded = load_custom_theme_image(state());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->info, *info);
}

TEST_F(CustomThemeImport, ANewImportLeavesOnlyItsOwnPicture) {
  // Besides two old pictures there are a folder that shares their prefix and a file without it;
  // the sweep may remove only the pictures.
  fs::create_directories(themes());
  test::write_text(themes() / "custom-background-1-1.png", "old");
  test::write_text(themes() / "custom-background-2-2.webp", "old");
  fs::create_directories(themes() / "custom-background-folder");
  test::write_text(themes() / "art-gallery.json", "kept");

  auto info = import_custom_theme_image(request("image/jpeg", jpeg(10, 20), "b.jpg"));
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(info->storedFile.ends_with(".jpg"));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(themes())) {
    left.insert(entry.path().filename().string());
  }
  // A folder of that name cannot be deleted as a file and stays.
  EXPECT_EQ(left, (std::set<std::string>{"art-gallery.json", "custom-background-folder",
                                         "custom-theme.json", info->storedFile}));
}

// An entry of the folder that cannot be read is passed over, and the sweep
// goes on with the next one.
TEST_F(CustomThemeImport, AnUnreadableEntryDoesNotEndTheSweep) {
  fs::create_directories(themes());
  for (const char* name : {"custom-background-1-1.png", "custom-background-2-2.webp",
                           "custom-background-3-3.jpg", "custom-background-4-4.png"}) {
    test::write_text(themes() / name, "old");
  }
  test::write_text(themes() / "custom-background-9-9.png", "kept");
  // The first stale picture the listing reaches, whichever it is, fails.
  std::string failed;
  {
    // The hook returns 0 to let a step go on and an error number to make it fail. The conditions
    // pick one "stat" on one stale picture: failed is set by the first hit and lets later ones
    // through, and the picture to be kept is excluded.
    test::ScopedFaultHook hook([&](std::string_view step, const fs::path& path) {
      const std::string name = path.filename().string();
      if (step != "stat" || path.parent_path() != themes() || !failed.empty() ||
          name == "custom-background-9-9.png") {
        return 0;
      }
      failed = name;
      return EIO;
    });
    remove_stale_custom_backgrounds(themes(), "custom-background-9-9.png");
  }
  // If no step had failed, the checks below would say nothing about unreadable entries.
  ASSERT_FALSE(failed.empty());
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(themes())) {
    left.insert(entry.path().filename().string());
  }
  // Three of the four stale pictures are gone. The unreadable one stays, and its failure did not
  // protect those listed after it.
  EXPECT_EQ(left, (std::set<std::string>{failed, "custom-background-9-9.png"}));

  // A folder that cannot be listed is left as it is.
  test::ScopedFaultHook unlistable(test::FailStep{"list", "themes", EACCES});
  remove_stale_custom_backgrounds(themes(), "custom-background-9-9.png");
  EXPECT_TRUE(fs::exists(themes() / failed));
}

TEST_F(CustomThemeImport, BadInputKeepsThePreviousImage) {
  auto first = import_custom_theme_image(request("image/png", png(640, 360)));
  ASSERT_TRUE(first) << first.error();
  const std::set<std::string> before = listing();

  // Starts as a readable picture and is filled up with zeros to 9,000,000 bytes, so it is the size
  // that gets it refused.
  std::string nine_mb = png(640, 360);
  nine_mb.resize(9 * 1000 * 1000, '\0');
  const std::string payload = base64_encode(png(2, 2));
  // In the base64 case the payload's end is replaced by "R=". R stands for 17, binary 010001, and
  // before a single "=" the last two bits must be zero, but here they are 01. The charset case
  // without a request type passes the data URL check and fails only because such a type is not
  // supported.
  const std::pair<ThemeImageRequest, std::string> cases[] = {
      {request("image/png", nine_mb), kImageTooManyBytes},
      {request("image/png", jpeg(640, 360)), kImageUnreadable},
      {{"x.png", "image/png",
        "data:image/png;base64," + payload.substr(0, payload.size() - 2) + "R="},
       kImageBase64Invalid},
      {{"x.png", "", "data:image/png;charset=utf-8;base64," + payload}, kImageTypeUnsupported},
      {{"x.png", "image/png", "data:image/png;charset=utf-8;base64," + payload},
       kImageMimeMismatch},
      {request("image/jpg", jpeg(2, 2)), kImageTypeUnsupported},
      {request("image/png", png(16385, 1)), kImageTooLarge},
  };
  for (const auto& [bad, error] : cases) {
    SCOPED_TRACE(error);
    auto result = import_custom_theme_image(bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), error);
    // Compared after each refusal, so a file left behind is pinned to the input that caused it.
    EXPECT_EQ(listing(), before);
  }
  auto loaded = load_custom_theme_image(state());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->info, *first);
}

TEST_F(CustomThemeImport, AFailedWriteKeepsTheOldRecordInForce) {
  auto first = import_custom_theme_image(request("image/png", png(640, 360)));
  ASSERT_TRUE(first) << first.error();
  const std::string old_record = test::read_text(record());

  struct Case {
    test::FailStep step;
    std::string prefix;
  };
  // The record can fail while its temporary file is made or while it is renamed into place; each
  // has its own text, followed by the system's error text.
  const Case cases[] = {
      {{"create", ".custom-theme.json.tmp", EIO}, kImageRecordSaveFailed},
      {{"rename", "custom-theme.json", EIO}, kImageRecordCommitFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    test::ScopedFaultHook fault(c.step);
    // Differs from the first picture in type and size, so a mixture of the old record and the new
    // picture would show.
    auto result = import_custom_theme_image(request("image/webp", webp_lossless(3, 3)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.prefix + os::error_text(EIO));
    EXPECT_EQ(test::read_text(record()), old_record);
    // The old picture must still be there to load, so the sweep may run only once the new record
    // is in place.
    auto loaded = load_custom_theme_image(state());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->info, *first);
  }
  {
    // Here it is the picture that cannot be written, which has a message of its own.
    test::ScopedFaultHook fault(test::FailStep{"create", "", EACCES});
    auto result = import_custom_theme_image(request("image/png", png(5, 5)));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(kImageSaveFailed)) << result.error();
    EXPECT_EQ(test::read_text(record()), old_record);
  }
  // The next import succeeds and clears what the failures left behind.
  auto next = import_custom_theme_image(request("image/png", png(7, 7)));
  ASSERT_TRUE(next) << next.error();
  std::size_t pictures = 0;
  for (const auto& entry : fs::directory_iterator(themes())) {
    if (entry.path().filename().string().starts_with("custom-background-")) ++pictures;
  }
  // Pictures stored before a failed record would otherwise pile up; the sweep of the next
  // successful import removes them together with the first one.
  EXPECT_EQ(pictures, 1u);
}

TEST_F(CustomThemeImport, StateFolderProblemsWriteNothing) {
  // With all four variables gone no state folder can be worked out, and the import must say so and
  // not pick some other place.
  home_.set_env("LOCALAPPDATA", std::nullopt);
  home_.set_env("XDG_DATA_HOME", std::nullopt);
  home_.set_env("HOME", std::nullopt);
  home_.set_env("USERPROFILE", std::nullopt);
  const std::set<std::string> before = listing();
  auto result = import_custom_theme_image(request("image/png", png(2, 2)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kNoHome);
  EXPECT_EQ(listing(), before);
}

TEST_F(CustomThemeImport, ThemesFolderThatCannotBeMade) {
  fs::create_directories(state());
  // A regular file where the folder belongs makes its creation fail; the parent folder is made
  // first so that this file can be written.
  test::write_text(themes(), "a file in the way");
  auto result = import_custom_theme_image(request("image/png", png(2, 2)));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with(kThemeFolderFailed)) << result.error();
}

}  // namespace
}  // namespace helmwise::appearance
