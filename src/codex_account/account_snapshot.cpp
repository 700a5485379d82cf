/*
 * Keeps the result of the last import on disk and turns it to and from JSON. Saving writes compact
 * JSON, seals that text, wraps it in an envelope and replaces the file; reading goes the same way
 * back and also takes a file that holds the bare JSON. Writing and reading must agree on the kind
 * string and on the JSON keys, which the field table and the decoder each list. Neither saving nor
 * reading masks the texts; that is a separate call.
 */
#include "codex_account/account_snapshot.h"

#include <exception>

#include "codex_account/failure_texts.h"
#include "codex_account/record_fields.h"
#include "common/atomic_write.h"
#include "common/record_fields.h"
#include "common/secret_envelope.h"
#include "common/state_read.h"
#include "contracts/redaction.h"

namespace helmwise {
namespace {

using namespace codex_account_detail;

// Written into the envelope on saving and compared on reading. With another value here, files
// saved earlier would no longer be opened and would only be tried as bare snapshots.
constexpr const char* kKind = "codexAccountSnapshot";
constexpr const char* kSlotPrefix = "account-snapshot-";

// The parser's and decoder's error texts are dropped, since the reader answers a snapshot or
// nothing.
std::optional<AccountSnapshotV1> decode_snapshot_bytes(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return std::nullopt;
  auto snapshot = decode_account_snapshot_v1(*value);
  if (!snapshot) return std::nullopt;
  return std::move(*snapshot);
}

}  // namespace

namespace {
// A member left out here is not written; a new one also needs its key in
// decode_account_snapshot_v1, or it is lost on reading back.
constexpr auto kAccountSnapshotV1Fields = json::record(
    "AccountSnapshotV1", json::field("schemaVersion", &AccountSnapshotV1::schemaVersion),
    json::field("importedAt", &AccountSnapshotV1::importedAt),
    json::field("email", &AccountSnapshotV1::email), json::field("name", &AccountSnapshotV1::name),
    json::field("planType", &AccountSnapshotV1::planType),
    json::field("accountId", &AccountSnapshotV1::accountId),
    json::field("usage", &AccountSnapshotV1::usage));
}  // namespace

json::Value to_json_value(const AccountSnapshotV1& snapshot) {
  return json::write(snapshot, kAccountSnapshotV1Fields);
}

void mask_snapshot_texts(AccountSnapshotV1& snapshot) {
  std::optional<std::string>* texts[] = {&snapshot.email, &snapshot.name, &snapshot.planType,
                                         nullptr};
  // The balance is reached through two values that may be absent. Its slot stays null without
  // them, so the loop tests the pointer before the text.
  if (snapshot.usage && snapshot.usage->credits) texts[3] = &snapshot.usage->credits->balance;
  for (std::optional<std::string>* text : texts) {
    if (text && *text) **text = mask_outside_text(**text);
  }
}

Result<AccountSnapshotV1> decode_account_snapshot_v1(const json::Value& value) {
  if (!value.is_object()) {
    return failure("invalid type: " + json::describe_found(value) +
                   ", expected struct AccountSnapshotV1");
  }
  AccountSnapshotV1 s;
  auto version = optional_unsigned(value, "schemaVersion", 255, "u8");
  if (!version) return std::move(version).take_failure();
  if (!*version) return failure("missing field `schemaVersion`");
  // The limit of 255 above keeps this cast lossless. The number is not compared with 1, so version
  // 2 decodes too if its fields fit.
  s.schemaVersion = static_cast<std::uint8_t>(**version);
  auto imported = optional_string(value, "importedAt");
  if (!imported) return std::move(imported).take_failure();
  if (!*imported) return failure("missing field `importedAt`");
  s.importedAt = std::move(**imported);
  std::optional<std::string>* texts[] = {&s.email, &s.name, &s.planType, &s.accountId};
  const char* keys[] = {"email", "name", "planType", "accountId"};
  for (std::size_t k = 0; k < 4; ++k) {
    auto text = optional_string(value, keys[k]);
    if (!text) return std::move(text).take_failure();
    *texts[k] = std::move(*text);
  }
  if (const json::Value* usage = member(value, "usage")) {
    // Absent usage is fine, but usage that does not decode fails the whole snapshot.
    auto decoded = decode_account_usage_v1(*usage);
    if (!decoded) return std::move(decoded).take_failure();
    s.usage = std::move(*decoded);
  }
  return s;
}

Status save_account_snapshot(const std::filesystem::path& state_dir,
                             const AccountSnapshotV1& snapshot) {
  std::string plain;
  try {
    // Compact, characters written as themselves; invalid UTF-8 (which the
    // login file's reader never lets through) would show as U+FFFD.
    plain = to_json_value(snapshot).dump(-1, ' ', false, json::Value::error_handler_t::replace);
  } catch (const std::exception& e) {
    return failure(kSnapshotMakeFailed + std::string(e.what()));
  }
  // Sealing and building the envelope come before the file is touched, so a failure in either
  // leaves the previous snapshot in place.
  auto envelope = seal_secret_envelope(kKind, secret_envelope_slot(kSlotPrefix, state_dir), plain);
  if (!envelope) return failure(kSnapshotSealFailed + envelope.error());
  auto bytes = write_secret_envelope(*envelope);
  if (!bytes) return failure(kSnapshotEnvelopeFailed + bytes.error());
  if (Status written = write_file_atomically(state_dir / kAccountSnapshotFile, *bytes); !written) {
    return failure(kSnapshotSaveFailed + written.error());
  }
  return {};
}

std::optional<AccountSnapshotV1> read_account_snapshot(const std::filesystem::path& state_dir) {
  auto bytes = read_state_file(state_dir / kAccountSnapshotFile, kRecordCap);
  if (!bytes) return std::nullopt;
  auto envelope = read_secret_envelope(*bytes);
  if (envelope && envelope->kind == kKind) {
    // Null, missing and empty payloads all open as no bytes, which no
    // storage turns into a snapshot.
    auto opened = open_secret_payload(envelope->payload.value_or(""), envelope->storage);
    // An envelope of our kind that does not open ends here; its bytes are not tried as a bare
    // snapshot.
    if (!opened) return std::nullopt;
    return decode_snapshot_bytes(*opened);
  }
  // Not an envelope of ours: perhaps a bare snapshot.
  return decode_snapshot_bytes(*bytes);
}

}  // namespace helmwise
