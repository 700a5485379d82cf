#include "contracts/redaction.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "contracts/failure_texts.h"
#include "helmwise/build_config.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {

struct RedactionCase {
  std::string input;
  std::string expected;
};

std::string repeat(std::string_view unit, size_t total_bytes) {
  std::string out;
  out.reserve(total_bytes + unit.size());
  while (out.size() < total_bytes) out += unit;
  return out;
}

const std::string kPlatformPrefix = build::kPlatformKeyPrefix;

TEST(RedactSecrets, MasksTheValueAfterEachMarker) {
  const std::vector<RedactionCase> cases = {
      {"", ""},
      {"token=abc def ghi", "token=[redacted] def ghi"},
      {"key=a,key=b", "key=[redacted],key=[redacted]"},
      {"BEARER abc", "BEARER [redacted]"},
      {"request failed: token=", "request failed: token=[redacted]"},
      // The bearer value swallows a following assignment whole.
      {"Bearer token=abc&x=1", "Bearer [redacted]&x=1"},
      {"monkey=banana;Key=k2", "monkey=[redacted];Key=[redacted]"},
      {"token=\"quoted\" key='x'", "token=[redacted]\"quoted\" key=[redacted]'x'"},
      {"Bearer  two-blanks", "Bearer [redacted] two-blanks"},
      // Values end at any Unicode white space, not just ASCII blanks.
      {"token=a\u00a0x key=b\u2028y Bearer c\u0085z key=d\vw key=e\u3000v",
       "token=[redacted]\u00a0x key=[redacted]\u2028y Bearer [redacted]\u0085z "
       "key=[redacted]\vw key=[redacted]\u3000v"},
      {"token=值中文 rest", "token=[redacted] rest"},
      {"key=\xFF\xFE\xC2 tail", "key=[redacted] tail"},
      // Only A..Z fold: KELVIN SIGN + "ey=" is not the marker.
      {"\u212Aey=abc", "\u212Aey=abc"},
      {"key=key=key=", "key=[redacted]"},
  };
  for (const RedactionCase& c : cases) EXPECT_EQ(redact_secrets(c.input), c.expected) << c.input;
}

TEST(RedactSensitiveText, MasksSecretsAndHomeFolders) {
  const std::vector<RedactionCase> cases = {
      {"", ""},
      {"Authorization: Bearer abc.def-ghi", "Authorization: Bearer [redacted]"},
      {"bearer\tabc,next", "Bearer [redacted],next"},
      {"Bearer\u00a0abc\u3000tail", "Bearer [redacted]\u3000tail"},
      {"GET /v1/models?apiKey=abc&model=x", "GET /v1/models?apiKey=[redacted]&model=x"},
      {"ACCESS-KEY=abc token=def", "ACCESS-KEY=[redacted] token=[redacted]"},
      {R"({"api_key": "abc def", "n": 1})", R"({"api_key": "[redacted]", "n": 1})"},
      {"token: abc", "token: [redacted]"},
      {"Token :\u2003abc", "Token: [redacted]"},
      // Pattern 4 sees what pattern 1 left.
      {"key: Bearer abc", "key: [redacted] [redacted]"},
      {"https://user:pass@gw.example/v1", "https://[redacted]@gw.example/v1"},
      {"HTTP://user@host", "HTTP://[redacted]@host"},
      {"C:\\Users\\alice\\AppData\\x", "%USERPROFILE%\\AppData\\x"},
      {"d:\\users\\Bob Smith", "%USERPROFILE% Smith"},
      {"/home/alice/.codex/config.toml and /home/bob", "$HOME/.codex/config.toml and $HOME"},
      {"/Users/alice/Library", "$HOME/Library"},
      {"C:/Users/alice/x", "C:$HOME/x"},
      {"/users/alice", "/users/alice"},
      {"sk-abcdefgh12 done", "[redacted] done"},
      {"SK-ABCDEFGH", "[redacted]"},
      {"sk-abcdefg", "sk-abcdefg"},
      {"xsk-abcdefghij", "xsk-abcdefghij"},
      {"ghp_ABCDEFGH1234", "[redacted]"},
      {"ghp_ABCD_EFGH1234", "ghp_ABCD_EFGH1234"},
      {"(xoxb-1234-5678-abcd)", "([redacted])"},
      {kPlatformPrefix + "AbCd_1234-x", "[redacted]"},
      {kPlatformPrefix + "short", kPlatformPrefix + "short"},
      // An invalid byte inside a value does not end it.
      {"token=abc\xFF-def rest", "token=[redacted] rest"},
  };
  for (const RedactionCase& c : cases)
    EXPECT_EQ(redact_sensitive_text(c.input), c.expected) << c.input;
}

// A home outside /home and /Users, and a Codex folder outside the home, are
// masked by their exact values where a path starts or ends with them.
TEST(RedactSensitiveText, MasksTheUsersOwnFoldersWhereverTheyLive) {
  struct Env {
    std::string name;
    std::optional<std::string> home;
    std::optional<std::string> codex_home;
    std::optional<std::string> user_profile;
    std::vector<RedactionCase> cases;
  };
  const std::vector<Env> envs = {
      {"root's home, Codex folder elsewhere",
       "/root/",
       "/srv/codex-data/alice",
       std::nullopt,
       {
           {"无法写入 /root/.codex/config.toml: denied",
            "无法写入 $HOME/.codex/config.toml: denied"},
           {"/root", "$HOME"},
           {"'/root' \"/root/\" (/root)", "'$HOME' \"$HOME/\" ($HOME)"},
           {"目录：/root。", "目录：$HOME。"},
           {"cd /root.", "cd $HOME."},
           {"file:///root/a", "file://$HOME/a"},
           {"HOME=/root:/srv/codex-data/alice", "HOME=$HOME:$CODEX_HOME"},
           {"/srv/codex-data/alice/auth.json", "$CODEX_HOME/auth.json"},
           // Other folders that only start or end like it.
           {"/rootfs/x /root2 /root.old /srv/root/x ./root",
            "/rootfs/x /root2 /root.old /srv/root/x ./root"},
           {"/srv/codex-data/alice2", "/srv/codex-data/alice2"},
       }},
      {"a custom home with a blank",
       "/srv/users/Alice Smith",
       std::nullopt,
       std::nullopt,
       {
           {"/srv/users/Alice Smith/.codex/config.toml", "$HOME/.codex/config.toml"},
           {"/srv/users/Alice", "/srv/users/Alice"},
       }},
      {"a home below /home is masked whole",
       "/home/alice/work",
       std::nullopt,
       std::nullopt,
       {
           {"/home/alice/work/.codex /home/alice/other", "$HOME/.codex $HOME/other"},
       }},
      {"a Codex folder inside the home is part of the home",
       "/root",
       "/root/.codex-alt",
       std::nullopt,
       {
           {"/root/.codex-alt/config.toml", "$HOME/.codex-alt/config.toml"},
       }},
      {"the longer folder first",
       "/data/alice/home",
       "/data/alice",
       std::nullopt,
       {
           {"/data/alice/home/x /data/alice/codex", "$HOME/x $CODEX_HOME/codex"},
       }},
      {"the profile folder, where it is set",
       "/root",
       std::nullopt,
       "/srv/profiles/bob",
       {
           {"/srv/profiles/bob/AppData /root/x", "%USERPROFILE%/AppData $HOME/x"},
       }},
      {"a root, an empty or a relative value names no one",
       "/",
       "",
       "rel/bob",
       {
           {"/etc/x rel/bob/y", "/etc/x rel/bob/y"},
       }},
  };
  for (const Env& env : envs) {
    SCOPED_TRACE(env.name);
    test::TempHome temp;
    temp.set_env("HOME", env.home);
    temp.set_env("CODEX_HOME", env.codex_home);
    temp.set_env("USERPROFILE", env.user_profile);
    for (const RedactionCase& c : env.cases) {
      const std::string redacted = redact_sensitive_text(c.input);
      EXPECT_EQ(redacted, c.expected) << c.input;
      EXPECT_TRUE(scan_bundle_for_secrets("recent.log", redacted).ok()) << redacted;
      // The page shows paths: texts bound for it keep them.
      EXPECT_EQ(mask_outside_text(c.input), c.input);
    }
  }
}

// Texts from a gateway or an installer: the operation's own secrets by exact
// value, the secret patterns but not the home folders, and control characters
// escaped so that no text can forge a progress line.
TEST(MaskOutsideText, MasksHeldSecretsAndPatternsAndEscapesControls) {
  const std::string key = "Zq7vN2pLx9Wk";  // no known prefix
  HeldSecrets held;
  held.hold(key);
  held.hold(std::string("Zq7vN2pLx9Wk-longer"));  // holds the key: masked whole
  held.hold(std::string("short"));                // under 6 bytes: not held
  held.hold(std::optional<std::string>());
  const std::vector<RedactionCase> cases = {
      {"", ""},
      {"Incorrect API key provided: " + key + ".", "Incorrect API key provided: [redacted]."},
      {key + key + "-longer", "[redacted][redacted]"},
      {"short and shorter", "short and shorter"},
      // The patterns of the fuller pass, and the marker pass.
      {"echo Bearer sk-abcdefgh12", "echo Bearer [redacted]"},
      {"bad sk-abcdefgh12 given", "bad [redacted] given"},
      {R"({"api_key": "abc"})", R"({"api_key": "[redacted]"})"},
      {"https://u:p@gw/v1 key=abc", "https://[redacted]@gw/v1 key=[redacted]"},
      {"token: abc", "token: [redacted]"},
      // Paths stay as the page shows them.
      {"/home/alice/.codex/config.toml C:\\Users\\bob",
       "/home/alice/.codex/config.toml C:\\Users\\bob"},
      // A body that tries to add a rollback line of its own.
      {"boom\n[ROLLBACK] Configuration restored", "boom\\n[ROLLBACK] Configuration restored"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0esc\x1b del\x7f", 13), "nul\\u0000esc\\u001b del\\u007f"},
      {"nel\u0085 c1\u009b ls\u2028 ps\u2029", "nel\\u0085 c1\\u009b ls\\u2028 ps\\u2029"},
      // A key value ends at the line break, which then shows escaped.
      {"token=abc\nnext", "token=[redacted]\\nnext"},
      {"\u00a0 中文 \xFF", "\u00a0 中文 \xFF"},
  };
  for (const RedactionCase& c : cases) EXPECT_EQ(mask_outside_text(c.input), c.expected) << c.input;

  {
    HeldSecrets other;  // from another operation, at the same time
    other.hold(std::string("Pq1wE2rT3y"));
    EXPECT_EQ(mask_outside_text("Pq1wE2rT3y " + key), "[redacted] [redacted]");
  }
  EXPECT_EQ(mask_outside_text("Pq1wE2rT3y"), "Pq1wE2rT3y") << "released with its holder";
}

// A cut through a held key must not leave a part of it that no longer
// matches; nor may it leave half a marker that the bundle's scan refuses.
TEST(MaskOutsideText, CutsOnlyAfterMasking) {
  const std::string key(172, 'k');  // no known prefix
  HeldSecrets held;
  held.hold(key);
  const std::string before = "Incorrect API key provided: ";  // 28 characters
  struct CutCase {
    std::string input;
    std::size_t max_chars;
    std::string expected;
  };
  const std::vector<CutCase> cases = {
      // The key runs past character 200; masked whole, then short enough.
      {before + key + " (Bearer " + key + " )", 200, before + "[redacted] (Bearer [redacted] )"},
      // A cut inside a marker leaves the marker out.
      {before + key, 30, before},
      {before + key, 38, before + "[redacted]"},
      {before + key + "tail", 39, before + "[redacted]t"},
      // Characters, not bytes; control characters are escaped later.
      {"错错错" + key, 4, "错错错"},
      {"a\nb", 2, "a\n"},
      {"Bearer " + key + "\nnext", 200, "Bearer [redacted]\nnext"},
      {"short", 200, "short"},
  };
  for (const CutCase& c : cases) {
    EXPECT_EQ(mask_secrets_and_cut(c.input, c.max_chars), c.expected) << c.input;
  }
  const std::string cut = mask_secrets_and_cut(before + key + "Bearer " + key, 200);
  EXPECT_TRUE(scan_bundle_for_secrets("status.json", cut).ok()) << cut;
}

TEST(HeldSecret, IsFoundWhereverItsExactValueAppears) {
  EXPECT_FALSE(contains_held_secret("echo Bearer Zq7vN2pLx9Wk"));
  {
    HeldSecrets held;
    held.hold(std::string("Zq7vN2pLx9Wk"));
    held.hold(std::string("short"));  // under 6 bytes: not held
    EXPECT_TRUE(contains_held_secret("echo Bearer Zq7vN2pLx9Wk"));
    EXPECT_TRUE(contains_held_secret("Zq7vN2pLx9Wk"));
    EXPECT_FALSE(contains_held_secret("Zq7vN2pLx9W"));
    EXPECT_FALSE(contains_held_secret("gpt-short"));
  }
  EXPECT_FALSE(contains_held_secret("echo Bearer Zq7vN2pLx9Wk")) << "released with its holder";
}

TEST(SecretScan, AcceptsMaskedTextAndRefusesLeftovers) {
  const std::vector<std::string> accepted = {
      "",
      "plain progress line",
      "Bearer [redacted]",
      "GET /v1?token=[redacted]&x=1",
      "TOKEN=[REDACTED]",
      R"({"api_key": "[redacted]"})",
      "key: [redacted]",
      "%USERPROFILE%\\AppData",
      "$HOME/.codex",
      kPlatformPrefix + "short",
  };
  const std::vector<std::string> refused = {
      "Bearer abc",
      "Bearer\u00a0abc",
      "Bearer \"abc\"",
      "key=abc",
      R"({"token": "abc"})",
      "token: abc",
      "https://[redacted]@host/v1",
      "C:\\Users\\bob",
      "/home/bob",
      "/Users/bob",
      "ghp_ABCDEFGH1234",
      kPlatformPrefix + "AbCdEfGh12",
      // Every match is checked, not just the first.
      "Bearer [redacted] then Bearer abc",
  };
  for (const std::string& text : accepted) {
    EXPECT_TRUE(scan_bundle_for_secrets("status.json", text).ok()) << text;
  }
  for (const std::string& text : refused) {
    EXPECT_FALSE(scan_bundle_for_secrets("status.json", text).ok()) << text;
  }
}

TEST(SecretScan, FailureTextNamesTheFile) {
  Status status = scan_bundle_for_secrets("recent.log", "/home/bob/x");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), kSecretInBundle + std::string("recent.log") + kSecretInBundleTail);
}

TEST(SecretScan, RedactedLinesPassExceptUrlUserInfo) {
  const std::vector<std::pair<std::string, bool>> lines = {
      {"Authorization: Bearer abc", true},
      {"GET /v1?token=abc&key=def", true},
      {"C:\\Users\\bob\\AppData and /home/bob/x", true},
      {"using sk-abcdefghijk", true},
      {"proxy https://u:p@host/v1", false},
  };
  for (const auto& [line, passes] : lines) {
    EXPECT_EQ(scan_bundle_for_secrets("recent.log", redact_sensitive_text(line)).ok(), passes)
        << line;
  }
}

// Inputs that would make a quadratic pass or a backtracking matcher stall.
TEST(Redaction, MegabyteInputsComplete) {
  constexpr size_t kSize = 1 << 20;
  std::mt19937 rng(1);
  std::string random_bytes(kSize, '\0');
  for (char& c : random_bytes) c = static_cast<char>(rng());
  std::string random_text(kSize, '\0');
  const std::string alphabet = "abkey=token:Bearer /\\@\"'&,; \t\n-_sk";
  for (char& c : random_text) c = alphabet[rng() % alphabet.size()];

  struct Big {
    std::string input;
    // Checked when not empty.
    std::string plain;
    std::string full;
  };
  const std::string bearer_pairs = repeat("Bearer [redacted] ", 18 * (kSize / 14));
  const std::string masked_keys = repeat("key=[redacted],", 15 * (kSize / 6 + 1));
  const std::vector<Big> inputs = {
      {random_bytes, "", ""},
      {random_text, "", ""},
      {repeat("key=", kSize), "key=[redacted]", "key=[redacted]"},
      {repeat("Bearer ", 14 * (kSize / 14)), bearer_pairs, bearer_pairs},
      {repeat("key=a,", kSize), masked_keys, masked_keys},
      {"sk-abcdefgh" + std::string(kSize, '-'), "", ""},
      {"http://a:" + std::string(kSize, 'b'), "", ""},
      {repeat("/home/", kSize), "", ""},
      {"\"token\": \"" + std::string(kSize, 'x'), "", "\"token\": \"[redacted]"},
  };
  for (const Big& big : inputs) {
    const std::string plain = redact_secrets(big.input);
    const std::string full = redact_sensitive_text(big.input);
    const std::string outside = mask_outside_text(big.input);
    (void)scan_bundle_for_secrets("recent.log", full);
    if (!big.plain.empty()) {
      EXPECT_EQ(plain, big.plain);
    }
    if (!big.full.empty()) {
      EXPECT_EQ(full, big.full);
    }
    if (is_valid_utf8(big.input)) {
      EXPECT_TRUE(is_valid_utf8(plain));
      EXPECT_TRUE(is_valid_utf8(full));
      EXPECT_TRUE(is_valid_utf8(outside));
    }
  }
}

}  // namespace
}  // namespace helmwise
