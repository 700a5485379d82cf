// The help view ("帮助与诊断"): the repair plan and its action, the status
// rows, the diagnosis copy and export, the deep diagnosis, and its panels in
// views/diagnostics/: the commissions, the update panel and the apps-and-data
// panel.

import { copyDiagnostics } from "../diagnosis.js";
import { setIcon } from "../icons.js";
import {
  elementsById,
  formatArchitecture,
  friendlyError,
  isEmpty,
  requestConfirmation,
  runAction,
  setBadge,
  showToast,
} from "../shared.js";
import { bindCommissionPanel } from "./diagnostics/commissions.js";
import { bindLifecyclePanel, refreshLifecycleStatus } from "./diagnostics/lifecycle.js";
import {
  bindHelmwiseUpdatePanel,
  confirmHelmwiseUpdateHealth,
  refreshHelmwiseUpdateStatus,
  renderHelmwiseUpdateStatus,
  updateState,
} from "./diagnostics/update.js";

let bridge = null;
let store = null;
let events = null;

// The view's elements, found inside its root when it is bound.
let el = null;

// The repair plan last read, the number of the latest plan request (an older
// answer is dropped), and a repair in progress.
export const repairState = { plan: null, requestId: 0, repairing: false };

const REPAIR_STATES = {
  action_available: { label: "可自动修复", kind: "warning" },
  manual_required: { label: "需人工处理", kind: "warning" },
  not_needed: { label: "无需修复", kind: "success" },
};

const DEEP_DIAG_STATUS_LABEL = {
  pass: "通过",
  warn: "警告",
  fail: "失败",
  skipped: "跳过",
};

function renderRepairPlanLoading() {
  el.repairPanel.className = "repair-panel";
  setBadge(el.repairState, "检查中", "pending");
  el.repairTitle.textContent = "正在生成修复方案";
  el.repairDetail.textContent = "Helmwise会根据当前系统状态选择一个安全的处理动作。";
  el.repairErrorCode.classList.add("hidden");
  el.repairActionButton.classList.add("hidden");
}

function renderRepairPlan(plan) {
  const known = REPAIR_STATES[plan?.state];
  el.repairPanel.className = known ? `repair-panel ${String(plan.state).replaceAll("_", "-")}` : "repair-panel";
  setBadge(el.repairState, known ? known.label : "已检查", known ? known.kind : "neutral");
  el.repairTitle.textContent = plan?.title || "修复方案";
  el.repairDetail.textContent = plan?.detail || "暂无可执行动作。";
  const code = el.repairErrorCode;
  code.textContent = plan?.errorCode || "";
  code.classList.toggle("hidden", !plan?.errorCode);
  const button = el.repairActionButton;
  const action = plan?.action;
  button.classList.toggle("hidden", !action);
  button.dataset.actionId = action?.id ?? "";
  button.querySelector(".button-label").textContent = action?.label ?? "执行修复";
  button.disabled = repairState.repairing;
}

// One line on screen; the tooltip keeps a long value (an install command) whole.
function setRow(row, text) {
  row.textContent = text;
  row.title = text;
}

// The status rows, drawn with every system status the page reads.
function renderDiagnosticRows(status) {
  setRow(el.diagPlatform, `${status.platform ?? ""} · ${formatArchitecture(status.architecture)}`);
  const app = status.app.installed ? "正常" : status.app.state === "needs_repair" ? "需要修复" : "未安装";
  setRow(el.diagApp, `${app} · ${status.app.detail}`);
  setRow(el.diagConfig, status.config.present ? `有效 · ${status.router.model ?? ""}` : "未设置");
  setRow(el.diagRouter, `${status.router.reachable ? "正常" : "异常"} · ${status.router.detail}`);
  setRow(el.diagConfigPath, status.config.path);
}

function renderRepairPlanError(error) {
  el.repairPanel.className = "repair-panel manual-required";
  setBadge(el.repairState, "检查失败", "error");
  el.repairTitle.textContent = "暂时无法生成修复方案";
  el.repairDetail.textContent = friendlyError(error);
  el.repairErrorCode.classList.add("hidden");
  el.repairActionButton.classList.add("hidden");
}

export async function refreshRepairPlan() {
  if (!bridge || !store.status) return;
  const requestId = ++repairState.requestId;
  const errorCodeText = store.lastErrorEnvelope?.code || store.lastResultPayload?.error?.code || "";
  renderRepairPlanLoading();
  try {
    const plan = await bridge.invoke("get_repair_plan", { request: { errorCode: errorCodeText } });
    if (requestId !== repairState.requestId) return;
    repairState.plan = plan;
    renderRepairPlan(plan);
  } catch (error) {
    if (requestId !== repairState.requestId) return;
    repairState.plan = null;
    renderRepairPlanError(error);
  }
}

function setRepairResult(text, failed) {
  const line = el.repairResult;
  line.textContent = isEmpty(text) ? "" : String(text);
  line.classList.toggle("error", failed);
  line.classList.remove("hidden");
}

function clearRepairResult() {
  const line = el.repairResult;
  line.classList.add("hidden");
  for (const name of ["actionId", "changed", "beforeRouterState", "afterRouterState"]) delete line.dataset[name];
}

export async function runRecommendedRepair() {
  const plan = repairState.plan;
  const action = plan?.action;
  if (!bridge || !action || repairState.repairing) return;
  if (action.requiresConfirmation) {
    const accepted = await requestConfirmation({
      title: `${action.label ?? ""}？`,
      message: action.description,
      confirmLabel: action.label,
    });
    if (!accepted) return;
    // A second click may have started the same repair while the dialog was open.
    if (repairState.repairing) return;
  }
  const button = el.repairActionButton;
  const icon = button.querySelector("[data-icon]");
  repairState.repairing = true;
  // A repair counts as busy for the update panel: its buttons follow.
  if (store.helmwiseUpdate) renderHelmwiseUpdateStatus();
  button.disabled = true;
  setIcon(icon, "loader");
  icon.classList.add("spin");
  clearRepairResult();
  try {
    const result = await bridge.invoke("run_repair", {
      request: { actionId: action.id, errorCode: plan.errorCode || "" },
    });
    store.formDirty = false;
    if (result?.actionId === "restore_configuration") await events.emit("settings-changed");
    await events.emit("refresh-status");
    const changed = Boolean(result?.changed);
    const summary = result?.summary ?? "";
    setRepairResult(changed ? `修复完成，状态已更新：${summary}` : `检查完成，系统状态未变化：${summary}`, false);
    const data = el.repairResult.dataset;
    data.actionId = result?.actionId ?? "";
    data.changed = changed ? "true" : "false";
    data.beforeRouterState = result?.before?.routerState ?? "";
    data.afterRouterState = result?.after?.routerState ?? "";
    showToast(changed ? "修复已完成" : "检查已完成");
  } catch (error) {
    const message = friendlyError(error);
    setRepairResult(message, true);
    showToast(message, true);
    await refreshRepairPlan();
  } finally {
    repairState.repairing = false;
    if (store.helmwiseUpdate) renderHelmwiseUpdateStatus();
    setIcon(icon, "refresh");
    icon.classList.remove("spin");
    if (repairState.plan) renderRepairPlan(repairState.plan);
  }
}

function renderDeepDiagnosis(items) {
  const list = el.deepDiagnosisList;
  const rows = (Array.isArray(items) ? items : []).map((item) => {
    const row = document.createElement("div");
    const term = document.createElement("dt");
    const status = item?.status;
    const label = Object.hasOwn(DEEP_DIAG_STATUS_LABEL, status) ? DEEP_DIAG_STATUS_LABEL[status] : (status ?? "");
    term.textContent = `${item?.name ?? ""}（${label}）`;
    const description = document.createElement("dd");
    description.textContent = isEmpty(item?.detail) ? "" : String(item.detail);
    row.append(term, description);
    return row;
  });
  list.replaceChildren(...rows);
  list.classList.toggle("hidden", rows.length === 0);
}

async function runDeepDiagnosis() {
  if (!bridge) {
    showToast("当前环境无法运行深度诊断", true);
    return;
  }
  const summary = el.deepDiagnosisSummary;
  await runAction(el.deepDiagnosisButton, async () => {
    summary.textContent = "正在按 Codex 真实调用路径逐段检测，请稍候（最长约 90 秒）…";
    try {
      const report = await bridge.invoke("run_deep_diagnosis");
      summary.textContent = isEmpty(report?.summary) ? "" : String(report.summary);
      renderDeepDiagnosis(report?.items);
      if (report?.ok) showToast("深度诊断通过");
      else showToast("深度诊断发现问题", true);
    } catch (error) {
      const message = friendlyError(error);
      summary.textContent = message;
      showToast(message, true);
    }
  });
}

async function exportDiagnosticBundle() {
  if (!bridge) {
    showToast("当前环境无法导出诊断包", true);
    return;
  }
  await runAction(
    el.diagnosticExportButton,
    async () => {
      const error = store.lastResultPayload?.error || {};
      try {
        const result = await bridge.invoke("export_diagnostics", {
          request: {
            supportId: error.supportId ?? "",
            errorCode: error.code ?? "",
            errorStage: error.stage ?? "",
            suggestedAction: error.suggestedAction ?? "",
          },
        });
        if (isEmpty(result?.savedPath)) throw new Error("诊断包未写入下载目录");
        showToast(`诊断包已保存到 Downloads · ${result.supportId ?? ""}`);
      } catch (failure) {
        showToast(friendlyError(failure), true);
      }
    },
    { idleIcon: "download" },
  );
}

export default {
  id: "diagnostics",
  copy: { title: "帮助与诊断", subtitle: "检查环境，或导出已隐去隐私信息的诊断结果" },
  bind(context) {
    el = elementsById(context.root, [
      "repairPanel",
      "repairState",
      "repairTitle",
      "repairDetail",
      "repairErrorCode",
      "repairActionButton",
      "diagPlatform",
      "diagApp",
      "diagConfig",
      "diagRouter",
      "diagConfigPath",
      "repairResult",
      "deepDiagnosisList",
      "deepDiagnosisSummary",
      "deepDiagnosisButton",
      "diagnosticExportButton",
      "runDiagnosticsButton",
      "diagnosticCopyButton",
    ]);
    ({ bridge, store, events } = context);
    store.on("status", renderDiagnosticRows);
    if (store.status) renderDiagnosticRows(store.status);
    // After a status read the repair plan is read again, then the update's
    // health is confirmed (once).
    events.on("status-read", async () => {
      await refreshRepairPlan();
      confirmHelmwiseUpdateHealth();
    });
    events.on("status-failed", renderRepairPlanError);
    el.runDiagnosticsButton.addEventListener("click", () => events.emit("refresh-status"));
    el.repairActionButton.addEventListener("click", runRecommendedRepair);
    el.diagnosticCopyButton.addEventListener("click", () => copyDiagnostics(store));
    el.diagnosticExportButton.addEventListener("click", exportDiagnosticBundle);
    el.deepDiagnosisButton.addEventListener("click", runDeepDiagnosis);
    bindCommissionPanel(context);
    bindLifecyclePanel(context);
    bindHelmwiseUpdatePanel(context);
  },
  start() {
    refreshHelmwiseUpdateStatus({ scheduleAutoCheck: true });
  },
  enter() {
    if (store.status) {
      refreshRepairPlan();
      refreshLifecycleStatus();
      refreshHelmwiseUpdateStatus();
    }
  },
  busy: () => Boolean(store?.lifecycleRunning || repairState.repairing || updateState.busy),
};
