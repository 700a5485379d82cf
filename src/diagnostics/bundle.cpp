/*
 * Gathers system status, the last transaction, folder permissions and recent log lines into a zip
 * of four files and saves it in a downloads folder. The export function collects the inputs, the
 * build function composes and packs them in memory, and the save function writes the result and
 * reads it back. The order inside the build follows from what each file describes: the manifest
 * hashes status and log, the checksums also cover the manifest, and the zip comes last. Details
 * and error fields are masked as the JSON is composed; a failed secret scan of a finished text
 * ends the export.
 */
#include "diagnostics/bundle.h"

#include <zip.h>

#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "common/app_paths.h"
#include "common/atomic_write.h"
#include "common/identifiers.h"
#include "common/secret_envelope.h"
#include "common/time_text.h"
#include "common/url.h"
#include "common/utf8.h"
#include "contracts/error_contract.h"
#include "contracts/recent_log.h"
#include "contracts/redaction.h"
#include "diagnostics/failure_texts.h"
#include "diagnostics/system_status.h"
#include "helmwise/build_config.h"
#include "os/fs.h"
#include "os/machine.h"
#include "setup/gateway_secret.h"
#include "setup/install_state.h"
#include "transactions/recovery.h"

namespace helmwise {
namespace {

// Stands in when there are no lines, so that recent.log is never an entry of zero bytes.
constexpr std::string_view kEmptyLog = "No recent installer logs captured.\n";
// Each upper-case name is followed by its lower-case form, which counts only
// where names are case-sensitive: the HTTP client reads https_proxy too.
constexpr std::array<std::pair<const char*, const char*>, 4> kProxyVariables = {{
    {"HTTP_PROXY", "http_proxy"},
    {"HTTPS_PROXY", "https_proxy"},
    {"ALL_PROXY", "all_proxy"},
    {"NO_PROXY", "no_proxy"},
}};
constexpr std::array<const char*, 3> kCaVariables = {"SSL_CERT_FILE", "REQUESTS_CA_BUNDLE",
                                                     "CURL_CA_BUNDLE"};

// Trims ASCII white space and raises a-z to upper case before the check, so " abc " is judged as
// "ABC". An id that still fails is replaced by a new one, so a bad id does not stop the export.
// Two calls with the same bad id may give different results, which is why the build calls this
// once.
std::string bundle_support_id(std::string_view requested) {
  std::size_t begin = 0, end = requested.size();
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (begin < end && blank(requested[begin])) ++begin;
  while (end > begin && blank(requested[end - 1])) --end;
  std::string id(requested.substr(begin, end - begin));
  for (char& c : id) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return is_valid_support_id(id) ? id : new_support_id();
}

constexpr std::size_t kErrorFieldChars = 64;
constexpr std::string_view kRedactedMarker = "[redacted]";

// Only identifier characters reach the bundle, and no more than 64 of them.
// The page's text is masked first: dropping blanks and cutting would turn
// "Bearer <key>" or a long key into something no pattern knows. A marker is
// kept whole, or left out when it does not fit.
std::string clean_error_field(std::string_view text) {
  const std::string masked = mask_outside_text(text);
  std::string kept;
  for (std::size_t i = 0; i < masked.size() && kept.size() < kErrorFieldChars; ++i) {
    // The marker is matched as a whole before single characters are looked at: its brackets are
    // not allowed characters, and the filter below would leave a bare "redacted".
    if (std::string_view(masked).substr(i, kRedactedMarker.size()) == kRedactedMarker) {
      // The marker has 10 characters: with 54 kept it just fills the limit of 64, with 55 it would
      // make 65. Then the loop ends, and nothing after the marker is taken either.
      if (kept.size() + kRedactedMarker.size() > kErrorFieldChars) break;
      kept += kRedactedMarker;
      // Nine here and one from the loop's own step pass over the marker's ten characters.
      i += kRedactedMarker.size() - 1;
      continue;
    }
    const char c = masked[i];
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '.' || c == '_';
    // Other characters, the bytes of non-ASCII text included, are dropped without a replacement:
    // "E 12/a" becomes "E12a".
    if (allowed) kept.push_back(c);
  }
  return kept;
}

// Scheme, host and explicit port only: the path, query and user info of the
// gateway address stay out of the bundle.
json::Value endpoint_value(const std::optional<std::string>& gateway) {
  if (!gateway) return nullptr;
  auto url = parse_url(*gateway);
  // An address that cannot be parsed, is not HTTP or HTTPS, or has no host gives null, the same as
  // no address at all, so a reader finds either an endpoint object or nothing.
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    return nullptr;
  }
  json::Value endpoint = json::Value::object();
  endpoint["protocol"] = url->scheme;
  endpoint["host"] = url->host;
  // Null when the parsed address carries no port; no default for the scheme is put in its place
  // here.
  endpoint["port"] = json::or_null(url->port);
  return endpoint;
}

json::Value present_variables(std::span<const char* const> names) {
  // Starts as an array so that a system with none of the variables set shows an empty list and not
  // null. The names keep the order of the table.
  json::Value present = json::Value::array();
  for (const char* name : names) {
    if (os::get_env(name)) present.push_back(name);
  }
  return present;
}

json::Value present_proxy_variables() {
  // Where names ignore case, both spellings reach the same variable, and asking for the second
  // would list it twice. Where case counts, HTTP_PROXY and http_proxy are two variables and both
  // can appear.
  const bool lower_case_counts = os::environment_names_case_sensitive();
  json::Value present = json::Value::array();
  for (const auto& [upper, lower] : kProxyVariables) {
    if (os::get_env(upper)) present.push_back(upper);
    if (lower_case_counts && os::get_env(lower)) present.push_back(lower);
  }
  return present;
}

json::Value helmwise_value(const SystemOverview& overview, std::string_view version) {
  json::Value helmwise = json::Value::object();
  helmwise["version"] = version;
  helmwise["platform"] = overview.platform;
  helmwise["architecture"] = overview.architecture;
  return helmwise;
}

// The detail quotes what was found on disk: masked.
json::Value official_app_value(const OfficialAppStatus& status) {
  json::Value app = json::Value::object();
  app["state"] = status.state;
  app["installed"] = status.installed;
  app["trusted"] = status.trusted;
  app["source"] = status.source;
  // An absent version becomes null and the key stays, so a reader can rely on the same set of
  // keys.
  app["version"] = json::or_null(status.version);
  app["detail"] = redact_sensitive_text(status.detail);
  return app;
}

json::Value config_value(const ConfigStatus& status) {
  json::Value config = json::Value::object();
  config["state"] = status.state;
  config["effectiveSource"] = status.effectiveSource;
  config["backupAvailable"] = status.backupAvailable;
  config["lastTransactionId"] = json::or_null(status.lastTransactionId);
  return config;
}

// The gateway's answer is masked and its address cut to the endpoint.
json::Value router_value(const RouterStatus& status) {
  json::Value router = json::Value::object();
  router["state"] = status.state;
  router["reachable"] = status.reachable;
  router["endpoint"] = endpoint_value(status.gateway);
  router["result"] = redact_sensitive_text(status.detail);
  router["lastVerifiedAt"] = json::or_null(status.lastVerifiedAt);
  return router;
}

// Names of the variables set, never their values.
json::Value environment_value(const InstallPermissions& permissions) {
  json::Value flags = json::Value::object();
  flags["configParentExists"] = permissions.configParentExists;
  flags["configParentReadOnly"] = permissions.configParentReadOnly;
  flags["installRootExists"] = permissions.installRootExists;
  flags["installRootReadOnly"] = permissions.installRootReadOnly;
  json::Value environment = json::Value::object();
  environment["proxyVariablesPresent"] = present_proxy_variables();
  environment["caVariablesPresent"] = present_variables(kCaVariables);
  environment["permissions"] = std::move(flags);
  return environment;
}

json::Value last_transaction_value(const std::optional<TransactionSummary>& last_transaction) {
  // Null is also what a record that could not be loaded comes to, since the export passes on a
  // failed load as no transaction.
  if (!last_transaction) return nullptr;
  json::Value transaction = json::Value::object();
  transaction["transactionId"] = last_transaction->transactionId;
  transaction["operation"] = last_transaction->operation;
  transaction["status"] = transaction_status_text(last_transaction->status);
  transaction["completedAt"] = json::or_null(last_transaction->completedAt);
  // Both arms are made json::Value because a conditional needs one common type, which a string and
  // nullptr do not have.
  transaction["failure"] = last_transaction->failure
                               ? json::Value(redact_sensitive_text(*last_transaction->failure))
                               : json::Value(nullptr);
  return transaction;
}

// The error the page reports, cleaned; null when it reports none.
json::Value last_error_value(const DiagnosticExportRequest& request) {
  std::string code = clean_error_field(request.errorCode);
  std::string stage = clean_error_field(request.errorStage);
  std::string action = clean_error_field(request.suggestedAction);
  // Tested after the cleaning: a request whose fields hold only dropped characters, such as "!!!",
  // counts as reporting no error. When just one field has text, the others appear as empty
  // strings.
  if (code.empty() && stage.empty() && action.empty()) return nullptr;
  json::Value last_error = json::Value::object();
  last_error["code"] = code;
  last_error["stage"] = stage;
  last_error["suggestedAction"] = action;
  return last_error;
}

// Composes status.json from the sections above. The support id, version and time are passed in and
// not worked out here, because the manifest must carry the same ones.
json::Value status_value(const SystemOverview& overview,
                         const std::optional<TransactionSummary>& last_transaction,
                         const InstallPermissions& permissions,
                         const DiagnosticExportRequest& request, std::string_view support_id,
                         std::string_view version, std::string_view exported_at) {
  json::Value status = json::Value::object();
  status["schemaVersion"] = 1;
  status["supportId"] = support_id;
  status["generatedAt"] = exported_at;
  status["helmwise"] = helmwise_value(overview, version);
  status["officialApp"] = official_app_value(overview.app);
  status["config"] = config_value(overview.config);
  status["router"] = router_value(overview.router);
  status["environment"] = environment_value(permissions);
  status["lastTransaction"] = last_transaction_value(last_transaction);
  status["lastError"] = last_error_value(request);
  return status;
}

// Turns an exception from dump into a failure, so that callers deal with one kind of error and can
// pass it on like the others.
Result<std::string> pretty_json(const json::Value& value) {
  try {
    return value.dump(2);
  } catch (const std::exception& e) {
    return failure(kDiagnosticJsonFailed + std::string(e.what()));
  }
}

std::string recent_log_text() {
  // The text is made from one snapshot and then kept: lines logged while the bundle is being built
  // cannot alter bytes that have already been scanned and hashed.
  std::vector<std::string> lines = recent_log_snapshot();
  if (lines.empty()) return std::string(kEmptyLog);
  std::string text;
  // Lines are stored with their own line feed; a line without one (a cut
  // line) gets it here, so each ends with exactly one.
  for (const std::string& line : lines) {
    text += line;
    // The test for an empty line must come first, since back() on an empty string is undefined.
    // Such a line comes out as a single line feed.
    if (line.empty() || line.back() != '\n') text += '\n';
  }
  return text;
}

// Size and hash are those of the uncompressed bytes, so they can be compared with the file after
// unpacking.
json::Value file_entry(std::string_view name, std::string_view bytes) {
  json::Value entry = json::Value::object();
  entry["name"] = name;
  entry["bytes"] = static_cast<std::uint64_t>(bytes.size());
  entry["sha256"] = sha256_hex(bytes);
  return entry;
}

// Copies the message, which belongs to the archive: callers must take it before zip_discard frees
// the archive.
std::string zip_error_text(zip_t* archive) { return zip_strerror(archive); }

// Copies the message before zip_error_fini releases the memory behind it. The error is spent
// afterwards and needs a new init before any further use.
std::string zip_error_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

// zlib's default level; libzip's own default would be the slowest, 9.
constexpr zip_uint32_t kDeflateDefaultLevel = 6;
// The DOS date of 1980-01-01: day 1, month 1, year 0 (counted from 1980).
constexpr zip_uint16_t kDosDate19800101 = (0 << 9) | (1 << 5) | 1;
// With the fixed date above, entry time stamps do not depend on the clock; the time of the export
// is found in the JSON files.
constexpr zip_uint16_t kDosMidnight = 0;
// A regular file (S_IFREG) readable and writable by its owner only, in the
// high half of the external attributes as Unix archivers expect.
constexpr zip_uint32_t kUnixMode0600 = (0100000u | 0600u) << 16;

}  // namespace

json::Value to_json_value(const DiagnosticExportResult& result) {
  json::Value value = json::Value::object();
  value["fileName"] = result.fileName;
  value["contentBase64"] = result.contentBase64;
  value["byteLength"] = result.byteLength;
  value["sha256"] = result.sha256;
  value["supportId"] = result.supportId;
  value["savedPath"] = result.savedPath;
  return value;
}

// Builds the archive in a libzip memory buffer. Adding an entry only records it: the data is read,
// compressed and written in zip_close, after which the buffer is opened again and copied out. Any
// failure before that discards the archive, so no partial zip is returned.
Result<std::string> zip_diagnostic_bundle(const DiagnosticBundleFiles& files) {
  const std::array<std::pair<const char*, const std::string*>, 4> entries = {{
      {"manifest.json", &files.manifest},
      {"status.json", &files.status},
      {"recent.log", &files.recentLog},
      {"checksums.txt", &files.checksums},
  }};

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) return failure(kBundleFinishFailed + std::string(zip_error_text(&error)));
  // Kept past zip_close, which writes the archive into it.
  zip_source_keep(buffer);
  // Drops the reference taken by zip_source_keep whichever way the function returns; the archive
  // gives up its own when it is closed or discarded.
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> buffer_owner(buffer, zip_source_free);

  // ZIP_TRUNCATE starts an empty archive whatever the source holds, so the empty buffer is not
  // read as an existing zip.
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!archive) return failure(kBundleFinishFailed + std::string(zip_error_text(&error)));

  for (const auto& [name, bytes] : entries) {
    // The bytes outlive zip_close: they belong to `files`.
    zip_source_t* data = zip_source_buffer(archive, bytes->data(), bytes->size(), 0);
    if (!data) {
      std::string text = zip_error_text(archive);
      zip_discard(archive);
      return failure(kBundleEntryWriteFailed + text);
    }
    zip_int64_t index = zip_file_add(archive, name, data, ZIP_FL_ENC_UTF_8);
    // After a failed add the data source still belongs to this function and must be freed here.
    // After a successful one the archive owns it, which is why the later failures only discard the
    // archive.
    if (index < 0) {
      std::string text = zip_error_text(archive);
      zip_source_free(data);
      zip_discard(archive);
      return failure(kBundleEntryCreateFailed + text);
    }
    auto at = static_cast<zip_uint64_t>(index);
    // These settings must be made before the close, which writes the entry headers. The Unix
    // system id tells readers to take the upper 16 bits of the attributes as a file mode, here
    // 0100600.
    if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, kDeflateDefaultLevel) < 0 ||
        zip_file_set_dostime(archive, at, kDosMidnight, kDosDate19800101, 0) < 0 ||
        zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, kUnixMode0600) < 0) {
      std::string text = zip_error_text(archive);
      zip_discard(archive);
      return failure(kBundleEntryCreateFailed + text);
    }
  }
  // A failed close leaves the archive open, so it still has to be discarded. After a successful
  // one the archive pointer is dead and only `buffer` may be used.
  if (zip_close(archive) < 0) {
    std::string text = zip_error_text(archive);
    zip_discard(archive);
    return failure(kBundleFinishFailed + text);
  }

  zip_stat_t stat;
  zip_stat_init(&stat);
  // The size is known only now that the archive is written, and the source must be open before it
  // can be read. Errors come from the buffer here, the archive being gone.
  if (zip_source_stat(buffer, &stat) < 0 || zip_source_open(buffer) < 0) {
    return failure(kBundleFinishFailed + std::string(zip_error_strerror(zip_source_error(buffer))));
  }
  std::string bytes(static_cast<std::size_t>(stat.size), '\0');
  zip_int64_t read = zip_source_read(buffer, bytes.data(), bytes.size());
  zip_source_close(buffer);
  // One read has to deliver everything: if the size is 5000 and the read gives 4096, the result is
  // a failure and not a cut archive.
  if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) {
    return failure(kBundleFinishFailed + std::string(kBundleReadBackShort));
  }
  return bytes;
}

// Lists status.json and recent.log only: a manifest cannot hold its own hash, and checksums.txt is
// made from the manifest afterwards.
Result<std::string> diagnostic_manifest(const SystemOverview& overview, std::string_view support_id,
                                        std::string_view version, std::string_view exported_at,
                                        std::string_view status, std::string_view recent_log) {
  json::Value manifest = json::Value::object();
  manifest["schemaVersion"] = 1;
  manifest["supportId"] = support_id;
  manifest["createdAt"] = exported_at;
  manifest["helmwiseVersion"] = version;
  manifest["platform"] = overview.platform;
  manifest["architecture"] = overview.architecture;
  manifest["files"] =
      json::Value::array({file_entry("status.json", status), file_entry("recent.log", recent_log)});
  auto text = pretty_json(manifest);
  if (!text) return text;
  // Scanned where it is made, so that no caller receives a manifest that has not passed.
  if (Status scanned = scan_bundle_for_secrets("manifest.json", *text); !scanned) {
    return std::move(scanned).take_failure();
  }
  return text;
}

// Makes the bundle in memory from the values passed in. It leaves savedPath alone, which
// save_diagnostic_bundle fills once the file is on disk.
Result<DiagnosticExportResult> build_diagnostic_bundle(
    const SystemOverview& overview, const std::optional<TransactionSummary>& last_transaction,
    const InstallPermissions& permissions, const DiagnosticExportRequest& request,
    std::string_view version, std::string_view exported_at) {
  // Settled first, because the status, the manifest and the file name must all carry one id, and
  // it may differ from the one requested.
  std::string support_id = bundle_support_id(request.supportId);
  DiagnosticBundleFiles files;
  files.recentLog = recent_log_text();

  auto status = pretty_json(status_value(overview, last_transaction, permissions, request,
                                         support_id, version, exported_at));
  if (!status) return std::move(status).take_failure();
  files.status = std::move(*status);

  // The scans see the final texts, after masking and before anything is hashed or packed. A failed
  // scan ends the build; nothing is cut out of the text to let it pass.
  if (Status scanned = scan_bundle_for_secrets("status.json", files.status); !scanned) {
    return std::move(scanned).take_failure();
  }
  if (Status scanned = scan_bundle_for_secrets("recent.log", files.recentLog); !scanned) {
    return std::move(scanned).take_failure();
  }

  auto manifest_text = diagnostic_manifest(overview, support_id, version, exported_at, files.status,
                                           files.recentLog);
  if (!manifest_text) return std::move(manifest_text).take_failure();
  files.manifest = std::move(*manifest_text);

  // Hash, two spaces and name is the layout that sha256sum -c reads, so the unpacked files can be
  // checked with it. The bytes hashed here must be the ones packed below: a later change to any of
  // the three files would make its line wrong.
  files.checksums = sha256_hex(files.manifest) + "  manifest.json\n" + sha256_hex(files.status) +
                    "  status.json\n" + sha256_hex(files.recentLog) + "  recent.log\n";

  auto archive = zip_diagnostic_bundle(files);
  if (!archive) return std::move(archive).take_failure();

  DiagnosticExportResult result;
  // Must keep the form that is_bundle_file_name accepts; with another prefix or suffix, the
  // clean-up before a save would no longer know the temporary files of these bundles.
  result.fileName = "diagnostics-" + support_id + ".zip";
  result.contentBase64 = base64_encode(*archive);
  // Counts the bytes of the zip, not of its Base64 text, which is about a third longer. The hash
  // below is of the same bytes.
  result.byteLength = archive->size();
  result.sha256 = sha256_hex(*archive);
  // Moved last, since the file name above still needs it.
  result.supportId = std::move(support_id);
  return result;
}

InstallPermissions check_install_permissions(const std::filesystem::path& codex_config_path,
                                             const std::filesystem::path& state_dir) {
  // A folder counts as read-only when its owner may not write into it, the
  // nearest this system has to the read-only attribute.
  auto probe = [](const std::filesystem::path& folder) -> std::pair<bool, bool> {
    // A config path without a folder part, such as "config.toml", has an empty parent, which is
    // reported as neither existing nor read-only.
    if (folder.empty()) return {false, false};
    auto found = os::probe_path(folder);
    // A probe that fails gives the same answer as a missing folder, so a false "exists" can also
    // mean that the folder could not be looked at.
    if (!found || found->kind == os::PathKind::missing) return {false, false};
    // Only the owner's write bit counts: mode 0555 is read-only and 0755 is not, whatever group
    // and others may do.
    return {true, (found->mode & 0200u) == 0};
  };
  InstallPermissions flags;
  // The order in tie must match the pair, existence first: both are bool, so a swap would compile
  // and report the wrong flags.
  std::tie(flags.configParentExists, flags.configParentReadOnly) =
      probe(codex_config_path.parent_path());
  std::tie(flags.installRootExists, flags.installRootReadOnly) = probe(state_dir);
  return flags;
}

namespace {
// The names the export gives its bundles: "diagnostics-<support id>.zip".
bool is_bundle_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = "diagnostics-";
  constexpr std::string_view kSuffix = ".zip";
  // The two fixed parts have 12 and 4 characters, so a name needs at least 17. This asks for an id
  // of one character or more and keeps the subtraction below from going under zero.
  return name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix) &&
         is_valid_support_id(
             name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
}
}  // namespace

// Compares size and hash twice, on the decoded bytes before the write and on the file after it.
// The result is changed only at the end, so a failed save leaves savedPath as it was.
Status save_diagnostic_bundle(DiagnosticExportResult& result,
                              const std::filesystem::path& downloads_dir) {
  if (Status made = os::create_private_folders(downloads_dir); !made) {
    return failure(kDownloadsFolderFailed + made.error());
  }
  // What an earlier save that a kill cut short left beside its bundle; the
  // user's own files are never of this form.
  (void)remove_stale_temp_files(downloads_dir, is_bundle_file_name);
  // The Base64 text is the only copy of the zip that the result carries, so checking the decoded
  // bytes checks that text as well.
  auto bytes = base64_decode_strict(result.contentBase64);
  if (!bytes) return failure(kBundleEncodingInvalid);
  if (bytes->size() != result.byteLength || sha256_hex(*bytes) != result.sha256) {
    return failure(kBundleCheckBeforeWriteFailed);
  }
  // The name is joined as it stands and must be a bare file name: an absolute path would take the
  // place of the folder.
  std::filesystem::path target = downloads_dir / result.fileName;
  // Exports with one support id save under one name: held over the write and
  // the read-back, so that the read-back meets this save's own file and not
  // one another export put there in between.
  static std::mutex save_lock;
  std::lock_guard hold(save_lock);
  // The bundle is handed on: a link planted at its name is replaced, never
  // written through, and the file is the user's alone.
  if (Status written = write_private_file_atomically(target, *bytes); !written) return written;

  // Read again through the path and not compared from memory, so that a short or altered file is
  // noticed before its path is reported.
  auto saved = os::read_file(target);
  if (!saved) return failure(kSavedBundleReadFailed + saved.error());
  if (saved->size() != result.byteLength || sha256_hex(*saved) != result.sha256) {
    return failure(kBundleCheckAfterWriteFailed);
  }
  // A Linux path may hold bytes that are not UTF-8, while this text goes into JSON; for such a
  // folder the reported path can differ from the real one.
  result.savedPath = to_valid_utf8(target.string());
  return {};
}

// Runs the whole export. System status, application paths and the time are required, and a failure
// in one of them ends it; the install state, the gateway key and the last transaction are
// optional, and the export goes on without them.
Result<DiagnosticExportResult> export_diagnostic_bundle(
    const DiagnosticExportRequest& request, const std::filesystem::path& downloads_dir) {
  auto overview = build_system_status();
  if (!overview) return std::move(overview).take_failure();
  auto paths = resolve_app_paths();
  if (!paths) return std::move(paths).take_failure();
  // The status read used the saved gateway key; the request's fields are
  // masked with it held.
  HeldSecrets held;
  // With no readable state or key there is nothing to hold, and masking goes on without it. `held`
  // is declared outside these blocks so that it lasts until the bundle is built.
  if (auto state = read_install_state(paths->stateDir)) {
    if (auto key = resolve_gateway_secret(state->tokenMode, state->keyPath, state->secretStorage)) {
      held.hold(*key);
    }
  }
  std::optional<TransactionSummary> last_transaction;
  // A failed load only leaves this section null, so damage to the record does not prevent a report
  // about it.
  if (auto loaded = load_last_transaction(paths->stateDir); loaded) {
    last_transaction = std::move(*loaded);
  }
  InstallPermissions permissions =
      check_install_permissions(paths->codexConfigPath, paths->stateDir);
  // Taken once, so that generatedAt in the status and createdAt in the manifest are the same text.
  auto exported_at = now_rfc3339();
  if (!exported_at) return std::move(exported_at).take_failure();

  auto result = build_diagnostic_bundle(*overview, last_transaction, permissions, request,
                                        build::kVersion, *exported_at);
  if (!result) return result;
  // A bundle that was built but could not be saved is not returned: the caller gets the failure
  // alone.
  if (Status saved = save_diagnostic_bundle(*result, downloads_dir); !saved) {
    return std::move(saved).take_failure();
  }
  return result;
}

}  // namespace helmwise
