// The package-evidence reader and the trust check on arbitrary bytes: no
// crash, accepted evidence survives a write and a second read unchanged, and
// the judged record keeps its state invariants.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codex_app/package_evidence.h"

namespace {

// Covers the same twelve fields that the harness writes back below. A field added to the record
// has to be added in both places, or its loss on the second read goes unnoticed.
bool same(const helmwise::WindowsPackageEvidence& a, const helmwise::WindowsPackageEvidence& b) {
  return a.name == b.name && a.publisher == b.publisher && a.publisherId == b.publisherId &&
         a.packageFamilyName == b.packageFamilyName && a.version == b.version &&
         a.status == b.status && a.signatureKind == b.signatureKind &&
         a.architecture == b.architecture && a.appId == b.appId && a.executable == b.executable &&
         a.executablePath == b.executablePath && a.manifestError == b.manifestError;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto evidence = helmwise::read_windows_package_evidence(text);
  // Refusing the bytes is a valid outcome, so only accepted evidence goes on to the checks.
  if (!evidence.ok()) return 0;

  const auto& e = *evidence;
  helmwise::json::Value again = helmwise::json::Value::object();
  again["name"] = e.name;
  again["publisher"] = e.publisher;
  again["publisherId"] = e.publisherId;
  again["packageFamilyName"] = e.packageFamilyName;
  again["version"] = e.version;
  again["status"] = e.status;
  again["signatureKind"] = e.signatureKind;
  again["architecture"] = e.architecture;
  again["appId"] = e.appId;
  again["executable"] = e.executable;
  again["executablePath"] = e.executablePath;
  again["manifestError"] = e.manifestError;
  auto reread = helmwise::read_windows_package_evidence(again.dump());
  // The ok() test comes first because there is no record to compare when the second read fails.
  if (!reread.ok() || !same(*reread, e)) std::abort();

  const auto judged = helmwise::judge_package_evidence(e);
  const bool installed = judged.state == "installed";
  // Both flags must follow the state: "needs_repair" with trusted set aborts here, and so does
  // "installed" with trusted unset.
  if (judged.installed != installed || judged.trusted != installed) std::abort();
  if (!installed && judged.state != "needs_repair") std::abort();
  if (installed && judged.source != "microsoft-store") std::abort();
  // These hold in either state, so a record that needs repair must carry a detail text too.
  if (judged.name != "Codex" || judged.detail.empty()) std::abort();
  return 0;
}
