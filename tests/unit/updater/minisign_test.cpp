/*
 * Drives the minisign command to make two key pairs and sign a 70,000-byte package, then hands the
 * resulting files, wrapped in Base64, to verify_minisign_signature. SetUp puts the keys and the
 * package on disk, sign and public_key turn the tool's files into the strings the verifier takes,
 * and the tests compare its answers with exact error texts. package_ must stay equal to
 * package.exe, since the tool signs the file while the verifier reads the string.
 */
#include "updater/minisign.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/secret_envelope.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {
namespace fs = std::filesystem;

// Signatures made by the real signing tool (Debian's minisign, installed by
// scripts/install-deps), so the verifier is proven against the format as
// written, not as read back by itself.
class MinisignSignatures : public ::testing::Test {
 protected:
  // Runs before each test, so no keys are shared between tests. A fatal failure here makes
  // GoogleTest skip the test body.
  void SetUp() override {
    if (std::system("minisign -v >/dev/null 2>&1") != 0) {
      GTEST_FAIL() << "minisign is missing: run scripts/install-deps";
    }
    dir_ = home_.root() / "signing";
    fs::create_directories(dir_);
    make_key("release");
    make_key("other");
    package_ = std::string(70000, '\0');
    // The cast keeps the low eight bits: index 8 gives 255, index 9 gives 286 and so 30. As 31 is
    // odd, 256 bytes in a row hold each byte value once, NUL included.
    for (std::size_t i = 0; i < package_.size(); ++i) package_[i] = static_cast<char>(i * 31 + 7);
    test::write_text(dir_ / "package.exe", package_);
  }

  // ASSERT_EQ leaves only this function, so a caller such as sign goes on to read its file after a
  // failed command. The tool's own output is discarded; the message names just the command.
  void run(const std::string& command) {
    const std::string line = "cd '" + dir_.string() + "' && " + command + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << command;
  }
  void make_key(const std::string& name) {
    // -W makes a key without a password, so the tool does not stop to ask for one.
    run("minisign -G -W -f -p " + name + ".pub -s " + name + ".key");
  }
  // The Base64 of the signature file, as the release feed carries it.
  std::string sign(const std::string& key, const std::string& out, bool legacy,
                   const std::string& comment = "helmwise 0.9.17") {
    // With -l the tool signs the package bytes themselves, without it a hash of them; the verifier
    // has to tell the two forms apart.
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + key +
        ".key -m package.exe -x " + out + " -t '" + comment + "'");
    return base64_encode(test::read_text(dir_ / out));
  }
  std::string public_key(const std::string& name) {
    return base64_encode(test::read_text(dir_ / (name + ".pub")));
  }

  test::TempHome home_;
  fs::path dir_;
  std::string package_;
};

TEST_F(MinisignSignatures, AcceptsExactlyTheTwoGoodSignatures) {
  const std::string key = public_key("release");
  // 152 characters are 38 groups of four, which hold a file of 112 to 114 bytes: the comment line
  // and the key line together.
  EXPECT_EQ(key.size(), 152u) << "the form the build setting holds";

  const std::string prehashed = sign("release", "prehashed.minisig", false);
  const std::string legacy = sign("release", "legacy.minisig", true);
  const std::string foreign = sign("other", "other.minisig", false);

  // The trusted comment changed after signing: the global signature no
  // longer covers it.
  std::string edited = test::read_text(dir_ / "prehashed.minisig");
  const std::size_t at = edited.find("helmwise 0.9.17");
  ASSERT_NE(at, std::string::npos);
  // Both texts have 15 characters, so the signature lines around them keep their content and
  // place.
  edited.replace(at, 15, "helmwise 9.9.99");
  const std::string tampered_comment = base64_encode(edited);

  std::string tampered_package = package_;
  tampered_package[40000] ^= 0x01;

  struct Case {
    const char* name;
    const std::string& signature;
    const std::string& data;
    const char* failure;  // nullptr: verified
  } cases[] = {
      {"prehashed", prehashed, package_, nullptr},
      {"legacy", legacy, package_, nullptr},
      {"another key", foreign, package_, "minisign: the signature was made with another key"},
      {"tampered byte, prehashed", prehashed, tampered_package,
       "minisign: the signature does not match the data"},
      {"tampered byte, legacy", legacy, tampered_package,
       "minisign: the signature does not match the data"},
      {"tampered trusted comment", tampered_comment, package_,
       "minisign: the trusted comment is not signed by the key"},
  };
  for (const Case& c : cases) {
    const Status verified = verify_minisign_signature(key, c.signature, c.data);
    if (c.failure == nullptr) {
      EXPECT_TRUE(verified.ok()) << c.name << ": " << verified.error();
    } else {
      // An unexpected success becomes the text "verified", so error() is read only from a failed
      // status.
      EXPECT_EQ(verified.ok() ? std::string("verified") : verified.error(), c.failure) << c.name;
    }
  }
}

TEST_F(MinisignSignatures, RefusesMalformedKeysAndSignatures) {
  const std::string key = public_key("release");
  const std::string good = sign("release", "good.minisig", false);
  const std::string sig_text = test::read_text(dir_ / "good.minisig");
  const std::string key_text = test::read_text(dir_ / "release.pub");

  // The cases go inwards layer by layer: Base64, UTF-8, the file's lines, the key data. Each
  // spoils one argument and keeps the other good, so the expected text can come only from the
  // spoiled one.
  struct Case {
    const char* name;
    std::string key;
    std::string signature;
    const char* failure;
  } cases[] = {
      {"signature not Base64", key, "not base64!", "update signature is not valid Base64"},
      {"key not Base64", "%%%%", good, "update public key is not valid Base64"},
      {"signature not text", key, base64_encode("\xff\xfe\x00"),
       "update signature is not valid UTF-8 text"},
      {"key not text", base64_encode("\xc3\x28"), good,
       "update public key is not valid UTF-8 text"},
      {"signature cut short", key, base64_encode(sig_text.substr(0, sig_text.find("trusted"))),
       "minisign signature: not a signature file"},
      {"key without its comment line", base64_encode(key_text.substr(key_text.find('\n') + 1)),
       good, "minisign public key: not a public-key file"},
      {"key data of the wrong length", base64_encode("untrusted comment: k\nRWQz6bvM\n"), good,
       "minisign public key: malformed key data"},
  };
  for (const Case& c : cases) {
    const Status verified = verify_minisign_signature(c.key, c.signature, package_);
    EXPECT_EQ(verified.ok() ? std::string("verified") : verified.error(), c.failure) << c.name;
  }

  // An unknown algorithm tag in an otherwise well-formed signature.
  std::string raw = *base64_decode_strict(sig_text.substr(sig_text.find('\n') + 1, 100));
  // The 100 characters decode to 74 bytes: a two-byte algorithm tag, an eight-byte key id and a
  // 64-byte signature. Index 1 is the tag's second byte, so the key id still matches.
  raw[1] = 'X';
  std::string swapped = sig_text;
  // 74 bytes encode to 25 groups of four, again 100 characters, so the line is replaced exactly.
  swapped.replace(sig_text.find('\n') + 1, 100, base64_encode(raw));
  EXPECT_EQ(verify_minisign_signature(key, base64_encode(swapped), package_).error(),
            "minisign signature: unsupported algorithm");
}

}  // namespace
}  // namespace helmwise
