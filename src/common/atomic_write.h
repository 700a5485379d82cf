#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/result.h"

namespace helmwise {

// Replaces `target` with `bytes` so that a reader, or a crash, sees either
// the old file or the new one, never a part. The folder chain is created;
// a new file gets mode 0600, an existing file keeps its mode.
// A `target` that is a symbolic link is written through: the link chain is
// followed (resolve_write_target) and the file it ends at is replaced, so the
// link stays a link.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// The same replace for a file the program hands on rather than manages (the
// diagnostics bundle): whatever stands at `target`, a symbolic link
// included, is replaced and never written through, and the new file is 0600
// whatever it replaces.
Status write_private_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// The file a write to `target` replaces: `target` itself when it is no
// symbolic link, else the end of its link chain (relative links taken from
// their own folder). A link that dangles, or ends at anything but a regular
// file, is refused with a text that names `target`.
Result<std::filesystem::path> resolve_write_target(const std::filesystem::path& target);

// Whether `file_name` has the form the writer gives its temp files,
// ".<name>.<32 lower-case hex digits>.tmp"; with a `target_name`, only the
// temp files of that name.
bool is_atomic_temp_name(std::string_view file_name, std::string_view target_name = {});

// The <name> of such a temp file name; nothing for any other name.
std::optional<std::string_view> atomic_temp_target_name(std::string_view file_name);

// Removes a temp file that an ended run left behind (`path` must name a
// regular file whose name is_atomic_temp_name). One that a write of this
// process is still using is left alone: false. True when it was removed.
Result<bool> remove_stale_temp_file(const std::filesystem::path& path);

// remove_stale_temp_file for each temp file in `folder` whose target name
// `owned` accepts; best effort (an unreadable folder reads as empty).
// Answers what it removed.
std::vector<std::filesystem::path> remove_stale_temp_files(
    const std::filesystem::path& folder,
    const std::function<bool(std::string_view target_name)>& owned);

// A replacement of `target` whose space is held before its bytes are known,
// for a caller that must not find the disk full after work it cannot redo.
// hold() makes the temp file beside the file a write would replace (links
// resolved and the mode kept as write_file_atomically does) and fills it
// with `size` bytes, synced. commit() writes the bytes over those in place,
// cuts the file to their length, syncs it and renames it onto the target:
// bytes that fit in `size` need no new space. A replacement that is not
// committed, or whose commit failed, removes its temp file when it goes.
class HeldReplacement {
 public:
  // Fails with the system's message (the write's own texts for the
  // target's links).
  static Result<HeldReplacement> hold(const std::filesystem::path& target, std::size_t size);

  HeldReplacement(HeldReplacement&&) noexcept;
  HeldReplacement& operator=(HeldReplacement&&) noexcept;
  ~HeldReplacement();

  // Once only; fails with write_file_atomically's texts.
  Status commit(std::string_view bytes);

 private:
  struct Held;
  explicit HeldReplacement(std::unique_ptr<Held> held);
  std::unique_ptr<Held> held_;
};

// The path as text for messages; invalid UTF-8 shows as U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

}  // namespace helmwise
