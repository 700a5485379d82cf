#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/result.h"

namespace helmwise::os {

// The system's message for an errno value ("No such file or directory").
std::string error_text(int err);

// Environment lookup that tells "unset" from "set but empty".
std::optional<std::string> get_env(const char* name);

// Sets `name` to `value` unless it is set already (if only to ""), for this
// process and the processes it starts from then on. True when it set it.
bool set_env_default(const char* name, const char* value);

// A folder named by an environment variable. An empty or relative value reads
// as unset: a folder taken from it would land in the working folder.
std::optional<std::filesystem::path> folder_from_env(const char* name);

// Reads a whole file. Fails with the system's message.
Result<std::string> read_file(const std::filesystem::path& path);

// Why read_regular_file gave no bytes.
enum class ReadFault { system, not_regular_file, too_large };
struct ReadError {
  ReadFault fault = ReadFault::system;
  // The system's message; for the two refusals a short English sentence
  // ("not a regular file", "larger than the limit of 65536 bytes").
  std::string text;
};

// Reads a whole regular file of at most `cap` bytes; a symbolic link to one
// is followed. Anything else (a FIFO, a device such as /dev/zero, a folder)
// is refused at once: the open never waits for a writer and nothing is read
// from it. A size above the cap is refused before reading, and a file that
// grows past the cap while being read is refused too, so no more than
// cap + 1 bytes are ever held. Consults the fault hook ("read").
Expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path,
                                                   std::size_t cap);

// The last `max_bytes` bytes of a regular file (all of it when it is no
// larger), read from one open handle so that a file renamed over it meanwhile
// is not mixed in; `whole` tells that the bytes start at the file's start.
// A symbolic link or anything but a regular file is refused. Fails with the
// system's message.
struct FileTail {
  std::string bytes;
  bool whole = false;
};
Result<FileTail> read_file_tail(const std::filesystem::path& path, std::size_t max_bytes);

// Opens a folder for listing and closes it again, reading no entry: fails
// as a listing would fail to start, with the system's message.
Status check_listable(const std::filesystem::path& dir);

// Adds `bytes` to the end of an existing regular file (O_APPEND); a symbolic
// link is refused. Fails with the system's message.
Status append_to_file(const std::filesystem::path& path, std::string_view bytes);

// rename(2) of `from` onto `to`, then (best effort) fsync of the folder so
// the new name survives a power cut.
Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
Status sync_directory(const std::filesystem::path& dir);

// What stands at a path, from stat(2) (`follow_links`) or lstat(2).
enum class PathKind { missing, regular_file, other };
struct PathStatus {
  PathKind kind = PathKind::missing;
  unsigned mode = 0;  // the permission bits (07777)
};
// Only "no such entry" (ENOENT, ENOTDIR) reads as missing; any other failure
// to read the metadata is the system's message.
Result<PathStatus> probe_path(const std::filesystem::path& path, bool follow_links = true);

// Whether a path taken from text names an existing regular file (links
// followed). A control character never does: a NUL would otherwise cut the
// path short and judge the part before it.
bool names_existing_file(std::string_view path);

// Creates `dir` and whatever parents are missing; every folder this call makes
// is exactly 0700 whatever the umask, since the program's data folders hold
// keys and records of the user alone. Folders that exist are left as they
// are. Fails with the system's message (a file in the way: "Not a directory").
Status create_private_folders(const std::filesystem::path& dir);

// create_private_folders, and `dir` itself made exactly 0700 also when it was
// there already (an older build left it to the umask): for a folder that
// another program fills with files of its own modes, where the folder's mode
// is what keeps everyone else out. Fails with the system's message.
Status ensure_private_folder(const std::filesystem::path& dir);

// A new folder of its own under the system's temporary folder, named
// `prefix` and six random characters, made exclusively with mode 0700
// (mkdtemp), so nobody else can have prepared or can read its contents.
// Fails with the system's message.
Result<std::filesystem::path> create_private_temp_folder(std::string_view prefix);

// unlink(2); a folder is refused by the system. Fails with the system's message.
Status remove_file(const std::filesystem::path& path);

// Removes a file, a symbolic link (never what it points at) or an empty
// folder. Nothing at `path` is no failure. Fails with the system's message
// (a folder that still holds entries: "Directory not empty"). Consults the
// fault hook ("remove").
Status remove_entry(const std::filesystem::path& path);

// Removes `path` and, when it is a folder, everything in it; symbolic links
// inside are removed, never followed. Nothing at `path` is no failure. Fails
// with the system's message. Consults the fault hook ("remove").
Status remove_tree(const std::filesystem::path& path);

// Copies the file `from` (links followed) to `to`, replacing a file there.
// Fails with the system's message. Consults the fault hook ("copy", on `to`).
Status copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `bytes` as the whole content of `path` in place: the file is made
// or cut to nothing first, links followed, and is exactly 0600 afterwards
// whatever the umask. Not atomic: a failure part way leaves part of the
// bytes. For a file nothing depends on reading whole; the rest use the
// atomic writer of common/. Fails with the system's message. Consults the
// fault hook ("write").
Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes);

// Creates an empty file at `path` (mode 0666 less the umask) unless any entry
// of that name exists, a dangling symbolic link included, and closes it.
// True when this call made it; false when the name was taken.
Result<bool> claim_new_file(const std::filesystem::path& path);

// Seam for tests that need a failing write without chmod (CI runs as root).
// Returns errno to inject, or 0 to proceed, for the named step and path
// (mkdir, create, fsync, rename, read, stat, remove, list, append, copy,
// write).
using FaultHook = int (*)(std::string_view step, const std::filesystem::path& path);
void set_fault_hook(FaultHook hook);
int fault_for(std::string_view step, const std::filesystem::path& path);

// Known folders, each variable read with `folder_from_env`. Local data:
// LOCALAPPDATA, else XDG_DATA_HOME, else ~/.local/share. Roaming:
// XDG_CONFIG_HOME, else ~/.config. Downloads: the XDG download folder, else
// ~/Downloads.
Result<std::filesystem::path> local_data_dir();
Result<std::filesystem::path> roaming_data_dir();
Result<std::filesystem::path> downloads_dir();

// What a PATH lookup takes as the program it looks for.
enum class PathMatch {
  regular_file,    // a regular file, links followed
  any_but_folder,  // whatever is there but a folder: a dangling link counts
};

// The first folder of PATH (in order) holding `name` as `match` says, joined
// with the name; nothing when PATH is unset or no folder has it. Empty and
// relative entries are skipped: which program runs must not depend on the
// working folder. Every lookup of a program by name goes through here, the
// starting of one included.
std::optional<std::filesystem::path> find_on_path(std::string_view name,
                                                  PathMatch match = PathMatch::regular_file);

// The running executable's absolute path.
Result<std::filesystem::path> current_executable();

}  // namespace helmwise::os
