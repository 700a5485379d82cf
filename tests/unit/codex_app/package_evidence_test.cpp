/*
 * Checks how an installed Codex is recognised, in three layers. Evidence JSON is read into a
 * record, the record is judged as trusted or in need of repair, and detection obtains that
 * evidence by running a program. PATH decides which road detection takes: with powershell.exe it
 * runs the evidence script and judges the output, without it it looks for a codex command, checks
 * the file and asks it for its version. The tests start from evidence that passes and spoil one
 * thing at a time, or put small shell scripts in the command's place.
 */
#include "codex_app/package_evidence.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "codex_app/failure_texts.h"
#include "common/failure_texts.h"
#include "contracts/guidance.h"
#include "support/standins.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::Standins;
using test::TempHome;

// The byte-order mark in UTF-8. PowerShell output may start with it, and a JSON parser would
// stumble over it.
constexpr const char* kBom = "\xEF\xBB\xBF";

// Several reasons are passed as one string, already joined with the mark "、".
std::string repair_detail(const std::string& reasons) {
  return "检测到 Codex 软件包，但" + reasons + "，需要修复";
}

// Sends the evidence through the reader as text, so the judge sees what a real run would give it.
// The check is an EXPECT because an ASSERT cannot be used in a function that returns a value;
// after a failed read an empty record is judged by the caller.
OfficialAppEvidence judge_json(const Json& evidence) {
  auto read = read_windows_package_evidence(evidence.dump());
  EXPECT_TRUE(read.ok()) << read.error();
  return read.ok() ? judge_package_evidence(*read) : OfficialAppEvidence{};
}

// Executable paths that are not plain strings of the row: they depend on
// files the test creates.
constexpr const char* kMissingFile = "<missing file>";
constexpr const char* kFolder = "<folder>";
constexpr const char* kLink = "<link to the file>";
constexpr const char* kNulJunk = "<the file, NUL, junk>";

// One row replaces a single field of otherwise trusted evidence, so a failure can be put down to
// that field.
struct CheckCase {
  const char* label;
  const char* key;
  Json value;
  const char* reasons;  // empty: the package is trusted
  // Differs from the default only in the signature rows: the source depends on the signature kind,
  // not on whether the package is trusted.
  const char* source = "microsoft-store";
};

TEST(JudgePackageEvidence, EachCheckPassesOrFailsWithItsReason) {
  TempHome home;
  const fs::path exe = test::make_codex_executable(home.root());
  // The rows mark the edges of each rule. A version needs three or four numeric parts that fit 64
  // bits: 18446744073709551615 passes and one more fails. A plus sign before digits is accepted, a
  // minus is not. An app id is trimmed and may then have 1 to 64 bytes without a bang. The
  // executable is a relative path with either slash, has no empty, dot or dot-dot part, and ends
  // in ChatGPT.exe in any case. Identity, signature kind and architecture are compared with exact
  // case.
  const std::vector<CheckCase> cases = {
      {"trusted as printed", "name", "OpenAI.Codex", ""},
      {"other name", "name", "OpenAI.CodexBeta", "发布者或包身份不匹配"},
      {"other publisher", "publisher", "CN=Someone Else", "发布者或包身份不匹配"},
      {"other publisher id", "publisherId", "2p2nqsd0c76g1", "发布者或包身份不匹配"},
      {"family name in other case", "packageFamilyName", "openai.codex_2p2nqsd0c76g0",
       "发布者或包身份不匹配"},
      {"developer signature", "signatureKind", "Developer", "签名类型不是 Microsoft Store",
       "unknown-package"},
      {"signature kind in other case", "signatureKind", "store", "签名类型不是 Microsoft Store",
       "unknown-package"},
      {"staged package", "status", "Staged", "软件包注册状态异常"},
      {"Arm64", "architecture", "Arm64", ""},
      {"X86", "architecture", "X86", "软件包架构不受支持"},
      {"lower-case x64", "architecture", "x64", "软件包架构不受支持"},
      {"three parts", "version", "1.2.3", ""},
      {"plus signs", "version", "+1.+2.3", ""},
      {"u64 max", "version", "1.2.18446744073709551615", ""},
      {"two parts", "version", "1.2", "版本信息无效"},
      {"five parts", "version", "1.2.3.4.5", "版本信息无效"},
      {"trailing dot", "version", "1.2.3.", "版本信息无效"},
      {"letter in a part", "version", "1.2a.3", "版本信息无效"},
      {"plus alone", "version", "1.+.3", "版本信息无效"},
      {"minus sign", "version", "1.-2.3", "版本信息无效"},
      {"overflow", "version", "1.2.18446744073709551616", "版本信息无效"},
      {"surrounding blanks", "version", " 1.2.3", "版本信息无效"},
      {"app id trimmed", "appId", "  App  ", ""},
      {"app id of 64 bytes", "appId", std::string(64, 'a'), ""},
      {"app id of 65 bytes", "appId", std::string(65, 'a'), "启动标识无效"},
      {"empty app id", "appId", "", "启动标识无效"},
      {"app id with a bang", "appId", "App!x", "启动标识无效"},
      {"file name in mixed case", "executable", "APP\\chatGPT.EXE", ""},
      {"forward slashes", "executable", "app/ChatGPT.exe", ""},
      {"no folder", "executable", "ChatGPT.exe", ""},
      {"drive letter", "executable", "C:\\app\\ChatGPT.exe", "程序文件缺失或路径异常"},
      {"leading backslash", "executable", "\\app\\ChatGPT.exe", "程序文件缺失或路径异常"},
      {"dot part", "executable", "app\\.\\ChatGPT.exe", "程序文件缺失或路径异常"},
      {"dot-dot part", "executable", "app\\..\\ChatGPT.exe", "程序文件缺失或路径异常"},
      {"empty part", "executable", "app\\\\ChatGPT.exe", "程序文件缺失或路径异常"},
      {"Codex.exe", "executable", "app\\Codex.exe", "程序文件缺失或路径异常"},
      {"empty executable", "executable", "", "程序文件缺失或路径异常"},
      {"file missing", "executablePath", kMissingFile, "程序文件缺失或路径异常"},
      {"path is a folder", "executablePath", kFolder, "程序文件缺失或路径异常"},
      {"path is a link to the file", "executablePath", kLink, ""},
      {"empty path", "executablePath", "", "程序文件缺失或路径异常"},
      {"path of the file cut by a NUL", "executablePath", kNulJunk, "程序文件缺失或路径异常"},
      {"manifest error", "manifestError", "Access denied", "应用清单无法读取"},
      {"blank manifest error", "manifestError", " \t", ""},
  };
  const fs::path link = home.root() / "link.exe";
  // A link that leads to the real file has to be accepted like the file itself.
  fs::create_symlink(exe, link);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Built anew for each row, so no change carries over to the next.
    Json evidence = test::trusted_evidence(exe);
    Json value = c.value;
    // The placeholders become real paths here, because the table is written before the home's
    // paths can be put into it as plain strings.
    if (value == kMissingFile) value = (home.root() / "nowhere" / "ChatGPT.exe").string();
    if (value == kFolder) value = exe.parent_path().string();
    if (value == kLink) value = link.string();
    // The length 5 is needed: without it the string would end at the NUL and the path would be the
    // valid one. A file call that takes a C string stops at that NUL too and would find the real
    // file, so the value itself has to be refused.
    if (value == kNulJunk) value = exe.string() + std::string("\0junk", 5);
    evidence[c.key] = value;
    const OfficialAppEvidence judged = judge_json(evidence);
    const std::string reasons = c.reasons;
    if (reasons.empty()) {
      EXPECT_EQ(judged.state, "installed");
      EXPECT_TRUE(judged.installed);
      EXPECT_TRUE(judged.trusted);
    } else {
      EXPECT_EQ(judged.state, "needs_repair");
      EXPECT_EQ(judged.detail, repair_detail(reasons));
      EXPECT_FALSE(judged.installed);
      EXPECT_FALSE(judged.trusted);
    }
    // Checked for both outcomes, as a package in need of repair still reports where it came from.
    EXPECT_EQ(judged.source, c.source);
  }
}

TEST(JudgePackageEvidence, TrustedRecordCarriesTheTrimmedFields) {
  TempHome home;
  const fs::path exe = test::make_codex_executable(home.root());
  Json evidence = test::trusted_evidence(exe);
  evidence["appId"] = " App ";
  const OfficialAppEvidence judged = judge_json(evidence);
  // The whole record is compared, so fields not set here, such as the name, must equal the
  // record's defaults.
  OfficialAppEvidence expected;
  expected.state = "installed";
  expected.source = "microsoft-store";
  expected.detail = "Microsoft Store 官方应用 · 26.1203.1410.0";
  expected.version = "26.1203.1410.0";
  expected.packageFamilyName = "OpenAI.Codex_2p2nqsd0c76g0";
  expected.appId = "App";
  expected.executablePath = exe.string();
  expected.installed = true;
  expected.trusted = true;
  EXPECT_EQ(judged, expected);
}

TEST(JudgePackageEvidence, ListsEveryFailureInCheckOrder) {
  TempHome home;
  const fs::path exe = test::make_codex_executable(home.root());

  Json evidence = test::trusted_evidence(exe);
  // The status is spoiled before the signature, yet the signature is reported first: the order is
  // that of the checks, not of the keys.
  evidence["status"] = "NeedsRemediation";
  evidence["signatureKind"] = "Developer";
  OfficialAppEvidence judged = judge_json(evidence);
  EXPECT_EQ(judged.detail, repair_detail("签名类型不是 Microsoft Store、软件包注册状态异常"));
  EXPECT_EQ(judged.source, "unknown-package");

  // A manifest that could not be read leaves the application fields empty.
  evidence = test::trusted_evidence(exe);
  evidence["appId"] = "";
  evidence["executable"] = "";
  evidence["executablePath"] = "";
  evidence["manifestError"] = "The manifest is damaged";
  judged = judge_json(evidence);
  EXPECT_EQ(judged.detail, repair_detail("启动标识无效、程序文件缺失或路径异常、应用清单无法读取"));
  EXPECT_EQ(judged.source, "microsoft-store");
  // A valid version survives although the package needs repair.
  EXPECT_EQ(judged.version, "26.1203.1410.0");
  // Empty fields come back as absent, not as empty strings.
  EXPECT_EQ(judged.appId, std::nullopt);
  EXPECT_EQ(judged.executablePath, std::nullopt);

  // Twelve wrong fields give eight reasons. Name, publisher, publisher id and family name share
  // one, and so do the executable and its path: 12 - 3 - 1 = 8.
  Json all_wrong = {
      {"name", "x"},   {"publisher", "x"}, {"publisherId", "x"},   {"packageFamilyName", ""},
      {"version", ""}, {"status", "x"},    {"signatureKind", "x"}, {"architecture", "x"},
      {"appId", ""},   {"executable", ""}, {"executablePath", ""}, {"manifestError", "x"}};
  judged = judge_json(all_wrong);
  EXPECT_EQ(judged.detail,
            repair_detail("发布者或包身份不匹配、签名类型不是 Microsoft Store、软件包注册状态异常、"
                          "软件包架构不受支持、版本信息无效、启动标识无效、程序文件缺失或路径异常、"
                          "应用清单无法读取"));
  EXPECT_EQ(judged.version, std::nullopt);
  EXPECT_EQ(judged.packageFamilyName, std::nullopt);
}

TEST(ReadWindowsPackageEvidence, KeysAndValues) {
  TempHome home;
  // The file is not created here. Reading looks at the JSON alone; whether the file exists is for
  // the judge.
  const Json trusted = test::trusted_evidence(home.root() / "ChatGPT.exe");

  Json without_manifest_error = trusted;
  // This is the one key the test shows may be absent; it then reads as empty, which means no
  // error.
  without_manifest_error.erase("manifestError");
  auto read = read_windows_package_evidence(without_manifest_error.dump());
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->manifestError, "");
  EXPECT_EQ(read->executable, "app\\ChatGPT.exe");

  Json extra = trusted;
  // Keys the reader does not know are ignored, so the script may print more than is used.
  extra["installLocation"] = "C:\\Program Files\\WindowsApps";
  extra["isFramework"] = false;
  read = read_windows_package_evidence(extra.dump());
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->appId, "App");

  Json without_app_id = trusted;
  without_app_id.erase("appId");
  read = read_windows_package_evidence(without_app_id.dump());
  ASSERT_FALSE(read.ok());
  // The message has to name the absent key, or a failure in the field could not be traced.
  EXPECT_NE(read.error().find("appId"), std::string::npos) << read.error();

  std::string twice = trusted.dump();
  // Position 1 is just behind the opening brace. The second version has to be added as text
  // because a Json object cannot hold the same key twice.
  twice.insert(1, "\"version\":\"1.0.0\",");
  read = read_windows_package_evidence(twice);
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().find("duplicate field `version`"), std::string::npos) << read.error();

  Json number = trusted;
  // A number is not turned into a string; the read fails.
  number["version"] = 26;
  EXPECT_FALSE(read_windows_package_evidence(number.dump()).ok());
  Json null_error = trusted;
  // Null is refused even for the key that may be left out altogether.
  null_error["manifestError"] = nullptr;
  EXPECT_FALSE(read_windows_package_evidence(null_error.dump()).ok());
}

TEST(OfficialAppEvidenceJson, FieldOrderWithAbsentOptionalsAsNull) {
  // The ordered type keeps the order in which fields were added, so the dump can be compared as
  // text.
  const nlohmann::ordered_json value = to_json_value(not_installed_evidence());
  EXPECT_EQ(value.dump(),
            "{\"state\":\"not_installed\",\"source\":\"not-detected\",\"name\":\"Codex\","
            "\"detail\":\"未检测到 Microsoft Store 官方 Codex\",\"version\":null,"
            "\"packageFamilyName\":null,\"appId\":null,\"executablePath\":null,"
            "\"installed\":false,\"trusted\":false}");
}

// ---- detect_official_codex against the PowerShell stand-in ---------------

TEST(DetectOfficialCodex, RunsTheEvidenceScriptAndJudgesItsOutput) {
  TempHome home;
  Standins standins(home);
  const fs::path exe = test::make_codex_executable(home.root());
  standins.set_scenario(
      {{"powershell.exe", {{"evidence", test::evidence_response(test::trusted_evidence(exe))}}}});

  auto detected = detect_official_codex();
  ASSERT_TRUE(detected.ok()) << detected.error();
  EXPECT_EQ(detected->state, "installed");
  EXPECT_EQ(detected->executablePath, exe.string());

  const auto calls = standins.calls_of("powershell.exe", "evidence");
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<std::string> args = calls[0]["args"];
  // Stops here if the count is off, since the checks below index into the list.
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ((std::vector<std::string>(args.begin(), args.begin() + 3)),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}));
  // The script travels as one argument and must arrive unchanged.
  EXPECT_EQ(args[3], kPackageEvidenceScript);
  // The leading newline is part of the script; its presence shows that nothing trimmed the
  // argument on the way.
  EXPECT_EQ(args[3].front(), '\n');
}

TEST(DetectOfficialCodex, OutputForms) {
  TempHome home;
  Standins standins(home);
  const fs::path exe = test::make_codex_executable(home.root());
  const std::string line = test::trusted_evidence(exe).dump();
  // Valid JSON that lacks a required key, used for the failure row and for the closer look after
  // the loop.
  Json no_app_id = test::trusted_evidence(exe);
  no_app_id.erase("appId");

  struct Case {
    const char* label;
    Json response;
    const char* state;  // nullptr: a failure starting with `failure`
    std::string failure = {};
  };
  // Blank output, with or without byte-order marks, means that no package is registered and is not
  // a failure. Anything on stderr spoils the result even when the JSON before it is good. With a
  // non-zero exit the error names the program and carries what it printed on stdout.
  const std::vector<Case> cases = {
      {"nothing", {{"stdout", ""}}, "not_installed"},
      {"white space", {{"stdout", " \r\n\t\n"}}, "not_installed"},
      {"byte-order marks only",
       {{"stdout", std::string(kBom) + kBom + kBom + "\r\n"}},
       "not_installed"},
      {"byte-order mark before the JSON",
       {{"stdout", std::string(kBom) + line + "\r\n"}},
       "installed"},
      {"two marks and blanks", {{"stdout", "\n" + std::string(kBom) + kBom + line}}, "installed"},
      {"missing app id", {{"stdout", no_app_id.dump()}}, nullptr, kPackageEvidenceFailed},
      {"error output after the JSON",
       {{"stdout", line + "\n"}, {"stderr", "WARNING: slow\n"}},
       nullptr,
       kPackageEvidenceFailed},
      {"not JSON",
       {{"stdout", "Get-AppxPackage : not recognised"}},
       nullptr,
       kPackageEvidenceFailed},
      {"runner failure",
       {{"stdout", "boom\n"}, {"exit", 1}},
       nullptr,
       "powershell.exe" + std::string(kProgramFailed) + "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    standins.set_scenario({{"powershell.exe", {{"evidence", c.response}}}});
    auto detected = detect_official_codex();
    if (c.state != nullptr) {
      ASSERT_TRUE(detected.ok()) << detected.error();
      EXPECT_EQ(detected->state, c.state);
      if (std::string(c.state) == "not_installed") {
        // Compares the full record, since the state alone would not show a wrong source or detail.
        EXPECT_EQ(*detected, not_installed_evidence());
      }
    } else {
      ASSERT_FALSE(detected.ok());
      // Only the start is compared; the reader's own message may follow.
      EXPECT_EQ(detected.error().rfind(c.failure, 0), 0u) << detected.error();
    }
  }
  standins.set_scenario({{"powershell.exe", {{"evidence", {{"stdout", no_app_id.dump()}}}}}});
  auto detected = detect_official_codex();
  ASSERT_FALSE(detected.ok());
  // The loop saw just the beginning of this error. The rest has to tell which key was absent.
  EXPECT_NE(detected.error().find("`appId`"), std::string::npos) << detected.error();
}

// Without powershell.exe and without `codex` the record is the CLI's: not
// installed, with how to install it, never the Store's wording.
TEST(DetectOfficialCodex, WithoutPowershellTheCodexCliIsNotInstalled) {
  TempHome home;
  const fs::path empty_bin = home.root() / "bin";
  fs::create_directories(empty_bin);
  // One empty folder is the whole PATH, so a codex or powershell.exe on the machine that runs the
  // tests cannot be picked up.
  home.set_env("PATH", empty_bin.string());
  auto detected = detect_official_codex();
  ASSERT_TRUE(detected.ok()) << detected.error();
  // Starts from the Store's record because the two differ in source and detail alone.
  OfficialAppEvidence expected = not_installed_evidence();
  expected.source = "codex-cli";
  expected.detail = std::string(kCodexCliInstallGuidance);
  EXPECT_EQ(*detected, expected);
}

// ---- the Codex CLI road: no powershell.exe, `codex` on PATH --------------

std::string cli_repair(const std::string& reasons) {
  // Same form as for the package, but it names the CLI.
  return "检测到 Codex CLI，但" + reasons + "，需要修复";
}

TEST(DetectOfficialCodex, CodexCliOnPath) {
  TempHome home;
  const fs::path bin = test::use_codex_cli_road(home);
  // The real script lies outside PATH and is reached through a link in bin, so the tests can tell
  // whether the link or its target is reported.
  const fs::path real = home.root() / "lib" / "codex" / "codex.js";
  const fs::path ran = home.root() / "ran";
  // Each script leaves a mark when it runs, so a file that fails a check can
  // be seen not to have been run.
  const std::string mark = "touch '" + ran.string() + "'\n";

  struct Case {
    const char* label;
    std::string body;                   // the script behind the link; empty: a dangling link
    // The {} in the rows is this same value, a permission set with no bits.
    fs::perms perms = fs::perms::none;  // none: 0755
    const char* state;
    std::string detail;  // the detail, or the version of an installed CLI
    // False where a check on the file must fail before the program is started.
    bool runs = true;
  };
  // A version counts when the output starts with "codex-cli " and a version of three parts
  // follows, with an optional suffix; the rest is ignored, but the exit code must be 0. The
  // permission rows give modes 0775, 0707 and 0602. The first two fail for being writable by
  // others than the owner, the third also lacks the execute bit and so lists two reasons. The rows
  // with 300000 bytes exceed a pipe's usual 64 KiB, so a reader that left one stream alone would
  // leave the script blocked.
  const std::vector<Case> cases = {
      // Prints the version only when its input is /dev/null.
      {"stdin on /dev/null, trailing newline",
       "[ \"$(readlink /proc/self/fd/0)\" = /dev/null ] && echo 'codex-cli 0.177.3'\n",
       {},
       "installed",
       "0.177.3"},
      {"no newline, words after the version",
       "printf 'codex-cli 1.2.3 (build 7f3a)'\n",
       {},
       "installed",
       "1.2.3"},
      {"CRLF and a second line",
       "printf 'codex-cli 10.20.30\\r\\nmore\\r\\n'\n",
       {},
       "installed",
       "10.20.30"},
      {"pre-release", "echo 'codex-cli 0.47.0-alpha.2'\n", {}, "installed", "0.47.0-alpha.2"},
      // Far more than a pipe holds on each stream before the version: both
      // are read while it runs.
      {"both pipes drained",
       "echo 'codex-cli 0.177.3'\nhead -c 300000 /dev/zero | tr '\\0' y\n"
       "head -c 300000 /dev/zero | tr '\\0' x >&2\n",
       {},
       "installed",
       "0.177.3"},
      {"stderr drained",
       "head -c 300000 /dev/zero | tr '\\0' x >&2\necho 'codex-cli 2.0.0'\n",
       {},
       "installed",
       "2.0.0"},
      {"garbage",
       "echo 'Segmentation fault'\n",
       {},
       "needs_repair",
       cli_repair("版本信息无法读取")},
      {"another program's name",
       "echo 'codex 1.2.3'\n",
       {},
       "needs_repair",
       cli_repair("版本信息无法读取")},
      {"two parts", "echo 'codex-cli 1.2'\n", {}, "needs_repair", cli_repair("版本信息无法读取")},
      {"non-zero exit",
       "echo 'codex-cli 1.2.3'\nexit 3\n",
       {},
       "needs_repair",
       cli_repair("版本信息无法读取")},
      {"group-writable", "echo 'codex-cli 1.2.3'\n",
       fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
           fs::perms::others_exec,
       "needs_repair", cli_repair("程序文件可被其他用户修改"), false},
      {"writable by others", "echo 'codex-cli 1.2.3'\n",
       fs::perms::owner_all | fs::perms::others_all, "needs_repair",
       cli_repair("程序文件可被其他用户修改"), false},
      {"not executable, writable by others", "echo 'codex-cli 1.2.3'\n",
       fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write, "needs_repair",
       cli_repair("程序文件缺失或不是可执行文件、程序文件可被其他用户修改"), false},
      {"dangling link", "", {}, "needs_repair", cli_repair("程序文件缺失或不是可执行文件"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A mark from the previous row would make a script that was not run look as if it had been.
    fs::remove(ran);
    fs::remove(real);
    // Removes the link itself, not its target.
    fs::remove(bin / "codex");
    if (!c.body.empty()) {
      test::codex_cli_script(real, mark + c.body);
      // Set after the script is written, as writing it gives it the default mode.
      if (c.perms != fs::perms::none) fs::permissions(real, c.perms);
    }
    // Made for every row. With no script behind it the link dangles, which is the last row's case.
    fs::create_symlink(real, bin / "codex");

    auto detected = detect_official_codex();
    ASSERT_TRUE(detected.ok()) << detected.error();
    EXPECT_EQ(detected->state, c.state);
    EXPECT_EQ(detected->source, kCodexCliSource);
    EXPECT_EQ(detected->name, "Codex");
    EXPECT_FALSE(detected->packageFamilyName);
    EXPECT_FALSE(detected->appId);
    // Covers both directions: files that pass must have been run, and files that fail a check must
    // not.
    EXPECT_EQ(fs::exists(ran), c.runs);
    if (std::string(c.state) == "installed") {
      EXPECT_EQ(detected->detail, "Codex CLI · " + c.detail);
      EXPECT_EQ(detected->version, c.detail);
      EXPECT_EQ(detected->executablePath, real.string());
      EXPECT_TRUE(detected->installed);
      EXPECT_TRUE(detected->trusted);
    } else {
      EXPECT_EQ(detected->detail, c.detail);
      // No version is reported for a CLI in need of repair, even when the script printed a
      // well-formed one, as in the row with exit code 3.
      EXPECT_FALSE(detected->version);
      // The target of the link is reported. A dangling link has no file to lead to, so the link's
      // own path is given instead.
      EXPECT_EQ(detected->executablePath,
                c.body.empty() ? (bin / "codex").string() : real.string());
      EXPECT_FALSE(detected->installed);
      EXPECT_FALSE(detected->trusted);
    }
  }
}

TEST(DetectOfficialCodex, CodexCliLookupAlongPath) {
  TempHome home;
  const fs::path bin = test::use_codex_cli_road(home);
  // Not on PATH until it is added below, so the first lookup finds nothing.
  const fs::path later = home.root() / "later";
  const fs::path ran = home.root() / "ran";

  // No `codex` anywhere: the CLI's not-installed record.
  auto none = detect_official_codex();
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(none->state, "not_installed");
  EXPECT_EQ(none->source, kCodexCliSource);
  // The detail tells the user how to install the CLI, in place of the Store's wording.
  EXPECT_EQ(none->detail, kCodexCliInstallGuidance);

  // A folder of that name is passed over, as a shell does; the next entry
  // is the one judged and run, directly (it is no link).
  fs::create_directories(bin / "codex");
  test::codex_cli_script(later / "codex", "echo 'codex-cli 3.4.5'\n");
  // The system folders stay at the end because the scripts call programs such as touch and sleep.
  home.set_env("PATH", bin.string() + ":" + later.string() + ":/usr/bin:/bin");
  auto found = detect_official_codex();
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->detail, "Codex CLI · 3.4.5");
  EXPECT_EQ(found->executablePath, (later / "codex").string());

  // A relative folder of PATH is never searched, even when it names one
  // from the working folder.
  {
    // The working folder belongs to the whole process. It is put back before the ASSERT, which
    // would otherwise leave the test with the folder still changed.
    const fs::path saved = fs::current_path();
    fs::current_path(home.root());
    // Prints another version than the script in the later folder, so a wrong choice would show up
    // in the detail.
    test::codex_cli_script(home.root() / "here" / "codex", "echo 'codex-cli 9.9.9'\n");
    home.set_env("PATH", "here:" + later.string() + ":/usr/bin:/bin");
    auto relative = detect_official_codex();
    fs::current_path(saved);
    ASSERT_TRUE(relative.ok()) << relative.error();
    EXPECT_EQ(relative->detail, "Codex CLI · 3.4.5");
    // Back to the earlier PATH, so the next steps do not depend on this block.
    home.set_env("PATH", bin.string() + ":" + later.string() + ":/usr/bin:/bin");
  }

  // Nor does a relative folder holding powershell.exe choose the Windows
  // road: the status stays on the CLI and the program is never started.
  {
    const fs::path saved = fs::current_path();
    fs::current_path(home.root());
    // Both copies of powershell.exe touch this one file, so a single check after the loop covers
    // all entries.
    const fs::path ps_ran = home.root() / "powershell-ran";
    test::codex_cli_script(home.root() / "psbin" / "powershell.exe",
                           "touch '" + ps_ran.string() + "'\n");
    test::codex_cli_script(home.root() / "powershell.exe", "touch '" + ps_ran.string() + "'\n");
    // The first two entries name the psbin folder. The dot and the empty entry both stand for the
    // working folder, which is why a second copy lies directly in the home.
    for (const std::string entry : {"psbin", "./psbin", ".", ""}) {
      SCOPED_TRACE(entry);
      home.set_env("PATH", entry + ":" + later.string() + ":/usr/bin:/bin");
      auto cli = detect_official_codex();
      ASSERT_TRUE(cli.ok()) << cli.error();
      EXPECT_EQ(cli->source, "codex-cli");
      EXPECT_EQ(cli->detail, "Codex CLI · 3.4.5");
    }
    fs::current_path(saved);
    EXPECT_FALSE(fs::exists(ps_ran));
    home.set_env("PATH", bin.string() + ":" + later.string() + ":/usr/bin:/bin");
  }

  // One that never answers is killed at the time-out and needs repair.
  test::codex_cli_script(later / "codex", "touch '" + ran.string() + "'\nsleep 60\n");
  auto hung = detect_official_codex();
  // A program that hangs is not a failure of detection itself: the call succeeds and the record
  // says what is wrong.
  ASSERT_TRUE(hung.ok()) << hung.error();
  // Shows that the script was started, so the repair state comes from the missing answer and not
  // from a check on the file.
  EXPECT_TRUE(fs::exists(ran));
  EXPECT_EQ(hung->state, "needs_repair");
  EXPECT_EQ(hung->detail, cli_repair("版本信息无法读取"));

  // With powershell.exe on PATH the road is the Store's: the CLI is not asked.
  Standins standins(home);
  // Clears the mark of the hanging run. The same script is still in the later folder, so the mark
  // would come back if the CLI were asked.
  fs::remove(ran);
  auto store = detect_official_codex();
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_EQ(*store, not_installed_evidence());
  EXPECT_FALSE(fs::exists(ran));
}

}  // namespace
}  // namespace helmwise
