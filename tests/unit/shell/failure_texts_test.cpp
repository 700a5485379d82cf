/*
 * Feeds each failure wording, with the stage it is reported in, to build_contract_error and
 * compares the resulting code, suggested action and message with a table. The rows use the same
 * named constants the program's modules declare, so rewording a constant changes the classifier's
 * input here at once. What stays fixed in the table is the expected outcome: codes and actions are
 * spelled out as literals. One loop runs over the rows and keeps no state between them, so rows
 * can be added or reordered freely.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "appearance/apply_theme.h"
#include "appearance/gallery.h"
#include "appearance/theme_pack.h"
#include "codex_account/account_import.h"
#include "codex_account/token_refresh.h"
#include "codex_account/usage.h"
#include "codex_app/failure_texts.h"
#include "codex_app/install_channel.h"
#include "common/app_paths.h"
#include "contracts/classify.h"
#include "contracts/error_contract.h"
#include "contracts/guidance.h"
#include "lifecycle/failure_texts.h"
#include "platform_token/failure_texts.h"
#include "platform_token/platform_api.h"
#include "setup/failure_texts.h"
#include "setup/gateway_models.h"
#include "setup/gateway_secret.h"
#include "setup_run/failure_texts.h"

namespace helmwise {
namespace {

// The code of a failure is found from its wording alone, so each named text
// is run through the classifier under the stage its producer reports it in
// (a text that is a prefix gets a tail such as its producer adds). A changed
// word in a text shows here as a changed code or guidance.
TEST(FailureTexts, EachNamedTextGivesItsCodeAndGuidance) {
  // One row of the table. It is an aggregate filled in member order, so a row with four values
  // leaves message as an empty string, and a new member belongs at the end unless every row is
  // changed with it.
  struct Case {
    // Part of the input, not just a label: the same text can be listed under several stages, as
    // kCodexNotDetected is for launch_chatgpt, restart_chatgpt and appearance_apply, and each
    // pairing is checked separately.
    std::string stage;
    // The full wording as the classifier receives it. For a prefix constant the row joins on a
    // sample tail, for example kModelNotListed, then "gpt-x", then kModelNotListedTail. One side
    // of each join is a std::string because two C strings cannot be added.
    std::string text;
    std::string code;
    // Rows that share a code also share an action here: INTERNAL_TASK_FAILED goes with "retry"
    // throughout, and APP_NOT_INSTALLED with "install_app".
    std::string action;   // the guidance's suggested action
    // Filled in only where the failure must show something other than its code's standard message,
    // which is the case for two rows: the missing command line tool and the missing terminal.
    std::string message;  // empty: the code's own message
  };
  // Expected for kCodexCliMissingText. That row has the same code and action as
  // kCodexMissingNoInstall, so the message alone tells the two apart for the user.
  const std::string cli_message(kCodexCliInstallGuidance);
  // Serves as both input and expected message in its launch_chatgpt row: the wording must come
  // back unchanged instead of being replaced by the general message of UNSUPPORTED_PLATFORM. The
  // kAppManagementUnsupported row has that same code and does expect the general message.
  const std::string no_terminal(kNoTerminalText);
  // Grouped by the part of the program that fails. A text reported under two stages gets a row for
  // each, since a match under one stage proves nothing about the other.
  const std::vector<Case> cases = {
      // The gateway address and key, checked before the run and by discovery.
      {"preflight", kRouterUrlMalformed, "ROUTER_URL_INVALID", "edit_gateway"},
      {"preflight", kRouterUrlSchemeRefused, "ROUTER_URL_INVALID", "edit_gateway"},
      {"preflight", kRouterUrlHostMissing, "ROUTER_URL_INVALID", "edit_gateway"},
      {"validate_router_models", kRouterUrlQueryRefused, "ROUTER_URL_INVALID", "edit_gateway"},
      {"preflight", kRouterUrlCredentialsRefused, "ROUTER_URL_INVALID", "edit_gateway"},
      {"preflight", kAccessKeyTooLong, "INTERNAL_TASK_FAILED", "retry"},
      {"validate_router_models", kAccessKeyNeeded, "ROUTER_AUTH_FAILED", "edit_key"},
      {"configure_codex", kAccessKeyNeeded, "ROUTER_AUTH_FAILED", "edit_key"},
      {"validate_router_models", kPlatformTokenInvalid, "PLATFORM_TOKEN_INVALID", "edit_key"},
      {"validate_router_models", kKeyForAnotherGateway, "INTERNAL_TASK_FAILED", "retry"},
      // Reaching the gateway and reading its models.
      {"validate_router_models", kNoLocalOllama, "ROUTER_LOCAL_SERVICE_MISSING", "check_router"},
      {"validate_router_models",
       kOllamaUnreachable + std::string("http://10.0.2.2:11434/v1") + kOllamaUnreachableTail,
       "ROUTER_OLLAMA_HOST_UNREACHABLE", "edit_gateway"},
      {"validate_router_models", kRouterUnreachable + std::string("Connection refused"),
       "ROUTER_CONNECTION_REFUSED", "check_router"},
      {"validate_router_models", kModelsNotJson, "ROUTER_MODELS_INVALID", "check_router"},
      {"validate_router_models", kOllamaHasNoModels, "ROUTER_MODELS_INVALID", "check_router"},
      {"validate_router_models", kRouterHasNoModels, "ROUTER_MODELS_INVALID", "check_router"},
      {"validate_router_models", kModelIdsHoldTheKey, "ROUTER_MODELS_INVALID", "check_router"},
      {"validate_router_models", kModelNotListed + std::string("gpt-x") + kModelNotListedTail,
       "ROUTER_MODEL_UNAVAILABLE", "select_model"},
      // Codex's settings file.
      {"configure_codex", kCodexConfigNotToml + std::string("expected '='"), "CONFIG_PARSE_FAILED",
       "restore_config"},
      {"configure_codex", kCodexProvidersNotTable, "CONFIG_PARSE_FAILED", "restore_config"},
      {"configure_codex", kCodexConfigCheckFailed + std::string("改写结果与预期内容不一致"),
       "INTERNAL_TASK_FAILED", "retry"},
      {"preflight", kCodexConfigDirFailed + std::string("Permission denied"),
       "CONFIG_PERMISSION_DENIED", "repair_permissions"},
      {"configure_codex", kCodexConfigReadFailed + std::string("Permission denied"),
       "CONFIG_PERMISSION_DENIED", "repair_permissions"},
      {"configure_codex", kPathNotUtf8Error + std::string("/home/u/\\xFF"), "INTERNAL_TASK_FAILED",
       "retry"},
      {"configure_codex", kSecretStoreFailed + std::string("No space left on device"),
       "SECRET_STORE_FAILED", "open_diagnostics"},
      // The final check.
      {"verify", kConfigVerifyIncomplete, "CONFIG_VERIFY_FAILED", "restore_config"},
      {"verify", kConfiguredModelGone, "ROUTER_MODEL_UNAVAILABLE", "select_model"},
      {"verify", kVerifyCodexMissing, "APP_NOT_INSTALLED", "install_app"},
      // Finding, installing and starting Codex.
      {"preflight", kCodexMissingNoInstall, "APP_NOT_INSTALLED", "install_app"},
      {"preflight", kCodexPackageUntrusted + std::string("检测到 Codex 软件包，但版本信息无效"),
       "APP_PACKAGE_UNTRUSTED", "open_diagnostics"},
      {"install_chatgpt",
       kCodexPackageUntrusted + std::string("检测到 Codex 软件包，但版本信息无效"),
       "APP_PACKAGE_UNTRUSTED", "open_diagnostics"},
      {"install_chatgpt", kCodexNotInstalledYet, "APP_NOT_INSTALLED", "install_app"},
      {"install_chatgpt", kInstalledButUntrusted + std::string("版本信息无效"),
       "APP_INSTALL_FAILED", "retry_install"},
      {"install_chatgpt", kInstalledButNotDetected, "APP_INSTALL_FAILED", "retry_install"},
      {"install_chatgpt", std::string(kMissingWingetText), "APP_INSTALL_FAILED", "retry_install"},
      {"preflight", std::string(kCodexCliMissingText), "APP_NOT_INSTALLED", "install_app",
       cli_message},
      {"launch_chatgpt", kCodexNotDetected, "APP_NOT_INSTALLED", "install_app"},
      {"restart_chatgpt", kCodexNotDetected, "APP_NOT_INSTALLED", "install_app"},
      {"launch_chatgpt", no_terminal, "UNSUPPORTED_PLATFORM", "open_install_guide", no_terminal},
      // The app-and-data actions and the repair run.
      {"lifecycle_action", kLifecycleActionIdInvalid, "LIFECYCLE_ACTION_INVALID",
       "refresh_lifecycle_status"},
      {"lifecycle_action", kLifecycleReconfirm, "LIFECYCLE_CONFIRMATION_REQUIRED",
       "confirm_lifecycle_action"},
      {"lifecycle_action", kNoUninstaller, "HELMWISE_UNINSTALLER_MISSING", "open_system_apps"},
      {"lifecycle_action", kDataStillInUse, "LIFECYCLE_DATA_IN_USE", "restore_pre_helmwise_config"},
      {"lifecycle_action", kAppManagementUnsupported, "UNSUPPORTED_PLATFORM", "open_install_guide"},
      {"repair_execute", kRepairNotAvailableText, "REPAIR_NOT_AVAILABLE", "refresh_repair_plan"},
      {"repair_execute", kRepairPlanStaleText, "REPAIR_PLAN_STALE", "refresh_repair_plan"},
      // The account import.
      {"account_import", kImportApiKeyLogin, "ACCOUNT_API_KEY_MODE", "run_codex_login"},
      {"account_import", kImportNotLoggedIn, "ACCOUNT_NOT_LOGGED_IN", "run_codex_login"},
      {"account_import", kUsageAuthExpired, "ACCOUNT_AUTH_EXPIRED", "run_codex_login"},
      {"account_import", kRefreshAuthExpired, "ACCOUNT_AUTH_EXPIRED", "run_codex_login"},
      {"account_import", kNoRefreshToken, "ACCOUNT_AUTH_EXPIRED", "run_codex_login"},
      // The platform account.
      {"platform_login", kPlatformTokenInvalid, "PLATFORM_TOKEN_INVALID", "edit_key"},
      {"platform_account", std::string(kPlatformLoginRequired), "INTERNAL_TASK_FAILED", "retry"},
      {"platform_login", std::string(kPlatformInvalidJson), "INTERNAL_TASK_FAILED", "retry"},
      {"platform_login", std::string(kPlatformInsecureBase), "INTERNAL_TASK_FAILED", "retry"},
      // Appearance.
      {"appearance_apply", kCodexNotDetected, "APP_NOT_INSTALLED", "install_app"},
      {"appearance_apply", std::string(appearance::kThemeNeedsDesktopApp), "APPEARANCE_UNSUPPORTED",
       "open_diagnostics"},
      {"appearance_apply", std::string(appearance::kThemeFilesMissing), "APPEARANCE_APPLY_FAILED",
       "retry_appearance"},
      {"appearance_gallery", std::string(appearance::kInvalidThemeVersionId),
       "APPEARANCE_GALLERY_UNAVAILABLE", "retry_gallery"},
  };
  for (const Case& c : cases) {
    // Many rows expect the same code, so a bare mismatch would not show which one broke; the trace
    // adds the stage and the text to each failure.
    SCOPED_TRACE(c.stage + " | " + c.text);
    const ErrorContract error = build_contract_error(c.stage, c.text);
    // These are EXPECT checks, so one run lists all the mismatches of a row and still goes on to
    // the rows after it.
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.suggestedAction, c.action);
    // The standard message is looked up by the expected code, not by the code that came back. A
    // wrongly classified text therefore cannot supply its own expectation. Since the wording is
    // read from the guidance and not written out here, editing a standard message does not break
    // this check; only a failure that stops using it does. The std::string conversion gives both
    // branches of the conditional one type.
    EXPECT_EQ(error.message,
              c.message.empty() ? std::string(error_guidance(c.code).message) : c.message);
  }
}

}  // namespace
}  // namespace helmwise
