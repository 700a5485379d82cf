#include "diagnostics/bundle.h"
#include "diagnostics/deep_diagnosis.h"
#include "diagnostics/repair.h"
#include "diagnostics/system_status.h"
#include "os/fs.h"
#include "shell/failure_texts.h"
#include "shell/rows/rows.h"

namespace helmwise {

// Commands for the system status, the checks behind it and the repairs.
void register_diagnostics_commands(CommandTable& table) {
  table.add({
      .name = "get_system_status",
      .stage = "system_status",
      .task_failure_text = kSystemStatusTaskFailed,
      .bind = bind_no_args([](CommandContext&) { return answer(build_system_status()); }),
  });

  // Reads and asks only: no gate, and it may run beside any operation.
  table.add({
      .name = "run_deep_diagnosis",
      .stage = "deep_diagnosis",
      .task_failure_text = kDeepDiagnosisTaskFailed,
      .bind = bind_no_args([](CommandContext&) { return answer(deep_diagnose()); }),
  });

  table.add({
      .name = "export_diagnostics",
      .stage = "diagnostics_export",
      .task_failure_text = kBundleTaskFailed,
      .bind = bind_record_arg<DiagnosticExportRequest>(
          "request",
          [](const DiagnosticExportRequest& request, CommandContext&) -> Result<json::Value> {
            // The Downloads folder comes first: a user without one gets no
            // bundle built at all.
            auto downloads = os::downloads_dir();
            if (!downloads) return std::move(downloads).take_failure();
            return answer(export_diagnostic_bundle(request, *downloads));
          }),
  });

  table.add({
      .name = "get_repair_plan",
      .stage = "repair_plan",
      .task_failure_text = kRepairPlanTaskFailed,
      .bind = bind_record_arg<RepairPlanRequest>(
          "request", [](const RepairPlanRequest& request,
                        CommandContext&) { return answer(plan_repair(request)); }),
  });

  // The gate refusal is a "repair_execute" failure like every other.
  table.add({
      .name = "run_repair",
      .gate = "repair_execute",
      .stage = "repair_execute",
      .task_failure_text = kRepairTaskFailed,
      .bind = bind_record_arg<RepairRunRequest>(
          "request", [](const RepairRunRequest& request,
                        CommandContext& ctx) { return answer(perform_repair(*ctx.app, request)); }),
  });
}

}  // namespace helmwise
