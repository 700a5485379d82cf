// The start view ("开始使用"): the system status, the readiness panel, the
// check rows, the current settings, and the install, restore and disconnect
// actions. It comes with the frame; everything else is loaded later.

import {
  elementsById,
  friendlyError,
  openCodexFrom,
  isEmpty,
  onCodexCliRoad,
  requestConfirmation,
  runAction,
  setBadge,
  setConfigValue,
  showToast,
} from "../shared.js";
import { setIcon } from "../icons.js";

// The context the frame binds the view with.
let bridge = null;
let store = null;
let navigate = () => {};
let events = null;

// The view's elements, found inside its root when it is bound.
let el = null;

let statusReadFailed = false;

// The status's own records, with what a missing field means filled in.
function normalizeSystemStatus(status) {
  const record = status !== null && typeof status === "object" ? { ...status } : {};
  const app = record.app || {};
  const config = record.config || {};
  const router = record.router || {};
  const installed = Boolean(app.installed);
  record.app = {
    ...app,
    installed,
    state: app.state || (installed ? "installed" : "not_installed"),
    trusted: Boolean(app.trusted),
    source: app.source || "unknown",
    detail: app.detail || "",
  };
  record.config = {
    ...config,
    present: Boolean(config.present),
    path: config.path || "",
    backupAvailable: Boolean(config.backupAvailable),
  };
  record.router = {
    ...router,
    reachable: Boolean(router.reachable),
    detail: router.detail || "",
    gateway: router.gateway || null,
    model: router.model || null,
    keyConfigured: Boolean(router.keyConfigured),
  };
  return record;
}

function setReadiness(kind, title, detail, action) {
  const panel = el.readinessPanel;
  const hidden = panel.classList.contains("hidden");
  panel.className = kind === "loading" || kind === "attention" ? `readiness-panel ${kind}` : "readiness-panel";
  panel.classList.toggle("hidden", hidden);
  const icon = panel.querySelector(".readiness-icon > [data-icon]");
  setIcon(icon, kind === "loading" ? "loader" : kind === "attention" ? "alert" : "check");
  icon.classList.toggle("spin", kind === "loading");
  el.readinessTitle.textContent = title;
  el.readinessText.textContent = detail;
  el.overviewAction.textContent = action;
}

function setStatusCard(prefix, ok, title, detail, failureKind = "warning") {
  el[`${prefix}StatusTitle`].textContent = title;
  // One line on screen; the tooltip keeps a long one (an install command) whole.
  const line = el[`${prefix}StatusDetail`];
  line.textContent = isEmpty(detail) ? "" : String(detail);
  line.title = line.textContent;
  setBadge(el[`${prefix}StatusBadge`], ok ? "正常" : "待处理", ok ? "success" : failureKind);
}

// Helmwise cannot install the Codex CLI; its install button explains how.
const CLI_INSTALL_LABEL = "安装说明";

export function recommendedAction(status) {
  const action = status?.recommendedAction
    ? status.recommendedAction
    : status?.overall === "ready"
      ? { id: "open_chatgpt", label: "打开 Codex" }
      : { id: "configure_router", label: "开始设置" };
  if (action.id === "install_chatgpt" && onCodexCliRoad(status)) return { ...action, label: CLI_INSTALL_LABEL };
  return action;
}

// The install button belongs to an app that is missing, not to one that is
// there but broken; while installing it turns and says so.
function renderAppInstallState() {
  const button = el.appInstallButton;
  const status = store.status;
  const offered = !statusReadFailed && Boolean(status) && !status.app.installed && status.app.state !== "needs_repair";
  button.classList.toggle("hidden", !offered && !store.installingApp);
  button.disabled = store.installingApp;
  const icon = button.querySelector("[data-icon]");
  const cli = onCodexCliRoad(status);
  setIcon(icon, store.installingApp ? "loader" : cli ? "info" : "download");
  icon.classList.toggle("spin", store.installingApp);
  button.querySelector(".button-label").textContent = store.installingApp
    ? cli
      ? "正在检查…"
      : "正在安装…"
    : cli
      ? CLI_INSTALL_LABEL
      : "下载安装";
}

// Without settings the current-settings section is hidden, but a backup can
// still be restored (after a disconnection, for one): the restore button then
// stands in the guide.
function placeRestoreButton(status) {
  const button = el.restoreConfigButton;
  const slot = el.overviewGuideRestore;
  if (status.config.present)
    el.overviewCurrentConfig.querySelector(".config-actions").insertBefore(button, el.editConfigButton);
  else slot.append(button);
  button.classList.toggle("hidden", !status.config.backupAvailable);
  slot.classList.toggle("hidden", status.config.present || !status.config.backupAvailable);
}

function renderSystemStatus(status) {
  el.overviewGuide.classList.toggle("hidden", status.config.present);
  el.readinessPanel.classList.toggle("hidden", !status.config.present);
  el.overviewCurrentConfig.classList.toggle("hidden", !status.config.present);
  el.currentConfigNote.textContent = onCodexCliRoad(status)
    ? "这些设置只对 Codex CLI 生效。"
    : "这些设置只对 Codex 应用生效。";

  const action = recommendedAction(status);
  const needsRepair = status.app.state === "needs_repair";
  if (status.overall === "ready") {
    setReadiness("ready", "一切就绪", `${status.router.model ?? ""} 已连接，可以打开 Codex 开始使用。`, action.label);
  } else {
    const missing = [];
    if (needsRepair) missing.push("Codex 安装需要修复");
    else if (!status.app.installed) missing.push(onCodexCliRoad(status) ? "Codex CLI" : "Codex 应用");
    if (!status.config.present) missing.push("Codex 设置");
    if (!status.router.reachable) missing.push("模型服务连接");
    const title = needsRepair
      ? "Codex 安装需要修复"
      : status.overall === "blocked"
        ? "模型服务当前不可用"
        : "还需要完成设置";
    setReadiness("attention", title, `待处理：${missing.length ? missing.join("、") : "重新检查状态"}`, action.label);
  }
  el.overviewAction.disabled = false;
  setBadge(
    el.overallStatusBadge,
    status.overall === "ready" ? "全部正常" : "需要处理",
    status.overall === "ready" ? "success" : "warning",
  );

  setStatusCard(
    "app",
    status.app.installed,
    status.app.installed ? "Codex 已安装" : needsRepair ? "Codex 安装异常" : "未检测到 Codex",
    status.app.detail,
    needsRepair ? "error" : "warning",
  );
  renderAppInstallState();
  setStatusCard(
    "router",
    status.router.reachable,
    status.router.reachable ? "模型服务正常" : status.router.gateway ? "模型服务不可用" : "尚未设置",
    status.router.detail,
  );
  setStatusCard(
    "config",
    status.config.present,
    status.config.present ? "设置有效" : "设置未完成",
    status.config.present ? status.config.path : "还没有设置模型服务",
  );

  setConfigValue(el.currentGateway, status.router.gateway || "未设置");
  setConfigValue(el.currentModel, status.router.model || "未设置");
  setConfigValue(
    el.currentKeyState,
    status.router.keyConfigured ? "已加密保存" : status.config.present ? "无需密钥" : "未设置",
  );
  placeRestoreButton(status);
  el.disconnectRouterButton.classList.toggle("hidden", !status.config.present);
}

function renderStatusError(error) {
  const message = friendlyError(error);
  // The re-check button lives in the readiness panel, so the failure shows
  // there even when the guide had taken its place.
  el.readinessPanel.classList.remove("hidden");
  setReadiness("attention", "状态检查失败", message, "重新检查");
  el.overviewAction.disabled = false;
  for (const prefix of ["app", "router", "config"]) setStatusCard(prefix, false, "检查失败", message);
  el.appInstallButton.classList.add("hidden");
  setBadge(el.overallStatusBadge, "检查失败", "error");
}

// The system status read. Every view that shows the status draws it from the
// store; the ones that follow a read (the form, the repair plan, the update's
// health) hear of it once they are all loaded.
export function refreshStatus() {
  return readStatus(null);
}

// `pending`: a read already on its way (the first one, sent by main.js),
// drawn in place of a new one.
async function readStatus(pending) {
  if (!bridge || store.running || store.installingApp || store.lifecycleRunning) return;
  if (!store.status) {
    setReadiness("loading", "正在检查本机状态", "正在检查 Codex 应用、Codex 设置和模型服务。", "请稍候");
  }
  try {
    const status = await (pending ?? bridge.invoke("get_system_status"));
    statusReadFailed = false;
    store.status = normalizeSystemStatus(status);
  } catch (error) {
    statusReadFailed = true;
    renderStatusError(error);
    await events.emit("status-failed", error);
    return;
  }
  await events.emit("status-read", store.status);
}

function onOverviewAction() {
  if (statusReadFailed || !store.status) {
    refreshStatus();
    return;
  }
  switch (recommendedAction(store.status).id) {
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
  await openCodexFrom(el.overviewAction);
}

// What installing says on each road: the Store's official channel, or, for
// the Codex CLI, the native side's own instructions and a new check, which
// is all the installation command does there.
function installCopy(continueToSetup) {
  if (onCodexCliRoad(store.status)) {
    return {
      dialog: { title: "安装 Codex CLI", message: store.status.app.detail, confirmLabel: "重新检查" },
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
  if (!bridge || store.running || store.installingApp) return;
  const copy = installCopy(continueToSetup);
  const accepted = await requestConfirmation(copy.dialog);
  if (!accepted) return;
  store.installingApp = true;
  const installed = await runAction(el.overviewAction, async () => {
    if (continueToSetup) setReadiness("loading", copy.busyTitle, copy.busyText, "请稍候");
    renderAppInstallState();
    el.appStatusTitle.textContent = copy.busyTitle;
    el.appStatusDetail.textContent = copy.busyText;
    setBadge(el.appStatusBadge, copy.busyBadge, "pending");
    try {
      const status = await bridge.invoke("install_chatgpt_app");
      statusReadFailed = false;
      store.status = normalizeSystemStatus(status);
      showToast(copy.doneToast);
      return true;
    } catch (error) {
      const message = friendlyError(error);
      setStatusCard("app", false, copy.failedTitle, message);
      if (continueToSetup) setReadiness("attention", "还需要完成设置", copy.retryText, copy.retryLabel);
      showToast(message, true);
      return false;
    } finally {
      store.installingApp = false;
      renderAppInstallState();
    }
  });
  if (installed && continueToSetup) navigate("setup");
}

// What the restore and the disconnection say on each road. The Codex CLI
// reads its settings when it starts, so on its road they restart nothing:
// the change holds from the CLI's next start.
function restoreCopy(cli) {
  return cli
    ? {
        title: "恢复上次的设置？",
        message: "Helmwise会先备份当前设置，再恢复最近一次备份。Codex CLI 下次启动时生效。",
        confirmLabel: "恢复",
      }
    : {
        title: "恢复上次的设置？",
        message: "Helmwise会先备份当前设置，再恢复最近一次备份并重启 Codex。请先保存尚未发送的内容。",
        confirmLabel: "恢复并重启",
      };
}

function disconnectCopy(cli) {
  return cli
    ? {
        title: "断开模型服务？",
        message:
          "将从 Codex 设置中移除Helmwise添加的模型服务，恢复官方默认。已保存的服务地址、密钥和设置备份都会保留，可随时重新设置或恢复。Codex CLI 下次启动时生效。",
        confirmLabel: "断开",
      }
    : {
        title: "断开模型服务？",
        message:
          "将从 Codex 设置中移除Helmwise添加的模型服务并重启 Codex 应用，恢复官方默认。已保存的服务地址、密钥和设置备份都会保留，可随时重新设置或恢复。",
        confirmLabel: "断开并重启",
      };
}

// After a change of the settings: restart Codex (the app reads them only
// when it starts) and say so; a failed restart is told with the change's own
// message, which stands.
async function restartAfter(result, restartedText) {
  try {
    await bridge.invoke("restart_chatgpt");
    showToast(restartedText);
  } catch (error) {
    showToast(`${result?.message ?? ""}；${friendlyError(error)}`, true);
  }
}

// The settings changed under the form and any result on show: the form is
// refilled by the status read that follows.
async function settingsChanged() {
  store.formDirty = false;
  await events.emit("settings-changed");
  await refreshStatus();
}

async function restoreConfiguration() {
  if (!bridge || !store.status?.config.backupAvailable) return;
  const cli = onCodexCliRoad(store.status);
  const accepted = await requestConfirmation(restoreCopy(cli));
  if (!accepted) return;
  await runAction(el.restoreConfigButton, async () => {
    try {
      const result = await bridge.invoke("restore_codex_config");
      if (cli) showToast(result?.message ?? "");
      else await restartAfter(result, "已恢复上次的设置，Codex 已重新打开");
      await settingsChanged();
    } catch (error) {
      showToast(friendlyError(error), true);
    }
  });
}

async function disconnectRouter() {
  if (!bridge || !store.status?.config.present || store.running || store.lifecycleRunning) return;
  const cli = onCodexCliRoad(store.status);
  const accepted = await requestConfirmation(disconnectCopy(cli));
  if (!accepted) return;
  await runAction(el.disconnectRouterButton, async () => {
    try {
      const result = await bridge.invoke("disconnect_router");
      if (result?.changed && !cli) await restartAfter(result, "已断开模型服务，Codex 已恢复官方设置并重新打开");
      else showToast(result?.message ?? "");
      await settingsChanged();
    } catch (error) {
      showToast(friendlyError(error), true);
    }
  });
}

export default {
  id: "overview",
  copy: { title: "开始使用", subtitle: "接入模型服务，或查看当前状态" },
  bind(context) {
    el = elementsById(context.root, [
      "readinessPanel",
      "readinessTitle",
      "readinessText",
      "overviewAction",
      "overallStatusBadge",
      "appStatusTitle",
      "appStatusDetail",
      "appStatusBadge",
      "appInstallButton",
      "routerStatusTitle",
      "routerStatusDetail",
      "routerStatusBadge",
      "configStatusTitle",
      "configStatusDetail",
      "configStatusBadge",
      "overviewGuide",
      "overviewGuideRestore",
      "guidePlatformButton",
      "guideCustomButton",
      "overviewCurrentConfig",
      "currentConfigNote",
      "currentGateway",
      "currentModel",
      "currentKeyState",
      "editConfigButton",
      "restoreConfigButton",
      "disconnectRouterButton",
    ]);
    ({ bridge, store, navigate, events } = context);
    store.on("status", renderSystemStatus);
    events.on("refresh-status", refreshStatus);
    if (!bridge) {
      el.overviewAction.disabled = true;
      setReadiness("attention", "请从桌面程序打开", "当前页面只显示界面预览，无法读取系统状态。", "不可用");
    }
    el.overviewAction.addEventListener("click", onOverviewAction);
    el.guidePlatformButton.addEventListener("click", () => navigate("setup"));
    el.guideCustomButton.addEventListener("click", () => navigate("setup", { focus: "gateway" }));
    el.editConfigButton.addEventListener("click", () => navigate("setup"));
    el.appInstallButton.addEventListener("click", () => installChatGPT());
    el.restoreConfigButton.addEventListener("click", restoreConfiguration);
    el.disconnectRouterButton.addEventListener("click", disconnectRouter);
  },
  start: (firstStatus = null) => readStatus(firstStatus),
  enter() {},
  busy: () => Boolean(store?.installingApp),
};
