/*
 * Turns a release feed's JSON into an update record, or into nothing when the offered version
 * isn't newer than the running one. Reading goes from the version through the optional notes and
 * date to the package's address and signature, and the first bad field ends it with an error text.
 * The version and date parsers are strict and hand-written: they cut the text at its separators,
 * check each piece and return none on any deviation. The functions share no mutable state, and the
 * JSON helpers return pointers into the parsed document, which must outlive them.
 */
#include "updater/update_feed.h"

#include <charconv>

#include "common/strict_json.h"
#include "common/utf8.h"

namespace helmwise {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Values up to 18446744073709551615 pass; one more overflows and gives none rather than a wrapped
// number. An empty text gives none too, because it has no digits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  // No leading zeros, as the standard says; "0" itself is fine.
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Empty pieces are kept, and the callers rely on that to refuse stray separators: "1..2" gives
// "1", "" and "2", and an empty text gives one empty piece. The pieces are views into the caller's
// text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Digit-only identifiers compare by value without being converted: the shorter one is smaller, and
// equal lengths compare as text. So "9" comes before "10", while plain text order would put it
// after. Other identifiers compare by their characters.
int compare_identifiers(std::string_view a, std::string_view b) {
  const bool an = all_digits(a);
  const bool bn = all_digits(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // no leading zeros
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers sort first
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Also used with bool, where false sorts before true.
template <class T>
int order(T a, T b) {
  return a < b ? -1 : (a == b ? 0 : 1);
}

// Digits of a fixed count at `at`.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t count) {
  if (at + count > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must already be 1 to 12, since it indexes the table; the caller's range check tests the
// month first for that reason.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

struct FeedFields {
  const json::Value* version = nullptr;
  const json::Value* notes = nullptr;
  const json::Value* pub_date = nullptr;
  const json::Value* platforms = nullptr;
  const json::Value* url = nullptr;
  const json::Value* signature = nullptr;
};

// A missing key gives a null pointer, while a key holding JSON null gives a pointer to that null
// value; callers that treat both as absent must test for both.
const json::Value* member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A null pointer stands for a missing field, so a lookup result can be passed in unchecked;
// missing and wrongly typed fields get different texts.
Result<std::string> text_field(const json::Value* value, std::string_view what) {
  if (value == nullptr) return failure("the release feed has no " + std::string(what));
  if (!value->is_string()) {
    return failure("the release feed's " + std::string(what) +
                   " is not a string: " + json::describe_found(*value));
  }
  return value->get<std::string>();
}

}  // namespace

// The suffixes are cut off from the right. "1.2.3-rc.1+b-7" first loses "b-7", then "rc.1" becomes
// the identifiers "rc" and "1", and "1.2.3" is left as the core.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  // The "+" must be handled before the "-", because build metadata may contain dashes: in
  // "1.0.0+a-b" the dash doesn't start a pre-release. Its identifiers are checked but not stored,
  // and leading zeros are fine in them.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : split(text.substr(plus + 1), '.')) {
      if (!is_identifier(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  SemanticVersion v;
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split(text.substr(dash + 1), '.')) {
      // A digit-only identifier must also be a valid number, so "rc.01" is refused, which lets the
      // comparison rely on length. "0a" is not digit-only and passes.
      if (!is_identifier(id) || (all_digits(id) && !parse_number(id))) return std::nullopt;
      v.prerelease.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = parse_number(core[0]);
  auto minor = parse_number(core[1]);
  auto patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (int c = order(a.major, b.major)) return c;
  if (int c = order(a.minor, b.minor)) return c;
  if (int c = order(a.patch, b.patch)) return c;
  // A pre-release comes before its release.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    // With at most one list non-empty, the flags decide: 2.0.0-rc.1 against 2.0.0 is order(false,
    // true), which is -1. Two plain releases give 0.
    return order(a.prerelease.empty(), b.prerelease.empty());
  }
  for (std::size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
    if (int c = compare_identifiers(a.prerelease[i], b.prerelease[i])) return c;
  }
  // All shared identifiers were equal, so the longer list is the newer one: "rc" comes before
  // "rc.1".
  return order(a.prerelease.size(), b.prerelease.size());
}

// Checks the fixed 19-character part first, then the optional fraction, then the required offset,
// which must end the text. For example, "2024-02-29t10:00:00.500+00:00" becomes
// "2024-02-29T10:00:00.5Z".
std::optional<std::string> canonical_rfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  auto year = digits(s, 0, 4);
  auto month = digits(s, 5, 2);
  auto day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2);
  auto minute = digits(s, 14, 2);
  auto second = digits(s, 17, 2);
  // This must come before the separator checks: a parsed second proves at least 19 characters, so
  // the direct indexing below stays in bounds.
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':') {
    return std::nullopt;
  }
  // A second of 60 is refused, so leap seconds don't pass.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::string fraction;
  if (at < s.size() && s[at] == '.') {
    ++at;
    while (at < s.size() && is_digit(s[at])) fraction += s[at++];
    // The length is limited to 1 to 9 digits as written, before zeros are trimmed. ".000"
    // therefore passes and then leaves no fraction at all.
    if (fraction.empty() || fraction.size() > 9) return std::nullopt;
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  }
  if (at >= s.size()) return std::nullopt;
  std::string offset;
  if (s[at] == 'Z' || s[at] == 'z') {
    if (at + 1 != s.size()) return std::nullopt;
    offset = "Z";
  } else if (s[at] == '+' || s[at] == '-') {
    auto oh = digits(s, at + 1, 2);
    auto om = digits(s, at + 4, 2);
    // The order matters: the offset's minutes must have parsed before the colon in front of them
    // is read, as that proves the position exists.
    if (!oh || !om || s[at + 3] != ':' || at + 6 != s.size() || *oh > 23 || *om > 59) {
      return std::nullopt;
    }
    // "-00:00" becomes "Z" as well, since the sign isn't looked at when both numbers are zero.
    // Other offsets are kept, and the time is not converted to UTC.
    offset = (*oh == 0 && *om == 0) ? std::string("Z") : std::string(s.substr(at, 6));
  } else {
    return std::nullopt;
  }
  std::string out(s.substr(0, 19));
  out[10] = 'T';
  if (!fraction.empty()) out += "." + fraction;
  return out + offset;
}

std::string http_status_text(long status) {
  static constexpr std::pair<long, const char*> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return std::to_string(status) + " " + phrase;
  }
  return std::to_string(status) + " <unknown status code>";
}

// The whole document is checked before the versions are compared, so a feed offering the running
// version still fails when its address or signature is missing.
Result<std::optional<UpdateRecord>> read_update_feed(std::string_view body,
                                                     std::string_view running_version,
                                                     const HttpHeaders& headers) {
  auto parsed = json::parse(body);
  if (!parsed) return failure("the release feed is not readable: " + parsed.error());
  const json::Value& feed = *parsed;
  if (!feed.is_object()) {
    return failure("the release feed is not an object: " + json::describe_found(feed));
  }

  auto version_text = text_field(member(feed, "version"), "version");
  if (!version_text) return std::move(version_text).take_failure();
  auto offered = parse_semantic_version(*version_text);
  if (!offered)
    return failure("the release feed's version is not a semantic version: " + *version_text);
  auto running = parse_semantic_version(running_version);
  if (!running)
    return failure("the running version is not a semantic version: " +
                   std::string(running_version));

  UpdateRecord record;
  record.version = *version_text;
  record.headers = headers;
  // A missing or null value counts as not given; any other value that isn't a string fails the
  // whole feed.
  if (const json::Value* notes = member(feed, "notes"); notes && !notes->is_null()) {
    auto text = text_field(notes, "notes");
    if (!text) return std::move(text).take_failure();
    record.notes = std::move(*text);
  }
  if (const json::Value* date = member(feed, "pub_date"); date && !date->is_null()) {
    auto text = text_field(date, "pub_date");
    if (!text) return std::move(text).take_failure();
    record.published_at = canonical_rfc3339(*text);
    if (!record.published_at) {
      return failure("the release feed's pub_date is not an RFC 3339 date: " + *text);
    }
  }

  // The package of this build: its platform entry, or the top-level fields
  // of a feed that lists no platforms.
  const json::Value* source = &feed;
  // Once a platforms object exists, the top-level address and signature are no longer considered:
  // an empty object or one without this target is an error, not a fallback. A null value counts as
  // no list.
  if (const json::Value* platforms = member(feed, "platforms");
      platforms && !platforms->is_null()) {
    if (!platforms->is_object()) {
      return failure("the release feed's platforms is not an object: " +
                     json::describe_found(*platforms));
    }
    source = member(*platforms, std::string(kUpdateTarget).c_str());
    if (source == nullptr || !source->is_object()) {
      return failure("the release feed has no package for " + std::string(kUpdateTarget));
    }
  }
  // Only its type is checked here; the update check parses the address and decides whether it is
  // allowed.
  auto url = text_field(member(*source, "url"), "url");
  if (!url) return std::move(url).take_failure();
  auto signature = text_field(member(*source, "signature"), "signature");
  if (!signature) return std::move(signature).take_failure();
  record.download_url = std::move(*url);
  record.signature = std::move(*signature);

  // Only a strictly newer version is offered.
  if (compare_semantic_versions(*offered, *running) <= 0) return std::optional<UpdateRecord>{};
  return std::optional<UpdateRecord>(std::move(record));
}

}  // namespace helmwise
