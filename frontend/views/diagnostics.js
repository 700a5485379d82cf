// The help view ("帮助与诊断"): the repair plan and its action, the status
// rows, the diagnosis copy and export, the deep diagnosis, the update panel
// and the apps-and-data panel.

import { setIcon } from "../icons.js";
import {
  $,
  bridge,
  formatArchitecture,
  friendlyError,
  hasBridge,
  isEmpty,
  requestConfirmation,
  setBadge,
  showToast,
} from "../shared.js";
import { state } from "../state.js";
import {
  bindHelmwiseUpdatePanel,
  refreshHelmwiseUpdateStatus,
  renderHelmwiseUpdateStatus,
} from "./helmwise_update.js";
import { bindLifecyclePanel, refreshLifecycleStatus } from "./lifecycle.js";
import { refreshStatus } from "./overview.js";
import { failedStageOf } from "./setup.js";

// The frame reaches the update panel through this view.
export {
  confirmHelmwiseUpdateHealth,
  refreshHelmwiseUpdateStatus,
  renderHelmwiseUpdateStatus,
} from "./helmwise_update.js";

const REPAIR_STATES = {
  action_available: { label: "可自动修复", kind: "warning" },
  manual_required: { label: "需人工处理", kind: "warning" },
  not_needed: { label: "无需修复", kind: "success" },
};

export const DEEP_DIAG_STATUS_LABEL = {
  pass: "通过",
  warn: "警告",
  fail: "失败",
  skipped: "跳过",
};

function renderRepairPlanLoading() {
  $("#repairPanel").className = "repair-panel";
  setBadge($("#repairState"), "检查中", "pending");
  $("#repairTitle").textContent = "正在生成修复方案";
  $("#repairDetail").textContent = "Helmwise会根据当前系统状态选择一个安全的处理动作。";
  $("#repairErrorCode").classList.add("hidden");
  $("#repairActionButton").classList.add("hidden");
}

function renderRepairPlan(plan) {
  const known = REPAIR_STATES[plan?.state];
  $("#repairPanel").className = known
    ? `repair-panel ${String(plan.state).replaceAll("_", "-")}`
    : "repair-panel";
  setBadge($("#repairState"), known ? known.label : "已检查", known ? known.kind : "neutral");
  $("#repairTitle").textContent = plan?.title || "修复方案";
  $("#repairDetail").textContent = plan?.detail || "暂无可执行动作。";
  const code = $("#repairErrorCode");
  code.textContent = plan?.errorCode || "";
  code.classList.toggle("hidden", !plan?.errorCode);
  const button = $("#repairActionButton");
  const action = plan?.action;
  button.classList.toggle("hidden", !action);
  button.dataset.actionId = action?.id ?? "";
  button.querySelector(".button-label").textContent = action?.label ?? "执行修复";
  button.disabled = state.repairing;
}

// The status rows, drawn with every system status the page reads.
export function renderDiagnosticRows(status) {
  $("#diagPlatform").textContent = `${status.platform ?? ""} · ${formatArchitecture(status.architecture)}`;
  const app = status.appInstalled ? "正常" : status.appState === "needs_repair" ? "需要修复" : "未安装";
  $("#diagApp").textContent = `${app} · ${status.appDetail}`;
  $("#diagConfig").textContent = status.configPresent ? `有效 · ${status.configuredModel ?? ""}` : "未设置";
  $("#diagRouter").textContent = `${status.routerReachable ? "正常" : "异常"} · ${status.routerDetail}`;
  $("#diagConfigPath").textContent = status.configPath;
}

export function renderRepairPlanError(error) {
  $("#repairPanel").className = "repair-panel manual-required";
  setBadge($("#repairState"), "检查失败", "error");
  $("#repairTitle").textContent = "暂时无法生成修复方案";
  $("#repairDetail").textContent = friendlyError(error);
  $("#repairErrorCode").classList.add("hidden");
  $("#repairActionButton").classList.add("hidden");
}

export async function refreshRepairPlan() {
  if (!hasBridge || !state.status) return;
  const requestId = ++state.repairRequestId;
  const errorCodeText = state.lastErrorEnvelope?.code || state.lastResultPayload?.error?.code || "";
  renderRepairPlanLoading();
  try {
    const plan = await bridge.invoke("get_repair_plan", { request: { errorCode: errorCodeText } });
    if (requestId !== state.repairRequestId) return;
    state.repairPlan = plan;
    renderRepairPlan(plan);
  } catch (error) {
    if (requestId !== state.repairRequestId) return;
    state.repairPlan = null;
    renderRepairPlanError(error);
  }
}

function setRepairResult(text, failed) {
  const line = $("#repairResult");
  line.textContent = isEmpty(text) ? "" : String(text);
  line.classList.toggle("error", failed);
  line.classList.remove("hidden");
}

function clearRepairResult() {
  const line = $("#repairResult");
  line.classList.add("hidden");
  for (const name of ["actionId", "changed", "beforeRouterState", "afterRouterState"]) delete line.dataset[name];
}

export async function runRecommendedRepair() {
  const plan = state.repairPlan;
  const action = plan?.action;
  if (!hasBridge || !action || state.repairing) return;
  if (action.requiresConfirmation) {
    const accepted = await requestConfirmation({
      title: `${action.label ?? ""}？`,
      message: action.description,
      confirmLabel: action.label,
    });
    if (!accepted) return;
    // A second click may have started the same repair while the dialog was open.
    if (state.repairing) return;
  }
  const button = $("#repairActionButton");
  const icon = button.querySelector("[data-icon]");
  state.repairing = true;
  // A repair counts as busy for the update panel: its buttons follow.
  if (state.helmwiseUpdate) renderHelmwiseUpdateStatus();
  button.disabled = true;
  setIcon(icon, "loader");
  icon.classList.add("spin");
  clearRepairResult();
  try {
    const result = await bridge.invoke("run_repair", {
      request: { actionId: action.id, errorCode: plan.errorCode || "" },
    });
    state.formDirty = false;
    await refreshStatus();
    const changed = Boolean(result?.changed);
    const summary = result?.summary ?? "";
    setRepairResult(changed ? `修复完成，状态已更新：${summary}` : `检查完成，系统状态未变化：${summary}`, false);
    const data = $("#repairResult").dataset;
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
    state.repairing = false;
    if (state.helmwiseUpdate) renderHelmwiseUpdateStatus();
    setIcon(icon, "refresh");
    icon.classList.remove("spin");
    if (state.repairPlan) renderRepairPlan(state.repairPlan);
  }
}

export function renderDeepDiagnosis(items) {
  const list = $("#deepDiagnosisList");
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

export async function runDeepDiagnosis() {
  if (!hasBridge) {
    showToast("当前环境无法运行深度诊断", true);
    return;
  }
  const button = $("#deepDiagnosisButton");
  const summary = $("#deepDiagnosisSummary");
  button.disabled = true;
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
  } finally {
    button.disabled = false;
  }
}

export async function exportDiagnosticBundle() {
  if (!hasBridge) {
    showToast("当前环境无法导出诊断包", true);
    return;
  }
  const button = $("#diagnosticExportButton");
  const icon = button.querySelector("[data-icon]");
  button.disabled = true;
  setIcon(icon, "loader");
  icon.classList.add("spin");
  const error = state.lastResultPayload?.error || {};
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
  } finally {
    button.disabled = false;
    setIcon(icon, "download");
    icon.classList.remove("spin");
  }
}

// Masks personal paths and secrets in texts that leave the machine with a copy.
export function redactDiagnosticText(value) {
  if (isEmpty(value)) return "";
  return String(value)
    .replace(/[a-z]:\\users\\[^\\\s)]+/gi, "%USERPROFILE%")
    .replace(/\/Users\/[^/\s)]+/g, "~")
    .replace(/\/home\/[^/\s)]+/g, "~")
    .replace(/((?:api[_-]?key|access[_-]?token|token|key)=)[^&\s]*/gi, "$1<redacted>")
    .replace(/(bearer )\S+/gi, "$1<redacted>");
}

const SECRET_QUERY_PARAMETERS = ["key", "token", "api_key", "apikey", "access_token"];

export function safeGateway(gateway) {
  if (isEmpty(gateway)) return "";
  const text = String(gateway);
  let url;
  try {
    url = new URL(text);
  } catch {
    return redactDiagnosticText(text);
  }
  url.username = "";
  url.password = "";
  for (const name of SECRET_QUERY_PARAMETERS) {
    if (url.searchParams.has(name)) url.searchParams.set(name, "REDACTED");
  }
  let written = url.toString();
  if (written.endsWith("/") && !text.endsWith("/")) written = written.slice(0, -1);
  return written;
}

// The build's version (filled in when the page is built in), the one the
// sidebar shows at load.
const BUILD_VERSION = "@HELMWISE_VERSION@";

function diagnosticLines() {
  const status = state.status;
  const config = status.config || {};
  const router = status.router || {};
  const lines = [
    `Helmwise: ${state.helmwiseUpdate?.currentVersion || BUILD_VERSION}`,
    `Status schema: ${status.schemaVersion ?? "legacy"}`,
    `Platform: ${status.platform ?? ""} ${formatArchitecture(status.architecture)}`,
    `Overall: ${status.overall || (status.ready ? "ready" : "action_required")}`,
    `Codex app: state=${status.appState} trusted=${status.appTrusted} source=${status.appSource || "unknown"} (${redactDiagnosticText(status.appDetail)})`,
    `Codex config: ${config.state || (status.configPresent ? "valid" : "missing")}`,
    `Config source: ${config.effectiveSource || "unknown"}`,
    `Router: ${router.state || (status.routerReachable ? "reachable" : "unreachable")} (${redactDiagnosticText(status.routerDetail)})`,
    `Gateway: ${status.configuredGateway ? safeGateway(status.configuredGateway) : "not configured"}`,
    `Model: ${status.configuredModel ? redactDiagnosticText(status.configuredModel) : "not configured"}`,
    `Last verified: ${router.lastVerifiedAt || "not verified"}`,
    `Config path: ${redactDiagnosticText(status.configPath)}`,
    `Config backup: ${status.backupAvailable ? "available" : "missing"}`,
    `Last transaction: ${config.lastTransactionId || "none"}`,
    `Recommended action: ${status.recommendedAction?.id || "none"}`,
    "Appearance: light",
  ];
  const failed = failedStageOf(state.lastResultPayload);
  if (failed) {
    lines.push(`Last failed stage: ${failed.stage}`);
    lines.push(
      `Last failure: ${redactDiagnosticText(failed.message || state.lastResultPayload.summary || "unknown")}`,
    );
  }
  return lines;
}

export async function copyDiagnostics() {
  if (!state.status) {
    showToast("请先运行诊断", true);
    return;
  }
  try {
    await navigator.clipboard.writeText(diagnosticLines().join("\n"));
    showToast("诊断信息已复制");
  } catch {
    showToast("复制失败", true);
  }
}

export default {
  id: "diagnostics",
  copy: { title: "帮助与诊断", subtitle: "检查环境，或导出已隐去隐私信息的诊断结果" },
  bind() {
    $("#runDiagnosticsButton").addEventListener("click", () => refreshStatus());
    $("#repairActionButton").addEventListener("click", runRecommendedRepair);
    $("#diagnosticCopyButton").addEventListener("click", copyDiagnostics);
    $("#diagnosticExportButton").addEventListener("click", exportDiagnosticBundle);
    $("#deepDiagnosisButton").addEventListener("click", runDeepDiagnosis);
    bindLifecyclePanel();
    bindHelmwiseUpdatePanel();
  },
  enter() {
    if (state.status) {
      refreshRepairPlan();
      refreshLifecycleStatus();
      refreshHelmwiseUpdateStatus();
    }
  },
  busy: () => Boolean(state.lifecycleRunning || state.repairing || state.helmwiseUpdateBusy),
};
