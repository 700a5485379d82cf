/*
 * Stores the update receipt as a small JSON file and reads it back strictly. Saving builds the
 * text, writes it to a uniquely named file in the same folder, flushes it and renames it over the
 * target. Loading tells a missing file from an unreadable or malformed one, then decodes the
 * members and accepts only schema version 1. A separate sweep recognizes the temp files by the
 * same prefix and suffix the writer uses, so the two must change together.
 */
#include "updater/update_receipt.h"

#include <array>
#include <exception>

#include "common/atomic_write.h"
#include "common/identifiers.h"
#include "common/record_fields.h"
#include "common/state_file.h"
#include "common/strict_json.h"
#include "os/file.h"
#include "os/folder_listing.h"
#include "os/fs.h"
#include "updater/failure_texts.h"

namespace helmwise {
namespace {
namespace fs = std::filesystem;

// The receipt writer's temp files: ".update-state-<uuid>.tmp".
constexpr std::string_view kTempPrefix = ".update-state-";
constexpr std::string_view kTempSuffix = ".tmp";

// The length subtraction cannot wrap: the prefix ends in "-", which the suffix does not contain,
// so the two cannot overlap in a shorter name. A name such as ".update-state-old.tmp" fails the
// UUID test and is left alone.
bool is_temp_name(std::string_view name) {
  return name.starts_with(kTempPrefix) && name.ends_with(kTempSuffix) &&
         is_uuid_string(name.substr(kTempPrefix.size(),
                                    name.size() - kTempPrefix.size() - kTempSuffix.size()));
}

// The reader's message for one member, positioned after its value.
std::string member_fault(const json::Document& doc, std::string_view key, const std::string& why) {
  // Takes the first member with this key. The end of the document is the fallback position when
  // none matches.
  for (const json::Member& m : doc.top_members) {
    if (m.key == key) return why + json::at(m.value_end);
  }
  return why + json::at(doc.end);
}

// Stops at the first fault, in a fixed order: not an object, repeated key, version, the four
// texts, then the completion time. Reordering these steps changes which message a receipt with
// several faults gives.
Result<UpdateReceiptV1> decode_receipt(const json::Document& doc) {
  const json::Value& v = doc.value;
  if (!v.is_object()) {
    return failure("invalid type: " + json::describe_found(v) +
                   ", expected struct UpdateReceiptV1" + json::at(doc.end));
  }
  constexpr std::array<std::string_view, 6> kKeys = {"schemaVersion", "fromVersion", "toVersion",
                                                     "status",        "startedAt",   "completedAt"};
  // Repetitions are looked for in the member list before any value is read, so a repeated known
  // key fails even when both values are valid. Keys outside the list match nothing and are
  // ignored.
  std::array<bool, kKeys.size()> seen{};
  for (const json::Member& m : doc.top_members) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (m.key != kKeys[i]) continue;
      if (seen[i]) return failure("duplicate field `" + m.key + "`" + json::at(m.value_end));
      seen[i] = true;
    }
  }

  UpdateReceiptV1 receipt;
  // Held as an unsigned 8-bit number: 300 or "1" do not read as a version.
  auto version = v.find("schemaVersion");
  if (version == v.end()) return failure("missing field `schemaVersion`" + json::at(doc.end));
  // A negative or fractional number is not an unsigned one and fails here. 2 passes, since this
  // step tests only the range; load_update_receipt refuses it afterwards.
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > 255) {
    return failure(
        member_fault(doc, "schemaVersion",
                     "invalid value: " + json::describe_found(*version) + ", expected u8"));
  }
  receipt.schemaVersion = static_cast<std::uint8_t>(version->get<std::uint64_t>());

  // The order of this table decides which missing or mistyped text is reported first.
  const std::array<std::pair<std::string_view, std::string*>, 4> texts = {{
      {"fromVersion", &receipt.fromVersion},
      {"toVersion", &receipt.toVersion},
      {"status", &receipt.status},
      {"startedAt", &receipt.startedAt},
  }};
  for (const auto& [key, out] : texts) {
    auto it = v.find(std::string(key));
    if (it == v.end())
      return failure("missing field `" + std::string(key) + "`" + json::at(doc.end));
    if (!it->is_string()) {
      return failure(member_fault(
          doc, key, "invalid type: " + json::describe_found(*it) + ", expected a string"));
    }
    *out = it->get<std::string>();
  }
  // Absent and null mean the same: not completed. A pending receipt has no completion time, so
  // this is an ordinary case.
  if (auto it = v.find("completedAt"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) {
      return failure(
          member_fault(doc, "completedAt",
                       "invalid type: " + json::describe_found(*it) + ", expected a string"));
    }
    receipt.completedAt = it->get<std::string>();
  }
  return receipt;
}

// The reader above is its own: the version is an unsigned 8-bit number.
constexpr auto kReceiptFields =
    json::record("UpdateReceiptV1", json::field("schemaVersion", &UpdateReceiptV1::schemaVersion),
                 json::field("fromVersion", &UpdateReceiptV1::fromVersion),
                 json::field("toVersion", &UpdateReceiptV1::toVersion),
                 json::field("status", &UpdateReceiptV1::status),
                 json::field("startedAt", &UpdateReceiptV1::startedAt),
                 json::field("completedAt", &UpdateReceiptV1::completedAt));

}  // namespace

// Leaves out the schema version, which concerns only the file format.
UpdateReceiptSummary summarize_update_receipt(const UpdateReceiptV1& receipt) {
  return UpdateReceiptSummary{receipt.fromVersion, receipt.toVersion, receipt.status,
                              receipt.startedAt, receipt.completedAt};
}

std::string update_receipt_text(const UpdateReceiptV1& receipt) {
  return state_file_json(json::write(receipt, kReceiptFields)) + "\n";
}

Result<UpdateReceiptV1> parse_update_receipt(std::string_view text) {
  // The first of a repeated key is kept so the repetition can be named;
  // repeated keys the receipt does not know are ignored like the keys.
  auto doc = json::read_document(text, json::ReadOptions{json::Duplicates::Keep});
  if (!doc) return std::move(doc).take_failure();
  return decode_receipt(*doc);
}

Status save_update_receipt(const fs::path& path, const UpdateReceiptV1& receipt) {
  const fs::path dir = path.parent_path();
  // A bare file name has an empty parent and is refused, as is a path ending in a separator;
  // "updates/receipt.json" passes.
  if (dir.empty() || path.filename().empty()) return failure(kReceiptPathInvalid);

  Status made;
  // A non-zero fault takes the place of creating the folder, which is then not attempted, so the
  // error path below can be exercised.
  if (int injected = os::fault_for("mkdir", dir)) {
    made = failure(os::error_text(injected));
  } else {
    made = os::create_private_folders(dir);
  }
  if (!made) return failure(kUpdatesFolderFailed + made.error());

  // Placed beside the target so that both are in one folder; a rename is atomic only within one
  // file system.
  const fs::path temp =
      dir / (std::string(kTempPrefix) + new_uuid_string() + std::string(kTempSuffix));
  std::string text;
  // The text is built before the file is created, so an exception here leaves nothing on disk to
  // remove.
  try {
    text = update_receipt_text(receipt);
  } catch (const std::exception& e) {
    return failure(kReceiptJsonFailed + std::string(e.what()));
  }

  // A fresh random name: O_EXCL never meets an existing file, and a link
  // planted under a guessed name is never followed.
  auto created = os::create_exclusive(temp, 0600);
  if (!created) return failure(kReceiptCreateFailed + created.error());
  os::File file = std::move(*created);

  // For failures while the temp file is still open: closes it, removes it and passes the text on.
  // The target has not been touched at that point.
  auto discard = [&](std::string text) {
    file.close();
    (void)os::remove_file(temp);
    return failure(std::move(text));
  };
  if (auto written = file.write_all(text); !written) {
    return discard(kReceiptWriteFailed + written.error());
  }
  Status synced = file.sync();
  // The fault is looked up under the target's path, not the random temp name, which no caller
  // could know in advance. It overrides the result of the real flush.
  if (int injected = os::fault_for("fsync", path)) synced = failure(os::error_text(injected));
  // The rename must not happen before a successful flush; otherwise a power loss could leave the
  // new name pointing at incomplete contents.
  if (!synced) return discard(kReceiptWriteFailed + synced.error());
  file.close();
  // The only step that changes the target. The file is already closed here, so a failure needs
  // just the removal and not `discard`.
  if (auto replaced = os::replace_file(temp, path); !replaced) {
    (void)os::remove_file(temp);
    return failure(kReceiptCommitFailed + replaced.error());
  }
  return {};
}

std::vector<fs::path> remove_leftover_receipt_temp_files(const fs::path& path) {
  std::vector<fs::path> removed;
  const fs::path folder = path.parent_path();
  (void)os::for_each_folder_entry(folder, true, [&](const os::FolderEntry& entry) {
    // Both tests must hold: a folder or link that happens to carry a matching name is not removed.
    if (!is_temp_name(entry.name) || entry.info.kind != os::EntryKind::regular_file) return true;
    const fs::path temp = folder / entry.name;
    // A file that could not be removed is simply missing from the answer; no error is reported.
    if (os::remove_file(temp)) removed.push_back(temp);
    return true;
  });
  return removed;
}

Result<std::optional<UpdateReceiptV1>> load_update_receipt(const fs::path& path) {
  // The file's metadata is what says "no receipt"; any failure to read it
  // counts as none, as the attribute query on Windows does.
  auto probed = os::probe_path(path);
  if (!probed || probed->kind == os::PathKind::missing) return std::optional<UpdateReceiptV1>{};

  auto bytes = os::read_file(path);
  // The path was found just before, so a failed read is an error and not "no receipt". The health
  // check depends on this difference: it records a failure for the one and answers with the plain
  // status for the other.
  if (!bytes) return failure(kReceiptReadFailed + bytes.error());
  auto receipt = parse_update_receipt(*bytes);
  if (!receipt) return failure(kReceiptMalformed + receipt.error());
  // Checked only after decoding, so a receipt of another version that also lacks a required member
  // is reported as malformed.
  if (receipt->schemaVersion != 1) return failure(kReceiptVersionUnsupported);
  return std::optional<UpdateReceiptV1>(std::move(*receipt));
}

}  // namespace helmwise
