/*
 * Runs parse_url over tables of input and checks the parts it returns, the text serialize() builds
 * from them, and two questions asked of a parsed URL: its effective port and whether its host is
 * loopback. Normalisation happens while parsing, so those later calls see one spelling of a host
 * whatever the input used. Rows of the normalisation table are also serialised and parsed a second
 * time. Parsing returns a result that must be tested with ok() before the parts are read.
 */
#include "common/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace helmwise {
namespace {

// One row of the normalisation table. The strings are literals, so the pointers stay valid when
// gtest copies the row. They end at the first NUL, so an input with a NUL byte inside cannot be
// written here.
struct Parsed {
  const char* input;
  const char* href;
  const char* host;
  std::optional<std::uint16_t> port;
  const char* path;
};

class UrlNormalisation : public ::testing::TestWithParam<Parsed> {};

TEST_P(UrlNormalisation, ParsesToTheCanonicalForm) {
  const Parsed& c = GetParam();
  auto url = parse_url(c.input);
  // Stops this row on failure, since the lines below read through the result, which holds a URL
  // only when ok() is true.
  ASSERT_TRUE(url.ok()) << c.input << ": " << url.error();
  EXPECT_EQ(url->serialize(), c.href);
  EXPECT_EQ(url->host, c.host);
  EXPECT_EQ(url->port, c.port);
  EXPECT_EQ(url->path, c.path);
  // The canonical form is a fixed point.
  auto again = parse_url(url->serialize());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->serialize(), c.href);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlNormalisation,
    ::testing::Values(
        // Case, whitespace and control characters.
        Parsed{"HTTP://EXAMPLE.COM", "http://example.com/", "example.com", std::nullopt, "/"},
        Parsed{"  \x01https://example.com/a \x1f", "https://example.com/a", "example.com",
               std::nullopt, "/a"},
        Parsed{"ht\ttp://exa\nmple.com/p\r", "http://example.com/p", "example.com", std::nullopt,
               "/p"},
        Parsed{"http://Example.com/Path?Q#F", "http://example.com/Path?Q#F", "example.com",
               std::nullopt, "/Path"},
        Parsed{"http://%65xample.com/", "http://example.com/", "example.com", std::nullopt, "/"},
        Parsed{"http://h.example./", "http://h.example./", "h.example.", std::nullopt, "/"},
        // Letters beyond ASCII: lower-cased, each such label in punycode.
        Parsed{"http://caf\xc3\xa9.example/", "http://xn--caf-dma.example/", "xn--caf-dma.example",
               std::nullopt, "/"},
        Parsed{"http://B\xc3\x9c"
               "CHER.de/",
               "http://xn--bcher-kva.de/", "xn--bcher-kva.de", std::nullopt, "/"},
        Parsed{"http://\xe4\xbe\x8b\xe5\xad\x90.\xe6\xb5\x8b\xe8\xaf\x95/v1",
               "http://xn--fsqu00a.xn--0zwm56d/v1", "xn--fsqu00a.xn--0zwm56d", std::nullopt, "/v1"},
        // Ports: default dropped, leading zeros, empty, extremes.
        Parsed{"http://h:80/", "http://h/", "h", std::nullopt, "/"},
        Parsed{"https://h:443/x", "https://h/x", "h", std::nullopt, "/x"},
        Parsed{"https://h:80/", "https://h:80/", "h", 80, "/"},
        Parsed{"ws://h:80", "ws://h/", "h", std::nullopt, "/"},
        Parsed{"wss://h:443/devtools", "wss://h/devtools", "h", std::nullopt, "/devtools"},
        Parsed{"http://h:0080/", "http://h/", "h", std::nullopt, "/"},
        Parsed{"http://h:/", "http://h/", "h", std::nullopt, "/"},
        Parsed{"http://h:0", "http://h:0/", "h", 0, "/"},
        Parsed{"http://h:65535", "http://h:65535/", "h", 65535, "/"},
        // IPv6 and IPv4 forms.
        Parsed{"http://[::1]:8080/x", "http://[::1]:8080/x", "[::1]", 8080, "/x"},
        Parsed{"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", "[::1]", std::nullopt, "/"},
        Parsed{"http://[2001:DB8:0:0:1::A]/", "http://[2001:db8::1:0:0:a]/", "[2001:db8::1:0:0:a]",
               std::nullopt, "/"},
        Parsed{"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]",
               std::nullopt, "/"},
        Parsed{"http://127.1/", "http://127.0.0.1/", "127.0.0.1", std::nullopt, "/"},
        Parsed{"http://0x7f.0.0.1/", "http://127.0.0.1/", "127.0.0.1", std::nullopt, "/"},
        Parsed{"http://2130706433/", "http://127.0.0.1/", "127.0.0.1", std::nullopt, "/"},
        // Userinfo: split at the first ":", the last "@" ends it.
        Parsed{"http://user:pa:ss@h/", "http://user:pa%3Ass@h/", "h", std::nullopt, "/"},
        Parsed{"http://user@h:81", "http://user@h:81/", "h", 81, "/"},
        Parsed{"http://:secret@h/", "http://:secret@h/", "h", std::nullopt, "/"},
        Parsed{"http://a@b@h/", "http://a%40b@h/", "h", std::nullopt, "/"},
        // Dot segments and backslashes.
        Parsed{"http://h/a/./b/../c", "http://h/a/c", "h", std::nullopt, "/a/c"},
        Parsed{"http://h/a/%2e%2E/b", "http://h/b", "h", std::nullopt, "/b"},
        Parsed{"http://h/a/..", "http://h/", "h", std::nullopt, "/"},
        Parsed{"http://h/a/.", "http://h/a/", "h", std::nullopt, "/a/"},
        Parsed{"http://h/../../x", "http://h/x", "h", std::nullopt, "/x"},
        Parsed{"http://h\\a\\b", "http://h/a/b", "h", std::nullopt, "/a/b"},
        Parsed{"http:\\\\h\\a", "http://h/a", "h", std::nullopt, "/a"},
        Parsed{"http:h/p", "http://h/p", "h", std::nullopt, "/p"},
        // Query and fragment.
        Parsed{"http://h?q=1#f", "http://h/?q=1#f", "h", std::nullopt, "/"},
        Parsed{"http://h/p?#", "http://h/p?#", "h", std::nullopt, "/p"},
        Parsed{"http://h/p#a?b", "http://h/p#a?b", "h", std::nullopt, "/p"},
        Parsed{"http://h/a b?c d'#e f", "http://h/a%20b?c%20d%27#e%20f", "h", std::nullopt,
               "/a%20b"},
        Parsed{"http://h/%7Euser?%zz", "http://h/%7Euser?%zz", "h", std::nullopt, "/%7Euser"},
        // Other schemes: same authority rules, no default port, no forced "/".
        Parsed{"SOCKS5://Proxy.Example:1080", "socks5://proxy.example:1080", "proxy.example", 1080,
               ""},
        Parsed{"socks5://u:p@[::1]:1080/", "socks5://u:p@[::1]:1080/", "[::1]", 1080, "/"},
        Parsed{"foo://h/a\\b/../c", "foo://h/c", "h", std::nullopt, "/c"},
        Parsed{"about:blank", "about:blank", "", std::nullopt, "blank"}));

TEST(Url, SplitsUserinfoQueryAndFragment) {
  auto url = parse_url("https://us%20er:p@ss@Host:8443/p?a=1&b=2#frag");
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(url->scheme, "https");
  // The escape already in the input is kept, not encoded again; the bare "@" in the password
  // becomes %40.
  EXPECT_EQ(url->username, "us%20er");
  EXPECT_EQ(url->password, "p%40ss");
  EXPECT_EQ(url->host, "host");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->query, "a=1&b=2");
  EXPECT_EQ(url->fragment, "frag");

  auto bare = parse_url("http://h/");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->query.has_value());
  EXPECT_FALSE(bare->fragment.has_value());
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrlWithAHost) {
  const char* bad[] = {
      "",
      "   ",
      "example.com",
      "/relative/path",
      "1http://h/",
      "http://",
      "http:///",
      "http://user@/",
      "http://:80/",
      "http://h:65536/",
      "http://h:99999999999999999999/",
      "http://h:8a/",
      "http://h:-1/",
      "http://h: 80/",
      "http://[::1/",
      "http://[::1]x/",
      "http://[::g]/",
      "http://[1:2:3:4:5:6:7:8:9]/",
      "http://[1::2::3]/",
      "http://[::1.2.3.256]/",
      "http://256.0.0.1/",
      "http://1.2.3.4.5/",
      "http://4294967296/",
      "http://h h/",
      "http://h%00/",
      "http://h<x/",
      "http://caf\xff.example/",
      "socks5://",
      "socks5://:1080",
  };
  for (const char* input : bad) {
    auto url = parse_url(input);
    // The streamed text is evaluated only when the check fails, that is when a URL was accepted,
    // so serialize() never runs on an error.
    EXPECT_FALSE(url.ok()) << "accepted \"" << input << "\" as " << url->serialize();
    if (!url.ok()) {
      EXPECT_FALSE(url.error().empty());
    }
  }
}

TEST(Url, PortOrDefaultKnowsTheSpecialSchemes) {
  struct Case {
    const char* input;
    std::uint16_t expected;
  } cases[] = {
      {"http://h/", 80},        {"https://h/", 443},   {"ws://h/", 80},   {"wss://h/", 443},
      {"http://h:8080/", 8080}, {"https://h:80/", 80}, {"socks5://h", 0}, {"socks5://h:1080", 1080},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url.ok()) << c.input;
    // A port in the URL wins over the default; without one, a scheme that has no known default,
    // such as socks5, gives 0.
    EXPECT_EQ(url->port_or_default(), c.expected) << c.input;
  }
}

TEST(Url, LoopbackDetection) {
  struct Case {
    const char* input;
    bool loopback;
  } cases[] = {
      {"http://localhost/", true},
      {"http://LOCALHOST:8080/", true},
      {"http://127.0.0.1/", true},
      {"http://127.0.0.2/", true},
      {"http://127.255.255.254:9/", true},
      {"http://127.1/", true},
      {"http://[::1]:9222/", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://[::ffff:127.0.0.1]/", true},
      {"ws://user:pw@localhost/", true},
      {"http://127.0.0.1.example.com/", false},
      {"http://localhost.example.com/", false},
      {"http://notlocalhost/", false},
      {"http://128.0.0.1/", false},
      {"http://126.255.255.255/", false},
      {"http://0.0.0.0/", false},
      {"http://[::]/", false},
      {"http://[::2]/", false},
      {"http://[::ffff:10.0.0.1]/", false},
      {"http://example.com/", false},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url.ok()) << c.input << ": " << url.error();
    EXPECT_EQ(url->host_is_loopback(), c.loopback) << c.input;
  }
}

}  // namespace
}  // namespace helmwise
