/*
 * Turns the transaction manifest, marker and summary into JSON and back. A load reads the file's
 * text, has it parsed into one JSON object and takes the fields out one by one through Fields, so
 * the first bad field ends the parse with a message naming it. A save goes the other way: a field
 * table turns the record into a JSON value, which is then written to the path. Reader and tables
 * are separate lists of the same keys and must be changed together. Nothing is kept between calls.
 */
#include "transactions/records.h"

#include <array>

#include "common/atomic_write.h"
#include "common/failure_texts.h"
#include "common/record_fields.h"
#include "common/state_file.h"
#include "common/state_read.h"
#include "common/strict_json.h"
#include "os/fs.h"
#include "transactions/failure_texts.h"

namespace helmwise {
namespace {
using json::Value;

// Indexed by the numeric value of TransactionStatus, so the order here must be that of the
// enumerators: Committed is 2 and entry 2 is "committed". These texts are also what the files
// hold, so a changed one makes existing records unreadable.
constexpr std::array<std::string_view, 5> kStatusTexts = {
    "snapshot_created", "writing", "committed", "rolled_back", "rollback_failed"};

// ---- reading -------------------------------------------------------------

// Field access on an already parsed object. The strict reader has refused
// repeated keys, so each key names one value.
class Fields {
 public:
  // The object is held by reference and must outlive this reader; the prefix is only used to name
  // fields in messages.
  Fields(const Value& object, std::string prefix) : object_(object), prefix_(std::move(prefix)) {}

  // The result wraps a pointer, hence the double dereference: *v is the pointer, **v the JSON
  // value. With required set, a successful get never gives a null pointer.
  Result<std::string> text(const char* key) const {
    auto v = get(key, true);
    if (!v) return std::move(v).take_failure();
    if (!(*v)->is_string()) return wrong(key, **v, "a string");
    return (*v)->get<std::string>();
  }

  // Absent and null both read as nothing.
  Result<std::optional<std::string>> optional_text(const char* key) const {
    auto v = get(key, false);
    if (!v) return std::move(v).take_failure();
    // The null pointer (key absent) has to be tested before the value is looked at; a JSON null is
    // the second case.
    if (!*v || (*v)->is_null()) return std::optional<std::string>();
    if (!(*v)->is_string()) return wrong(key, **v, "a string");
    return std::optional<std::string>((*v)->get<std::string>());
  }

  Result<bool> boolean(const char* key) const {
    auto v = get(key, true);
    if (!v) return std::move(v).take_failure();
    if (!(*v)->is_boolean()) return wrong(key, **v, "a boolean");
    return (*v)->get<bool>();
  }

  // The range is tested before the cast, so 256 is refused rather than wrapping to 0.
  Result<std::uint8_t> u8(const char* key) const {
    auto v = get(key, true);
    if (!v) return std::move(v).take_failure();
    const Value& n = **v;
    if (n.is_number_unsigned() && n.get<std::uint64_t>() <= 255) {
      return static_cast<std::uint8_t>(n.get<std::uint64_t>());
    }
    // Covers a number held as a signed integer. Negative numbers fail here, and a fraction such as
    // 2.0 is no integer and fails both tests.
    if (n.is_number_integer() && n.get<std::int64_t>() >= 0 && n.get<std::int64_t>() <= 255) {
      return static_cast<std::uint8_t>(n.get<std::int64_t>());
    }
    return wrong(key, n, "an integer from 0 to 255");
  }

  // Goes through text first, so a missing or non-string status gets the ordinary field message;
  // only an unknown string gets the list of accepted ones.
  Result<TransactionStatus> status(const char* key) const {
    auto t = text(key);
    if (!t) return std::move(t).take_failure();
    if (auto s = parse_transaction_status(*t)) return *s;
    std::string expected;
    for (auto s : kStatusTexts) expected += (expected.empty() ? "`" : ", `") + std::string(s) + "`";
    return failure("unknown variant `" + *t + "`, expected one of " + expected + where(key));
  }

  // Hands out a pointer into the parsed object, not a copy; it is good only as long as that object
  // lives.
  Result<const Value*> array(const char* key) const {
    auto v = get(key, true);
    if (!v) return std::move(v).take_failure();
    if (!(*v)->is_array()) return wrong(key, **v, "a sequence");
    return *v;
  }

  std::string where(const char* key) const { return " (field `" + prefix_ + key + "`)"; }

 private:
  // Three outcomes: a failure for a missing required key, a null pointer for a missing optional
  // one, otherwise a pointer to the value inside object_.
  Result<const Value*> get(const char* key, bool required) const {
    auto it = object_.find(key);
    if (it == object_.end()) {
      if (required) return failure("missing field `" + prefix_ + key + "`");
      return static_cast<const Value*>(nullptr);
    }
    return &*it;
  }

  Failure wrong(const char* key, const Value& found, const char* expected) const {
    return failure("invalid type: " + json::describe_found(found) + ", expected " + expected +
                   where(key));
  }

  const Value& object_;
  // Put before the key in messages: "files[2]." and "sha256" give `files[2].sha256`. Empty for
  // top-level fields.
  std::string prefix_;
};

// The top-level value must be an object; the document is read with
// repetitions refused at every depth.
Result<Value> read_object(std::string_view text) {
  auto doc = json::read_document(text);
  if (!doc) return std::move(doc).take_failure();
  // Without this test a top-level array would be reported as a missing field, because a key lookup
  // in a non-object finds nothing.
  if (!doc->value.is_object()) {
    return failure("invalid type: " + json::describe_found(doc->value) + ", expected a map" +
                   json::at(doc->end));
  }
  return std::move(doc->value);
}

// Assigns the value or returns the failure from the enclosing function, so the order of the uses
// decides which of several bad fields is reported. The do/while makes it a single statement;
// neither argument may use the name r_.
#define TRY_FIELD(target, expr)                   \
  do {                                            \
    auto r_ = (expr);                             \
    if (!r_) return std::move(r_).take_failure(); \
    (target) = std::move(*r_);                    \
  } while (0)

// The index serves the messages only. An entry that is no object is named without the trailing
// dot, as `files[2]`.
Result<SnapshotFile> decode_snapshot_file(const Value& v, std::size_t index) {
  std::string prefix = "files[" + std::to_string(index) + "].";
  if (!v.is_object()) {
    return failure("invalid type: " + json::describe_found(v) + ", expected a map (field `files[" +
                   std::to_string(index) + "]`)");
  }
  Fields f(v, prefix);
  SnapshotFile out;
  TRY_FIELD(out.id, f.text("id"));
  TRY_FIELD(out.targetPath, f.text("targetPath"));
  TRY_FIELD(out.existed, f.boolean("existed"));
  TRY_FIELD(out.backupFile, f.optional_text("backupFile"));
  TRY_FIELD(out.sha256, f.optional_text("sha256"));
  return out;
}

// ---- writing -------------------------------------------------------------

Value status_value(const TransactionStatus& status) {
  // Copies the text into a string value; the manifest and summary tables use this as the converter
  // for their status field.
  return std::string(transaction_status_text(status));
}

// Absent optional texts are left out of the files.
constexpr auto kSnapshotFileFields =
    json::record("SnapshotFile", json::field("id", &SnapshotFile::id),
                 json::field("targetPath", &SnapshotFile::targetPath),
                 json::field("existed", &SnapshotFile::existed),
                 json::field("backupFile", &SnapshotFile::backupFile, json::Need::OmitEmpty),
                 json::field("sha256", &SnapshotFile::sha256, json::Need::OmitEmpty));

Value files_value(const std::vector<SnapshotFile>& files) {
  return json::write_list(files, kSnapshotFileFields);
}

// The reader counterpart is parse_transaction_manifest. A required key renamed only here would be
// saved and then refused as missing on the next load.
constexpr auto kManifestFields = json::record(
    "TransactionManifest", json::field("schemaVersion", &TransactionManifest::schemaVersion),
    json::field("transactionId", &TransactionManifest::transactionId),
    json::field("operation", &TransactionManifest::operation),
    json::field("createdAt", &TransactionManifest::createdAt),
    json::field("createdOrder", &TransactionManifest::createdOrder),
    json::field("appVersion", &TransactionManifest::appVersion),
    json::field("status", &TransactionManifest::status, status_value),
    json::field("files", &TransactionManifest::files, files_value),
    json::field("completedAt", &TransactionManifest::completedAt, json::Need::OmitEmpty),
    json::field("failure", &TransactionManifest::failure, json::Need::OmitEmpty));

constexpr auto kMarkerFields = json::record(
    "ActiveTransaction", json::field("schemaVersion", &ActiveTransaction::schemaVersion),
    json::field("transactionId", &ActiveTransaction::transactionId),
    json::field("manifestPath", &ActiveTransaction::manifestPath));

// Carries no file list; manifestPath leads to the manifest that has it.
constexpr auto kSummaryFields = json::record(
    "TransactionSummary", json::field("schemaVersion", &TransactionSummary::schemaVersion),
    json::field("transactionId", &TransactionSummary::transactionId),
    json::field("operation", &TransactionSummary::operation),
    json::field("status", &TransactionSummary::status, status_value),
    json::field("manifestPath", &TransactionSummary::manifestPath),
    json::field("completedAt", &TransactionSummary::completedAt, json::Need::OmitEmpty),
    json::field("failure", &TransactionSummary::failure, json::Need::OmitEmpty));

// Used by both the serializer and the saver, so the two cannot differ in their fields.
Value manifest_value(const TransactionManifest& m) { return json::write(m, kManifestFields); }
Value marker_value(const ActiveTransaction& a) { return json::write(a, kMarkerFields); }
Value summary_value(const TransactionSummary& s) { return json::write(s, kSummaryFields); }

// Texts held as bytes may carry invalid UTF-8 (a path, a system message);
// the state file writer puts U+FFFD there rather than failing the save.
Status write_record(const std::filesystem::path& path, const Value& v) {
  return write_state_file(path, v, {kJsonMakeFailed, kJsonCheckFailed, ""});
}

// The parsers see only text and cannot name the file, so the path is added here, with a different
// lead for a failed read and a failed parse. The record owns its strings, so nothing points into
// the raw text after the return.
template <class Record>
Result<Record> load_record(const std::filesystem::path& path,
                           Result<Record> (*parse)(std::string_view)) {
  auto raw = read_state_file(path, kRecordCap);
  if (!raw) return failure(kReadStep + path_to_text(path) + kStepFailedTail + raw.error());
  auto record = parse(*raw);
  if (!record) return failure(kParseStep + path_to_text(path) + kStepFailedTail + record.error());
  return record;
}
}  // namespace

// Indexes without a range check: the status must be one of the five enumerators.
std::string_view transaction_status_text(TransactionStatus status) {
  return kStatusTexts[static_cast<std::size_t>(status)];
}

// Inverse of transaction_status_text. The match is exact and case-sensitive: "writing" is index 1
// and gives Writing, while "Writing" gives nothing.
std::optional<TransactionStatus> parse_transaction_status(std::string_view text) {
  for (std::size_t i = 0; i < kStatusTexts.size(); ++i) {
    if (kStatusTexts[i] == text) return static_cast<TransactionStatus>(i);
  }
  return std::nullopt;
}

std::string serialize_transaction_manifest(const TransactionManifest& manifest) {
  return state_file_json(manifest_value(manifest));
}

Result<TransactionManifest> parse_transaction_manifest(std::string_view text) {
  auto object = read_object(text);
  if (!object) return std::move(object).take_failure();
  Fields f(*object, "");
  TransactionManifest m;
  TRY_FIELD(m.schemaVersion, f.u8("schemaVersion"));
  TRY_FIELD(m.transactionId, f.text("transactionId"));
  TRY_FIELD(m.operation, f.text("operation"));
  TRY_FIELD(m.createdAt, f.text("createdAt"));
  // The member is a plain string, so the optional is read into a local first; a missing, null or
  // empty createdOrder all end as "".
  std::optional<std::string> order;
  TRY_FIELD(order, f.optional_text("createdOrder"));
  m.createdOrder = order.value_or("");
  TRY_FIELD(m.appVersion, f.text("appVersion"));
  TRY_FIELD(m.status, f.status("status"));
  // Points into the parsed object, which lives to the end of the function. The array is required,
  // so the pointer is set once the next line has passed.
  const Value* files = nullptr;
  TRY_FIELD(files, f.array("files"));
  // Keeps the order of the file. An empty array is accepted and leaves no files; one bad entry
  // fails the whole manifest.
  for (std::size_t i = 0; i < files->size(); ++i) {
    auto entry = decode_snapshot_file((*files)[i], i);
    if (!entry) return std::move(entry).take_failure();
    m.files.push_back(std::move(*entry));
  }
  TRY_FIELD(m.completedAt, f.optional_text("completedAt"));
  TRY_FIELD(m.failure, f.optional_text("failure"));
  return m;
}

// A marker with schemaVersion 3 still parses; recover_locked compares the number after loading.
Result<ActiveTransaction> parse_active_transaction(std::string_view text) {
  auto object = read_object(text);
  if (!object) return std::move(object).take_failure();
  Fields f(*object, "");
  ActiveTransaction a;
  TRY_FIELD(a.schemaVersion, f.u8("schemaVersion"));
  TRY_FIELD(a.transactionId, f.text("transactionId"));
  TRY_FIELD(a.manifestPath, f.text("manifestPath"));
  return a;
}

// A missing or null completedAt or failure stays unset and is left out again on the next save.
Result<TransactionSummary> parse_transaction_summary(std::string_view text) {
  auto object = read_object(text);
  if (!object) return std::move(object).take_failure();
  Fields f(*object, "");
  TransactionSummary s;
  TRY_FIELD(s.schemaVersion, f.u8("schemaVersion"));
  TRY_FIELD(s.transactionId, f.text("transactionId"));
  TRY_FIELD(s.operation, f.text("operation"));
  TRY_FIELD(s.status, f.status("status"));
  TRY_FIELD(s.manifestPath, f.text("manifestPath"));
  TRY_FIELD(s.completedAt, f.optional_text("completedAt"));
  TRY_FIELD(s.failure, f.optional_text("failure"));
  return s;
}

#undef TRY_FIELD

Status save_transaction_manifest(const std::filesystem::path& path,
                                 const TransactionManifest& manifest) {
  return write_record(path, manifest_value(manifest));
}

Status save_active_transaction(const std::filesystem::path& path, const ActiveTransaction& marker) {
  return write_record(path, marker_value(marker));
}

Status save_transaction_summary(const std::filesystem::path& path,
                                const TransactionSummary& summary) {
  return write_record(path, summary_value(summary));
}

// Does not compare the id inside with the one the marker gave; recover_locked does that after this
// call.
Result<TransactionManifest> load_transaction_manifest(const std::filesystem::path& path) {
  return load_record<TransactionManifest>(path, parse_transaction_manifest);
}

// manifestPath comes back as stored; recover_locked tests that it lies below the snapshots folder
// before it loads the manifest.
Result<ActiveTransaction> load_active_transaction(const std::filesystem::path& path) {
  return load_record<ActiveTransaction>(path, parse_active_transaction);
}

// load_last_transaction probes the path first, so that an absent summary counts as nothing and not
// as a failure.
Result<TransactionSummary> load_transaction_summary(const std::filesystem::path& path) {
  return load_record<TransactionSummary>(path, parse_transaction_summary);
}

}  // namespace helmwise
