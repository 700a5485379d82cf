/*
 * Keeps the platform login in one sealed file and stops a late write from bringing it back after a
 * logout. Saving turns the session into JSON, seals it in an envelope and writes that under a
 * lock; loading goes the other way and gives nothing as soon as one step fails. The lock and its
 * generation counter are shared by the whole process: a delete raises the counter, and a save that
 * carries an older number is refused. The field tables give the profile its two spellings,
 * snake_case from the platform and camelCase for the file and the page.
 */
#include "platform/session.h"

#include <exception>
#include <mutex>

#include "common/atomic_write.h"
#include "common/record_fields.h"
#include "common/secret_envelope.h"
#include "common/state_read.h"
#include "common/utf8.h"
#include "os/fs.h"
#include "platform/account.h"
#include "platform/failure_texts.h"

namespace helmwise {
namespace {

constexpr const char* kFileName = "platform-session.json";
// Goes into the envelope on save and is compared on load, so with another value here the session
// files already stored would count as no login.
constexpr const char* kKind = "platformSession";
constexpr const char* kSlotPrefix = "platform-session-";

using json::field;
using json::Need;

constexpr auto kWireFields = json::record(
    "PlatformProfileWire", field("id", &PlatformProfileWire::id, Need::Required),
    field("email", &PlatformProfileWire::email, Need::Required),
    field("name", &PlatformProfileWire::name), field("plan", &PlatformProfileWire::plan),
    field("plan_expires_at", &PlatformProfileWire::plan_expires_at),
    field("referral_code", &PlatformProfileWire::referral_code));

// Also the page's and the session file's form.
constexpr auto kV1Fields =
    json::record("PlatformProfileV1", field("id", &PlatformProfileV1::id, Need::Required),
                 field("email", &PlatformProfileV1::email, Need::Required),
                 field("name", &PlatformProfileV1::name), field("plan", &PlatformProfileV1::plan),
                 field("planExpiresAt", &PlatformProfileV1::planExpiresAt),
                 field("referralCode", &PlatformProfileV1::referralCode));

// Used for writing only. decode_session looks up the same two keys by hand, so a key renamed here
// has to be renamed there too.
constexpr auto kSessionFields =
    json::record("PlatformSession", field("token", &PlatformSession::token),
                 field("profile", &PlatformSession::profile));

std::optional<PlatformSession> decode_session(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  auto token = value->find("token");
  auto profile = value->find("profile");
  // The type is checked first because get<std::string>() throws on a value that is not a string. A
  // blank token still passes here; load_platform_session turns it away.
  if (token == value->end() || !token->is_string() || profile == value->end()) {
    return std::nullopt;
  }
  auto decoded = decode_platform_profile_v1(*profile);
  if (!decoded) return std::nullopt;
  return PlatformSession{token->get<std::string>(), std::move(*decoded)};
}

// Writers and deletes of the session file take this lock; a delete moves the
// generation on, so a writer that started before it knows it is late.
struct SessionFileLock {
  std::mutex mutex;
  std::uint64_t generation = 0;
};

SessionFileLock& session_file_lock() {
  // Built once, on first use, even if several threads arrive together. The counter is not stored,
  // so it starts at 0 in each process and a number means nothing outside the process that took it.
  static SessionFileLock lock;
  return lock;
}

}  // namespace

PlatformProfileV1 to_profile_v1(PlatformProfileWire wire) {
  // Values are matched by position, so they must follow the member order of PlatformProfileV1; two
  // strings swapped here would still compile.
  return PlatformProfileV1{
      std::move(wire.id),   std::move(wire.email),           std::move(wire.name),
      std::move(wire.plan), std::move(wire.plan_expires_at), std::move(wire.referral_code)};
}

Result<PlatformProfileWire> decode_platform_profile_wire(const json::Value& value) {
  return json::read_record(value, kWireFields);
}

Result<PlatformProfileV1> decode_platform_profile_v1(const json::Value& value) {
  return json::read_record(value, kV1Fields);
}

json::Value to_json_value(const PlatformProfileV1& profile) {
  return json::write(profile, kV1Fields);
}

std::uint64_t platform_session_generation() {
  SessionFileLock& lock = session_file_lock();
  std::lock_guard<std::mutex> guard(lock.mutex);
  return lock.generation;
}

Status save_platform_session(const std::filesystem::path& state_dir, const PlatformSession& session,
                             std::uint64_t generation) {
  std::string plain;
  try {
    // dump() throws when a string is not valid UTF-8; the catch turns that into an ordinary
    // failure before the file is touched.
    plain = json::write(session, kSessionFields).dump();
  } catch (const std::exception& e) {
    return failure(kSessionJsonFailed + std::string(e.what()));
  }

  // Sealing comes before the lock is taken, so a logout does not have to wait for it.
  auto envelope = seal_secret_envelope(kKind, secret_envelope_slot(kSlotPrefix, state_dir), plain);
  if (!envelope) return failure(kSessionSealFailed + envelope.error());
  auto bytes = write_secret_envelope(*envelope);
  if (!bytes) return failure(kSessionEnvelopeFailed + bytes.error());

  SessionFileLock& lock = session_file_lock();
  std::lock_guard<std::mutex> guard(lock.mutex);
  // Compared under the lock that is then held through the write. Say a save took generation 4 and
  // a logout follows: the counter is 5, 4 != 5, and nothing is written. A logout that comes after
  // this check waits for the lock and then removes the file just written.
  if (lock.generation != generation)
    return failure(kSessionSaveFailed + std::string(kPlatformLoggedOut));

  Status made;
  // A non-zero code from fault_for takes the place of creating the folder, and both outcomes meet
  // in the same check below.
  if (int injected = os::fault_for("mkdir", state_dir)) {
    made = failure(os::error_text(injected));
  } else {
    made = os::create_private_folders(state_dir);
  }
  if (!made) return failure(kRuntimeFolderFailed + made.error());

  if (Status written = write_file_atomically(state_dir / kFileName, *bytes); !written) {
    return failure(kSessionSaveFailed + written.error());
  }
  // A save leaves the generation as it is, so two saves that took the same number both pass and
  // the later one stays.
  return {};
}

std::optional<PlatformSession> load_platform_session(const std::filesystem::path& state_dir) {
  auto bytes = read_state_file(state_dir / kFileName, kRecordCap);
  if (!bytes) return std::nullopt;
  auto envelope = read_secret_envelope(*bytes);
  if (!envelope || envelope->kind != kKind) return std::nullopt;
  // Only a payload carried in the envelope itself is opened here; a "keychain" envelope, or one
  // without a payload, counts as no login.
  if (envelope->storage == "keychain" || !envelope->payload) return std::nullopt;
  auto opened = open_secret_payload(*envelope->payload, envelope->storage);
  if (!opened) return std::nullopt;
  auto session = decode_session(*opened);
  // Trimming serves this test only: a token of nothing but white space is no login, while any
  // other is returned with its surrounding spaces.
  if (!session || trim_unicode(session->token).empty()) return std::nullopt;
  return session;
}

void delete_platform_session(const std::filesystem::path& state_dir) {
  SessionFileLock& lock = session_file_lock();
  std::lock_guard<std::mutex> guard(lock.mutex);
  // Raised before the removal and whatever its outcome, so saves already under way are refused
  // even if there was no file to remove.
  ++lock.generation;
  (void)os::remove_entry(state_dir / kFileName);
}

PlatformResult<PlatformSession> require_platform_session(const std::filesystem::path& state_dir) {
  auto session = load_platform_session(state_dir);
  // Whatever kept the session from loading, the caller gets the same login-required text.
  if (!session) return PlatformRequestError{std::string(kPlatformLoginRequired), false};
  return std::move(*session);
}

}  // namespace helmwise
