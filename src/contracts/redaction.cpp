#include "contracts/redaction.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <mutex>

#include "common/utf8.h"
#include "contracts/failure_texts.h"
#include "helmwise/build_config.h"
#include "os/fs.h"

namespace helmwise {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

// ---- the marker pass ------------------------------------------------------

constexpr std::string_view kAsciiValueEnds = "\t\n\v\f\r \"&',;";

// True when the character at i is Unicode White_Space or one of the ASCII
// characters that end a value. The white space characters beyond ASCII are
// matched by their exact encodings, so invalid bytes elsewhere never count.
bool ends_marker_value(std::string_view s, size_t i) {
  const auto at = [&](size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  const unsigned c = at(0);
  if (c < 0x80) return kAsciiValueEnds.find(static_cast<char>(c)) != std::string_view::npos;
  switch (c) {
    case 0xC2:  // U+0085, U+00A0
      return at(1) == 0x85 || at(1) == 0xA0;
    case 0xE1:  // U+1680
      return at(1) == 0x9A && at(2) == 0x80;
    case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      if (at(1) == 0x80) {
        const unsigned d = at(2);
        return (d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF;
      }
      return at(1) == 0x81 && at(2) == 0x9F;
    case 0xE3:  // U+3000
      return at(1) == 0x80 && at(2) == 0x80;
    default:
      return false;
  }
}

// ---- compiled patterns ----------------------------------------------------

// RE2's \s is ASCII only and leaves out \v; these patterns mean Unicode
// White_Space, which is exactly these controls, U+0085 and the separators.
constexpr std::string_view kWhiteSpaceClassBody = R"(\t\n\x0B\f\r \x{85}\p{Z})";

// Rewrites \s (inside or outside a class) and \S (outside a class) into the
// Unicode White_Space class, so the patterns below read as they are meant.
std::string with_unicode_white_space(std::string_view pattern) {
  std::string out;
  bool in_class = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char e = pattern[++i];
      if (e == 's') {
        if (in_class) {
          out += kWhiteSpaceClassBody;
        } else {
          out += '[';
          out += kWhiteSpaceClassBody;
          out += ']';
        }
      } else if (e == 'S' && !in_class) {
        out += "[^";
        out += kWhiteSpaceClassBody;
        out += ']';
      } else {
        out += c;
        out += e;
      }
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
    } else if (c == ']' && in_class) {
      in_class = false;
    }
    out += c;
  }
  return out;
}

// The patterns are fixed at build time, so a failure here is a programming
// error: stop at once and say which one. The compiled value is never freed:
// log lines may still arrive from reader threads while the process exits.
const re2::RE2& compile(const char* name, const std::string& pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  const auto* re = new re2::RE2(pattern, options);
  if (!re->ok()) {
    std::fprintf(stderr, "%s failed to compile: %s\n", name, re->error().c_str());
    std::abort();
  }
  return *re;
}

const re2::RE2& compile_text_pattern(const char* name, std::string_view pattern) {
  return compile(name, with_unicode_white_space(pattern));
}

const re2::RE2& bearer_regex() {
  static const re2::RE2& re =
      compile_text_pattern("bearer regex", R"re((?i)\bBearer\s+[^\s,;"']+)re");
  return re;
}

const re2::RE2& assignment_regex() {
  static const re2::RE2& re = compile_text_pattern(
      "assignment regex", R"re((?i)\b(access[_-]?key|api[_-]?key|token|key)=([^&\s,;"']+))re");
  return re;
}

const re2::RE2& json_secret_regex() {
  static const re2::RE2& re = compile_text_pattern(
      "json secret regex", R"re((?i)("(?:access[_-]?key|api[_-]?key|token|key)"\s*:\s*")[^"]+)re");
  return re;
}

const re2::RE2& colon_assignment_regex() {
  static const re2::RE2& re = compile_text_pattern(
      "colon assignment regex",
      R"re((?i)\b(access[_-]?key|api[_-]?key|token|key)\s*:\s*([^\s,;"']+))re");
  return re;
}

const re2::RE2& url_userinfo_regex() {
  static const re2::RE2& re =
      compile_text_pattern("url userinfo regex", R"re((?i)(https?://)[^/\s:@]+(?::[^/\s@]*)?@)re");
  return re;
}

const re2::RE2& windows_home_regex() {
  static const re2::RE2& re =
      compile_text_pattern("windows home regex", R"re((?i)\b[A-Z]:\\Users\\[^\\\s/:*?"<>|]+)re");
  return re;
}

const re2::RE2& mac_home_regex() {
  static const re2::RE2& re = compile_text_pattern("mac home regex", R"re(/Users/[^/\s]+)re");
  return re;
}

const re2::RE2& linux_home_regex() {
  static const re2::RE2& re = compile_text_pattern("linux home regex", R"re(/home/[^/\s]+)re");
  return re;
}

const re2::RE2& token_prefix_regex() {
  static const re2::RE2& re = []() -> const re2::RE2& {
    // Secret keys ("sk-"), classic personal access tokens ("ghp_"), bot
    // tokens ("xoxb-") and the platform's own access keys.
    std::string pattern =
        R"re((?i)\b(?:sk-[A-Za-z0-9_-]{8,}|ghp_[A-Za-z0-9]{8,}|xoxb-[A-Za-z0-9-]{8,})re";
    const std::string_view platform_prefix = build::kPlatformKeyPrefix;
    // An empty build setting must not turn every long word into a "key".
    if (!platform_prefix.empty()) {
      pattern += '|';
      pattern +=
          re2::RE2::QuoteMeta(re2::StringPiece(platform_prefix.data(), platform_prefix.size()));
      pattern += "[A-Za-z0-9_-]{8,}";
    }
    pattern += R"re()\b)re";
    return compile("token prefix regex", pattern);
  }();
  return re;
}

struct RedactionStep {
  const re2::RE2& (*regex)();
  // The replacement is group 1 followed by the literal text, or the literal
  // text alone; it never refers to groups by itself ("$HOME" stays "$HOME").
  bool keep_group1;
  std::string_view replacement;
};

// In this order: later patterns see what earlier ones replaced.
// clang-format off
constexpr RedactionStep kRedactionSteps[] = {
    {bearer_regex, false, "Bearer [redacted]"},
    {assignment_regex, true, "=[redacted]"},
    {json_secret_regex, true, "[redacted]"},
    {colon_assignment_regex, true, ": [redacted]"},
    {url_userinfo_regex, true, "[redacted]@"},
    {windows_home_regex, false, "%USERPROFILE%"},
    {mac_home_regex, false, "$HOME"},
    {linux_home_regex, false, "$HOME"},
    {token_prefix_regex, false, "[redacted]"},
};
// clang-format on

// ---- matching -------------------------------------------------------------

// RE2 matches nothing at a byte that is not valid UTF-8, so such a byte would
// end a secret early and leave its rest in the clear. Matching therefore runs
// on a copy in which each invalid byte is \x01 (not white space, not a word
// character, inside every value class); results are cut from the original
// text at the same offsets.
std::string_view matchable(std::string_view text, std::string& scratch) {
  if (is_valid_utf8(text)) return text;
  scratch.assign(text);
  for (size_t i = 0; i < scratch.size();) {
    const size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      scratch[i] = '\x01';
      ++i;
    } else {
      i += n;
    }
  }
  return scratch;
}

size_t offset_in(std::string_view subject, re2::StringPiece piece) {
  return static_cast<size_t>(piece.data() - subject.data());
}

// Every non-overlapping match from left to right, in one forward walk: each
// search starts where the last match ended, so the pass stays linear.
std::string replace_all(const RedactionStep& step, std::string_view text) {
  std::string scratch;
  const std::string_view subject = matchable(text, scratch);
  const re2::RE2& re = step.regex();
  const re2::StringPiece whole(subject.data(), subject.size());
  re2::StringPiece groups[2];
  const int group_count = step.keep_group1 ? 2 : 1;

  std::string out;
  size_t pos = 0;
  while (pos < subject.size() &&
         re.Match(whole, pos, subject.size(), re2::RE2::UNANCHORED, groups, group_count)) {
    const size_t start = offset_in(subject, groups[0]);
    const size_t end = start + groups[0].size();
    if (out.empty()) out.reserve(text.size());
    out.append(text.substr(pos, start - pos));
    if (step.keep_group1 && groups[1].data() != nullptr) {
      out.append(text.substr(offset_in(subject, groups[1]), groups[1].size()));
    }
    out.append(step.replacement);
    pos = end;
    if (end == start) {
      // None of the patterns matches empty text; step over one character
      // anyway so that a future one cannot stall the walk.
      if (pos >= text.size()) break;
      const size_t n = utf8_sequence_length(text, pos);
      const size_t step_len = n == 0 ? 1 : n;
      out.append(text.substr(pos, step_len));
      pos += step_len;
    }
  }
  if (pos == 0) return std::string(text);
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// ---- the user's own folders ------------------------------------------------

// The home patterns know only the usual places (/home, /Users, X:\Users); a
// home elsewhere (/root, /srv/users/alice) or a Codex folder outside the home
// is masked by its exact value.
struct OwnFolder {
  std::string value;
  std::string_view placeholder;
  // "C:\..." or "\\server\...": either slash separates, letter case is
  // not significant.
  bool windows_style = false;
};

bool windows_style_path(std::string_view value) {
  const bool drive = value.size() >= 2 && value[1] == ':' &&
                     ((value[0] >= 'A' && value[0] <= 'Z') || (value[0] >= 'a' && value[0] <= 'z'));
  return drive || value.substr(0, 2) == "\\\\";
}

bool is_separator(char c, bool windows_style) { return c == '/' || (windows_style && c == '\\'); }

// The variable's folder without trailing separators; nothing for an unset,
// empty or relative value (as everywhere) or for a root ("/", "C:\"), which
// names no one.
std::optional<OwnFolder> own_folder(const char* variable, std::string_view placeholder) {
  auto path = os::folder_from_env(variable);
  if (!path) return std::nullopt;
  OwnFolder folder{path->string(), placeholder, false};
  folder.windows_style = windows_style_path(folder.value);
  while (!folder.value.empty() && is_separator(folder.value.back(), folder.windows_style)) {
    folder.value.pop_back();
  }
  const bool root = folder.value.empty() || (folder.windows_style && folder.value.size() <= 2);
  if (root) return std::nullopt;
  return folder;
}

bool same_text(std::string_view a, std::string_view b, bool ignore_case) {
  return ignore_case ? ascii_lower(a) == ascii_lower(b) : a == b;
}

// Whether `inner` is `outer` itself or a path below it.
bool within(const OwnFolder& inner, const OwnFolder& outer) {
  const bool ignore_case = outer.windows_style;
  if (inner.value.size() < outer.value.size() ||
      !same_text(std::string_view(inner.value).substr(0, outer.value.size()), outer.value,
                 ignore_case)) {
    return false;
  }
  return inner.value.size() == outer.value.size() ||
         is_separator(inner.value[outer.value.size()], outer.windows_style);
}

// Longest first, so that a folder inside another is masked whole.
std::vector<OwnFolder> own_folders() {
  std::vector<OwnFolder> homes;
  for (auto [variable, placeholder] :
       {std::pair{"USERPROFILE", "%USERPROFILE%"}, std::pair{"HOME", "$HOME"}}) {
    if (auto folder = own_folder(variable, placeholder)) homes.push_back(std::move(*folder));
  }
  std::vector<OwnFolder> out = homes;
  // Inside a home it is masked as part of that home.
  if (auto codex = own_folder("CODEX_HOME", "$CODEX_HOME")) {
    const bool inside = std::any_of(homes.begin(), homes.end(),
                                    [&](const OwnFolder& home) { return within(*codex, home); });
    if (!inside) out.push_back(std::move(*codex));
  }
  std::stable_sort(out.begin(), out.end(), [](const OwnFolder& a, const OwnFolder& b) {
    return a.value.size() > b.value.size();
  });
  return out;
}

// Punctuation and white space beyond ASCII end a path in running text
// ("无法写入 /root。", "目录：/root"); letters of any script carry a name on.
bool is_wide_punctuation_or_space(std::string_view s, size_t i) {
  const auto at = [&](size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  if (ends_marker_value(s, i)) return true;
  const unsigned a = at(0), b = at(1), c = at(2);
  if (a == 0xE2 && b == 0x80 && c >= 0x90 && c <= 0xA7) return true;  // U+2010..U+2027
  if (a == 0xE3 && b == 0x80) return true;                            // U+3000..U+303F
  if (a == 0xEF && b == 0xBC) {  // U+FF01..U+FF0F, U+FF1A..U+FF20 ("，", "：", "（")
    return (c >= 0x81 && c <= 0x8F) || (c >= 0x9A && c <= 0xA0);
  }
  return false;
}

bool is_ascii_name_character(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '~' || c == '+';
}

// Whether the character at i carries a folder name on: "/root2" and
// "/root.old" are other folders, "/root." ends a sentence.
bool continues_name(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c >= 0x80) return !is_wide_punctuation_or_space(s, i);
  if (c == '.') {
    return i + 1 < s.size() && (is_ascii_name_character(static_cast<unsigned char>(s[i + 1])) ||
                                (static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                                 !is_wide_punctuation_or_space(s, i + 1)));
  }
  return is_ascii_name_character(c);
}

// The folder's value stands at [start, end) as a whole path or the start of
// one: not inside a longer name or below another folder ("/srv/root"), and
// not followed by more of a name ("/rootfs").
bool at_path_boundary(std::string_view s, size_t start, size_t end, bool windows_style) {
  if (end < s.size() && !is_separator(s[end], windows_style) && continues_name(s, end)) {
    return false;
  }
  if (start == 0) return true;
  if (s.substr(0, start).ends_with("://")) return true;  // file:///root/...
  // The character before, stepping back to its first byte.
  size_t prev = start - 1;
  for (int k = 0; k < 3 && prev > 0 && (static_cast<unsigned char>(s[prev]) & 0xC0) == 0x80; ++k) {
    --prev;
  }
  // "./root" is a folder below the working one.
  return !is_separator(s[prev], windows_style) && s[prev] != '.' && !continues_name(s, prev);
}

std::string mask_own_folder(std::string_view text, const OwnFolder& folder) {
  const std::string folded = folder.windows_style ? ascii_lower(text) : std::string();
  const std::string needle = folder.windows_style ? ascii_lower(folder.value) : folder.value;
  const std::string_view haystack = folder.windows_style ? std::string_view(folded) : text;
  std::string out;
  size_t pos = 0;
  size_t hit = haystack.find(needle);
  while (hit != std::string_view::npos) {
    const size_t end = hit + needle.size();
    if (at_path_boundary(text, hit, end, folder.windows_style)) {
      out.append(text.substr(pos, hit - pos));
      out.append(folder.placeholder);
      pos = end;
      hit = haystack.find(needle, end);
    } else {
      hit = haystack.find(needle, hit + 1);
    }
  }
  if (pos == 0) return std::string(text);
  out.append(text.substr(pos));
  return out;
}

std::string mask_own_folders(std::string_view text) {
  std::string current(text);
  for (const OwnFolder& folder : own_folders()) current = mask_own_folder(current, folder);
  return current;
}

// ---- secrets the running operations hold ----------------------------------

constexpr std::size_t kShortestHeldSecret = 6;

struct HeldSecretRegistry {
  std::mutex mutex;
  std::map<std::uint64_t, std::string> values;
  std::uint64_t next_id = 1;
};

// Never freed, like the patterns: reader threads may still mask lines while
// the process exits.
HeldSecretRegistry& held_registry() {
  static HeldSecretRegistry& registry = *new HeldSecretRegistry;
  return registry;
}

// Longest first, so that a secret that holds another is masked whole.
std::vector<std::string> held_values() {
  HeldSecretRegistry& registry = held_registry();
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    out.reserve(registry.values.size());
    for (const auto& [id, value] : registry.values) out.push_back(value);
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string mask_held_values(std::string_view text) {
  std::string current(text);
  for (const std::string& value : held_values()) {
    size_t hit = current.find(value);
    if (hit == std::string::npos) continue;
    std::string out;
    size_t pos = 0;
    while (hit != std::string::npos) {
      out.append(current, pos, hit - pos);
      out.append(kRedacted);
      pos = hit + value.size();
      hit = current.find(value, pos);
    }
    out.append(current, pos);
    current = std::move(out);
  }
  return current;
}

// ---- control characters ----------------------------------------------------

void append_u_escape(std::string& out, unsigned code) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", code);
  out += buf;
}

// Invalid bytes are left as they are; the JSON writer replaces them.
std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = [&](size_t k) -> unsigned {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
    };
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      append_u_escape(out, c);
    } else if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
      append_u_escape(out, next(1));
      i += 2;
      continue;
    } else if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      append_u_escape(out, 0x2000 + next(2) - 0x80);
      i += 3;
      continue;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

// Held secrets, the marker pass and the secret patterns; the home folders
// stay: the page shows paths.
std::string mask_secret_values(std::string_view text) {
  std::string current = redact_secrets(mask_held_values(text));
  for (const RedactionStep& step : kRedactionSteps) {
    if (step.regex == windows_home_regex || step.regex == mac_home_regex ||
        step.regex == linux_home_regex) {
      continue;
    }
    current = replace_all(step, current);
  }
  return current;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string current(text);
  // Folding only A..Z keeps byte offsets equal in the folded copy.
  for (std::string_view marker : {"bearer ", "token=", "key="}) {
    const std::string folded = ascii_lower(current);
    size_t hit = folded.find(marker);
    if (hit == std::string::npos) continue;
    std::string out;
    out.reserve(current.size() + kRedacted.size());
    size_t pos = 0;
    while (hit != std::string::npos) {
      const size_t value = hit + marker.size();
      size_t end = value;
      while (end < current.size() && !ends_marker_value(current, end)) ++end;
      out.append(current, pos, value - pos);
      out.append(kRedacted);
      pos = end;
      hit = folded.find(marker, pos);
    }
    out.append(current, pos);
    current = std::move(out);
  }
  return current;
}

std::string redact_sensitive_text(std::string_view text) {
  std::string current(text);
  for (const RedactionStep& step : kRedactionSteps) {
    // The user's own folders go first among the home steps, so that a home
    // below /home or /Users is masked whole rather than from that point on.
    if (step.regex == windows_home_regex) current = mask_own_folders(current);
    current = replace_all(step, current);
  }
  return current;
}

HeldSecrets::~HeldSecrets() {
  if (ids_.empty()) return;
  HeldSecretRegistry& registry = held_registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (std::uint64_t id : ids_) registry.values.erase(id);
}

void HeldSecrets::hold(std::string_view value) {
  if (value.size() < kShortestHeldSecret) return;
  HeldSecretRegistry& registry = held_registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  const std::uint64_t id = registry.next_id++;
  registry.values.emplace(id, std::string(value));
  ids_.push_back(id);
}

void HeldSecrets::hold(const std::optional<std::string>& value) {
  if (value) hold(std::string_view(*value));
}

std::string mask_outside_text(std::string_view text) {
  return escape_control_characters(mask_secret_values(text));
}

std::string mask_secrets_and_cut(std::string_view text, std::size_t max_chars) {
  std::string masked = mask_secret_values(text);
  std::size_t keep = truncate_chars(masked, max_chars).size();
  if (keep == masked.size()) return masked;
  // A marker that the cut would split is left out whole.
  if (keep > 0) {
    const std::size_t at = masked.rfind(kRedacted, keep - 1);
    if (at != std::string::npos && at + kRedacted.size() > keep) keep = at;
  }
  masked.resize(keep);
  return masked;
}

bool contains_held_secret(std::string_view text) {
  for (const std::string& value : held_values()) {
    if (text.find(value) != std::string_view::npos) return true;
  }
  return false;
}

const std::vector<SecretDetectionPattern>& secret_detection_set() {
  static const std::vector<SecretDetectionPattern>& set = *new std::vector<SecretDetectionPattern>{
      {&compile_text_pattern("diagnostic secret regex", R"re((?i)\bBearer\s+\S+)re"), true},
      {&compile_text_pattern("diagnostic secret regex",
                             R"re((?i)\b(?:access[_-]?key|api[_-]?key|token|key)=[^&\s,;"']+)re"),
       true},
      {&compile_text_pattern("diagnostic secret regex",
                             R"re((?i)"(?:access[_-]?key|api[_-]?key|token|key)"\s*:\s*"[^"]+")re"),
       true},
      {&compile_text_pattern(
           "diagnostic secret regex",
           R"re((?i)\b(?:access[_-]?key|api[_-]?key|token|key)\s*:\s*[^\s,;"']+)re"),
       true},
      {&compile_text_pattern("diagnostic secret regex",
                             R"re((?i)https?://[^/\s:@]+(?::[^/\s@]*)?@)re"),
       false},
      {&windows_home_regex(), false},
      {&mac_home_regex(), false},
      {&linux_home_regex(), false},
      {&token_prefix_regex(), false},
  };
  return set;
}

Status scan_bundle_for_secrets(std::string_view file_name, std::string_view text) {
  std::string scratch;
  const std::string_view subject = matchable(text, scratch);
  const re2::StringPiece whole(subject.data(), subject.size());
  for (const SecretDetectionPattern& entry : secret_detection_set()) {
    size_t pos = 0;
    re2::StringPiece match;
    while (pos < subject.size() &&
           entry.pattern->Match(whole, pos, subject.size(), re2::RE2::UNANCHORED, &match, 1)) {
      const bool masked =
          entry.accepts_redacted &&
          ascii_lower(std::string_view(match.data(), match.size())).find(kRedacted) !=
              std::string::npos;
      if (!masked) {
        std::string message = kSecretInBundle;
        message += file_name;
        message += kSecretInBundleTail;
        return failure(std::move(message));
      }
      pos = offset_in(subject, match) + (match.empty() ? 1 : match.size());
    }
  }
  return {};
}

}  // namespace helmwise
