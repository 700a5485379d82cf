/*
 * Adds the account, plan and payment rows to the table that build_command_table puts together.
 * Each row unpacks at most one argument from the page, hands it to one work function and turns the
 * outcome into JSON or a failure, mostly through answer(). The rows keep no state of their own and
 * can be registered in any order. Rows that belong together share a stage label, so within
 * "platform_account", "platform_plans" or "platform_payment" it is the task failure text that
 * tells one command's failed task from another's.
 */
#include "platform/account.h"
#include "platform/payments.h"
#include "platform/plans.h"
#include "shell/failure_texts.h"
#include "shell/rows/rows.h"

namespace helmwise {

// Commands for the maker's platform account. Only logging in and registering
// take the gate; the requests' texts reach the work as the page sent them.
void register_platform_commands(CommandTable& table) {
  table.add({
      .name = "get_platform_account_status",
      .stage = "platform_account",
      .task_failure_text = kPlatformAccountTaskFailed,
      .bind = bind_no_args([](CommandContext&) { return answer(platform_account_status_task()); }),
  });

  table.add({
      .name = "platform_register",
      .gate = "platform_register",
      .stage = "platform_register",
      .task_failure_text = kRegisterTaskFailed,
      .bind = bind_record_arg<PlatformRegisterRequest>(
          "request", [](const PlatformRegisterRequest& request,
                        CommandContext&) { return answer(platform_register_task(request)); }),
  });

  table.add({
      .name = "platform_login",
      .gate = "platform_login",
      .stage = "platform_login",
      .task_failure_text = kLoginTaskFailed,
      .bind = bind_record_arg<PlatformLoginRequest>(
          "request", [](const PlatformLoginRequest& request,
                        CommandContext&) { return answer(platform_login_task(request)); }),
  });

  // Logging out reports under the status row's stage, "platform_account", and names no gate, so a
  // busy gate does not hold it up.
  table.add({
      .name = "platform_logout",
      .stage = "platform_account",
      .task_failure_text = kLogoutTaskFailed,
      .bind = bind_no_args([](CommandContext&) { return answer(platform_logout_task()); }),
  });

  table.add({
      .name = "platform_list_plans",
      .stage = "platform_plans",
      .task_failure_text = kPlansTaskFailed,
      .bind = bind_no_args([](CommandContext&) { return answer(list_platform_plans()); }),
  });

  table.add({
      .name = "platform_upgrade_plan",
      .stage = "platform_plans",
      .task_failure_text = kUpgradeTaskFailed,
      .bind = bind_text_arg("plan",
                            [](const std::string& plan, CommandContext&) {
                              return answer(platform_upgrade_plan_task(plan));
                            }),
  });

  // The page keeps its own tiers when there are none, so this never rejects:
  // no tiers and a task that ended without a result both answer null.
  table.add({
      .name = "platform_list_recharge_tiers",
      .bind = bind_no_args([](CommandContext&) -> Result<json::Value> {
        // This row names no stage and no task failure text because its failure_answer below
        // ignores all three of its arguments, so neither could reach the page.
        auto tiers = fetch_recharge_tiers();
        return json::or_null(tiers);
      }),
      .failure_answer = [](FailureOrigin, std::string_view,
                           const std::string&) -> std::pair<bool, json::Value> {
        // The first member tells an answer from a rejection: true makes this null an ordinary
        // answer, where the updater rows return false together with their error.
        return {true, json::Value(nullptr)};
      },
  });

  // The amount is bound as a signed 64-bit integer and passed on without conversion, so the page
  // and the work function must count in the same unit.
  table.add({
      .name = "platform_create_payment",
      .stage = "platform_payment",
      .task_failure_text = kCreateOrderTaskFailed,
      .bind = bind_integer_arg("amountCents",
                               [](int64_t amount_cents, CommandContext&) {
                                 return answer(platform_create_payment_task(amount_cents));
                               }),
  });

  table.add({
      .name = "platform_query_payment",
      .stage = "platform_payment",
      .task_failure_text = kQueryOrderTaskFailed,
      .bind = bind_text_arg("outTradeNo",
                            [](const std::string& out_trade_no, CommandContext&) {
                              return answer(platform_query_payment_task(out_trade_no));
                            }),
  });

  // Answers the SVG document itself as a JSON text.
  table.add({
      .name = "platform_payment_qr",
      .stage = "platform_payment",
      .task_failure_text = kQrCodeTaskFailed,
      .bind = bind_text_arg("content",
                            [](const std::string& content, CommandContext&) -> Result<json::Value> {
                              // The work yields plain text and not a record, so the row unwraps
                              // the result by itself: a failure is passed on as it is, and the
                              // text is moved into a JSON string.
                              auto svg = platform_payment_qr_task(content);
                              if (!svg) return std::move(svg).take_failure();
                              return json::Value(std::move(*svg));
                            }),
  });
}

}  // namespace helmwise
