/*
 * Finds out whether Codex is on the machine and turns the answer into one judged record. With
 * powershell.exe on PATH, a script prints package data as JSON, which is read into a plain struct
 * and judged; without it, the `codex` on PATH is inspected, asked for its version and judged.
 * Collecting and judging are separate steps, though the package judge still looks at the disk
 * once. A missing or broken Codex is an ordinary record; a failure comes back only when the
 * PowerShell run or the reading of its JSON goes wrong.
 */
#include "codex_app/package_evidence.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "codex_app/failure_texts.h"
#include "common/identifiers.h"
#include "common/powershell.h"
#include "common/record_fields.h"
#include "common/utf8.h"
#include "os/fs.h"
#include "os/process.h"

namespace helmwise {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr const char* kNotInstalledDetail = "未检测到 Microsoft Store 官方 Codex";
// 65536 bytes, handed to run_captured as the cap for the version run; the answer wanted is one
// short line.
constexpr std::size_t kCodexVersionOutputLimit = std::size_t{64} * 1024;

// The keys must match those kPackageEvidenceScript prints: renaming a required one on one side
// only makes each reading fail. `manifestError` may be missing and then stays empty, which the
// judge takes as a readable manifest.
constexpr auto kEvidenceFields = json::record(
    "WindowsPackageEvidence",
    json::field("name", &WindowsPackageEvidence::name, json::Need::Required),
    json::field("publisher", &WindowsPackageEvidence::publisher, json::Need::Required),
    json::field("publisherId", &WindowsPackageEvidence::publisherId, json::Need::Required),
    json::field("packageFamilyName", &WindowsPackageEvidence::packageFamilyName,
                json::Need::Required),
    json::field("version", &WindowsPackageEvidence::version, json::Need::Required),
    json::field("status", &WindowsPackageEvidence::status, json::Need::Required),
    json::field("signatureKind", &WindowsPackageEvidence::signatureKind, json::Need::Required),
    json::field("architecture", &WindowsPackageEvidence::architecture, json::Need::Required),
    json::field("appId", &WindowsPackageEvidence::appId, json::Need::Required),
    json::field("executable", &WindowsPackageEvidence::executable, json::Need::Required),
    json::field("executablePath", &WindowsPackageEvidence::executablePath, json::Need::Required),
    json::field("manifestError", &WindowsPackageEvidence::manifestError));

// Blank text becomes an absent value, so the JSON record carries null and not an empty string.
std::optional<std::string> trimmed_or_absent(std::string_view text) {
  std::string_view t = trim_unicode(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Three or four dotted parts, each an unsigned 64-bit decimal number that
// may carry one leading "+".
bool is_valid_version(std::string_view version) {
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = version.find('.', start);
    std::string_view part =
        version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    ++parts;
    // One sign is taken off: "+1" goes on as "1", "++1" still holds a "+" and fails the digit
    // loop, and a lone "+" is caught as empty.
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    // The digits are already checked, so what this parse adds is the range: 18446744073709551616,
    // one above the 64-bit maximum, is refused. The number itself is not kept.
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size()) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // "1.2.3" counts three parts and passes, "1.2" counts two and fails. A trailing dot never gets
  // here, since the empty part after it is refused in the loop.
  return parts == 3 || parts == 4;
}

// A plain relative path inside the install folder ending in chatgpt.exe.
bool is_valid_executable(std::string_view raw) {
  std::string path(trim_unicode(raw));
  if (path.empty()) return false;
  // Both separators become "/", so the checks below need to know only one.
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // A leading slash or a colon would make the path absolute or tie it to a drive, as in "C:/x",
  // and so lead out of the install folder.
  if (path.front() == '/' || path.find(':') != std::string::npos) return false;
  std::string_view rest = path;
  std::string_view last;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // An empty part means a doubled or trailing slash; ".." could climb out of the folder.
    if (part.empty() || part == "." || part == "..") return false;
    last = part;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Only the last part is compared, in lower case: "app\ChatGPT.exe" splits into "app" and
  // "ChatGPT.exe" and passes, while "chatgpt.exe/app" ends in "app" and fails.
  return ascii_lower(last) == "chatgpt.exe";
}

}  // namespace

// When there is no package the script returns before printing, and detect_official_codex reads
// that silence as not installed. Reading the manifest has its own try block: an error there leaves
// its message in `manifestError` and the record is still printed, so the judge can name the cause
// instead of losing the whole run. The 'Stop' preference is what turns ordinary cmdlet errors into
// ones the catch block sees.
const char* const kPackageEvidenceScript = R"PS(
$ErrorActionPreference = 'Stop'
$pkg = Get-AppxPackage -Name 'OpenAI.Codex' -ErrorAction SilentlyContinue | Sort-Object Version -Descending | Select-Object -First 1
if (-not $pkg) { return }
$appId = ''
$executable = ''
$executablePath = ''
$manifestError = ''
try {
  $manifest = Get-AppxPackageManifest -Package $pkg
  $apps = @($manifest.Package.Applications.Application)
  $app = $apps | Where-Object { [string]$_.Executable -match '(ChatGPT|Codex)\.exe$' } | Select-Object -First 1
  if (-not $app) { $app = $apps | Select-Object -First 1 }
  if ($app) {
    $appId = [string]$app.Id
    $executable = [string]$app.Executable
    $executablePath = Join-Path $pkg.InstallLocation $executable
  }
} catch {
  $manifestError = $_.Exception.Message
}
[ordered]@{
  name = [string]$pkg.Name
  publisher = [string]$pkg.Publisher
  publisherId = [string]$pkg.PublisherId
  packageFamilyName = [string]$pkg.PackageFamilyName
  version = [string]$pkg.Version
  status = $pkg.Status.ToString()
  signatureKind = $pkg.SignatureKind.ToString()
  architecture = $pkg.Architecture.ToString()
  appId = [string]$appId
  executable = [string]$executable
  executablePath = [string]$executablePath
  manifestError = [string]$manifestError
} | ConvertTo-Json -Compress
)PS";

Result<WindowsPackageEvidence> read_windows_package_evidence(std::string_view text) {
  // Repeated keys are kept at this stage so that read_record still sees them and can refuse a
  // doubled known key.
  auto doc = json::read_document(text, {json::Duplicates::Keep});
  if (!doc) return std::move(doc).take_failure();
  return json::read_record(*doc, kEvidenceFields);
}

OfficialAppEvidence not_installed_evidence() {
  OfficialAppEvidence r;
  r.state = "not_installed";
  r.source = "not-detected";
  r.detail = kNotInstalledDetail;
  return r;
}

namespace {
// "检测到 <what>，但<reason>、<reason>，需要修复"
std::string needs_repair_detail(std::string_view what,
                                const std::vector<std::string_view>& reasons) {
  // Both judges call this only with at least one reason; an empty list would leave a sentence that
  // names no cause. The reasons are views of string literals, so they stay valid however long the
  // list lives.
  std::string detail = "检测到 " + std::string(what) + "，但";
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) detail += "、";
    detail += reasons[i];
  }
  return detail + "，需要修复";
}
}  // namespace

OfficialAppEvidence judge_package_evidence(const WindowsPackageEvidence& e) {
  const bool executable_exists = os::names_existing_file(e.executablePath);

  // Each check adds its own reason and none ends the judgement, so the detail lists everything
  // wrong at once. An empty list is the sole condition for "installed".
  std::vector<std::string_view> reasons;
  // All four identity fields must match exactly, letter case included; one mismatch or four give
  // the same single reason.
  if (e.name != "OpenAI.Codex" || e.publisher != "CN=50BDFD77-8903-4850-9FFE-6E8522F64D5B" ||
      e.publisherId != "2p2nqsd0c76g0" || e.packageFamilyName != "OpenAI.Codex_2p2nqsd0c76g0") {
    reasons.push_back("发布者或包身份不匹配");
  }
  if (e.signatureKind != "Store") reasons.push_back("签名类型不是 Microsoft Store");
  if (e.status != "Ok") reasons.push_back("软件包注册状态异常");
  if (e.architecture != "X64" && e.architecture != "Arm64") reasons.push_back("软件包架构不受支持");
  // The version is judged untrimmed, so a trailing space makes it invalid, while the launch id
  // below is trimmed first, just as it is for the record.
  if (!is_valid_version(e.version)) reasons.push_back("版本信息无效");
  if (!is_safe_identifier(trim_unicode(e.appId), 64)) reasons.push_back("启动标识无效");
  // The path relative to the package and the full path on disk are tested separately but share one
  // reason.
  if (!is_valid_executable(e.executable) || !executable_exists) {
    reasons.push_back("程序文件缺失或路径异常");
  }
  if (!trim_unicode(e.manifestError).empty()) reasons.push_back("应用清单无法读取");

  OfficialAppEvidence r;
  r.version = trimmed_or_absent(e.version);
  r.packageFamilyName = trimmed_or_absent(e.packageFamilyName);
  r.appId = trimmed_or_absent(e.appId);
  r.executablePath = trimmed_or_absent(e.executablePath);
  if (reasons.empty()) {
    r.state = "installed";
    r.source = "microsoft-store";
    r.detail = "Microsoft Store 官方应用";
    if (r.version) r.detail += " · " + *r.version;
    r.installed = true;
    r.trusted = true;
    return r;
  }
  r.state = "needs_repair";
  // The source rests on the signature kind alone, so a Store-signed package that fails another
  // check still reads "microsoft-store". `installed` and `trusted` keep their default false.
  r.source = e.signatureKind == "Store" ? "microsoft-store" : "unknown-package";
  r.detail = needs_repair_detail("Codex 软件包", reasons);
  return r;
}

// PATH is searched anew on each call, so the answer can change while the program runs.
bool on_codex_cli_road() { return !os::find_on_path(kPowershellProgram).has_value(); }

std::optional<std::string> parse_codex_cli_version(std::string_view text) {
  std::string_view line = trim_unicode(text);
  // Cuts to the first line and trims again, which drops the "\r" of a Windows line end. Without a
  // newline, find gives npos and the whole text stays.
  line = trim_unicode(line.substr(0, line.find('\n')));
  constexpr std::string_view kPrefix = "codex-cli ";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  line.remove_prefix(kPrefix.size());
  // From "codex-cli 0.46.0-alpha.1 extra" this takes "0.46.0-alpha.1"; the cut at the first "-"
  // then leaves "0.46.0" as the numbers and "alpha.1" as the suffix.
  const std::string_view version = line.substr(0, line.find_first_of(" \t"));
  // X.Y.Z, each part digits; a pre-release suffix ("-alpha.1") is allowed.
  const std::string_view numbers = version.substr(0, version.find('-'));
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = numbers.find('.', start);
    const std::string_view part =
        numbers.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Refuses a missing number, as in "1..3" or "1.2.". Unlike in is_valid_version, the digits are
    // not converted, so their size has no limit, and a "+" is not accepted.
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 3) return std::nullopt;
  // The numbers are shorter than the version only if a "-" was found. The +1 skips that "-", so
  // "1.2.3-" leaves an empty suffix and is refused.
  if (numbers.size() < version.size()) {
    const std::string_view suffix = version.substr(numbers.size() + 1);
    if (suffix.empty()) return std::nullopt;
    for (char c : suffix) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '.' || c == '-';
      if (!ok) return std::nullopt;
    }
  }
  return std::string(version);
}

OfficialAppEvidence judge_codex_cli(const CodexCliProbe& probe) {
  std::vector<std::string_view> reasons;
  if (!probe.regular_executable) reasons.push_back("程序文件缺失或不是可执行文件");
  if (probe.writable_by_others) reasons.push_back("程序文件可被其他用户修改");
  std::optional<std::string> version;
  // The version is looked at only when the file passed its checks; otherwise nothing was run, and
  // an unreadable version would be reported on top of the real cause. It also means that no
  // reasons implies a version, which the dereference below relies on.
  if (reasons.empty()) {
    if (probe.output) version = parse_codex_cli_version(*probe.output);
    if (!version) reasons.push_back("版本信息无法读取");
  }

  OfficialAppEvidence r;
  r.source = kCodexCliSource;
  r.version = version;
  // A link that leads nowhere has no resolved path, so the PATH entry is shown instead.
  r.executablePath = probe.resolved.empty() ? probe.entry : probe.resolved;
  if (reasons.empty()) {
    r.state = "installed";
    r.detail = "Codex CLI · " + *version;
    r.installed = true;
    r.trusted = true;
    return r;
  }
  r.state = "needs_repair";
  r.detail = needs_repair_detail("Codex CLI", reasons);
  return r;
}

std::optional<CodexCliProbe> probe_codex_cli() {
  namespace fs = std::filesystem;
  // The first entry a shell would consider: folders are passed over, a
  // dangling link or a file that cannot run is still the `codex` found.
  const std::optional<fs::path> entry = os::find_on_path("codex", os::PathMatch::any_but_folder);
  if (!entry) return std::nullopt;

  CodexCliProbe probe;
  probe.entry = entry->string();
  std::error_code ec;
  const fs::path resolved = fs::canonical(*entry, ec);
  // From here on an early return hands back a half-filled probe, not an absent one: `codex` was
  // found, and the false `regular_executable` makes the judge report it as needing repair.
  if (ec) return probe;
  probe.resolved = resolved.string();
  auto status = os::probe_path(resolved);
  if (!status) return probe;
  probe.regular_executable =
      status->kind == os::PathKind::regular_file && (status->mode & 0111) != 0;
  // Mode 0755 has execute bits and no write bit under 0022, so it passes; 0775 keeps the group bit
  // 0020 and counts as writable by others.
  probe.writable_by_others = (status->mode & 0022) != 0;
  // A file that failed a check is not run.
  if (!probe.regular_executable || probe.writable_by_others) return probe;

  // Runs the resolved path, the one the checks above looked at, rather than the PATH entry.
  const os::CapturedRun run = os::run_captured({probe.resolved, {"--version"}},
                                               std::chrono::seconds(kPackageEvidenceTimeoutSeconds),
                                               kCodexVersionOutputLimit);
  // A run that could not start, failed or hung has no version to read.
  if (!run.spawn_error && !run.timed_out && run.status && run.status->success()) {
    probe.output = run.out;
  }
  return probe;
}

Result<OfficialAppEvidence> detect_official_codex() {
  // Without PowerShell there is no package store to ask: Codex is the CLI.
  if (on_codex_cli_road()) {
    // An absent probe means no `codex` on PATH; a broken one still gives a probe and goes to the
    // judge.
    const auto probe = probe_codex_cli();
    if (!probe) {
      // Still the CLI's road: the record says how to get the CLI, not the Store.
      OfficialAppEvidence missing = not_installed_evidence();
      missing.source = kCodexCliSource;
      missing.detail = kCodexCliInstallGuidance;
      return missing;
    }
    return judge_codex_cli(*probe);
  }

  auto output = run_powershell(
      kPowershellProgram, {"-NoProfile", "-NonInteractive", "-Command", kPackageEvidenceScript},
      kPackageEvidenceTimeoutSeconds);
  if (!output) return std::move(output).take_failure();

  std::string_view text = trim_unicode(*output);
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  // No output at all is the script's answer for no package, so this must come before the JSON
  // reader, which would be given an empty document.
  if (text.empty()) return not_installed_evidence();

  auto evidence = read_windows_package_evidence(text);
  // The prefix tells the user which step failed; the reader's own message follows it.
  if (!evidence) return failure(kPackageEvidenceFailed + evidence.error());
  return judge_package_evidence(*evidence);
}

json::Value to_json_value(const OfficialAppEvidence& e) {
  // Only members listed here reach the JSON, so a new member of OfficialAppEvidence needs a line
  // of its own.
  static constexpr auto kFields =
      json::record("OfficialAppEvidence", json::field("state", &OfficialAppEvidence::state),
                   json::field("source", &OfficialAppEvidence::source),
                   json::field("name", &OfficialAppEvidence::name),
                   json::field("detail", &OfficialAppEvidence::detail),
                   json::field("version", &OfficialAppEvidence::version),
                   json::field("packageFamilyName", &OfficialAppEvidence::packageFamilyName),
                   json::field("appId", &OfficialAppEvidence::appId),
                   json::field("executablePath", &OfficialAppEvidence::executablePath),
                   json::field("installed", &OfficialAppEvidence::installed),
                   json::field("trusted", &OfficialAppEvidence::trusted));
  return json::write(e, kFields);
}

}  // namespace helmwise
