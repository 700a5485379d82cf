#include "platform/account.h"
#include "shell/rows/rows.h"

namespace helmwise {

// Commands for the maker's platform account. Only logging in and registering
// take the gate; the requests' texts reach the work as the page sent them.
void register_platform_commands(CommandTable& table) {
  table.add({
      .name = "get_platform_account_status",
      .stage = "platform_account",
      .task_failure_text = "读取平台账号任务失败: ",
      .bind = bind_no_args([](CommandContext&) { return answer(platform_account_status_task()); }),
  });

  table.add({
      .name = "platform_register",
      .gate = "platform_register",
      .refusal_stage = "platform_register",
      .stage = "platform_register",
      .task_failure_text = "注册任务失败: ",
      .bind = bind_record_arg<PlatformRegisterRequest>(
          "request",
          [](PlatformRegisterRequest request) -> Result<BoundCall> {
            return BoundCall{[request = std::move(request)](CommandContext&) {
              return answer(platform_register_task(request));
            }};
          }),
  });

  table.add({
      .name = "platform_login",
      .gate = "platform_login",
      .refusal_stage = "platform_login",
      .stage = "platform_login",
      .task_failure_text = "登录任务失败: ",
      .bind = bind_record_arg<PlatformLoginRequest>(
          "request",
          [](PlatformLoginRequest request) -> Result<BoundCall> {
            return BoundCall{[request = std::move(request)](CommandContext&) {
              return answer(platform_login_task(request));
            }};
          }),
  });

  table.add({
      .name = "platform_logout",
      .stage = "platform_account",
      .task_failure_text = "退出登录任务失败: ",
      .bind = bind_no_args([](CommandContext&) { return answer(platform_logout_task()); }),
  });
}

}  // namespace helmwise
