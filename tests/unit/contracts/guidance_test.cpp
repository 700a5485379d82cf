#include "contracts/guidance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "helmwise/build_config.h"

namespace helmwise {
namespace {

TEST(ErrorGuidance, TableInvariants) {
  // The build checks that the codes are named once and that each has one
  // row; here, that each row is a real one.
  const auto codes = error_guidance_codes();

  std::set<std::string_view> not_recoverable;
  std::set<std::string_view> actions{fallback_error_guidance().suggestedAction};
  for (std::string_view code : codes) {
    const ErrorGuidance& row = error_guidance(code);
    EXPECT_NE(&row, &fallback_error_guidance()) << code;
    EXPECT_FALSE(row.title.empty()) << code;
    EXPECT_FALSE(row.message.empty()) << code;
    if (!row.recoverable) not_recoverable.insert(code);
    actions.insert(row.suggestedAction);
  }
  EXPECT_EQ(not_recoverable, (std::set<std::string_view>{
                                 "APP_PACKAGE_UNTRUSTED", "UNSUPPORTED_PLATFORM", "ROLLBACK_FAILED",
                                 "LIFECYCLE_ACTION_INVALID", "APPEARANCE_UNSUPPORTED",
                                 "UPDATE_NOT_CONFIGURED", "UPDATE_SIGNATURE_INVALID"}));

  // Every action id the page and the bundle know, each used by some row
  // ("retry" by the fallback row alone).
  const std::vector<std::string_view> expected_actions = {
      "wait_for_operation",
      "install_app",
      "retry_install",
      "open_diagnostics",
      "restart_system",
      "open_install_guide",
      "edit_gateway",
      "check_router",
      "retry_router",
      "edit_key",
      "run_codex_login",
      "select_model",
      "configure_proxy",
      "repair_permissions",
      "restore_config",
      "show_effective_source",
      "contact_support",
      "retry_diagnostics",
      "refresh_repair_plan",
      "retry_repair_plan",
      "retry_repair",
      "refresh_lifecycle_status",
      "confirm_lifecycle_action",
      "restore_pre_helmwise_config",
      "retry_lifecycle_status",
      "retry_lifecycle_action",
      "choose_image",
      "retry_gallery",
      "retry_appearance",
      "wait_for_update",
      "retry_update_check",
      "check_for_update",
      "download_update",
      "retry_update_download",
      "retry_update_install",
      "export_diagnostics",
      "restart_helmwise",
      "open_system_apps",
      "retry",
  };
  EXPECT_EQ(actions, std::set<std::string_view>(expected_actions.begin(), expected_actions.end()));

  const ErrorGuidance& fallback = fallback_error_guidance();
  EXPECT_EQ(fallback.title, "操作未完成");
  EXPECT_EQ(fallback.message, "Helmwise遇到未分类错误，请重试并在仍失败时导出诊断。");
  EXPECT_TRUE(fallback.recoverable);
  EXPECT_EQ(fallback.suggestedAction, "retry");
}

TEST(ErrorGuidance, LookupIsExact) {
  const ErrorGuidance& timeout = error_guidance("ROUTER_TIMEOUT");
  EXPECT_EQ(timeout.title, "模型服务响应超时");
  EXPECT_EQ(timeout.message, "服务暂时没有响应，请稍后重试或联系服务管理员。");
  EXPECT_EQ(timeout.suggestedAction, "retry_router");

  for (std::string_view other : {"router_timeout", "ROUTER_TIMEOUT ", " ROUTER_TIMEOUT",
                                 "INTERNAL_TASK_FAILED", "", "NO_SUCH_CODE"}) {
    EXPECT_EQ(&error_guidance(other), &fallback_error_guidance()) << "\"" << other << "\"";
  }

  // The one message that names a build setting.
  EXPECT_EQ(error_guidance("PLATFORM_TOKEN_INVALID").message,
            std::string("平台未能确认当前 ") + build::kPlatformKeyPrefix +
                " token。请重新登录或向管理员重新签发。");
}

}  // namespace
}  // namespace helmwise
