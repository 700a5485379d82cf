/*
 * Pins down the stored form of a sealed secret, from the base64 layer up to sealing and opening.
 * An envelope is written as JSON text with its payload in base64, and reading gives the same
 * fields back. Opening a payload also needs the storage name that was recorded beside it, because
 * that name decides how the decoded bytes are treated.
 */
#include "common/secret_envelope.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/identifiers.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

TEST(Base64, RoundTripsAndDecodesOnlyWhatTheEncoderWrites) {
  // Lengths 0 to 4 cover every padding case. The last string passes its length because it starts
  // with a NUL, where a plain literal would end.
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("\0\xff\xfe\x01", 4)}) {
    SCOPED_TRACE(bytes.size());
    EXPECT_EQ(base64_decode_strict(base64_encode(bytes)), bytes);
  }
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");

  // Each entry breaks one canonical form rule. Zm9vYh== has the right length, but h is 33, binary
  // 100001, and its low four bits belong to no byte; only g, 100000, leaves them zero. The last
  // two use the URL alphabet.
  for (const char* bad : {"Zm9vYg", "Zm9vYg=", "Zm9v\nYg==", " Zm9v",
                          "Zm9vYh==", "Zm9vYmF=", "Zg==Zm9v", "Zm=v", "====", "Zm9-", "Zm9_"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(base64_decode_strict(bad), std::nullopt);
  }
}

// The path is not normalized: another letter case or a trailing slash gives another slot, so
// callers must spell the path the same way each time. Only invalid UTF-8 is changed, to U+FFFD,
// before hashing.
TEST(SecretEnvelope, SlotHashesThePathAsGiven) {
  const std::string slot = secret_envelope_slot("thing-", "/state/Runtime");
  EXPECT_EQ(slot, "thing-" + sha256_hex("/state/Runtime"));
  // Six characters of prefix plus the 64 hex digits of a SHA-256.
  EXPECT_EQ(slot.size(), 6u + 64u);
  EXPECT_EQ(secret_envelope_slot("thing-", "/state/Runtime"), slot);
  EXPECT_NE(secret_envelope_slot("thing-", "/state/runtime"), slot);
  EXPECT_NE(secret_envelope_slot("thing-", "/state/Runtime/"), slot);
  EXPECT_EQ(secret_envelope_slot("p-", std::string("/s\xff")), "p-" + sha256_hex("/s\xEF\xBF\xBD"));
}

TEST(SecretEnvelope, WritesTheFileFormAndReadsItBack) {
  SecretEnvelope envelope{1, "someKind", "dpapi", "slot-1", "QUJD"};
  auto text = write_secret_envelope(envelope);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text,
            "{\n  \"schemaVersion\": 1,\n  \"kind\": \"someKind\",\n  \"storage\": \"dpapi\",\n"
            "  \"slot\": \"slot-1\",\n  \"payload\": \"QUJD\"\n}\n");
  auto back = read_secret_envelope(*text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, envelope);

  // An absent payload is still written, as null, so the key does not disappear from the file.
  envelope.payload.reset();
  text = write_secret_envelope(envelope);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"payload\": null\n"), std::string::npos);
}

// A byte that is not UTF-8 is written as U+FFFD and the file still reads
// back; it used to fail the whole save.
TEST(SecretEnvelope, InvalidUtf8IsReplacedNotRefused) {
  auto text = write_secret_envelope({1, "bad\xff", "dpapi", "s\xc3", std::nullopt});
  ASSERT_TRUE(text.ok()) << text.error();
  auto back = read_secret_envelope(*text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, (SecretEnvelope{1, "bad\xEF\xBF\xBD", "dpapi", "s\xEF\xBF\xBD", std::nullopt}));
}

// schemaVersion must be an integer from 0 to 255: 255 is read, 256 and 1.0 are not. Unknown keys
// are ignored, but a repeated known key is refused. A missing payload and a null one both read as
// nullopt.
TEST(SecretEnvelope, ReadingIsStrict) {
  const std::string tail = R"("kind":"k","storage":"plain","slot":"s")";
  struct Case {
    std::string text;
    std::optional<SecretEnvelope> expected;  // none: unreadable
  } cases[] = {
      {"{\"schemaVersion\":2," + tail + "}", SecretEnvelope{2, "k", "plain", "s", std::nullopt}},
      {"{\"schemaVersion\":0," + tail + ",\"payload\":null,\"x\":[1]}",
       SecretEnvelope{0, "k", "plain", "s", std::nullopt}},
      {"{\"schemaVersion\":255," + tail + ",\"payload\":\"\"}",
       SecretEnvelope{255, "k", "plain", "s", ""}},
      {"{\"schemaVersion\":256," + tail + "}", std::nullopt},
      {"{\"schemaVersion\":-1," + tail + "}", std::nullopt},
      {"{\"schemaVersion\":1.0," + tail + "}", std::nullopt},
      {"{\"schemaVersion\":\"1\"," + tail + "}", std::nullopt},
      {"{" + tail + "}", std::nullopt},
      {R"({"schemaVersion":1,"kind":"k","storage":"plain"})", std::nullopt},
      {R"({"schemaVersion":1,"kind":null,"storage":"plain","slot":"s"})", std::nullopt},
      {"{\"schemaVersion\":1," + tail + ",\"payload\":5}", std::nullopt},
      {"{\"schemaVersion\":1," + tail + ",\"kind\":\"k\"}", std::nullopt},
      {"[1,\"k\",\"plain\",\"s\",null]", std::nullopt},
      {"{\"schemaVersion\":1," + tail + "} x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_secret_envelope(c.text);
    if (c.expected) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(*read, *c.expected);
    } else {
      EXPECT_FALSE(read.ok());
    }
  }
}

// TempHome is set up before sealing and stays alive until the end of the test.
TEST(SecretEnvelope, SealedPayloadOpensOnlyForItsStorage) {
  test::TempHome home;
  auto sealed = seal_secret_envelope("k", "s", "the secret");
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  EXPECT_EQ(sealed->storage, "dpapi");
  ASSERT_TRUE(sealed->payload.has_value());
  EXPECT_EQ(sealed->payload->find("the secret"), std::string::npos);

  auto opened = open_secret_payload(*sealed->payload, "dpapi");
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(*opened, "the secret");

  const std::string plain = base64_encode("as is");
  EXPECT_EQ(open_secret_payload(plain, "plain").value(), "as is");
  EXPECT_EQ(open_secret_payload(plain, "").value(), "as is");
  // Storage names are matched exactly, including case. With dpapi the payload must also be
  // something that was sealed; base64 of plain bytes does not open.
  EXPECT_FALSE(open_secret_payload(plain, "keychain").ok());
  EXPECT_FALSE(open_secret_payload(plain, "DPAPI").ok());
  EXPECT_FALSE(open_secret_payload(plain, "dpapi").ok());
  EXPECT_FALSE(open_secret_payload(plain + "\n", "plain").ok());
}

}  // namespace
}  // namespace helmwise
