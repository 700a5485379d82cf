// The help view ("帮助与诊断"): the repair plan, the diagnosis copy, the
// update panel and the apps-and-data panel.

import { isApplicationBusy } from "../frame.js";
import {
  $,
  bridge,
  errorEnvelope,
  formatArchitecture,
  friendlyError,
  hasBridge,
  isEmpty,
  setBadge,
  showToast,
} from "../shared.js";
import { state } from "../state.js";
import { bindLifecyclePanel, refreshLifecycleStatus } from "./lifecycle.js";
import { refreshStatus } from "./overview.js";
import { failedStageOf } from "./setup.js";

const UPDATE_AUTO_CHECK_DELAY_MS = 2500;

const REPAIR_STATES = {
  action_available: { label: "可自动修复", kind: "warning" },
  manual_required: { label: "需人工处理", kind: "warning" },
  not_needed: { label: "无需修复", kind: "success" },
};

const UPDATE_PHASES = {
  not_configured: { badge: "未启用", kind: "neutral", detail: (s) => `当前版本 ${s.currentVersion ?? ""}；此构建没有受信任的更新服务。` },
  idle: { badge: "未检查", kind: "neutral", detail: (s) => `当前版本 ${s.currentVersion ?? ""}，可检查是否有新版本。` },
  checking: { badge: "检查中", kind: "pending", detail: () => "正在连接受信任的更新服务。" },
  up_to_date: { badge: "已是最新", kind: "success", detail: (s) => `当前版本 ${s.currentVersion ?? ""} 已是此通道的最新版本。` },
  available: { badge: "有新版本", kind: "warning", detail: (s) => `可更新到 ${s.availableVersion || "新版本"}，下载后会验证更新签名。` },
  downloading: { badge: "下载中", kind: "pending", detail: (s) => `正在下载 ${s.availableVersion || "Helmwise更新"}。` },
  ready_to_install: { badge: "已验证", kind: "success", detail: (s) => `${s.availableVersion || "Helmwise更新"} 已下载并通过签名验证。` },
  installing: { badge: "安装中", kind: "pending", detail: () => "正在启动系统安装程序，Helmwise即将关闭。" },
  restart_required: { badge: "等待重启", kind: "warning", detail: () => "更新已安装，正在重新启动Helmwise。" },
  failed: { badge: "未完成", kind: "error", detail: (s) => s.blockerMessage || "更新操作未能完成，当前版本保持不变。" },
};
const UPDATE_PHASE_UNKNOWN = { badge: "未知", kind: "neutral", detail: () => "更新状态无法识别。" };

function renderRepairPlanLoading() {
  $("#repairPanel").className = "repair-panel";
  setBadge($("#repairState"), "检查中", "pending");
  $("#repairTitle").textContent = "正在生成修复方案";
  $("#repairDetail").textContent = "Helmwise会根据当前系统状态选择一个安全的处理动作。";
  $("#repairErrorCode").classList.add("hidden");
  $("#repairActionButton").classList.add("hidden");
}

// The plan's action button stays hidden until the repair run is wired to it.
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

function diagnosticLines() {
  const status = state.status;
  const config = status.config || {};
  const router = status.router || {};
  const lines = [
    `Helmwise: ${state.helmwiseUpdate?.currentVersion || "0.9.16"}`,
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

export function renderHelmwiseUpdateStatus() {
  const badge = $("#helmwiseUpdateState");
  const detail = $("#helmwiseUpdateDetail");
  const status = state.helmwiseUpdate;
  if (!status) {
    badge.dataset.phase = "";
    badge.dataset.verification = "";
    setBadge(badge, "检查中", "pending");
    detail.textContent = "正在读取当前版本和更新能力。";
    return;
  }
  $("#versionLabel").textContent = `Helmwise ${status.currentVersion ?? ""}`;
  const phase = Object.hasOwn(UPDATE_PHASES, status.phase) ? UPDATE_PHASES[status.phase] : UPDATE_PHASE_UNKNOWN;
  setBadge(badge, phase.badge, phase.kind);
  detail.textContent = phase.detail(status);
  badge.dataset.phase = status.phase ?? "";
  badge.dataset.verification = status.verification ?? "";
}

function renderHelmwiseUpdateError(error) {
  const message = friendlyError(error);
  if (state.helmwiseUpdate) {
    state.helmwiseUpdate = {
      ...state.helmwiseUpdate,
      phase: "failed",
      blockerCode: errorEnvelope(error)?.code || "UPDATE_STATE_UNAVAILABLE",
      blockerMessage: message,
    };
    renderHelmwiseUpdateStatus();
    return;
  }
  const badge = $("#helmwiseUpdateState");
  badge.dataset.phase = "failed";
  badge.dataset.verification = "failed";
  setBadge(badge, "检查失败", "error");
  $("#helmwiseUpdateDetail").textContent = message;
}

export async function refreshHelmwiseUpdateStatus({ scheduleAutoCheck = false } = {}) {
  if (!hasBridge || state.helmwiseUpdateBusy) return;
  try {
    state.helmwiseUpdate = await bridge.invoke("get_helmwise_update_status");
    renderHelmwiseUpdateStatus();
    if (scheduleAutoCheck) scheduleHelmwiseUpdateCheck();
  } catch (error) {
    renderHelmwiseUpdateError(error);
  }
}

function scheduleHelmwiseUpdateCheck() {
  clearTimeout(state.helmwiseUpdateAutoTimer);
  state.helmwiseUpdateAutoTimer = 0;
  const status = state.helmwiseUpdate;
  if (!status?.configured || !["idle", "failed"].includes(status.phase)) return;
  state.helmwiseUpdateAutoTimer = setTimeout(() => {
    state.helmwiseUpdateAutoTimer = 0;
    // A busy page skips the automatic check rather than postponing it.
    if (!isApplicationBusy()) checkHelmwiseUpdate({ silent: true });
  }, UPDATE_AUTO_CHECK_DELAY_MS);
}

async function checkHelmwiseUpdate({ silent = false } = {}) {
  if (!hasBridge || isApplicationBusy()) return;
  state.helmwiseUpdateBusy = true;
  try {
    state.helmwiseUpdate = await bridge.invoke("check_for_helmwise_update");
    renderHelmwiseUpdateStatus();
    if (!silent) {
      showToast(
        state.helmwiseUpdate?.phase === "available"
          ? `发现 Helmwise ${state.helmwiseUpdate.availableVersion}`
          : "Helmwise已是最新版本",
      );
    }
  } catch (error) {
    renderHelmwiseUpdateError(error);
    if (!silent) showToast(friendlyError(error), true);
  } finally {
    state.helmwiseUpdateBusy = false;
    if (state.helmwiseUpdate) renderHelmwiseUpdateStatus();
  }
}

export async function confirmHelmwiseUpdateHealth() {
  if (!hasBridge || state.helmwiseUpdateHealthConfirmed) return;
  // Set before the call: a failed confirmation is not sent again.
  state.helmwiseUpdateHealthConfirmed = true;
  try {
    state.helmwiseUpdate = await bridge.invoke("confirm_helmwise_update_health");
    renderHelmwiseUpdateStatus();
  } catch (error) {
    renderHelmwiseUpdateError(error);
  }
}

export default {
  id: "diagnostics",
  copy: { title: "帮助与诊断", subtitle: "检查环境，或导出已隐去隐私信息的诊断结果" },
  bind() {
    $("#runDiagnosticsButton").addEventListener("click", () => refreshStatus());
    bindLifecyclePanel();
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
