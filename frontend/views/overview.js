// The start view ("开始使用"): the system status, the readiness panel, the
// check rows, the current settings, and the install, restore and disconnect
// actions. It comes with the frame; everything else is loaded later.

import { loadedView, loadViews, navigate } from "../frame.js";
import {
  $,
  bridge,
  friendlyError,
  hasBridge,
  isEmpty,
  onCodexCliRoad,
  requestConfirmation,
  setBadge,
  setConfigValue,
  showToast,
} from "../shared.js";
import { setIcon } from "../icons.js";
import { state } from "../state.js";

let statusReadFailed = false;

export function normalizeSystemStatus(status) {
  const record = status !== null && typeof status === "object" ? { ...status } : {};
  const app = record.app || {};
  const config = record.config || {};
  const router = record.router || {};
  record.appInstalled = Boolean(app.installed);
  record.appState = app.state || (record.appInstalled ? "installed" : "not_installed");
  record.appTrusted = Boolean(app.trusted);
  record.appSource = app.source || "unknown";
  record.appDetail = app.detail || "";
  record.configPresent = Boolean(config.present);
  record.configPath = config.path || "";
  record.routerReachable = Boolean(router.reachable);
  record.routerDetail = router.detail || "";
  record.configuredGateway = router.gateway || null;
  record.configuredModel = router.model || null;
  record.keyConfigured = Boolean(router.keyConfigured);
  record.backupAvailable = Boolean(config.backupAvailable);
  record.ready = record.overall === "ready";
  return record;
}

export function setReadiness(kind, title, detail, action) {
  const panel = $("#readinessPanel");
  const hidden = panel.classList.contains("hidden");
  panel.className = kind === "loading" || kind === "attention" ? `readiness-panel ${kind}` : "readiness-panel";
  panel.classList.toggle("hidden", hidden);
  const icon = panel.querySelector(".readiness-icon > [data-icon]");
  setIcon(icon, kind === "loading" ? "loader" : kind === "attention" ? "alert" : "check");
  icon.classList.toggle("spin", kind === "loading");
  $("#readinessTitle").textContent = title;
  $("#readinessText").textContent = detail;
  $("#overviewAction").textContent = action;
}

export function setStatusCard(prefix, ok, title, detail, failureKind = "warning") {
  $(`#${prefix}StatusTitle`).textContent = title;
  // One line on screen; the tooltip keeps a long one (an install command) whole.
  const line = $(`#${prefix}StatusDetail`);
  line.textContent = isEmpty(detail) ? "" : String(detail);
  line.title = line.textContent;
  setBadge($(`#${prefix}StatusBadge`), ok ? "正常" : "待处理", ok ? "success" : failureKind);
}

// Helmwise cannot install the Codex CLI; its install button explains how.
const CLI_INSTALL_LABEL = "安装说明";

export function recommendedAction(status) {
  const action = status?.recommendedAction
    ? status.recommendedAction
    : status?.ready
      ? { id: "open_chatgpt", label: "打开 Codex" }
      : { id: "configure_router", label: "开始设置" };
  if (action.id === "install_chatgpt" && onCodexCliRoad(status)) return { ...action, label: CLI_INSTALL_LABEL };
  return action;
}

// The install button belongs to an app that is missing, not to one that is
// there but broken; while installing it turns and says so.
function renderAppInstallState() {
  const button = $("#appInstallButton");
  const status = state.status;
  const offered =
    !statusReadFailed && Boolean(status) && !status.appInstalled && status.appState !== "needs_repair";
  button.classList.toggle("hidden", !offered && !state.installingApp);
  button.disabled = state.installingApp;
  const icon = button.querySelector("[data-icon]");
  const cli = onCodexCliRoad(status);
  setIcon(icon, state.installingApp ? "loader" : cli ? "info" : "download");
  icon.classList.toggle("spin", state.installingApp);
  button.querySelector(".button-label").textContent = state.installingApp
    ? cli
      ? "正在检查…"
      : "正在安装…"
    : cli
      ? CLI_INSTALL_LABEL
      : "下载安装";
}

export function renderSystemStatus(status) {
  $("#overviewGuide").classList.toggle("hidden", status.configPresent);
  $("#readinessPanel").classList.toggle("hidden", !status.configPresent);
  $("#overviewCurrentConfig").classList.toggle("hidden", !status.configPresent);

  const action = recommendedAction(status);
  const needsRepair = status.appState === "needs_repair";
  if (status.ready) {
    setReadiness("ready", "一切就绪", `${status.configuredModel ?? ""} 已连接，可以打开 Codex 开始使用。`, action.label);
  } else {
    const missing = [];
    if (needsRepair) missing.push("Codex 安装需要修复");
    else if (!status.appInstalled) missing.push(onCodexCliRoad(status) ? "Codex CLI" : "Codex 应用");
    if (!status.configPresent) missing.push("Codex 设置");
    if (!status.routerReachable) missing.push("模型服务连接");
    const title = needsRepair
      ? "Codex 安装需要修复"
      : status.overall === "blocked"
        ? "模型服务当前不可用"
        : "还需要完成设置";
    setReadiness("attention", title, `待处理：${missing.length ? missing.join("、") : "重新检查状态"}`, action.label);
  }
  $("#overviewAction").disabled = false;
  setBadge($("#overallStatusBadge"), status.ready ? "全部正常" : "需要处理", status.ready ? "success" : "warning");

  setStatusCard(
    "app",
    status.appInstalled,
    status.appInstalled ? "Codex 已安装" : needsRepair ? "Codex 安装异常" : "未检测到 Codex",
    status.appDetail,
    needsRepair ? "error" : "warning",
  );
  renderAppInstallState();
  setStatusCard(
    "router",
    status.routerReachable,
    status.routerReachable ? "模型服务正常" : status.configuredGateway ? "模型服务不可用" : "尚未设置",
    status.routerDetail,
  );
  setStatusCard(
    "config",
    status.configPresent,
    status.configPresent ? "设置有效" : "设置未完成",
    status.configPresent ? status.configPath : "还没有设置模型服务",
  );

  setConfigValue("#currentGateway", status.configuredGateway || "未设置");
  setConfigValue("#currentModel", status.configuredModel || "未设置");
  setConfigValue(
    "#currentKeyState",
    status.keyConfigured ? "已加密保存" : status.configPresent ? "无需密钥" : "未设置",
  );
  $("#restoreConfigButton").classList.toggle("hidden", !status.backupAvailable);
  $("#disconnectRouterButton").classList.toggle("hidden", !status.configPresent);

  loadedView("diagnostics")?.renderDiagnosticRows(status);
  loadedView("setup")?.renderSetupGate(status);
  loadedView("appearance")?.renderAppearanceRoad();
}

function renderStatusError(error) {
  const message = friendlyError(error);
  // The re-check button lives in the readiness panel, so the failure shows
  // there even when the guide had taken its place.
  $("#readinessPanel").classList.remove("hidden");
  setReadiness("attention", "状态检查失败", message, "重新检查");
  $("#overviewAction").disabled = false;
  for (const prefix of ["app", "router", "config"]) setStatusCard(prefix, false, "检查失败", message);
  $("#appInstallButton").classList.add("hidden");
  setBadge($("#overallStatusBadge"), "检查失败", "error");
}

// `pending`: a read already on its way (the first one, sent by main.js),
// drawn in place of a new one.
export async function refreshStatus(pending = null) {
  if (!hasBridge || state.running || state.installingApp || state.lifecycleRunning) return;
  if (!state.status) {
    setReadiness("loading", "正在检查本机状态", "正在检查 Codex 应用、Codex 设置和模型服务。", "请稍候");
  }
  // The answer is drawn into the other views too: they are loaded by then,
  // the first time while the read is on its way.
  let views;
  try {
    const status = await (pending ?? bridge.invoke("get_system_status"));
    views = await loadViews();
    state.status = normalizeSystemStatus(status);
    statusReadFailed = false;
    renderSystemStatus(state.status);
    if (!state.formDirty) views.setup.hydrateRouterForm(state.status);
  } catch (error) {
    views = await loadViews();
    statusReadFailed = true;
    renderStatusError(error);
    views.diagnostics.renderRepairPlanError(error);
    return;
  }
  await views.diagnostics.refreshRepairPlan();
  views.diagnostics.confirmHelmwiseUpdateHealth();
}

function onOverviewAction() {
  if (statusReadFailed || !state.status) {
    refreshStatus();
    return;
  }
  switch (recommendedAction(state.status).id) {
    case "open_chatgpt":
      openChatGPT();
      break;
    case "install_chatgpt":
      installChatGPT({ continueToSetup: true });
      break;
    case "open_install_guide":
    case "open_diagnostics":
      navigate("diagnostics");
      break;
    default:
      navigate("setup");
  }
}

async function openChatGPT() {
  const button = $("#overviewAction");
  button.disabled = true;
  try {
    await bridge.invoke("launch_chatgpt");
    showToast("正在打开 Codex");
  } catch (error) {
    showToast(friendlyError(error), true);
  } finally {
    button.disabled = false;
  }
}

// What installing says on each road: the Store's official channel, or, for
// the Codex CLI, the native side's own instructions and a new check, which
// is all the installation command does there.
function installCopy(continueToSetup) {
  if (onCodexCliRoad()) {
    return {
      dialog: { title: "安装 Codex CLI", message: state.status.appDetail, confirmLabel: "重新检查" },
      busyTitle: "正在检查 Codex CLI",
      busyText: "正在重新检测 Codex CLI。",
      busyBadge: "检查中",
      doneToast: "已检测到 Codex CLI",
      failedTitle: "未检测到 Codex",
      retryText: "Codex CLI 尚未安装，安装后可点击重新检查。",
      retryLabel: CLI_INSTALL_LABEL,
    };
  }
  return {
    dialog: {
      title: "下载并安装 Codex？",
      message: continueToSetup
        ? "Helmwise将先通过 Microsoft Store 官方渠道下载并安装 Codex（可能需要几分钟，期间可能出现系统确认窗口），完成后继续设置模型服务。"
        : "Helmwise将调用 Microsoft Store 官方安装渠道下载并安装 Codex，过程可能需要几分钟，期间可能出现系统确认窗口。",
      confirmLabel: continueToSetup ? "安装并设置" : "开始安装",
    },
    busyTitle: "正在下载并安装 Codex",
    busyText: "正在调用 Microsoft Store 官方渠道，请留意系统确认窗口。",
    busyBadge: "安装中",
    doneToast: "Codex 已通过官方渠道安装",
    failedTitle: "Codex 安装未完成",
    retryText: "Codex 安装未完成，可点击重试安装。",
    retryLabel: "安装并设置",
  };
}

async function installChatGPT({ continueToSetup = false } = {}) {
  if (!hasBridge || state.running || state.installingApp) return;
  const copy = installCopy(continueToSetup);
  const accepted = await requestConfirmation(copy.dialog);
  if (!accepted) return;
  state.installingApp = true;
  $("#overviewAction").disabled = true;
  if (continueToSetup) setReadiness("loading", copy.busyTitle, copy.busyText, "请稍候");
  renderAppInstallState();
  $("#appStatusTitle").textContent = copy.busyTitle;
  $("#appStatusDetail").textContent = copy.busyText;
  setBadge($("#appStatusBadge"), copy.busyBadge, "pending");
  let installed = false;
  try {
    const status = await bridge.invoke("install_chatgpt_app");
    state.status = normalizeSystemStatus(status);
    statusReadFailed = false;
    renderSystemStatus(state.status);
    showToast(copy.doneToast);
    installed = true;
  } catch (error) {
    const message = friendlyError(error);
    setStatusCard("app", false, copy.failedTitle, message);
    if (continueToSetup) setReadiness("attention", "还需要完成设置", copy.retryText, copy.retryLabel);
    showToast(message, true);
  } finally {
    state.installingApp = false;
    renderAppInstallState();
    if (installed) loadedView("setup")?.renderSetupGate(state.status);
    $("#overviewAction").disabled = false;
  }
  if (installed && continueToSetup) navigate("setup");
}

async function restoreConfiguration() {
  if (!hasBridge || !state.status?.backupAvailable) return;
  const accepted = await requestConfirmation({
    title: "恢复上次的设置？",
    message: "Helmwise会先备份当前设置，再恢复最近一次备份并重启 Codex。请先保存尚未发送的内容。",
    confirmLabel: "恢复并重启",
  });
  if (!accepted) return;
  const button = $("#restoreConfigButton");
  button.disabled = true;
  try {
    const result = await bridge.invoke("restore_codex_config");
    try {
      await bridge.invoke("restart_chatgpt");
      showToast("已恢复上次的设置，Codex 已重新打开");
    } catch (error) {
      showToast(`${result?.message ?? ""}；${friendlyError(error)}`, true);
    }
    state.formDirty = false;
    await refreshStatus();
  } catch (error) {
    showToast(friendlyError(error), true);
  } finally {
    button.disabled = false;
  }
}

async function disconnectRouter() {
  if (!hasBridge || !state.status?.configPresent || state.running || state.lifecycleRunning) return;
  const accepted = await requestConfirmation({
    title: "断开模型服务？",
    message:
      "将从 Codex 设置中移除Helmwise添加的模型服务并重启 Codex 应用，恢复官方默认。已保存的服务地址、密钥和设置备份都会保留，可随时重新设置或恢复。",
    confirmLabel: "断开并重启",
  });
  if (!accepted) return;
  const button = $("#disconnectRouterButton");
  button.disabled = true;
  try {
    const result = await bridge.invoke("disconnect_router");
    if (result?.changed) {
      try {
        await bridge.invoke("restart_chatgpt");
        showToast("已断开模型服务，Codex 已恢复官方设置并重新打开");
      } catch (error) {
        showToast(`${result?.message ?? ""}；${friendlyError(error)}`, true);
      }
    } else {
      showToast(result?.message ?? "");
    }
    state.formDirty = false;
    await refreshStatus();
  } catch (error) {
    showToast(friendlyError(error), true);
  } finally {
    button.disabled = false;
  }
}


function openCustomGatewayForm() {
  navigate("setup");
  $("#routerForm").scrollIntoView({ behavior: "smooth", block: "start" });
  $("#gatewayInput").focus({ preventScroll: true });
}

export default {
  id: "overview",
  copy: { title: "开始使用", subtitle: "接入模型服务，或查看当前状态" },
  bind() {
    $("#overviewAction").addEventListener("click", onOverviewAction);
    $("#guidePlatformButton").addEventListener("click", () => navigate("setup"));
    $("#guideCustomButton").addEventListener("click", openCustomGatewayForm);
    $("#editConfigButton").addEventListener("click", () => navigate("setup"));
    $("#appInstallButton").addEventListener("click", () => installChatGPT());
    $("#restoreConfigButton").addEventListener("click", restoreConfiguration);
    $("#disconnectRouterButton").addEventListener("click", disconnectRouter);
  },
  enter() {},
  busy: () => state.installingApp,
};
