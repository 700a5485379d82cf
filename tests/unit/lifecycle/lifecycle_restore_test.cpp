// The lifecycle's "restore the settings from before Helmwise" over settings
// files a user really has: what setups replaced comes back as it was.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lifecycle/lifecycle.h"
#include "setup/codex_config.h"
#include "setup/install_state.h"
#include "transactions/recovery.h"
#include "transactions/restore.h"
#include "unit/transactions/tx_fixture.h"

namespace helmwise {
namespace {
namespace fs = std::filesystem;
using test::TxHome;

constexpr const char* kGiveBackConfirmation = "PXXQJXO_IXQXWZZ_NWBSVYKJNCHFW";
// Appears in the saved state and in the expected settings as plain text; the tests create no file
// at this path.
constexpr const char* kCatalogText = "/home/u/.local/share/Helmwise/runtime/models.json";

// Everything except the model and the address is fixed, so the settings for two gateways differ in
// just those two strings. The first test relies on that when it derives one expected file from the
// other.
InstallState gateway_state(const std::string& model, const std::string& url) {
  InstallState s;
  s.version = "0.9.16";
  s.providerId = "helmwise_router";
  s.providerDisplayName = "Helmwise Router";
  s.model = model;
  s.gatewayBaseUrl = url;
  s.tokenMode = "static";
  s.wireApi = "responses";
  s.modelCatalogPath = kCatalogText;
  s.installedAt = "1";
  return s;
}

InstallState gateway_a() { return gateway_state("gw-model-a", "https://gw-a.example/v1"); }
InstallState gateway_b() { return gateway_state("gw-model-b", "https://gw-b.example/v1"); }

// The arguments name no gateway, so the auth table is the same for both gateways and only the
// provider's base_url changes between them.
TokenHelperCommand helper_command() {
  return {"/opt/helmwise/helmwise",
          {"--helmwise-token-helper", "/home/u/.local/share/Helmwise/runtime/config.json"}};
}

// What the setup's configure stage does: one "configure" transaction,
// snapshot first, that saves the state and writes config.toml.
void run_configure(const TxHome& t, const InstallState& state) {
  const TokenHelperCommand helper = helper_command();
  // The first string is the operation name recorded with the snapshot, which a later test checks;
  // the other two are prefixes for failure texts.
  Status done = run_in_transaction(
      t.paths(), t.files(), {"configure", "setup failed: ", "commit failed: "}, [&]() -> Status {
        // A failed save returns at once, so config.toml is not written for a state that was not
        // stored, and the transaction receives the failure.
        if (Status saved = save_install_state(t.state_dir(), state); !saved) {
          return saved;
        }
        return write_codex_config(t.paths().codexConfigPath, state, helper);
      });
  ASSERT_TRUE(done.ok()) << done.error();
}

Result<LifecycleActionResult> give_back(const TxHome& t) {
  return perform_lifecycle_action({"restore_pre_helmwise_config", kGiveBackConfirmation},
                                  t.root() / "helmwise");
}

// The provider table and auth table a setup adds for gateway A.
std::string router_tables_a() {
  // Compared byte for byte with what the setup writes, so the order of keys, the blank line and
  // the quoting all count.
  return "[model_providers.helmwise_router]\n"
         "name = \"Helmwise Router\"\n"
         "base_url = \"https://gw-a.example/v1\"\n"
         "wire_api = \"responses\"\n"
         "\n"
         "[model_providers.helmwise_router.auth]\n"
         "command = \"/opt/helmwise/helmwise\"\n"
         "args = [\"--helmwise-token-helper\", "
         "\"/home/u/.local/share/Helmwise/runtime/config.json\"]\n"
         "timeout_ms = 5000\n"
         "refresh_interval_ms = 300000\n";
}

// In the expected files this line closes the top-level keys, directly before the blank line that
// precedes the first table.
std::string catalog_line() {
  return std::string("model_catalog_json = \"") + kCatalogText + "\"\n";
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again: "a" to "aa" turns "aba" into "aabaa" and ends. The searched text must
  // not be empty, since that would match at every position.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// The trailing comment on the model line and the effort "xhigh" are there on purpose: a setup has
// to change the values without losing the comment, and the restore has to bring "xhigh" back after
// the setup made it "medium".
const char* const kDuckcodingFile =
    "model_provider = \"duckcoding\"\n"
    "model = \"gpt-5.2-codex\"   # my favourite model\n"
    "model_reasoning_effort = \"xhigh\"\n"
    "approval_policy = \"on-request\"\n"
    "\n"
    "[model_providers.duckcoding]\n"
    "name = \"DuckCoding\"\n"
    "base_url = \"https://jp.duckcoding.com/v1\"\n"
    "wire_api = \"responses\"\n"
    "requires_openai_auth = true\n";

// Each file goes through a setup, the same setup again, a setup for another
// gateway and model, and the lifecycle restore: the setups change only the
// managed values where they stand, and the restore gives the file back byte
// for byte.
TEST(LifecycleGiveBack, RealFilesThroughSetupsAndBack) {
  // The effort shows that a setup does not simply overwrite: "xhigh" becomes "medium", a missing
  // effort is added as "medium", but 'low' stays as the user wrote it, quotes included.
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no config.toml
    std::string after_setup;
  };
  // The rows differ in where the new text has to go. Missing top-level keys go before the first
  // table, because in TOML a key after a table header belongs to that table. A [model_providers]
  // header is added only where the file has no provider tables yet. The router tables follow
  // existing provider tables, so they land before [profiles.deep], whose own model and provider
  // stay untouched.
  const Case cases[] = {
      {"a provider of the user's with model and effort", kDuckcodingFile,
       "model_provider = \"helmwise_router\"\n"
       "model = \"gw-model-a\"   # my favourite model\n"
       "model_reasoning_effort = \"medium\"\n"
       "approval_policy = \"on-request\"\n" +
           catalog_line() +
           "\n"
           "[model_providers.duckcoding]\n"
           "name = \"DuckCoding\"\n"
           "base_url = \"https://jp.duckcoding.com/v1\"\n"
           "wire_api = \"responses\"\n"
           "requires_openai_auth = true\n"
           "\n" +
           router_tables_a()},
      {"comments after the managed keys",
       "# Codex, set up by hand\n"
       "model = \"gpt-5\"   # my favourite model\n"
       "model_provider = \"openai\"  # the default one\n"
       "model_reasoning_effort = 'low' # cheap\n"
       "notify = [\"notify-send\", \"Codex\"]\n"
       "\n"
       "[tui]\n"
       "notifications = true\n",
       "# Codex, set up by hand\n"
       "model = \"gw-model-a\"   # my favourite model\n"
       "model_provider = \"helmwise_router\"  # the default one\n"
       "model_reasoning_effort = 'low' # cheap\n"
       "notify = [\"notify-send\", \"Codex\"]\n" +
           catalog_line() +
           "\n"
           "[tui]\n"
           "notifications = true\n"
           "\n"
           "[model_providers]\n"
           "\n" +
           router_tables_a()},
      {"its own model_providers table with another provider",
       "model = \"o3\"\n"
       "model_provider = \"openrouter\"\n"
       "\n"
       "[model_providers]\n"
       "\n"
       "[model_providers.openrouter]\n"
       "name = \"OpenRouter\"\n"
       "base_url = \"https://openrouter.ai/api/v1\"\n"
       "env_key = \"OPENROUTER_API_KEY\"\n"
       "\n"
       "[profiles.deep]\n"
       "model = \"o3-pro\"\n"
       "model_provider = \"openrouter\"\n",
       "model = \"gw-model-a\"\n"
       "model_provider = \"helmwise_router\"\n"
       "model_reasoning_effort = \"medium\"\n" +
           catalog_line() +
           "\n"
           "[model_providers]\n"
           "\n"
           "[model_providers.openrouter]\n"
           "name = \"OpenRouter\"\n"
           "base_url = \"https://openrouter.ai/api/v1\"\n"
           "env_key = \"OPENROUTER_API_KEY\"\n"
           "\n" +
           router_tables_a() +
           "\n"
           "[profiles.deep]\n"
           "model = \"o3-pro\"\n"
           "model_provider = \"openrouter\"\n"},
      {"no top-level keys",
       "[features]\n"
       "web_search_request = true\n"
       "\n"
       "[mcp_servers.fs]\n"
       "command = \"npx\"\n"
       "args = [\"-y\", \"@modelcontextprotocol/server-filesystem\", \"/home/u\"]\n",
       "model = \"gw-model-a\"\n"
       "model_provider = \"helmwise_router\"\n"
       "model_reasoning_effort = \"medium\"\n" +
           catalog_line() +
           "\n"
           "[features]\n"
           "web_search_request = true\n"
           "\n"
           "[mcp_servers.fs]\n"
           "command = \"npx\"\n"
           "args = [\"-y\", \"@modelcontextprotocol/server-filesystem\", \"/home/u\"]\n"
           "\n"
           "[model_providers]\n"
           "\n" +
           router_tables_a()},
      {"no config.toml", std::nullopt,
       "model = \"gw-model-a\"\n"
       "model_provider = \"helmwise_router\"\n"
       "model_reasoning_effort = \"medium\"\n" +
           catalog_line() +
           "\n"
           "[model_providers]\n"
           "\n" +
           router_tables_a()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxHome t;
    const fs::path config = t.paths().codexConfigPath;
    if (c.before) test::write_text(config, *c.before);

    run_configure(t, gateway_a());
    EXPECT_EQ(test::read_text(config), c.after_setup);
    // The same setup again must change nothing: no second router table, no repeated key.
    run_configure(t, gateway_a());
    EXPECT_EQ(test::read_text(config), c.after_setup);
    run_configure(t, gateway_b());
    // The two searched strings do not overlap, so the order of the nested calls does not matter:
    // "gw-model-a" becomes "gw-model-b" and the host in base_url becomes "gw-b.example".
    const std::string after_b = replace_all(replace_all(c.after_setup, "gw-model-a", "gw-model-b"),
                                            "gw-a.example", "gw-b.example");
    EXPECT_EQ(test::read_text(config), after_b);

    // Three snapshots exist by now, each taken before its setup wrote. Only the first holds the
    // user's file; the other two hold Helmwise's values, so the restore has to look past them.
    auto r = give_back(t);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, "completed");
    EXPECT_TRUE(r->changed);
    EXPECT_FALSE(r->after.managedConfigPresent);
    if (c.before) {
      EXPECT_EQ(test::read_text(config), *c.before);
    } else {
      // Where no file existed before, the restored condition is no file at all, not an empty one.
      EXPECT_FALSE(fs::exists(config));
    }
  }
}

// A value the user set after the setup is theirs: only what still holds
// Helmwise's value goes back.
TEST(LifecycleGiveBack, AValueTheUserChangedSinceStays) {
  TxHome t;
  const fs::path config = t.paths().codexConfigPath;
  test::write_text(config, kDuckcodingFile);
  run_configure(t, gateway_a());
  const std::string routed = test::read_text(config);
  // Searches for the key together with its value, so that the line changes as if edited by hand
  // and keeps its trailing comment.
  test::write_text(config, replace_all(routed, "model = \"gw-model-a\"", "model = \"gpt-4.1\""));

  auto r = give_back(t);
  ASSERT_TRUE(r.ok()) << r.error();
  // The provider and the effort return to the user's old values and the router tables go, while
  // "gpt-4.1" stays because it no longer equals the model the setup wrote.
  EXPECT_EQ(test::read_text(config),
            replace_all(kDuckcodingFile, "model = \"gpt-5.2-codex\"", "model = \"gpt-4.1\""));
}

// Without a file from before Helmwise's content (the file held it before
// the first transaction) every key still holding Helmwise's value goes, the
// effort included; without a routing state Helmwise's model is not told
// from the user's and stays, while the rest comes back.
TEST(LifecycleGiveBack, WithoutTheFileFromBeforeOrTheRoutingState) {
  // The part of kDuckcodingFile from the blank line on, which has to survive even when the
  // top-level keys cannot be recovered.
  const std::string tables =
      "\n"
      "[model_providers.duckcoding]\n"
      "name = \"DuckCoding\"\n"
      "base_url = \"https://jp.duckcoding.com/v1\"\n"
      "wire_api = \"responses\"\n"
      "requires_openai_auth = true\n";
  {
    SCOPED_TRACE("no clean snapshot");
    TxHome t;
    const fs::path config = t.paths().codexConfigPath;
    test::write_text(config, kDuckcodingFile);
    // Written outside a transaction, so no snapshot of the user's file is taken. The snapshot made
    // by the next line already holds Helmwise's values, and the old model, provider and effort
    // exist nowhere any more.
    ASSERT_TRUE(write_codex_config(config, gateway_a(), helper_command()).ok());
    run_configure(t, gateway_a());
    auto r = give_back(t);
    ASSERT_TRUE(r.ok()) << r.error();
    // Of the top-level lines only the approval policy is left: the model, provider, effort and
    // catalog lines held Helmwise's values and are removed rather than replaced.
    EXPECT_EQ(test::read_text(config), "approval_policy = \"on-request\"\n" + tables);
  }
  {
    SCOPED_TRACE("no routing state");
    TxHome t;
    const fs::path config = t.paths().codexConfigPath;
    test::write_text(config, kDuckcodingFile);
    run_configure(t, gateway_a());
    // Removes the record of which model the setup wrote; the snapshot with the user's file is
    // still there.
    fs::remove(t.state_dir() / kInstallStateFile);
    auto r = give_back(t);
    ASSERT_TRUE(r.ok()) << r.error();
    // The provider and the effort come back from the snapshot, but "gw-model-a" stays in the model
    // line, with the user's comment behind it.
    EXPECT_EQ(test::read_text(config), replace_all(kDuckcodingFile, "gpt-5.2-codex", "gw-model-a"));
  }
}

// A config.toml the user deleted is not made again from the backups: the
// keys alone, without the provider's table, would leave Codex unable to
// start.
TEST(LifecycleGiveBack, AFileTheUserDeletedStaysDeleted) {
  TxHome t;
  const fs::path config = t.paths().codexConfigPath;
  test::write_text(config, kDuckcodingFile);
  run_configure(t, gateway_a());
  fs::remove(config);
  // The status and the action have to agree: the restore is not offered, and asking for it anyway
  // succeeds with "not_needed" and creates nothing.
  auto status = read_lifecycle_status(t.root() / "helmwise");
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_FALSE(status->preHelmwiseConfigRestorable);
  auto r = give_back(t);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, "not_needed");
  EXPECT_FALSE(fs::exists(config));
}

// The user's values are looked for from the newest backup back: a backup
// that cannot be trusted tells nothing, and the one before it answers.
TEST(LifecycleGiveBack, ABackupThatCannotBeTrustedIsPassedOver) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as none of the lambdas captures anything. It runs after
    // the last setup and before the restore.
    void (*damage)(const CommittedSnapshot& newest);
  };
  const Case cases[] = {
      {"intact", [](const CommittedSnapshot&) {}},
      {"bytes changed after the snapshot",
       [](const CommittedSnapshot& newest) {
         // Changes the backup's content and leaves the manifest as it was, so the two no longer
         // agree.
         test::write_text(newest.manifestPath.parent_path() / *newest.manifest.files[0].backupFile,
                          "model = \"tampered\"\n");
       }},
      {"a backup name that leaves its folder",
       [](const CommittedSnapshot& newest) {
         TransactionManifest m = newest.manifest;
         // The name still leads to the same intact file: for a folder "x" and a backup "f" it
         // becomes "../x/f". The backup must be passed over for the form of its name alone.
         m.files[0].backupFile = "../" + newest.manifestPath.parent_path().filename().string() +
                                 "/" + *m.files[0].backupFile;
         ASSERT_TRUE(save_transaction_manifest(newest.manifestPath, m).ok());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxHome t;
    const fs::path config = t.paths().codexConfigPath;
    test::write_text(config, kDuckcodingFile);
    run_configure(t, gateway_a());
    // Runs as a transaction of its own, so it adds the second of the three snapshots expected
    // below.
    auto off = disconnect_from_router();
    ASSERT_TRUE(off.ok()) << off.error();
    // By hand while disconnected: a model of the user's, in the newest backup.
    test::write_text(config, "model = \"by-hand\"\n" + test::read_text(config));
    run_configure(t, gateway_a());

    auto snapshots = list_committed_snapshots(t.state_dir(), t.files());
    // One snapshot each for the setup, the disconnect and the second setup, with the newest at the
    // back. The checks that follow make sure that damage() hits the backup of config.toml and not
    // some other file.
    ASSERT_TRUE(snapshots.ok() && snapshots->size() == 3);
    ASSERT_EQ(snapshots->back().manifest.operation, "configure");
    ASSERT_EQ(snapshots->back().manifest.files[0].id, "codex-config");
    c.damage(snapshots->back());

    auto r = give_back(t);
    ASSERT_TRUE(r.ok()) << r.error();
    // When intact, the newest backup supplies the model "by-hand", written without a comment, and
    // the rest reads as in the user's first file. When damaged, that model goes unseen and the
    // first backup gives the whole original. The name is wrapped in std::string so that the text
    // is compared and not the pointers.
    EXPECT_EQ(test::read_text(config),
              std::string(c.name) == "intact"
                  ? replace_all(kDuckcodingFile, "model = \"gpt-5.2-codex\"   # my favourite model",
                                "model = \"by-hand\"")
                  : kDuckcodingFile);
  }
}

}  // namespace
}  // namespace helmwise
