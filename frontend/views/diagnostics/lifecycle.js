// The apps-and-data panel of the help view: Helmwise, Codex's settings,
// Helmwise's data and the official Codex app, each with its state and one
// action. The native side checks each destructive action's confirmation word.

import { setIcon } from "../../icons.js";
import {
  elementsById,
  errorEnvelope,
  friendlyError,
  isEmpty,
  onCodexCliRoad,
  requestConfirmation,
  setBadge,
  showToast,
} from "../../shared.js";

let bridge = null;
let store = null;
let events = null;

// The panel's elements, found inside the view's root when it is bound.
let el = null;

// The last status of the panel, null while it is read or after a failure.
export const lifecycleState = { status: null };

// The confirmation words are sent exactly as written here.
const LIFECYCLE_ACTIONS = {
  uninstall_helmwise: {
    button: "uninstallHelmwiseButton",
    dialog: {
      title: "卸载 Helmwise？",
      message: "只启动Helmwise自己的系统卸载程序。Codex 应用、Codex 设置和Helmwise数据都会保留。",
      confirmLabel: "卸载Helmwise",
      danger: true,
    },
    confirmation: "UNINSTALL_HELMWISE",
  },
  restore_pre_helmwise_config: {
    button: "restoreManagedConfigButton",
    dialog: {
      title: "恢复Helmwise修改前的 Codex 设置？",
      message: "将移除Helmwise设置的模型服务，保留 Codex 配置文件中的其他内容。操作前会自动备份，可随时撤销。",
      confirmLabel: "恢复原设置",
      danger: false,
    },
    confirmation: "PXXQJXO_IXQXWZZ_NWBSVYKJNCHFW",
  },
  delete_helmwise_data: {
    button: "deleteHelmwiseDataButton",
    dialog: {
      title: "永久删除Helmwise数据？",
      message: "将删除本机的运行状态、设置备份、主题和保存的密钥。Codex 应用和非Helmwise管理的 Codex 设置不受影响。",
      confirmLabel: "删除Helmwise数据",
      danger: true,
    },
    confirmation: "DELETE_HELMWISE_DATA",
  },
  open_official_app_management: {
    button: "openOfficialAppManagementButton",
    dialog: null,
    confirmation: "",
  },
};

// After a disconnect Helmwise's settings are gone from Codex's, while the
// user's own can still be given back: the restore and its dialog say so, and
// deleting the data (with the backups that hold them) warns first.
const RESTORE_USER_SETTINGS_MESSAGE =
  "将恢复你使用Helmwise之前的模型设置，保留 Codex 配置文件中的其他内容。操作前会自动备份，可随时撤销。";
const DELETE_ENDS_RESTORE_WARNING = "删除后将无法再恢复你使用Helmwise之前的模型设置。";

function userSettingsOnly(status) {
  return Boolean(status?.preHelmwiseConfigRestorable) && !status?.managedConfigPresent;
}

// The action's dialog as the last status calls for it.
function dialogFor(actionId, status) {
  const dialog = LIFECYCLE_ACTIONS[actionId].dialog;
  if (actionId === "restore_pre_helmwise_config" && userSettingsOnly(status)) {
    return { ...dialog, message: RESTORE_USER_SETTINGS_MESSAGE };
  }
  if (actionId === "delete_helmwise_data" && status?.preHelmwiseConfigRestorable) {
    return { ...dialog, message: dialog.message + DELETE_ENDS_RESTORE_WARNING };
  }
  return dialog;
}

function managedConfigDetail(status) {
  if (status.managedConfigPresent) return "检测到Helmwise设置的模型服务；恢复时会保留你的其他设置。";
  if (status.preHelmwiseConfigRestorable) return "模型服务已断开；可恢复你使用Helmwise之前的模型设置。";
  return "没有Helmwise管理的 Codex 设置，无需恢复。";
}

// Set once the uninstaller has started and asked for the exit: until the
// hand-off completes, the uninstall button retries only the hand-off, and
// never starts a second uninstaller.
let handoffPending = false;

const DETAILS = {
  uninstall: "helmwiseUninstallDetail",
  config: "managedConfigDetail",
  data: "helmwiseDataDetail",
  app: "officialAppManagementDetail",
};

// On the Codex CLI road the panel's words name the Codex CLI where they
// would name the app (the texts are the app road's, changed in one place).
const CLI_WORDS = [
  ["任何官方应用操作", "任何 Codex CLI 操作"],
  ["Codex 官方应用", "Codex CLI"],
  ["Codex 应用", "Codex CLI"],
];

function roadWords(text) {
  if (!onCodexCliRoad(store.status)) return text;
  return CLI_WORDS.reduce((words, [app, cli]) => words.replaceAll(app, cli), text);
}

function renderRoadNames() {
  el.lifecycleIntro.textContent = roadWords(LIFECYCLE_INTRO);
  el.officialAppManagementTitle.textContent = roadWords("Codex 官方应用");
}

const LIFECYCLE_INTRO = "Helmwise、Codex 应用、Codex 设置和Helmwise数据相互独立，卸载Helmwise时默认保留其余三项。";

function setDetails(uninstall, config, data, app) {
  renderRoadNames();
  el[DETAILS.uninstall].textContent = uninstall;
  el[DETAILS.config].textContent = config;
  el[DETAILS.data].textContent = data;
  el[DETAILS.app].textContent = roadWords(app);
}

function disableAllButtons() {
  for (const action of Object.values(LIFECYCLE_ACTIONS)) el[action.button].disabled = true;
}

function renderLifecycleStatusLoading() {
  setBadge(el.lifecycleState, "检查中", "pending");
  setDetails(
    "正在检查系统卸载入口。",
    "正在检查Helmwise管理的设置。",
    "正在检查本机状态、备份、主题和密钥。",
    "正在检查 Codex 官方应用。",
  );
  disableAllButtons();
}

function renderLifecycleStatusError(error) {
  setBadge(el.lifecycleState, "检查失败", "error");
  setDetails(friendlyError(error), "未执行任何设置修改。", "未执行任何数据删除。", "未执行任何官方应用操作。");
  disableAllButtons();
}

// Removing the package leaves Codex's settings as they are (no package may
// touch a home): while they are Helmwise's, Codex would go on calling a
// program that is gone for its key.
const RESTORE_BEFORE_REMOVAL =
  "移除 Helmwise 软件包前，请先点击“恢复原设置”。否则 Codex 仍会调用已不存在的 Helmwise，无法取得访问密钥。";

// Linux has neither Helmwise's own uninstaller nor an app management that
// knows it: it goes the way it was installed.
function uninstallDetail(status) {
  if (handoffPending) return "卸载程序已启动，Helmwise尚未退出；可点击“完成卸载”重试。";
  if (status.helmwiseUninstallMode === "nsis") {
    return "系统卸载只移除Helmwise程序，默认保留 Codex 应用、Codex 设置和Helmwise数据。";
  }
  if (store.status?.platform === "Linux") {
    const removal =
      "Helmwise 在 Linux 上不能自行卸载；请用安装它的方式移除（用 Debian 软件包安装的：sudo apt remove helmwise）。";
    return status.managedConfigPresent ? removal + RESTORE_BEFORE_REMOVAL : removal;
  }
  return "当前不是完整安装版，请通过系统应用管理或重新安装后卸载。";
}

// The Codex CLI's row, in the words of the start view: a CLI that is there
// but broken is not "not detected".
function codexCliDetail(status) {
  if (status.officialAppInstalled) {
    return "Codex CLI 不由系统应用管理，当前平台暂不支持此操作；请用安装它的方式卸载。";
  }
  if (store.status?.app.state === "needs_repair") return `${store.status.app.detail}；Helmwise卸载不会改变此状态。`;
  return "当前未检测到 Codex CLI；Helmwise卸载不会改变此状态。";
}

export function renderLifecycleStatus(status) {
  const busy = Boolean(store.lifecycleRunning);
  setBadge(el.lifecycleState, "边界已分离", "success");
  renderRoadNames();

  el.uninstallHelmwiseButton.disabled = busy || !(handoffPending || status.helmwiseUninstallAvailable);
  el.uninstallHelmwiseButton.querySelector(":scope > span:last-child").textContent = handoffPending
    ? "完成卸载"
    : "卸载Helmwise";
  el[DETAILS.uninstall].textContent = uninstallDetail(status);

  el.restoreManagedConfigButton.disabled = busy || !status.preHelmwiseConfigRestorable;
  el[DETAILS.config].textContent = managedConfigDetail(status);

  el.deleteHelmwiseDataButton.disabled = busy || !status.helmwiseDataPresent || Boolean(status.dataRemovalBlocked);
  el[DETAILS.data].textContent = !status.helmwiseDataPresent
    ? "没有Helmwise运行数据。"
    : status.dataRemovalBlocked
      ? "当前仍被 Codex 设置使用，请先恢复原设置。"
      : "可单独删除本机状态、备份、主题和保存的密钥。";

  // The Codex CLI is no package of the system: it has no page there to open.
  const cli = onCodexCliRoad(store.status);
  el.openOfficialAppManagementButton.disabled = busy || !status.officialAppInstalled || cli;
  if (cli) {
    el[DETAILS.app].textContent = codexCliDetail(status);
  } else {
    el[DETAILS.app].textContent = status.officialAppInstalled
      ? `${status.officialAppTrusted ? "已检测到可信官方应用" : "已检测到应用但可信状态异常"}；卸载由操作系统再次确认。`
      : "当前未检测到 Codex 应用；Helmwise卸载不会改变此状态。";
  }
}

export async function refreshLifecycleStatus() {
  if (!bridge || store.lifecycleRunning) return;
  lifecycleState.status = null;
  renderLifecycleStatusLoading();
  try {
    lifecycleState.status = await bridge.invoke("get_lifecycle_status");
    renderLifecycleStatus(lifecycleState.status);
  } catch (error) {
    lifecycleState.status = null;
    renderLifecycleStatusError(error);
  }
}

function showResult(text, failed) {
  const line = el.lifecycleResult;
  line.textContent = isEmpty(text) ? "" : String(text);
  line.classList.toggle("error", failed);
  line.classList.remove("hidden");
}

function setResultData(result) {
  const data = el.lifecycleResult.dataset;
  const flag = (value) => (value ? "true" : "false");
  data.actionId = result?.actionId ?? "";
  data.status = result?.status ?? "";
  data.changed = flag(result?.changed);
  data.beforeManagedConfig = flag(result?.before?.managedConfigPresent);
  data.afterManagedConfig = flag(result?.after?.managedConfigPresent);
  data.beforeHelmwiseData = flag(result?.before?.helmwiseDataPresent);
  data.afterHelmwiseData = flag(result?.after?.helmwiseDataPresent);
}

export async function runLifecycleAction(actionId) {
  if (!bridge || store.running || store.installingApp || store.lifecycleRunning) return;
  if (!Object.hasOwn(LIFECYCLE_ACTIONS, actionId)) return;
  const action = LIFECYCLE_ACTIONS[actionId];
  const retryHandoff = handoffPending && actionId === "uninstall_helmwise";
  const chosen = action.dialog && dialogFor(actionId, lifecycleState.status);
  const dialog = chosen && { ...chosen, message: roadWords(chosen.message) };
  if (dialog && !retryHandoff && !(await requestConfirmation(dialog))) return;
  // Another action or a setup run may have started while the dialog was open.
  if (store.running || store.installingApp || store.lifecycleRunning) return;

  const icon = el[action.button].querySelector("[data-icon]");
  const iconName = icon.dataset.icon;
  store.lifecycleRunning = actionId;
  if (lifecycleState.status) renderLifecycleStatus(lifecycleState.status);
  else disableAllButtons();
  setIcon(icon, "loader");
  icon.classList.add("spin");
  el.lifecycleResult.classList.add("hidden");

  try {
    if (retryHandoff) {
      await bridge.invoke("complete_helmwise_uninstall_handoff");
      return;
    }
    const result = await bridge.invoke("run_lifecycle_action", {
      request: { actionId, confirmation: action.confirmation },
    });
    showResult(result?.summary, false);
    setResultData(result);
    showToast(result?.summary);
    if (result?.appExitRequested) {
      // The uninstaller has started; the native side ends the application.
      handoffPending = true;
      await bridge.invoke("complete_helmwise_uninstall_handoff");
      return;
    }
    store.lifecycleRunning = "";
    store.formDirty = false;
    if (actionId === "restore_pre_helmwise_config") await events.emit("settings-changed");
    await events.emit("refresh-status");
    await refreshLifecycleStatus();
  } catch (error) {
    const envelope = errorEnvelope(error);
    if (envelope) store.lastErrorEnvelope = envelope;
    const message = friendlyError(error);
    showResult(message, true);
    showToast(message, true);
    store.lifecycleRunning = "";
    await refreshLifecycleStatus();
  } finally {
    store.lifecycleRunning = "";
    setIcon(icon, iconName);
    icon.classList.remove("spin");
    if (lifecycleState.status) renderLifecycleStatus(lifecycleState.status);
  }
}

export function bindLifecyclePanel(context) {
  el = elementsById(context.root, [
    "lifecycleState",
    "lifecycleResult",
    "lifecycleIntro",
    "officialAppManagementTitle",
    ...Object.values(LIFECYCLE_ACTIONS).map((action) => action.button),
    ...Object.values(DETAILS),
  ]);
  ({ bridge, store, events } = context);
  // An action's result line tells of the settings it found; a new setup run
  // makes it out of date.
  store.on("running", (running) => {
    if (running) el.lifecycleResult.classList.add("hidden");
  });
  for (const [actionId, action] of Object.entries(LIFECYCLE_ACTIONS)) {
    el[action.button].addEventListener("click", () => runLifecycleAction(actionId));
  }
}
