#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "os/result.h"
#include "updater/update_status.h"

namespace helmwise {

// The update receipt file: which version an installation replaced by which,
// and how it ended ("pending_install", "install_failed", "healthy"; any text
// is read). It carries an installation across the restart.
struct UpdateReceiptV1 {
  std::uint8_t schemaVersion = 1;
  std::string fromVersion;
  std::string toVersion;
  std::string status;
  std::string startedAt;
  std::optional<std::string> completedAt;

  bool operator==(const UpdateReceiptV1&) const = default;
};

UpdateReceiptSummary summarize_update_receipt(const UpdateReceiptV1& receipt);

// The file's text: two-space indentation, every key, one final "\n".
std::string update_receipt_text(const UpdateReceiptV1& receipt);

// Reads a receipt from its text; fails with the reader's message (without
// the "更新收据格式无效: " prefix) or with "更新收据版本不受支持。".
Result<UpdateReceiptV1> parse_update_receipt(std::string_view text);

// Replaces the receipt file in one step through a temporary file of its own
// (".update-state-<uuid>.tmp" beside it): written, flushed to the disk, then
// renamed over the target, so a reader sees the old receipt or the new one.
// Every failure leaves the previous file as it was.
Status save_update_receipt(const std::filesystem::path& path, const UpdateReceiptV1& receipt);

// Removes the temp files (".update-state-<uuid>.tmp") that a receipt write
// cut short by a kill left beside `path`; a write that fails removes its
// own. Best effort; answers what it removed. For the start, before any
// receipt write of this process can be under way.
std::vector<std::filesystem::path> remove_leftover_receipt_temp_files(
    const std::filesystem::path& path);

// The receipt, none when there is no file, or a failure text.
Result<std::optional<UpdateReceiptV1>> load_update_receipt(const std::filesystem::path& path);

}  // namespace helmwise
