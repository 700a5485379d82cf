#include "contracts/classify.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/utf8.h"

namespace helmwise {
namespace {

// ---- Lower-casing -----------------------------------------------------------
//
// Code points first..last, every `stride`-th one, map to themselves plus
// `delta`. The runs are the default lower-case mappings of the covered blocks
// (Basic Latin to Latin Extended-B, Greek and Coptic, Cyrillic and its
// supplement, Latin Extended Additional, Greek Extended, Ohm, Kelvin and
// Angstrom signs, Latin Extended-C and -D, Cyrillic Extended-B, fullwidth
// Latin), Unicode 14. U+0130 is the one character whose lower case is two
// characters and is handled on its own.
struct CaseRun {
  char32_t first;
  char32_t last;
  std::uint8_t stride;
  std::int32_t delta;
};

struct CodeRange {
  char32_t first;
  char32_t last;
};

// clang-format off
// 155 entries
constexpr std::array<CaseRun, 155> kLowerRuns = {{
    {0x0041, 0x005A, 1, 32}, {0x00C0, 0x00D6, 1, 32}, {0x00D8, 0x00DE, 1, 32},
    {0x0100, 0x012E, 2, 1}, {0x0132, 0x0136, 2, 1}, {0x0139, 0x0147, 2, 1},
    {0x014A, 0x0176, 2, 1}, {0x0178, 0x0178, 1, -121}, {0x0179, 0x017D, 2, 1},
    {0x0181, 0x0181, 1, 210}, {0x0182, 0x0184, 2, 1}, {0x0186, 0x0186, 1, 206},
    {0x0187, 0x0187, 1, 1}, {0x0189, 0x018A, 1, 205}, {0x018B, 0x018B, 1, 1},
    {0x018E, 0x018E, 1, 79}, {0x018F, 0x018F, 1, 202}, {0x0190, 0x0190, 1, 203},
    {0x0191, 0x0191, 1, 1}, {0x0193, 0x0193, 1, 205}, {0x0194, 0x0194, 1, 207},
    {0x0196, 0x0196, 1, 211}, {0x0197, 0x0197, 1, 209}, {0x0198, 0x0198, 1, 1},
    {0x019C, 0x019C, 1, 211}, {0x019D, 0x019D, 1, 213}, {0x019F, 0x019F, 1, 214},
    {0x01A0, 0x01A4, 2, 1}, {0x01A6, 0x01A6, 1, 218}, {0x01A7, 0x01A7, 1, 1},
    {0x01A9, 0x01A9, 1, 218}, {0x01AC, 0x01AC, 1, 1}, {0x01AE, 0x01AE, 1, 218},
    {0x01AF, 0x01AF, 1, 1}, {0x01B1, 0x01B2, 1, 217}, {0x01B3, 0x01B5, 2, 1},
    {0x01B7, 0x01B7, 1, 219}, {0x01B8, 0x01B8, 1, 1}, {0x01BC, 0x01BC, 1, 1},
    {0x01C4, 0x01C4, 1, 2}, {0x01C5, 0x01C5, 1, 1}, {0x01C7, 0x01C7, 1, 2},
    {0x01C8, 0x01C8, 1, 1}, {0x01CA, 0x01CA, 1, 2}, {0x01CB, 0x01DB, 2, 1},
    {0x01DE, 0x01EE, 2, 1}, {0x01F1, 0x01F1, 1, 2}, {0x01F2, 0x01F4, 2, 1},
    {0x01F6, 0x01F6, 1, -97}, {0x01F7, 0x01F7, 1, -56}, {0x01F8, 0x021E, 2, 1},
    {0x0220, 0x0220, 1, -130}, {0x0222, 0x0232, 2, 1}, {0x023A, 0x023A, 1, 10795},
    {0x023B, 0x023B, 1, 1}, {0x023D, 0x023D, 1, -163}, {0x023E, 0x023E, 1, 10792},
    {0x0241, 0x0241, 1, 1}, {0x0243, 0x0243, 1, -195}, {0x0244, 0x0244, 1, 69},
    {0x0245, 0x0245, 1, 71}, {0x0246, 0x024E, 2, 1}, {0x0370, 0x0372, 2, 1},
    {0x0376, 0x0376, 1, 1}, {0x037F, 0x037F, 1, 116}, {0x0386, 0x0386, 1, 38},
    {0x0388, 0x038A, 1, 37}, {0x038C, 0x038C, 1, 64}, {0x038E, 0x038F, 1, 63},
    {0x0391, 0x03A1, 1, 32}, {0x03A3, 0x03AB, 1, 32}, {0x03CF, 0x03CF, 1, 8},
    {0x03D8, 0x03EE, 2, 1}, {0x03F4, 0x03F4, 1, -60}, {0x03F7, 0x03F7, 1, 1},
    {0x03F9, 0x03F9, 1, -7}, {0x03FA, 0x03FA, 1, 1}, {0x03FD, 0x03FF, 1, -130},
    {0x0400, 0x040F, 1, 80}, {0x0410, 0x042F, 1, 32}, {0x0460, 0x0480, 2, 1},
    {0x048A, 0x04BE, 2, 1}, {0x04C0, 0x04C0, 1, 15}, {0x04C1, 0x04CD, 2, 1},
    {0x04D0, 0x052E, 2, 1}, {0x1E00, 0x1E94, 2, 1}, {0x1E9E, 0x1E9E, 1, -7615},
    {0x1EA0, 0x1EFE, 2, 1}, {0x1F08, 0x1F0F, 1, -8}, {0x1F18, 0x1F1D, 1, -8},
    {0x1F28, 0x1F2F, 1, -8}, {0x1F38, 0x1F3F, 1, -8}, {0x1F48, 0x1F4D, 1, -8},
    {0x1F59, 0x1F5F, 2, -8}, {0x1F68, 0x1F6F, 1, -8}, {0x1F88, 0x1F8F, 1, -8},
    {0x1F98, 0x1F9F, 1, -8}, {0x1FA8, 0x1FAF, 1, -8}, {0x1FB8, 0x1FB9, 1, -8},
    {0x1FBA, 0x1FBB, 1, -74}, {0x1FBC, 0x1FBC, 1, -9}, {0x1FC8, 0x1FCB, 1, -86},
    {0x1FCC, 0x1FCC, 1, -9}, {0x1FD8, 0x1FD9, 1, -8}, {0x1FDA, 0x1FDB, 1, -100},
    {0x1FE8, 0x1FE9, 1, -8}, {0x1FEA, 0x1FEB, 1, -112}, {0x1FEC, 0x1FEC, 1, -7},
    {0x1FF8, 0x1FF9, 1, -128}, {0x1FFA, 0x1FFB, 1, -126}, {0x1FFC, 0x1FFC, 1, -9},
    {0x2126, 0x2126, 1, -7517}, {0x212A, 0x212A, 1, -8383}, {0x212B, 0x212B, 1, -8262},
    {0x2C60, 0x2C60, 1, 1}, {0x2C62, 0x2C62, 1, -10743}, {0x2C63, 0x2C63, 1, -3814},
    {0x2C64, 0x2C64, 1, -10727}, {0x2C67, 0x2C6B, 2, 1}, {0x2C6D, 0x2C6D, 1, -10780},
    {0x2C6E, 0x2C6E, 1, -10749}, {0x2C6F, 0x2C6F, 1, -10783}, {0x2C70, 0x2C70, 1, -10782},
    {0x2C72, 0x2C72, 1, 1}, {0x2C75, 0x2C75, 1, 1}, {0x2C7E, 0x2C7F, 1, -10815},
    {0xA640, 0xA66C, 2, 1}, {0xA680, 0xA69A, 2, 1}, {0xA722, 0xA72E, 2, 1},
    {0xA732, 0xA76E, 2, 1}, {0xA779, 0xA77B, 2, 1}, {0xA77D, 0xA77D, 1, -35332},
    {0xA77E, 0xA786, 2, 1}, {0xA78B, 0xA78B, 1, 1}, {0xA78D, 0xA78D, 1, -42280},
    {0xA790, 0xA792, 2, 1}, {0xA796, 0xA7A8, 2, 1}, {0xA7AA, 0xA7AA, 1, -42308},
    {0xA7AB, 0xA7AB, 1, -42319}, {0xA7AC, 0xA7AC, 1, -42315}, {0xA7AD, 0xA7AD, 1, -42305},
    {0xA7AE, 0xA7AE, 1, -42308}, {0xA7B0, 0xA7B0, 1, -42258}, {0xA7B1, 0xA7B1, 1, -42282},
    {0xA7B2, 0xA7B2, 1, -42261}, {0xA7B3, 0xA7B3, 1, 928}, {0xA7B4, 0xA7C2, 2, 1},
    {0xA7C4, 0xA7C4, 1, -48}, {0xA7C5, 0xA7C5, 1, -42307}, {0xA7C6, 0xA7C6, 1, -35384},
    {0xA7C7, 0xA7C9, 2, 1}, {0xA7D0, 0xA7D0, 1, 1}, {0xA7D6, 0xA7D8, 2, 1},
    {0xA7F5, 0xA7F5, 1, 1}, {0xFF21, 0xFF3A, 1, 32},
}};

// The cased and case-ignorable tables decide the final form of sigma. They
// cover the scripts above and their punctuation and marks; any other
// character counts as neither (Chinese, for one, has no case).
// 72 entries
constexpr std::array<CodeRange, 72> kCased = {{
    {0x0041, 0x005A}, {0x0061, 0x007A}, {0x00AA, 0x00AA}, {0x00B5, 0x00B5}, {0x00BA, 0x00BA},
    {0x00C0, 0x00D6}, {0x00D8, 0x00F6}, {0x00F8, 0x01BA}, {0x01BC, 0x01BF}, {0x01C4, 0x0293},
    {0x0295, 0x02B8}, {0x02C0, 0x02C1}, {0x02E0, 0x02E4}, {0x0345, 0x0345}, {0x0370, 0x0373},
    {0x0376, 0x0377}, {0x037A, 0x037D}, {0x037F, 0x037F}, {0x0386, 0x0386}, {0x0388, 0x038A},
    {0x038C, 0x038C}, {0x038E, 0x03A1}, {0x03A3, 0x03F5}, {0x03F7, 0x0481}, {0x048A, 0x052F},
    {0x1D00, 0x1DBF}, {0x1E00, 0x1F15}, {0x1F18, 0x1F1D}, {0x1F20, 0x1F45}, {0x1F48, 0x1F4D},
    {0x1F50, 0x1F57}, {0x1F59, 0x1F59}, {0x1F5B, 0x1F5B}, {0x1F5D, 0x1F5D}, {0x1F5F, 0x1F7D},
    {0x1F80, 0x1FB4}, {0x1FB6, 0x1FBC}, {0x1FBE, 0x1FBE}, {0x1FC2, 0x1FC4}, {0x1FC6, 0x1FCC},
    {0x1FD0, 0x1FD3}, {0x1FD6, 0x1FDB}, {0x1FE0, 0x1FEC}, {0x1FF2, 0x1FF4}, {0x1FF6, 0x1FFC},
    {0x2102, 0x2102}, {0x2107, 0x2107}, {0x210A, 0x2113}, {0x2115, 0x2115}, {0x2119, 0x211D},
    {0x2124, 0x2124}, {0x2126, 0x2126}, {0x2128, 0x2128}, {0x212A, 0x212D}, {0x212F, 0x2134},
    {0x2139, 0x2139}, {0x213C, 0x213F}, {0x2145, 0x2149}, {0x214E, 0x214E}, {0x2C60, 0x2C7F},
    {0xA640, 0xA66D}, {0xA680, 0xA69D}, {0xA722, 0xA787}, {0xA78B, 0xA78E}, {0xA790, 0xA7CA},
    {0xA7D0, 0xA7D1}, {0xA7D3, 0xA7D3}, {0xA7D5, 0xA7D9}, {0xA7F5, 0xA7F6}, {0xA7F8, 0xA7FA},
    {0xFF21, 0xFF3A}, {0xFF41, 0xFF5A},
}};
// 48 entries
constexpr std::array<CodeRange, 48> kCaseIgnorable = {{
    {0x0027, 0x0027}, {0x002E, 0x002E}, {0x003A, 0x003A}, {0x005E, 0x005E}, {0x0060, 0x0060},
    {0x00A8, 0x00A8}, {0x00AD, 0x00AD}, {0x00AF, 0x00AF}, {0x00B4, 0x00B4}, {0x00B7, 0x00B8},
    {0x02B0, 0x036F}, {0x0374, 0x0375}, {0x037A, 0x037A}, {0x0384, 0x0385}, {0x0387, 0x0387},
    {0x0483, 0x0489}, {0x1D2C, 0x1D6A}, {0x1D78, 0x1D78}, {0x1D9B, 0x1DFF}, {0x1FBD, 0x1FBD},
    {0x1FBF, 0x1FC1}, {0x1FCD, 0x1FCF}, {0x1FDD, 0x1FDF}, {0x1FED, 0x1FEF}, {0x1FFD, 0x1FFE},
    {0x200B, 0x200F}, {0x2018, 0x2019}, {0x2024, 0x2024}, {0x2027, 0x2027}, {0x202A, 0x202E},
    {0x2060, 0x2064}, {0x2066, 0x206F}, {0x20D0, 0x20F0}, {0x2C7C, 0x2C7D}, {0xA66F, 0xA672},
    {0xA674, 0xA67D}, {0xA67F, 0xA67F}, {0xA69C, 0xA69F}, {0xA720, 0xA721}, {0xA770, 0xA770},
    {0xA788, 0xA78A}, {0xA7F2, 0xA7F4}, {0xA7F8, 0xA7F9}, {0xFF07, 0xFF07}, {0xFF0E, 0xFF0E},
    {0xFF1A, 0xFF1A}, {0xFF3E, 0xFF3E}, {0xFF40, 0xFF40},
}};
// clang-format on

template <class Range>
const Range* find_range(const Range* begin, const Range* end, char32_t c) {
  const Range* it =
      std::upper_bound(begin, end, c, [](char32_t v, const Range& r) { return v < r.first; });
  if (it == begin) return nullptr;
  --it;
  return c <= it->last ? it : nullptr;
}

template <std::size_t N>
bool in_ranges(const std::array<CodeRange, N>& table, char32_t c) {
  return find_range(table.data(), table.data() + N, c) != nullptr;
}

char32_t simple_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const CaseRun* r = find_range(kLowerRuns.data(), kLowerRuns.data() + kLowerRuns.size(), c);
  if (!r || (c - r->first) % r->stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + r->delta);
}

// Capital sigma is final when a cased letter comes before it and none after
// it, case-ignorable characters (apostrophes, marks) skipped on both sides.
bool is_final_sigma(const std::u32string& cps, std::size_t i) {
  std::size_t j = i;
  while (j > 0 && in_ranges(kCaseIgnorable, cps[j - 1])) --j;
  if (j == 0 || !in_ranges(kCased, cps[j - 1])) return false;
  std::size_t k = i + 1;
  while (k < cps.size() && in_ranges(kCaseIgnorable, cps[k])) ++k;
  return k == cps.size() || !in_ranges(kCased, cps[k]);
}

// ---- Rules --------------------------------------------------------------------

// A rule matches when the stage fits, every `all` needle is contained and,
// when `any` is given, at least one of its needles is contained. Needles are
// lower case; unused slots stay empty.
struct Rule {
  std::string_view code;
  std::string_view only_stage;
  std::array<std::string_view, 3> all{};
  std::array<std::string_view, 10> any{};
};

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// `text` ends with the word `word` (not the tail of a longer word).
bool ends_with_word(std::string_view text, std::string_view word) {
  if (!text.ends_with(word)) return false;
  if (text.size() == word.size()) return true;
  const char c = text[text.size() - word.size() - 1];
  return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

// A status code such as "407" counts only as a number of its own, and not
// as the place of a parser's complaint ("at line 1 column 407").
bool stands_alone(std::string_view text, std::size_t at, std::size_t size) {
  if (at > 0 && is_digit(text[at - 1])) return false;
  if (at + size < text.size() && is_digit(text[at + size])) return false;
  const std::string_view before = text.substr(0, at);
  return !ends_with_word(before, "line ") && !ends_with_word(before, "column ");
}

bool contains(std::string_view text, std::string_view needle) {
  return contains_failure_needle(text, needle);
}

bool matches(const Rule& rule, std::string_view stage, std::string_view lowered) {
  if (!rule.only_stage.empty() && rule.only_stage != stage) return false;
  for (std::string_view n : rule.all) {
    if (!n.empty() && !contains(lowered, n)) return false;
  }
  if (rule.any[0].empty()) return true;
  for (std::string_view n : rule.any) {
    if (!n.empty() && contains(lowered, n)) return true;
  }
  return false;
}

template <std::size_t N>
std::string_view first_match(const std::array<Rule, N>& rules, std::string_view stage,
                             std::string_view lowered) {
  for (const Rule& r : rules) {
    if (matches(r, stage, lowered)) return r.code;
  }
  return {};
}

// clang-format off
constexpr std::array<Rule, 3> kAccountImportRules{{
    // The refresh failures of the token exchange say "登录刷新服务未返回 …".
    {"ACCOUNT_AUTH_EXPIRED", {}, {}, {"登录状态已过期", "缺少 access_token", "登录刷新服务未返回"}},
    {"ACCOUNT_NOT_LOGGED_IN", {}, {"未检测到 codex 登录"}},
    {"ACCOUNT_API_KEY_MODE", {}, {"api key 登录方式"}},
}};

constexpr std::array<Rule, 1> kSecretDetectedRules{{
    {"DIAGNOSTIC_SECRET_DETECTED", {}, {}, {"diagnostic_secret_detected", "诊断包检测到疑似密钥"}},
}};

// The repair run's refusals count only as the whole texts the run writes: a
// gateway's or the platform's reply during the action may say "not available"
// too ("The model … is not available for your account"), and that is a failed
// action, not a plan to refresh.
struct Refusal {
  std::string_view code;
  std::string_view text;
};
constexpr std::array<Refusal, 2> kRepairRefusals{{
    {"REPAIR_NOT_AVAILABLE", kRepairNotAvailableText},
    {"REPAIR_PLAN_STALE", kRepairPlanStaleText},
}};

constexpr std::array<Rule, 4> kLifecycleActionRules{{
    {"LIFECYCLE_ACTION_INVALID", {}, {"动作 id 无效"}},
    {"LIFECYCLE_CONFIRMATION_REQUIRED", {}, {"需要重新确认"}},
    {"LIFECYCLE_DATA_IN_USE", {}, {"请先恢复原配置"}},
    {"HELMWISE_UNINSTALLER_MISSING", {}, {}, {"没有可信的helmwise卸载入口", "没有可定位的helmwise应用包"}},
}};

constexpr std::array<Rule, 30> kGeneralRules{{
    {"APP_PACKAGE_UNTRUSTED", {}, {"publisher"}, {"mismatch", "untrusted", "unknown", "不匹配", "不可信"}},
    // The package check's refusal reads "…发布者、签名或安装状态不可信：…".
    {"APP_PACKAGE_UNTRUSTED", {}, {}, {"untrusted package", "package signature", "签名或安装状态不可信", "发布者不匹配"}},
    {"APP_RESTART_REQUIRED", {}, {}, {"restart required", "reboot required", "需要重启系统", "退出码 3010", "exit code: 3010", "exit code 3010"}},
    {"APP_INSTALL_FAILED", {}, {"official"}, {"still", "仍未检测到", "未检测到 codex"}},
    {"APP_INSTALL_FAILED", {}, {}, {"winget", "安装适配器"}},
    {"APP_INSTALL_FAILED", "install_chatgpt", {}, {"installer", "安装渠道", "官方安装命令"}},
    {"APP_NOT_INSTALLED", {}, {}, {"未检测到 codex", "codex 尚未安装"}},
    // Without a terminal program the Codex CLI has nowhere to run.
    {"UNSUPPORTED_PLATFORM", {}, {}, {"当前平台", "unsupported platform", "未找到可用的终端程序"}},
    {"ROUTER_URL_INVALID", {}, {"router url"}, {"格式", "必须使用", "缺少主机", "查询参数"}},
    {"PROXY_AUTH_REQUIRED", {}, {}, {"407", "proxy authentication", "proxy auth", "代理认证"}},
    {"PLATFORM_TOKEN_INVALID", {}, {}, {"平台 token", "platform token", "平台校验"}},
    {"ROUTER_AUTH_FAILED", {}, {}, {"请输入 access key", "401", "403", "unauthorized", "forbidden"}},
    {"ROUTER_VM_LOOPBACK", {}, {"windows arm64", "127.0.0.1", "windows vm"}},
    {"ROUTER_LOCAL_SERVICE_MISSING", {}, {"未检测到本机 ollama"}},
    {"ROUTER_OLLAMA_HOST_UNREACHABLE", {}, {"无法连接 ollama"}, {"parallels", "宿主机", "网络接口"}},
    {"ROUTER_CONNECTION_REFUSED", {}, {}, {"connection refused", "actively refused", "os error 10061", "拒绝连接", "端口没有服务监听", "未检测到 windows 本机 ollama"}},
    {"ROUTER_DNS_FAILED", {}, {}, {"dns", "resolve host", "no such host", "name or service not known", "nodename nor servname provided", "failed to lookup address information"}},
    {"ROUTER_TIMEOUT", {}, {}, {"timeout", "timed out", "超时"}},
    {"ROUTER_TLS_FAILED", {}, {}, {"certificate", "tls", "ssl", "证书"}},
    // Before the next rule: "尚未返回模型" also contains "未返回模型".
    {"ROUTER_MODELS_INVALID", {}, {"ollama 已启动，但尚未返回模型"}},
    {"ROUTER_MODEL_UNAVAILABLE", {}, {}, {"未返回模型", "模型已不在"}},
    {"ROUTER_RESPONSES_UNSUPPORTED", "validate_router_response"},
    {"ROUTER_RESPONSES_UNSUPPORTED", {}, {}, {"/responses unsupported", "/responses 不兼容", "/responses 无法完成"}},
    {"ROUTER_MODELS_INVALID", {}, {"/models"}, {"json", "为空", "没有返回可用模型", "返回 http", "读取"}},
    {"CONFIG_PERMISSION_DENIED", {}, {}, {"permission denied", "access is denied", "权限"}},
    {"CONFIG_PARSE_FAILED", {}, {"toml"}, {"invalid", "not valid", "不是有效", "必须是"}},
    // Codex's settings file that is not UTF-8 is refused for its content.
    {"CONFIG_PARSE_FAILED", {}, {"codex 配置", "valid utf-8"}},
    {"CONFIG_OVERRIDDEN", {}, {}, {"config overridden", "managed config", "administrator config", "配置覆盖", "管理员配置"}},
    {"SECRET_STORE_FAILED", {}, {}, {"安全保存 access key", "dpapi", "keychain"}},
    {"CONFIG_VERIFY_FAILED", {}, {}, {"复核失败", "verify"}},
}};

constexpr std::array<Rule, 11> kAppearanceRules{{
    {"APP_NOT_INSTALLED", {}, {}, {"未检测到 codex", "codex 尚未安装", "请先安装官方 codex"}},
    {"INTERNAL_TASK_FAILED", {}, {}, {"任务失败", "task failed"}},
    {"APPEARANCE_STORAGE_FAILED", {}, {}, {"permission denied", "access is denied", "权限", "保存外观状态失败", "创建外观状态目录失败", "保存主题", "提交主题", "创建主题目录失败", "no space left on device", "read-only file system"}},
    {"APPEARANCE_PACKAGE_INVALID", {}, {}, {"校验和不一致", "大小与清单不一致", "不是有效的 zip", "不安全路径", "文件数量过多", "缺少 theme.json", "主题包超过"}},
    {"APPEARANCE_IMAGE_INVALID", "appearance_import"},
    {"APPEARANCE_IMAGE_INVALID", {}, {}, {"mime", "base64", "图片不能超过", "图片尺寸过大", "无法识别主题图片"}},
    {"APPEARANCE_UNSUPPORTED", {}, {}, {"当前平台不支持", "不支持的主题", "unsupported appearance"}},
    {"APPEARANCE_GALLERY_UNAVAILABLE", "appearance_gallery"},
    {"APPEARANCE_GALLERY_UNAVAILABLE", {}, {}, {"在线主题库"}},
    {"APPEARANCE_STATE_FAILED", "appearance_status"},
    {"APPEARANCE_STATE_FAILED", "appearance_presets"},
}};
// clang-format on

std::string_view general_fallback(std::string_view stage) {
  if (stage == "repair_execute") return "REPAIR_EXECUTION_FAILED";
  if (stage == "lifecycle_action") return "LIFECYCLE_ACTION_FAILED";
  if (stage == "install_chatgpt") return "APP_INSTALL_FAILED";
  if (stage == "repair_plan") return "REPAIR_PLAN_FAILED";
  if (stage == "lifecycle_status") return "LIFECYCLE_STATUS_FAILED";
  return "INTERNAL_TASK_FAILED";
}

std::string_view classify_lowered(std::string_view stage, std::string_view lowered) {
  if (lowered.starts_with("operation_busy:")) return "OPERATION_BUSY";
  std::string_view code;
  if (stage == "account_import" &&
      !(code = first_match(kAccountImportRules, stage, lowered)).empty())
    return code;
  if (!(code = first_match(kSecretDetectedRules, stage, lowered)).empty()) return code;

  if (stage == "repair_execute") {
    for (const Refusal& r : kRepairRefusals) {
      if (lowered == r.text) return r.code;
    }
  } else if (stage == "lifecycle_action") {
    if (!(code = first_match(kLifecycleActionRules, stage, lowered)).empty()) return code;
  } else if (stage == "diagnostics_export") {
    return "DIAGNOSTIC_EXPORT_FAILED";
  } else if (stage == "rollback") {
    return "ROLLBACK_FAILED";
  } else if (stage.starts_with("appearance_")) {
    code = first_match(kAppearanceRules, stage, lowered);
    return code.empty() ? "APPEARANCE_APPLY_FAILED" : code;
  }

  if (!(code = first_match(kGeneralRules, stage, lowered)).empty()) return code;
  return general_fallback(stage);
}

}  // namespace

std::string lower_case_text(std::string_view text) {
  const std::u32string cps = decode_utf8_lossy(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (c == 0x0130) {  // İ: i followed by a combining dot above
      append_utf8(out, U'i');
      append_utf8(out, 0x0307);
    } else if (c == 0x03A3) {
      append_utf8(out, is_final_sigma(cps, i) ? 0x03C2 : 0x03C3);
    } else {
      append_utf8(out, simple_lower(c));
    }
  }
  return out;
}

bool contains_failure_needle(std::string_view lowered, std::string_view needle) {
  if (!all_digits(needle)) return lowered.find(needle) != std::string_view::npos;
  for (std::size_t at = lowered.find(needle); at != std::string_view::npos;
       at = lowered.find(needle, at + 1)) {
    if (stands_alone(lowered, at, needle.size())) return true;
  }
  return false;
}

std::string_view classify_error(std::string_view stage, std::string_view text) {
  const std::string lowered = lower_case_text(text);
  return classify_lowered(stage, lowered);
}

}  // namespace helmwise
