/*
 * Replaces files by writing a randomly named temp file beside the target, syncing it and renaming
 * it over the target. write_atomically does this in one call, while HeldReplacement splits it into
 * hold, which takes the disk space, and commit, which fills in the bytes. Both register the temp
 * name in a process-wide set before the file exists and drop it after the file is renamed or
 * removed. The clean-up of leftovers recognises temp files by their name and consults that set
 * under the same mutex, so writes and clean-up may run on different threads.
 */
#include "common/atomic_write.h"

#include <mutex>
#include <set>
#include <system_error>

#include "common/failure_texts.h"
#include "common/identifiers.h"
#include "common/utf8.h"
#include "os/file.h"
#include "os/folder_listing.h"
#include "os/fs.h"

namespace helmwise {
namespace {
namespace fs = std::filesystem;

// The same bound as the system's own (ELOOP).
constexpr int kMaxLinkHops = 40;
constexpr std::size_t kTempHexLength = 32;
constexpr std::string_view kTempSuffix = ".tmp";

// The temp files this process is writing right now, by file name (the random
// part makes the name unique), so that the clean-up of leftovers never takes
// a temp file from a write that is still under way.
struct TempFilesInUse {
  std::mutex lock;
  std::set<std::string, std::less<>> names;
};

// A function-local static is built once, on first use, even when several threads arrive together,
// so every claim and clean-up shares one set.
TempFilesInUse& temp_files_in_use() {
  static TempFilesInUse in_use;
  return in_use;
}

// Keeps a temp name in the set for as long as the object lives. It cannot be copied, because the
// first copy to go would erase the name while the other still needs it.
class TempFileClaim {
 public:
  explicit TempFileClaim(std::string name) : name_(std::move(name)) {
    TempFilesInUse& in_use = temp_files_in_use();
    std::lock_guard guard(in_use.lock);
    in_use.names.insert(name_);
  }
  ~TempFileClaim() {
    TempFilesInUse& in_use = temp_files_in_use();
    std::lock_guard guard(in_use.lock);
    in_use.names.erase(name_);
  }
  TempFileClaim(const TempFileClaim&) = delete;
  TempFileClaim& operator=(const TempFileClaim&) = delete;

 private:
  std::string name_;
};

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
}  // namespace

// For messages only: once invalid bytes are replaced, the text may no longer name the same file.
std::string path_to_text(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

Result<std::filesystem::path> resolve_write_target(const std::filesystem::path& target) {
  fs::path current = target;
  for (int hops = 0;; ++hops) {
    std::error_code ec;
    // Looks at the link itself, not at what it points to, so each hop can be judged. A missing
    // path counts as an answer rather than an error, since a new file's target does not exist yet.
    const fs::file_status st = fs::symlink_status(current, ec);
    const bool missing = st.type() == fs::file_type::not_found;
    if (ec && !missing) {
      return failure(kWriteTargetReadFailed + path_to_text(target) + kStepFailedTail +
                     os::error_text(ec.value()));
    }
    if (st.type() != fs::file_type::symlink) {
      // Anything but a link is judged by the write itself, as before.
      if (hops == 0 || st.type() == fs::file_type::regular) return current;
      if (missing) return failure(kWriteTargetLinkDangles + path_to_text(target));
      return failure(kWriteTargetLinkNotFile + path_to_text(target));
    }
    // Forty links are followed and a forty-first is refused, which also ends a chain that loops
    // back on itself.
    if (hops == kMaxLinkHops) return failure(kWriteTargetLinksTooDeep + path_to_text(target));
    fs::path next = fs::read_symlink(current, ec);
    if (ec) {
      return failure(kLinkReadFailed + path_to_text(current) + kStepFailedTail +
                     os::error_text(ec.value()));
    }
    // A relative link counts from the folder that holds it: /a/link pointing to ../b/x continues
    // at /a/../b/x.
    current = next.is_absolute() ? std::move(next) : current.parent_path() / next;
  }
}

std::optional<std::string_view> atomic_temp_target_name(std::string_view file_name) {
  // "." + name + "." + hex + ".tmp", name not empty
  constexpr std::size_t kTail = 1 + kTempHexLength + kTempSuffix.size();
  // The tail is 1 + 32 + 4 = 37 characters, so the shortest match has 39: a dot, a one-letter name
  // and the tail. This bound also keeps the index arithmetic below from wrapping.
  if (file_name.size() < 1 + 1 + kTail || file_name.front() != '.') return std::nullopt;
  if (file_name.substr(file_name.size() - kTempSuffix.size()) != kTempSuffix) return std::nullopt;
  const std::size_t hex_at = file_name.size() - kTempSuffix.size() - kTempHexLength;
  if (file_name[hex_at - 1] != '.') return std::nullopt;
  for (char c : file_name.substr(hex_at, kTempHexLength)) {
    if (!is_lower_hex(c)) return std::nullopt;
  }
  // For ".config.toml." + 32 hex digits + ".tmp" the size is 49, so 49 - 1 - 37 = 11 characters
  // from index 1 give "config.toml". The result is a view into file_name and must not outlive it.
  return file_name.substr(1, file_name.size() - 1 - kTail);
}

bool is_atomic_temp_name(std::string_view file_name, std::string_view target_name) {
  auto name = atomic_temp_target_name(file_name);
  // An empty target_name can stand for any name because a parsed name has at least one character.
  return name && (target_name.empty() || *name == target_name);
}

Result<bool> remove_stale_temp_file(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (!is_atomic_temp_name(name)) return false;
  TempFilesInUse& in_use = temp_files_in_use();
  // Held across the removal: a write of this process cannot claim the name
  // in between (nor would it: each write makes a new random name).
  std::lock_guard guard(in_use.lock);
  // A name in use answers false, as do a name of another form and a path that is not a regular
  // file; a failure means the probe or the removal itself went wrong.
  if (in_use.names.count(name) != 0) return false;
  auto st = os::probe_path(path, false);
  if (!st) return std::move(st).take_failure();
  if (st->kind != os::PathKind::regular_file) return false;
  if (Status removed = os::remove_file(path); !removed) return std::move(removed).take_failure();
  return true;
}

std::vector<std::filesystem::path> remove_stale_temp_files(
    const std::filesystem::path& folder,
    const std::function<bool(std::string_view target_name)>& owned) {
  std::vector<fs::path> removed;
  (void)os::for_each_folder_entry(folder, true, [&](const os::FolderEntry& entry) {
    auto target = atomic_temp_target_name(entry.name);
    if (!target || !owned(*target)) return true;
    const fs::path path = folder / entry.name;
    // A file that cannot be removed is just left out of the answer and does not stop the others.
    if (auto gone = remove_stale_temp_file(path); gone && *gone) removed.push_back(path);
    return true;
  });
  return removed;
}

namespace {
// The temp file a write to `final_target` uses, claimed for the caller.
fs::path temp_path_for(const fs::path& final_target) {
  // The temp file shares the target's folder because a rename is atomic only within one file
  // system. The name must keep the form atomic_temp_target_name parses, or leftovers would not be
  // recognised.
  return final_target.parent_path() / ("." + final_target.filename().native() + "." +
                                       new_uuid_simple() + std::string(kTempSuffix));
}
// The mode a write-through replace gives its new file: the old file's, else
// 0600.
unsigned kept_mode(const fs::path& final_target) {
  if (auto existing = os::probe_path(final_target);
      existing && existing->kind == os::PathKind::regular_file) {
    return existing->mode;
  }
  return 0600;
}

// Whether a symbolic link at the target is written through (a managed file
// keeps its link) or is itself replaced by the new file.
enum class LinkAtTarget { write_through, replace };

Status write_atomically(const std::filesystem::path& target, std::string_view bytes,
                        LinkAtTarget link) {
  // A bare name such as "config.toml" has no parent and is refused rather than written to the
  // current folder.
  if (target.parent_path().empty()) return failure(kWriteFolderUnknown + path_to_text(target));
  const std::string link_name = target.filename().native();
  if (link_name.empty() || link_name == "." || link_name == ".." || !is_valid_utf8(link_name)) {
    return failure(kWriteNameInvalid + path_to_text(target));
  }
  fs::path final_target = target;
  if (link == LinkAtTarget::write_through) {
    auto resolved = resolve_write_target(target);
    if (!resolved) return std::move(resolved).take_failure();
    final_target = std::move(*resolved);
  }
  const fs::path dir = final_target.parent_path();

  Status made;
  if (int injected = os::fault_for("mkdir", dir)) {
    made = failure(os::error_text(injected));
  } else {
    made = os::create_private_folders(dir);
  }
  if (!made)
    return failure(kWriteFolderFailed + path_to_text(dir) + kStepFailedTail + made.error());

  // Checked again because a followed link can end at a file with a different name, and that name
  // becomes part of the temp name.
  const std::string name = final_target.filename().native();
  if (!is_valid_utf8(name)) return failure(kWriteNameInvalid + path_to_text(final_target));

  const unsigned mode = link == LinkAtTarget::write_through ? kept_mode(final_target) : 0600;
  const fs::path temp = temp_path_for(final_target);
  // Claimed before the file is created, so a clean-up on another thread cannot find it unclaimed.
  // Being declared before the file, the claim is also released after it.
  const TempFileClaim claim(temp.filename().native());
  auto created = os::create_exclusive(temp, mode);
  if (!created)
    return failure(kTempCreateFailed + path_to_text(temp) + kStepFailedTail + created.error());
  os::File file = std::move(*created);

  // Every failure once the temp file exists goes through here, so none leaves it behind; the
  // target is still untouched.
  auto discard = [&](std::string text) {
    file.close();
    (void)os::remove_file(temp);
    return failure(std::move(text));
  };
  if (auto w = file.write_all(bytes); !w) {
    return discard(kTempWriteFailed + path_to_text(temp) + kStepFailedTail + w.error());
  }
  // Must come before the rename: otherwise a crash could leave the target's name on a file whose
  // bytes had not reached the disk.
  Status synced = file.sync();
  if (int injected = os::fault_for("fsync", target)) synced = failure(os::error_text(injected));
  if (!synced)
    return discard(kTempSyncFailed + path_to_text(temp) + kStepFailedTail + synced.error());
  if (auto r = os::replace_file(temp, final_target); !r) {
    return discard(kReplaceFailed + r.error());
  }
  file.close();
  return {};
}

}  // namespace

struct HeldReplacement::Held {
  Held(fs::path target_in, fs::path temp_in)
      : target(std::move(target_in)), temp(std::move(temp_in)), claim(temp.filename().native()) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // The claim goes last, so the clean-up of leftovers never races the removal.
  ~Held() {
    file.close();
    if (!renamed) (void)os::remove_file(temp);
  }

  fs::path target;
  fs::path temp;
  // Must stay declared after temp, since members are initialised in declaration order and the
  // claim takes its name from temp.
  TempFileClaim claim;
  os::File file;
  bool renamed = false;
};

HeldReplacement::HeldReplacement(std::unique_ptr<Held> held) : held_(std::move(held)) {}
HeldReplacement::HeldReplacement(HeldReplacement&&) noexcept = default;
HeldReplacement& HeldReplacement::operator=(HeldReplacement&&) noexcept = default;
// Defaulted here, not in the header, because unique_ptr can delete Held only where that type is
// complete.
HeldReplacement::~HeldReplacement() = default;

Result<HeldReplacement> HeldReplacement::hold(const std::filesystem::path& target,
                                              std::size_t size) {
  // The folder must already exist: unlike write_atomically, hold does not create it. Link target
  // and mode are settled now, so later changes to either are not seen by commit.
  auto resolved = resolve_write_target(target);
  if (!resolved) return std::move(resolved).take_failure();
  auto held = std::make_unique<Held>(*resolved, temp_path_for(*resolved));
  auto created = os::create_exclusive(held->temp, kept_mode(held->target));
  if (!created) return std::move(created).take_failure();
  held->file = std::move(*created);
  // Written, not only sized: a file with holes holds no space. The sync makes
  // a file system that allocates late do it now.
  if (Status w = held->file.write_all(std::string(size, '\0')); !w) {
    return std::move(w).take_failure();
  }
  if (Status synced = held->file.sync(); !synced) return std::move(synced).take_failure();
  return HeldReplacement(std::move(held));
}

Status HeldReplacement::commit(std::string_view bytes) {
  // held_ is empty after a first commit, successful or not, and after the object was moved from.
  if (!held_) return failure(kTempGone);
  // Whatever happens below, the temp file is renamed or removed by the end.
  const std::unique_ptr<Held> held = std::move(held_);
  const std::string temp_text = path_to_text(held->temp);
  // After hold with 4096 bytes, committing 1500 stays within the held space; committing 5000 is
  // tried too, but the extra 904 need space that may be lacking.
  if (Status w = held->file.overwrite_from_start(bytes); !w) {
    return failure(kTempWriteFailed + temp_text + kStepFailedTail + w.error());
  }
  Status synced = held->file.sync();
  if (int injected = os::fault_for("fsync", held->target)) {
    synced = failure(os::error_text(injected));
  }
  if (!synced) return failure(kTempSyncFailed + temp_text + kStepFailedTail + synced.error());
  if (Status r = os::replace_file(held->temp, held->target); !r) {
    return failure(kReplaceFailed + r.error());
  }
  // Set only after the rename succeeded; until then each early return lets the destructor remove
  // the temp file.
  held->renamed = true;
  return {};
}

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  return write_atomically(target, bytes, LinkAtTarget::write_through);
}

Status write_private_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  return write_atomically(target, bytes, LinkAtTarget::replace);
}

}  // namespace helmwise
