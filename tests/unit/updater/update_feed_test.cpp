/*
 * Covers the way from a raw release feed to an offered update: parsing and ranking versions,
 * normalising dates, the text for an HTTP status, and the feed reader that yields a record. The
 * tests are plain functions over literals, with no shared state or order between them. The
 * reader's answer has two layers: an error text when the feed can't be used, and otherwise an
 * optional that is empty when the feed's version isn't newer than the running one.
 */
#include "updater/update_feed.h"

#include <string>

#include <gtest/gtest.h>

namespace helmwise {
namespace {

TEST(SemanticVersion, OrdersByPrecedence) {
  // Each version is lower than the next (the standard's own example chain).
  const char* chain[] = {"0.9.15",         "0.9.16-alpha",
                         "0.9.16-alpha.1", "0.9.16-alpha.beta",
                         "0.9.16-beta",    "0.9.16-beta.2",
                         "0.9.16-beta.11", "0.9.16-rc.1",
                         "0.9.16",         "0.9.17",
                         "0.10.0",         "1.0.0",
                         "10.0.0",         "18446744073709551615.0.0"};
  // Only neighbours are compared, so a new entry must go in at its ranked place. The chain tells
  // numeric from textual ranking: beta.2 comes before beta.11, and 0.9.17 before 0.10.0, though
  // plain string order would reverse both.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    auto lower = parse_semantic_version(chain[i]);
    auto higher = parse_semantic_version(chain[i + 1]);
    ASSERT_TRUE(lower && higher) << chain[i] << " / " << chain[i + 1];
    EXPECT_LT(compare_semantic_versions(*lower, *higher), 0) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(compare_semantic_versions(*higher, *lower), 0) << chain[i + 1] << " > " << chain[i];
  }
  // Build metadata does not count.
  EXPECT_EQ(compare_semantic_versions(*parse_semantic_version("0.9.16+build.7"),
                                      *parse_semantic_version("0.9.16")),
            0);
  // The last entry is 2^64, one more than the largest major number accepted in the chain above, so
  // overflow is refused and not wrapped to 0. Leading zeros are refused both in the core (09) and
  // in a numeric pre-release part (01).
  for (const char* bad :
       {"", "0.9", "0.9.16.1", "v0.9.16", "0.09.16", "0.9.16-", "0.9.16-01", "0.9.16+",
        "0.9.16-a..b", "1.2.x", " 0.9.16", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_semantic_version(bad).has_value()) << bad;
  }
}

// Accepted dates come back in one spelling: lower-case t and z are raised, -00:00 becomes Z, and
// trailing zeros of a fraction go (.250000 gives .25). An offset such as +08:00 stays and is not
// converted to UTC.
TEST(CanonicalRfc3339, KeepsTheOwnOffset) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"2026-03-01T08:00:00Z", "2026-03-01T08:00:00Z"},
      {"2026-03-01t08:00:00z", "2026-03-01T08:00:00Z"},
      {"2026-03-01T08:00:00+08:00", "2026-03-01T08:00:00+08:00"},
      {"2026-03-01T08:00:00-00:00", "2026-03-01T08:00:00Z"},
      {"2026-03-01T08:00:00.250000Z", "2026-03-01T08:00:00.25Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2026-02-29T00:00:00Z", nullptr},
      {"2026-03-01 08:00:00Z", nullptr},
      {"2026-03-01T08:00:00", nullptr},
      {"2026-03-01T24:00:00Z", nullptr},
      {"2026-03-01T08:00:00+0800", nullptr},
      {"2026-03-01T08:00:00.Z", nullptr},
      {"yesterday", nullptr},
  };
  for (const Case& c : cases) {
    auto got = canonical_rfc3339(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.in;
    } else {
      EXPECT_EQ(got.value_or("refused"), c.out) << c.in;
    }
  }
}

TEST(HttpStatusText, CanonicalPhraseOrUnknown) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  // A code without a known phrase still gives a text and no error.
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

TEST(ReadUpdateFeed, BothFormsAndTheirFaults) {
  const HttpHeaders headers = {{"X-Update-Channel", "stable"}};
  const std::string platforms =
      R"({"version":"0.9.17","notes":"新版本","pub_date":"2026-03-01T08:00:00+08:00",)"
      R"("platforms":{"linux-x86_64":{"url":"https://cdn/l","signature":"L"},)"
      R"("windows-x86_64":{"url":"https://cdn/w","signature":"W"}}})";
  auto offered = read_update_feed(platforms, "0.9.16", headers);
  ASSERT_TRUE(offered.ok()) << offered.error();
  ASSERT_TRUE(offered->has_value());
  // The first star opens the result, the second the optional inside it; both were asserted just
  // above.
  const UpdateRecord& r = **offered;
  EXPECT_EQ(r.version, "0.9.17");
  EXPECT_EQ(r.notes, "新版本");
  EXPECT_EQ(r.published_at, "2026-03-01T08:00:00+08:00");
  EXPECT_EQ(r.download_url, "https://cdn/w");
  EXPECT_EQ(r.signature, "W");
  EXPECT_EQ(r.headers, headers);

  auto flat = read_update_feed(R"({"version":"1.0.0","url":"https://cdn/f","signature":"F"})",
                               "0.9.16", headers);
  // A read that succeeded but offered nothing has no error to print, hence the choice in the
  // message.
  ASSERT_TRUE(flat.ok() && flat->has_value()) << (flat.ok() ? "" : flat.error());
  EXPECT_EQ((*flat)->download_url, "https://cdn/f");
  EXPECT_EQ((*flat)->notes, std::nullopt);
  EXPECT_EQ((*flat)->published_at, std::nullopt);

  // Not strictly newer: nothing offered.
  for (const char* version : {"0.9.16", "0.9.15", "0.9.16-rc.1", "0.9.16+rebuild"}) {
    // 0.9.16-rc.1 ranks below its release and 0.9.16+rebuild ranks equal to it, so neither is
    // offered. Each feed must still read without error.
    const std::string feed =
        std::string(R"({"version":")") + version + R"(","url":"https://cdn/f","signature":"F"})";
    auto none = read_update_feed(feed, "0.9.16", headers);
    ASSERT_TRUE(none.ok()) << version << ": " << none.error();
    EXPECT_FALSE(none->has_value()) << version;
  }

  struct Fault {
    const char* feed;
    const char* text;
  } faults[] = {
      {R"({"version":"0.9.17","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
       "the release feed has no package for windows-x86_64"},
      {R"({"version":"0.9.17","url":"https://cdn/f"})", "the release feed has no signature"},
      {R"({"version":"0.9.17","signature":"s"})", "the release feed has no url"},
      {R"({"version":"0.9.17","pub_date":"soon","url":"u","signature":"s"})",
       "the release feed's pub_date is not an RFC 3339 date: soon"},
      {R"({"version":"next","url":"u","signature":"s"})",
       "the release feed's version is not a semantic version: next"},
      {R"({"version":17,"url":"u","signature":"s"})",
       "the release feed's version is not a string: integer `17`"},
      {R"({"url":"u","signature":"s"})", "the release feed has no version"},
      {R"(["0.9.17"])", "the release feed is not an object: sequence"},
  };
  for (const Fault& f : faults) {
    auto got = read_update_feed(f.feed, "0.9.16", headers);
    // A feed that was wrongly accepted shows up as "read" against the expected text, so error() is
    // not asked of a successful result.
    EXPECT_EQ(got.ok() ? std::string("read") : got.error(), f.text) << f.feed;
  }
  // A repeated key refuses the whole feed, so neither 0.9.17 nor 9.9.9 is picked. Only the start
  // of the message is checked; rfind with position 0 matches nowhere but at the beginning.
  auto duplicated = read_update_feed(
      R"({"version":"0.9.17","version":"9.9.9","url":"u","signature":"s"})", "0.9.16", headers);
  ASSERT_FALSE(duplicated.ok());
  EXPECT_EQ(duplicated.error().rfind("the release feed is not readable: ", 0), 0u);
}

}  // namespace
}  // namespace helmwise
