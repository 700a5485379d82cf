// The key order of every record written from a field list. The declared
// order is the wire order, so a field moved or added in a list shows here;
// a field declared twice in a list does not compile. Then how a list reads a
// platform reply under the names the reply uses.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "appearance/appearance_state.h"
#include "appearance/art_colors.h"
#include "appearance/gallery.h"
#include "appearance/presets.h"
#include "appearance/theme_image.h"
#include "codex_account/account_snapshot.h"
#include "codex_account/account_status.h"
#include "codex_account/codex_auth.h"
#include "codex_account/connectivity.h"
#include "codex_account/local_data.h"
#include "codex_account/usage.h"
#include "common/record_fields.h"
#include "common/secret_envelope.h"
#include "contracts/error_contract.h"
#include "contracts/results.h"
#include "contracts/run_records.h"
#include "platform/account.h"
#include "platform/payments.h"
#include "platform/plans.h"
#include "platform/session.h"
#include "platform/usage.h"
#include "setup/install_state.h"
#include "updater/update_receipt.h"
#include "updater/update_status.h"

namespace helmwise {
namespace {

// One row of the key order table: a record already turned into JSON, next to the keys it should
// show. Holding the finished value instead of the record lets unrelated types share one list and
// one loop, whether they become JSON directly or only as file text that is parsed again.
struct Written {
  // Printed on failure, since a bare list of keys does not tell which row it belongs to. Nothing
  // checks the label, so a new row must be given the right name by hand.
  const char* record;
  json::Value value;
  // The list must be complete and in order: id and name alone would not match a RecentThread,
  // which also writes updatedAt, and neither would the same three keys in another order.
  std::vector<std::string> keys;
};

// Collects the names of one object level in the order the value iterates them, which for
// json::Value is insertion order, not alphabetical. Keys inside nested objects are not visited, so
// a record that sits in another record needs a row of its own to be covered.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  // Only the name is kept. Changing a field's default therefore does not disturb the key order
  // test as long as the key is still written.
  for (const auto& [key, _] : v.items()) out.push_back(key);
  return out;
}

// Most rows take a default record, so the expected lists also show that fields nobody has set
// still get their key. Some records are reached through their parent: PlatformUsageV1 gets one
// default entry in models, and element 0 of the written array serves as the PlatformUsageModelV1
// row. With no entry there would be no element 0 to look at. The usage day, invitee and commission
// rows work the same way.
std::vector<Written> written_records() {
  // Records saved as text go through their writer and are parsed back, so the order checked is
  // that of the text; this needs json::parse to keep key order. Those rows dereference the results
  // at once and so count on the record being writable. The InstallState row sets seven members by
  // name. C++ wants such initializers in declaration order, so moving those members in the struct
  // means reordering them here too.
  return {
      {"ErrorContract",
       to_json_value(ErrorContract{}),
       {"schemaVersion", "code", "stage", "title", "message", "recoverable", "suggestedAction",
        "supportId", "technical"}},
      {"StageEvent",
       to_json_value(StageEvent{}),
       {"schemaVersion", "operationId", "stage", "label", "status", "message", "current", "total",
        "cancellable", "recoverable", "details"}},
      {"OperationResult",
       to_json_value(OperationResult{}),
       {"schemaVersion", "operationId", "success", "code", "summary", "stages", "error"}},
      {"ModelPriceV1", to_json_value(ModelPriceV1{}), {"inputPerK", "outputPerK"}},
      {"ModelDiscoveryResult",
       to_json_value(ModelDiscoveryResult{}),
       {"gateway", "models", "modelInputModalities", "modelPrices", "usedSavedKey", "message"}},
      {"RestoreResult", to_json_value(RestoreResult{}), {"restoredFrom", "message"}},
      {"DisconnectResult", to_json_value(DisconnectResult{}), {"changed", "message"}},
      {"LifecycleStatus",
       to_json_value(LifecycleStatus{}),
       {"schemaVersion", "helmwiseUninstallMode", "helmwiseUninstallAvailable",
        "managedConfigPresent", "preHelmwiseConfigRestorable", "helmwiseDataPresent",
        "officialAppInstalled", "officialAppTrusted", "dataRemovalBlocked",
        "defaultPreservesConfig", "defaultPreservesData", "defaultPreservesOfficialApp"}},
      {"LifecyclePresence",
       to_json_value(LifecyclePresence{}),
       {"managedConfigPresent", "helmwiseDataPresent", "officialAppInstalled"}},
      {"LifecycleActionResult",
       to_json_value(LifecycleActionResult{}),
       {"schemaVersion", "actionId", "status", "changed", "appExitRequested", "summary", "before",
        "after"}},
      {"AccountSnapshotV1",
       to_json_value(AccountSnapshotV1{}),
       {"schemaVersion", "importedAt", "email", "name", "planType", "accountId", "usage"}},
      {"CodexAccountStatus",
       to_json_value(CodexAccountStatus{}),
       {"schemaVersion", "loginState", "authMode", "authPath", "lastRefresh", "profile", "snapshot",
        "snapshotPath", "localData", "message"}},
      {"CodexAccountProfile",
       to_json_value(CodexAccountProfile{}),
       {"email", "name", "planType", "accountId", "tokenExpiresAt"}},
      {"EndpointProbe",
       to_json_value(EndpointProbe{}),
       {"label", "host", "state", "httpCode", "latencyMs", "detail"}},
      {"CodexConnectivityReport",
       to_json_value(CodexConnectivityReport{}),
       {"schemaVersion", "checkedAt", "overall", "message", "usageEndpoint", "authEndpoint"}},
      {"RecentThread", to_json_value(RecentThread{}), {"id", "name", "updatedAt"}},
      {"CodexLocalData",
       to_json_value(CodexLocalData{}),
       {"sessionCount", "archivedSessionCount", "latestSessionAt", "recentThreads", "totalBytes",
        "sessionsBytes", "logsBytes", "codexHome"}},
      {"UsageWindowV1",
       to_json_value(UsageWindowV1{}),
       {"usedPercent", "limitWindowSeconds", "resetAfterSeconds", "resetAt"}},
      {"UsageCreditsV1", to_json_value(UsageCreditsV1{}), {"hasCredits", "unlimited", "balance"}},
      {"AccountUsageV1",
       to_json_value(AccountUsageV1{}),
       {"fetchedAt", "allowed", "limitReached", "primaryWindow", "secondaryWindow", "credits"}},
      {"PlatformAccountStatus",
       to_json_value(PlatformAccountStatus{}),
       {"schemaVersion", "loggedIn", "apiBase", "gatewayBase", "profile", "referrals", "usage",
        "token", "message"}},
      {"RechargeTiersV1",
       to_json_value(RechargeTiersV1{}),
       {"tiersCents", "minCents", "maxCents", "creditsPerYuan"}},
      {"PlatformPaymentOrder",
       to_json_value(PlatformPaymentOrder{}),
       {"outTradeNo", "codeUrl", "amountCents", "credits", "status", "paidAt"}},
      {"PlatformPlanV1",
       to_json_value(PlatformPlanV1{}),
       {"id", "name", "description", "dailyQuota", "dailyTokens", "monthlyCredits"}},
      {"PlatformUpgradeResult",
       to_json_value(PlatformUpgradeResult{}),
       {"profile", "balance", "charged"}},
      {"PlatformProfileV1",
       to_json_value(PlatformProfileV1{}),
       {"id", "email", "name", "plan", "planExpiresAt", "referralCode"}},
      {"PlatformUsageV1",
       to_json_value(PlatformUsageV1{}),
       {"day", "used", "limit", "tokensUsed", "tokensLimit", "balance", "models", "daily"}},
      {"PlatformUsageModelV1",
       to_json_value(PlatformUsageV1{.models = {{}}})["models"][0],
       {"model", "requests", "inputTokens", "outputTokens"}},
      {"PlatformUsageDayV1",
       to_json_value(PlatformUsageV1{.daily = {{}}})["daily"][0],
       {"day", "requests", "tokens"}},
      {"PlatformReferralsV1",
       to_json_value(PlatformReferralsV1{}),
       {"code", "inviteeCount", "pendingAmountCents", "settledAmountCents", "rebateRate",
        "invitees", "commissions"}},
      {"PlatformInviteeV1",
       to_json_value(PlatformReferralsV1{.invitees = {{}}})["invitees"][0],
       {"id", "email", "name", "plan", "createdAt"}},
      {"PlatformCommissionV1",
       to_json_value(PlatformReferralsV1{.commissions = {{}}})["commissions"][0],
       {"id", "inviteeId", "plan", "amountCents", "rechargeAmountCents", "status", "createdAt",
        "settledAt"}},
      {"UpdateReceiptSummary",
       to_json_value(UpdateReceiptSummary{}),
       {"fromVersion", "toVersion", "status", "startedAt", "completedAt"}},
      {"UpdateStatus",
       to_json_value(UpdateStatus{}),
       {"schemaVersion",  "phase",           "currentVersion",   "channel",         "platform",
        "architecture",   "configured",      "availableVersion", "releaseNotes",    "publishedAt",
        "checkedAt",      "downloadedBytes", "totalBytes",       "progressPercent", "verification",
        "canCheck",       "canDownload",     "canInstall",       "requiresRestart", "blockerCode",
        "blockerMessage", "lastUpdate"}},
      {"UpdateReceiptV1",
       *json::parse(update_receipt_text(UpdateReceiptV1{})),
       {"schemaVersion", "fromVersion", "toVersion", "status", "startedAt", "completedAt"}},
      {"AppearanceStatus",
       appearance::to_json_value(appearance::AppearanceStatus{}),
       {"supported", "selectedTheme", "active", "requiresRestart", "customThemeReady",
        "customThemeName", "message"}},
      {"AppearanceState",
       *json::parse(*appearance::write_appearance_state(appearance::AppearanceState{})),
       {"version", "selectedTheme", "port", "appliedAt"}},
      {"ArtThemeMeta",
       appearance::art_theme_meta_value(appearance::ArtThemeMeta{}),
       {"name", "author", "license", "appearance", "focusX", "focusY", "colors", "storedFile",
        "mime"}},
      {"ArtColors",
       appearance::art_colors_value(appearance::ArtColors{}),
       {"background", "panel", "panelAlt", "accent", "highlight", "text", "muted", "line"}},
      {"GalleryTheme",
       appearance::gallery_theme_value(appearance::GalleryTheme{}),
       {"versionId", "themeId", "name", "author", "license", "downloads", "packageBytes",
        "appearance", "colors", "downloaded"}},
      {"PresetTheme",
       appearance::preset_theme_value(appearance::PresetTheme{}),
       {"id", "name", "author", "license", "appearance", "colors", "previewDataUrl"}},
      {"ThemeImageInfo",
       *json::parse(*appearance::write_theme_image_info(appearance::ThemeImageInfo{})),
       {"fileName", "mimeType", "storedFile", "width", "height", "importedAt"}},
      {"SecretEnvelope",
       *json::parse(*write_secret_envelope(SecretEnvelope{})),
       {"schemaVersion", "kind", "storage", "slot", "payload"}},
      {"InstallState",
       *json::parse(serialize_install_state(InstallState{.modelInputModalities = {{"m", {}}},
                                                         .keyPath = "",
                                                         .secretStorage = "",
                                                         .modelCatalogPath = "",
                                                         .responsesVerifiedAt = "",
                                                         .responsesProtocol = "",
                                                         .transactionId = ""})),
       {"version", "providerId", "providerDisplayName", "model", "gatewayBaseUrl", "tokenMode",
        "wireApi", "availableModels", "modelInputModalities", "keyPath", "secretStorage",
        "modelCatalogPath", "responsesVerifiedAt", "responsesProtocol", "transactionId",
        "installedAt"}},
  };
}

// Nothing here finds records by itself: a new record is covered only once it has a row in
// written_records, and a deliberate change to a field list has to be made in the matching row too.
TEST(RecordFields, EveryRecordWritesItsKeysInTheirWireOrder) {
  for (const Written& w : written_records()) {
    // The vectors are equal only if length, names and order all agree, so an added, dropped,
    // renamed or swapped key fails. EXPECT lets the loop go on where ASSERT would stop it, so one
    // run reports every record that is off.
    EXPECT_EQ(keys_of(w.value), w.keys) << w.record;
  }
}

// A reply may spell a field by its alias instead of its name, never both;
// a field given a reply name is read under that name alone.
struct ReplyRecord {
  std::string name;
  // Because the field is not required, this 0 is what a reply without item_count leaves behind.
  std::int64_t count = 0;
};

// The alias title satisfies Required just as name does; a body with neither gives no record. The
// reply name replaces count and does not add to it: item_count 2 is read as 2, while a key spelled
// count is passed over and the member keeps its default.
constexpr auto kReplyFields = json::record(
    "ReplyRecord", json::field("name", &ReplyRecord::name, json::Need::Required).alias("title"),
    json::field("count", &ReplyRecord::count).reply("item_count"));

// The body with both name and title gets past the parser, since these are two different keys; it
// is read_reply that turns it down, although both hold the same value. The body with only count
// fails for lack of a name, not because of count: in the last case count sits beside a name and
// the read succeeds.
TEST(RecordFields, AReplyIsReadUnderItsFieldsReplyNames) {
  struct Case {
    const char* body;
    // Name and count expected from the body, or nullopt where read_reply must give no record at
    // all.
    std::optional<std::pair<std::string, std::int64_t>> read;
  } cases[] = {
      {R"({"name":"a"})", {{"a", 0}}},
      {R"({"title":"a"})", {{"a", 0}}},
      {R"({"name":"a","title":"a"})", std::nullopt},
      {R"({"count":1})", std::nullopt},
      {R"({"name":"a","item_count":2})", {{"a", 2}}},
      {R"({"name":"a","count":2})", {{"a", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = json::read_reply(*json::parse(c.body), kReplyFields);
    // Both sides must agree on whether there is a record before the contents are compared. ASSERT
    // leaves the test on a mismatch, so the expectation is not dereferenced below while it is
    // empty.
    ASSERT_EQ(reply.has_value(), c.read.has_value());
    if (reply) {
      EXPECT_EQ(std::make_pair(reply->name, reply->count), *c.read);
    }
  }
}

}  // namespace
}  // namespace helmwise
