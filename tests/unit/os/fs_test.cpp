#include "os/fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "os/file.h"

#include "support/fault_hook.h"
#include "support/temp_home.h"

namespace helmwise::os {
namespace {

TEST(KnownFolders, EnvironmentThenDesktopSettingThenHome) {
  test::TempHome home;
  EXPECT_EQ(local_data_dir().value(), home.local_app_data());
  home.set_env("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(local_data_dir().value(), home.root() / "xdg-data");
  home.set_env("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(local_data_dir().value(), home.home() / ".local/share");

  EXPECT_EQ(roaming_data_dir().value(), home.root() / "xdg-config");
  EXPECT_EQ(downloads_dir().value(), home.root() / "downloads");
  home.set_env("XDG_DOWNLOAD_DIR", std::nullopt);
  EXPECT_EQ(downloads_dir().value(), home.home() / "Downloads");
  test::write_text(home.root() / "xdg-config" / "user-dirs.dirs",
                   "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Herunterladen\"\n");
  EXPECT_EQ(downloads_dir().value(), home.home() / "Herunterladen");

  home.set_env("HOME", std::nullopt);
  EXPECT_FALSE(downloads_dir().ok());
}

std::string known_folders() {
  std::string out;
  for (auto folder : {local_data_dir(), roaming_data_dir(), downloads_dir()}) {
    out += (folder ? folder->native() : "failure: " + folder.error()) + " | ";
  }
  return out;
}

TEST(KnownFolders, EmptyOrRelativeVariablesCountAsUnset) {
  const char* variables[] = {"HOME", "LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                             "XDG_DOWNLOAD_DIR"};
  for (const char* name : variables) {
    for (const char* value : {"", "relative", "./here", "~", ".."}) {
      SCOPED_TRACE(std::string(name) + "=\"" + value + "\"");
      test::TempHome home;
      // Every folder falls back on the home, so HOME's own rule shows too.
      for (const char* other : variables) {
        if (std::string_view(other) != "HOME") home.set_env(other, std::nullopt);
      }
      home.set_env(name, std::nullopt);
      const std::string unset = known_folders();
      home.set_env(name, value);
      EXPECT_EQ(known_folders(), unset);
      EXPECT_EQ(folder_from_env(name), std::nullopt);
    }
  }
  test::TempHome home;
  EXPECT_EQ(folder_from_env("HOME"), home.home());
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Files, PrivateFoldersAreExactly0700WhateverTheUmask) {
  for (mode_t mask : {000, 002, 022, 077, 0277}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    test::TempHome home;
    const auto root = home.root();
    std::filesystem::create_directories(root / "kept");
    ::chmod((root / "kept").c_str(), 0755);
    test::write_text(root / "file", "x");

    const mode_t old_mask = ::umask(mask);
    Status made = create_private_folders(root / "kept" / "a" / "b" / "c/");
    Status again = create_private_folders(root / "kept" / "a" / "b");
    Status blocked = create_private_folders(root / "file" / "sub");
    Status occupied = create_private_folders(root / "file");
    ::umask(old_mask);

    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_TRUE(again.ok()) << again.error();
    for (const char* made_here : {"kept/a", "kept/a/b", "kept/a/b/c"}) {
      EXPECT_EQ(mode_of(root / made_here), 0700u) << made_here;
    }
    // What was there already keeps its mode.
    EXPECT_EQ(mode_of(root / "kept"), 0755u);
    EXPECT_EQ(blocked.error(), "Not a directory");
    EXPECT_EQ(occupied.error(), "Not a directory");
    EXPECT_EQ(read_file(root / "file").value(), "x");
  }
}

// A folder another program fills is made private even when an older build
// left it to the umask; a file written in place is the user's alone too.
TEST(Files, EnsuredFoldersAndInPlaceWritesAreTheUsersAloneWhateverTheUmask) {
  for (mode_t mask : {000, 022, 0277}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    test::TempHome home;
    const auto root = home.root();
    ::chmod(root.c_str(), 0751);
    std::filesystem::create_directories(root / "older");
    ::chmod((root / "older").c_str(), 0777);
    test::write_text(root / "file", "x");
    ::chmod((root / "file").c_str(), 0640);
    test::write_text(root / "wide", "old text");
    ::chmod((root / "wide").c_str(), 0666);

    const mode_t old_mask = ::umask(mask);
    Status older = ensure_private_folder(root / "older");
    Status made = ensure_private_folder(root / "new" / "leaf");
    Status blocked = ensure_private_folder(root / "file");
    Status written = write_file_in_place(root / "written", "new");
    Status rewritten = write_file_in_place(root / "wide", "new");
    ::umask(old_mask);

    EXPECT_TRUE(older.ok()) << older.error();
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_TRUE(written.ok()) << written.error();
    EXPECT_TRUE(rewritten.ok()) << rewritten.error();
    for (const char* folder : {"older", "new", "new/leaf"}) {
      EXPECT_EQ(mode_of(root / folder), 0700u) << folder;
    }
    EXPECT_EQ(mode_of(root), 0751u);
    EXPECT_EQ(blocked.error(), "Not a directory");
    EXPECT_EQ(mode_of(root / "file"), 0640u);
    for (const char* file : {"written", "wide"}) {
      EXPECT_EQ(mode_of(root / file), 0600u) << file;
      EXPECT_EQ(test::read_text(root / file), "new") << file;
    }
  }
}

TEST(Files, ReadFileReportsTheSystemMessage) {
  test::TempHome home;
  EXPECT_EQ(read_file(home.root() / "missing").error(), "No such file or directory");
  test::write_text(home.root() / "f", std::string("a\0b", 3));
  EXPECT_EQ(read_file(home.root() / "f").value(), std::string("a\0b", 3));
  EXPECT_TRUE(current_executable().value().is_absolute());
}

// Only a regular file (or a link to one) of at most the cap is read; a
// device or a FIFO is answered at once, without waiting for a writer and
// without reading from it.
TEST(Files, ReadRegularFileRefusesWhatIsNotARegularFileOrIsOverTheCap) {
  test::TempHome home;
  const auto root = home.root();
  test::write_text(root / "eight", "12345678");
  std::filesystem::create_symlink(root / "eight", root / "link");
  std::filesystem::create_symlink("/dev/zero", root / "zero-link");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directories(root / "folder");
  struct Case {
    std::filesystem::path path;
    std::size_t cap;
    ReadFault fault;  // system with an empty text: read
    std::string text;
  };
  const Case cases[] = {
      {root / "eight", 8, ReadFault::system, ""},
      {root / "link", 8, ReadFault::system, ""},
      {root / "eight", 7, ReadFault::too_large, "larger than the limit of 7 bytes"},
      // Its size reads as 0, its text is longer: the cap holds while reading.
      {"/proc/self/status", 16, ReadFault::too_large, "larger than the limit of 16 bytes"},
      {"/dev/zero", 1 << 20, ReadFault::not_regular_file, "not a regular file"},
      {root / "zero-link", 1 << 20, ReadFault::not_regular_file, "not a regular file"},
      {root / "fifo", 1 << 20, ReadFault::not_regular_file, "not a regular file"},
      {root / "folder", 1 << 20, ReadFault::not_regular_file, "not a regular file"},
      {root / "missing", 1 << 20, ReadFault::system, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string() + " cap " + std::to_string(c.cap));
    auto read = read_regular_file(c.path, c.cap);
    if (c.text.empty()) {
      ASSERT_TRUE(read.ok()) << read.error().text;
      EXPECT_EQ(*read, "12345678");
      continue;
    }
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().fault, c.fault);
    EXPECT_EQ(read.error().text, c.text);
  }
}

// The tail is the file's own last bytes: a link planted at the name is
// refused, not followed to another file.
TEST(Files, ReadFileTailReadsTheEndAndNeverFollowsALink) {
  test::TempHome home;
  const auto root = home.root();
  test::write_text(root / "index", "0123456789");
  std::filesystem::create_symlink(root / "index", root / "link");
  auto tail = read_file_tail(root / "index", 4);
  ASSERT_TRUE(tail.ok()) << tail.error();
  EXPECT_EQ(tail->bytes, "6789");
  EXPECT_FALSE(tail->whole);
  auto whole = read_file_tail(root / "index", 10);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->bytes, "0123456789");
  EXPECT_TRUE(whole->whole);
  auto linked = read_file_tail(root / "link", 10);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), "Too many levels of symbolic links");
}

TEST(Files, CreateExclusiveGivesExactlyTheModeAndRefusesATakenName) {
  test::TempHome home;
  const auto path = home.root() / "new";
  const mode_t old_mask = ::umask(077);
  auto created = create_exclusive(path, 0640);
  ::umask(old_mask);
  ASSERT_TRUE(created.ok()) << created.error();
  File file = std::move(*created);
  EXPECT_TRUE(file.is_open());
  EXPECT_TRUE(file.write_all("abc").ok());
  EXPECT_TRUE(file.sync().ok());
  File moved = std::move(file);
  EXPECT_FALSE(file.is_open());
  moved.close();
  EXPECT_FALSE(moved.is_open());
  EXPECT_EQ(read_file(path).value(), "abc");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  EXPECT_EQ(create_exclusive(path, 0600).error(), "File exists");
  EXPECT_EQ(read_file(path).value(), "abc");
}

TEST(Files, ProbeTellsAMissingEntryFromAFailure) {
  test::TempHome home;
  const auto root = home.root();
  test::write_text(root / "file", "x");
  ::chmod((root / "file").c_str(), 0604);
  std::filesystem::create_symlink(root / "nowhere", root / "dangling");
  std::filesystem::create_symlink(root / "loop", root / "loop");

  struct Case {
    std::filesystem::path path;
    bool follow;
    std::optional<PathKind> kind;  // nothing: a failure
  };
  const Case cases[] = {
      {root / "missing", true, PathKind::missing},
      {root / "file" / "below", true, PathKind::missing},  // ENOTDIR
      {root / "file", true, PathKind::regular_file},
      {root, true, PathKind::other},
      {root / "dangling", true, PathKind::missing},
      {root / "dangling", false, PathKind::other},
      {root / "loop", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto st = probe_path(c.path, c.follow);
    if (!c.kind) {
      ASSERT_FALSE(st.ok()) << c.path;
      EXPECT_EQ(st.error(), "Too many levels of symbolic links");
      continue;
    }
    ASSERT_TRUE(st.ok()) << c.path << ": " << st.error();
    EXPECT_EQ(st->kind, *c.kind) << c.path << " follow=" << c.follow;
  }
  EXPECT_EQ(probe_path(root / "file")->mode, 0604u);
}

TEST(Files, ClaimNewFileAndRemoveFile) {
  test::TempHome home;
  const auto root = home.root();
  std::filesystem::create_symlink(root / "nowhere", root / "dangling");
  EXPECT_EQ(claim_new_file(root / "a").value(), true);
  EXPECT_EQ(claim_new_file(root / "a").value(), false);
  EXPECT_EQ(claim_new_file(root / "dangling").value(), false);
  EXPECT_FALSE(std::filesystem::exists(root / "nowhere"));
  EXPECT_EQ(claim_new_file(root / "no-folder" / "a").error(), "No such file or directory");

  EXPECT_TRUE(remove_file(root / "a").ok());
  EXPECT_EQ(remove_file(root / "a").error(), "No such file or directory");
  EXPECT_FALSE(remove_file(root).ok());  // a folder is refused
}

TEST(Files, RemovingCopyingAndWritingInPlace) {
  test::TempHome home;
  const auto root = home.root();
  test::write_text(root / "outside" / "keep", "x");
  test::write_text(root / "tree" / "sub" / "file", "x");
  std::filesystem::create_directory_symlink(root / "outside", root / "tree" / "link");
  test::write_text(root / "full" / "file", "x");
  std::filesystem::create_directories(root / "empty");

  // A tree goes with its links, never what they point at.
  EXPECT_TRUE(remove_tree(root / "tree").ok());
  EXPECT_FALSE(std::filesystem::exists(root / "tree"));
  EXPECT_EQ(test::read_text(root / "outside" / "keep"), "x");
  EXPECT_TRUE(remove_tree(root / "tree").ok());  // nothing there

  EXPECT_EQ(remove_entry(root / "full").error(), "Directory not empty");
  EXPECT_TRUE(remove_entry(root / "empty").ok());
  EXPECT_TRUE(remove_entry(root / "full" / "file").ok());
  EXPECT_TRUE(remove_entry(root / "full" / "file").ok());  // nothing there
  EXPECT_FALSE(std::filesystem::exists(root / "full" / "file"));

  test::write_text(root / "target", "a longer old text");
  EXPECT_TRUE(write_file_in_place(root / "target", "new").ok());
  EXPECT_EQ(test::read_text(root / "target"), "new");
  EXPECT_TRUE(write_file_in_place(root / "made", "").ok());
  EXPECT_EQ(test::read_text(root / "made"), "");
  EXPECT_EQ(write_file_in_place(root / "no-folder" / "a", "x").error(),
            "No such file or directory");

  test::write_text(root / "copy", "copied");
  EXPECT_TRUE(copy_file_over(root / "copy", root / "target").ok());
  EXPECT_EQ(test::read_text(root / "target"), "copied");
  EXPECT_EQ(copy_file_over(root / "missing", root / "target").error(), "No such file or directory");
}

// Each file step answers the fault seam before it touches anything.
TEST(Files, RemovalCopyAndWriteConsultTheFaultHook) {
  test::TempHome home;
  const auto root = home.root();
  const auto victim = root / "victim";
  struct Case {
    const char* step;
    std::function<Status()> run;
  };
  const Case cases[] = {
      {"remove", [&] { return remove_entry(victim); }},
      {"remove", [&] { return remove_tree(victim); }},
      {"copy", [&] { return copy_file_over(root / "source", victim); }},
      {"write", [&] { return write_file_in_place(victim, "changed"); }},
  };
  test::write_text(root / "source", "source");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    test::write_text(victim, "kept");
    test::ScopedFaultHook fault(test::FailStep{c.step, "victim", EACCES});
    EXPECT_EQ(c.run().error(), "Permission denied");
    EXPECT_EQ(std::filesystem::exists(victim) ? test::read_text(victim) : "(removed)", "kept");
  }
}

// A path read from text holding a control character names nothing, even
// when the part before a NUL or a file of that very name exists.
TEST(Files, NamesExistingFileRefusesControlCharacters) {
  test::TempHome home;
  const std::string root = home.root().string();
  test::write_text(home.root() / "file", "x");
  std::filesystem::create_symlink(home.root() / "file", home.root() / "link");
  std::filesystem::create_directories(home.root() / "folder");
  for (const std::string name : {"tab\tname", "nl\nname", "unit\x1fsep", "del\x7fname"}) {
    test::write_text(home.root() / name, "x");
  }
  test::write_text(home.root() / "caf\xC3\xA9", "x");
  struct Case {
    std::string path;
    bool exists;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {root + "/file", true},         {root + "/link", true},
      {root + "/caf\xC3\xA9", true},  {root + "/folder", false},
      {root + "/missing", false},     {"", false},
      {root + "/file\0junk"s, false}, {root + "/file\0"s, false},
      {root + "/tab\tname", false},   {root + "/nl\nname", false},
      {root + "/unit\x1fsep", false}, {root + "/del\x7fname", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(names_existing_file(c.path), c.exists);
  }
}

}  // namespace
}  // namespace helmwise::os
