/*
 * Turns stored gateway secrets back into keys. The mode decides whether there is a key at all, the
 * storage whether the file's bytes are plain or sealed, and a tagged record also names the gateway
 * its key was saved for. The first test goes through resolve_gateway_secret, which returns the key
 * whatever gateway is named; the second sets it against resolve_gateway_secret_for, which holds a
 * key to its own gateway.
 */
#include "setup/gateway_secret.h"

#include <gtest/gtest.h>

#include "common/data_protection.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {
using Opt = std::optional<std::string>;

TEST(GatewaySecret, ModesAndStorages) {
  test::TempHome home;
  // Runs while the table below is being built, so all files exist before the first case is tried.
  // Each call needs a name of its own, or a later case would overwrite the file of an earlier one.
  auto file = [&](const std::string& name, const std::string& bytes) {
    auto p = home.root() / name;
    test::write_text(p, bytes);
    return Opt(p.string());
  };
  auto sealed = dpapi_protect("sk-sealed");
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  auto sealed_path = file("sealed", *sealed);
  // The byte 0xFF cannot occur in UTF-8. Sealing takes it all the same, so the fault comes to
  // light only when the opened bytes are decoded.
  auto bad_utf8 = dpapi_protect("\xFF");
  ASSERT_TRUE(bad_utf8.ok());

  struct Case {
    const char* mode;
    // In mode "none" the path leads to no file and the result is still a success without a key. In
    // mode "static" a missing path and a missing file are separate failures.
    Opt path;
    // An absent storage reads the file as plain text, just as "plain" does. Names are matched with
    // their case: "DPAPI" is refused where "dpapi" is taken.
    Opt storage;
    // White space around the key goes, so "  sk-plain \r\n" gives "sk-plain", also behind a
    // record's two head lines. A byte order mark is not white space here and stays part of the
    // key.
    Opt key;              // expected key when ok
    std::string failure;  // expected failure prefix, empty when ok
  } cases[] = {
      {"none", Opt(home.root() / "missing"), Opt(), Opt(), ""},
      {"static", file("plain", "  sk-plain \r\n"), Opt(), Opt("sk-plain"), ""},
      {"static", file("plain2", "sk-plain\n"), Opt("plain"), Opt("sk-plain"), ""},
      {"static", file("plain3", "sk-plain"), Opt(""), Opt("sk-plain"), ""},
      {"static", file("bom", "\xEF\xBB\xBFsk"), Opt(), Opt("\xEF\xBB\xBFsk"), ""},
      {"static", sealed_path, Opt("dpapi"), Opt("sk-sealed"), ""},
      {"static", Opt(), Opt(), Opt(), "Missing keyPath in Helmwise state"},
      {"static", Opt((home.root() / "missing").string()), Opt(), Opt(),
       "Read gateway secret: No such file or directory"},
      {"static", file("blank", " \n\t"), Opt(), Opt(), "Gateway secret is empty"},
      {"static", file("blank2", *dpapi_protect("  ")), Opt("dpapi"), Opt(),
       "Gateway secret is empty"},
      {"static", file("latin1", "k\xE9y"), Opt(), Opt(), "Decode gateway secret: invalid utf-8"},
      {"static", file("bad", *bad_utf8), Opt("dpapi"), Opt(), "Decode DPAPI secret: invalid utf-8"},
      {"static", file("garbage", "not a sealed blob"), Opt("dpapi"), Opt(),
       "CryptUnprotectData failed: "},
      {"static", file("bound", *dpapi_protect("helmwise-gateway-key-1\nhttp://gw/v1\n sk-b\n")),
       Opt("dpapi"), Opt("sk-b"), ""},
      {"static", file("bound-plain", "helmwise-gateway-key-1\nhttp://gw/v1\nsk-p"), Opt("plain"),
       Opt("sk-p"), ""},
      {"static", file("bound-blank", *dpapi_protect("helmwise-gateway-key-1\nhttp://gw/v1\n ")),
       Opt("dpapi"), Opt(), "Gateway secret is empty"},
      // Without the gateway's line end it is no record: a key with a line break.
      {"static", file("cut", *dpapi_protect("helmwise-gateway-key-1\nsk-c")), Opt("dpapi"), Opt(),
       "Gateway secret holds a control character"},
      {"static", sealed_path, Opt("DPAPI"), Opt(), "Unsupported secret storage: DPAPI"},
      {"Static", sealed_path, Opt(), Opt(), "Unsupported token mode: Static"},
      {"", sealed_path, Opt(), Opt(), "Unsupported token mode: "},
  };
  for (const auto& c : cases) {
    auto r = resolve_gateway_secret(c.mode, c.path, c.storage);
    std::string label = std::string(c.mode) + " " + c.path.value_or("-");
    if (c.failure.empty()) {
      ASSERT_TRUE(r.ok()) << label << ": " << r.error();
      EXPECT_EQ(*r, c.key) << label;
    } else {
      ASSERT_FALSE(r.ok()) << label;
      // Finding the text at position 0 means that the error starts with it. What follows a head
      // such as "CryptUnprotectData failed: " is left open.
      EXPECT_EQ(r.error().rfind(c.failure, 0), 0u) << r.error();
      EXPECT_EQ(r.error().find("sk-"), std::string::npos) << r.error();
    }
  }
}

// A request goes to the saved gateway: a key file saved for another one is
// refused, one of an earlier version (naming none) is taken.
TEST(GatewaySecret, ForAGatewayOnlyItsOwnKey) {
  test::TempHome home;
  auto file = [&](const std::string& name, const std::string& plain) {
    auto p = home.root() / name;
    test::write_text(p, *dpapi_protect(plain));
    return Opt(p.string());
  };
  const Opt bound = file("bound", "helmwise-gateway-key-1\nhttp://a/v1\nsk-a");
  const Opt bare = file("bare", "sk-earlier");
  struct Case {
    const char* mode;
    Opt path;
    const char* gateway;
    Opt key;
    const char* failure;
  } cases[] = {
      {"static", bound, "http://a/v1", Opt("sk-a"), ""},
      {"static", bound, "http://b/v1", Opt(), "Gateway secret was saved for another gateway"},
      {"static", bound, "http://a/v1/", Opt(), "Gateway secret was saved for another gateway"},
      {"static", bare, "http://b/v1", Opt("sk-earlier"), ""},
      {"none", bound, "http://b/v1", Opt(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + *c.path + " " + c.gateway);
    auto r = resolve_gateway_secret_for(c.gateway, c.mode, c.path, Opt("dpapi"));
    // Mode "none" succeeds although the file belongs to another gateway, since no key is handed
    // out that could go to the wrong place.
    EXPECT_EQ(r.ok() ? "" : r.error(), c.failure);
    if (r.ok()) {
      EXPECT_EQ(*r, c.key);
    }
    // Whatever gateway it names, the key alone.
    auto any = resolve_gateway_secret(c.mode, c.path, Opt("dpapi"));
    // This has to succeed for the very files refused above, which shows that the refusal comes
    // from the gateway asked for and not from the file.
    ASSERT_TRUE(any.ok()) << any.error();
    if (std::string(c.mode) == "static") {
      EXPECT_EQ(*any, c.path == bound ? "sk-a" : "sk-earlier");
    }
  }
}

}  // namespace
}  // namespace helmwise
