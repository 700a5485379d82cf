// The update panel of the help view: the running version, the update phase,
// the download's progress and the release notes, with checking, downloading
// and installing. The native side owns the phases; the page adds only its
// busy mark, a failed copy after an error, one automatic check and one health
// confirmation per page life. It also keeps the sidebar's version current.

import {
  elementsById,
  errorEnvelope,
  formatBytes,
  friendlyError,
  isEmpty,
  requestConfirmation,
  setBadge,
  showToast,
} from "../../shared.js";
import { ERROR_CODES } from "../../error_codes.js";

let bridge = null;
let store = null;
let isApplicationBusy = () => false;

// The panel's elements, found inside the view's root when it is bound, and
// the sidebar's version line, which it keeps current.
let el = null;
let versionLabel = null;

// The panel's own marks: an update command is running, the health was
// confirmed (once per page life), the automatic check's timer.
export const updateState = { busy: false, healthConfirmed: false, autoTimer: 0 };

const UPDATE_AUTO_CHECK_DELAY_MS = 2500;

const UPDATE_PHASES = {
  not_configured: {
    badge: "未启用",
    kind: "neutral",
    detail: (s) => `当前版本 ${s.currentVersion ?? ""}；此构建没有受信任的更新服务。`,
  },
  idle: { badge: "未检查", kind: "neutral", detail: (s) => `当前版本 ${s.currentVersion ?? ""}，可检查是否有新版本。` },
  checking: { badge: "检查中", kind: "pending", detail: () => "正在连接受信任的更新服务。" },
  up_to_date: {
    badge: "已是最新",
    kind: "success",
    detail: (s) => `当前版本 ${s.currentVersion ?? ""} 已是此通道的最新版本。`,
  },
  available: {
    badge: "有新版本",
    kind: "warning",
    detail: (s) => `可更新到 ${s.availableVersion || "新版本"}，下载后会验证更新签名。`,
  },
  downloading: {
    badge: "下载中",
    kind: "pending",
    detail: (s) => `正在下载 ${s.availableVersion || "Helmwise更新"}。`,
  },
  ready_to_install: {
    badge: "已验证",
    kind: "success",
    detail: (s) => `${s.availableVersion || "Helmwise更新"} 已下载并通过签名验证。`,
  },
  installing: { badge: "安装中", kind: "pending", detail: () => "正在启动系统安装程序，Helmwise即将关闭。" },
  restart_required: { badge: "等待重启", kind: "warning", detail: () => "更新已安装，正在重新启动Helmwise。" },
  failed: { badge: "未完成", kind: "error", detail: (s) => s.blockerMessage || "更新操作未能完成，当前版本保持不变。" },
};
const UPDATE_PHASE_UNKNOWN = { badge: "未知", kind: "neutral", detail: () => "更新状态无法识别。" };

const BUTTONS = ["checkHelmwiseUpdateButton", "downloadHelmwiseUpdateButton", "installHelmwiseUpdateButton"];

const isFiniteNumber = (value) => typeof value === "number" && Number.isFinite(value);

function disableButtons() {
  for (const id of BUTTONS) el[id].disabled = true;
}

function renderProgress(status) {
  const block = el.helmwiseUpdateProgress;
  const ready = status.phase === "ready_to_install";
  const shown = ready || status.phase === "downloading";
  block.classList.toggle("hidden", !shown);
  if (!shown) return;
  const percent = isFiniteNumber(status.progressPercent) ? status.progressPercent : 0;
  el.helmwiseUpdatePercent.textContent = `${percent}%`;
  el.helmwiseUpdateProgressBar.style.width = `${percent}%`;
  const downloaded = formatBytes(status.downloadedBytes);
  let text;
  if (ready) text = `已验证 ${downloaded}`;
  // A total of 0 is one the feed did not give.
  else if (isFiniteNumber(status.totalBytes) && status.totalBytes > 0)
    text = `${downloaded} / ${formatBytes(status.totalBytes)}`;
  else text = `已下载 ${downloaded}`;
  el.helmwiseUpdateProgressText.textContent = text;
}

export function renderHelmwiseUpdateStatus() {
  const badge = el.helmwiseUpdateState;
  const detail = el.helmwiseUpdateDetail;
  const status = store.helmwiseUpdate;
  if (!status) {
    badge.dataset.phase = "";
    badge.dataset.verification = "";
    setBadge(badge, "检查中", "pending");
    detail.textContent = "正在读取当前版本和更新能力。";
    disableButtons();
    return;
  }
  versionLabel.textContent = `Helmwise ${status.currentVersion ?? ""}`;
  const phase = Object.hasOwn(UPDATE_PHASES, status.phase) ? UPDATE_PHASES[status.phase] : UPDATE_PHASE_UNKNOWN;
  setBadge(badge, phase.badge, phase.kind);
  detail.textContent = phase.detail(status);
  badge.dataset.phase = status.phase ?? "";
  badge.dataset.verification = status.verification ?? "";

  renderProgress(status);
  // Release notes come from the feed: text only.
  const notes = el.helmwiseUpdateNotes;
  notes.textContent = isEmpty(status.releaseNotes) ? "" : String(status.releaseNotes);
  notes.classList.toggle("hidden", isEmpty(status.releaseNotes));

  // Another running operation disables the buttons without hiding them.
  const busy = isApplicationBusy();
  const check = el.checkHelmwiseUpdateButton;
  check.classList.toggle("hidden", !status.configured);
  check.disabled = busy || !status.canCheck;
  const download = el.downloadHelmwiseUpdateButton;
  download.classList.toggle("hidden", !(status.canDownload && !status.canInstall));
  download.disabled = busy || !status.canDownload;
  const install = el.installHelmwiseUpdateButton;
  install.classList.toggle("hidden", !status.canInstall);
  install.disabled = busy;
}

function renderHelmwiseUpdateError(error) {
  const message = friendlyError(error);
  if (store.helmwiseUpdate) {
    store.helmwiseUpdate = {
      ...store.helmwiseUpdate,
      phase: "failed",
      blockerCode: errorEnvelope(error)?.code || ERROR_CODES.UPDATE_STATE_UNAVAILABLE,
      blockerMessage: message,
    };
    renderHelmwiseUpdateStatus();
    return;
  }
  const badge = el.helmwiseUpdateState;
  badge.dataset.phase = "failed";
  badge.dataset.verification = "failed";
  setBadge(badge, "检查失败", "error");
  el.helmwiseUpdateDetail.textContent = message;
  disableButtons();
}

// Marks an update command as running (the buttons go off at once) or as
// finished (the panel is drawn again from the last status).
function setHelmwiseUpdateControlsBusy(busy) {
  updateState.busy = busy;
  if (busy) disableButtons();
  // Without a status the panel shows its loading or failure form, which a
  // redraw would replace by "checking" again.
  else if (store.helmwiseUpdate) renderHelmwiseUpdateStatus();
}

export async function refreshHelmwiseUpdateStatus({ scheduleAutoCheck = false } = {}) {
  if (!bridge || updateState.busy) return;
  try {
    store.helmwiseUpdate = await bridge.invoke("get_helmwise_update_status");
    renderHelmwiseUpdateStatus();
    if (scheduleAutoCheck) scheduleHelmwiseUpdateCheck();
  } catch (error) {
    renderHelmwiseUpdateError(error);
  }
}

function scheduleHelmwiseUpdateCheck() {
  clearTimeout(updateState.autoTimer);
  updateState.autoTimer = 0;
  const status = store.helmwiseUpdate;
  if (!status?.configured || !["idle", "failed"].includes(status.phase)) return;
  updateState.autoTimer = setTimeout(() => {
    updateState.autoTimer = 0;
    // A busy page skips the automatic check rather than postponing it.
    if (!isApplicationBusy()) checkHelmwiseUpdate({ silent: true });
  }, UPDATE_AUTO_CHECK_DELAY_MS);
}

export async function confirmHelmwiseUpdateHealth() {
  if (!bridge || updateState.healthConfirmed) return;
  // Set before the call: a failed confirmation is not sent again.
  updateState.healthConfirmed = true;
  try {
    store.helmwiseUpdate = await bridge.invoke("confirm_helmwise_update_health");
    renderHelmwiseUpdateStatus();
  } catch (error) {
    renderHelmwiseUpdateError(error);
  }
}

async function checkHelmwiseUpdate({ silent = false } = {}) {
  if (!bridge || isApplicationBusy()) return;
  setHelmwiseUpdateControlsBusy(true);
  try {
    store.helmwiseUpdate = await bridge.invoke("check_for_helmwise_update");
    renderHelmwiseUpdateStatus();
    if (!silent) {
      showToast(
        store.helmwiseUpdate?.phase === "available"
          ? `发现 Helmwise ${store.helmwiseUpdate.availableVersion}`
          : "Helmwise已是最新版本",
      );
    }
  } catch (error) {
    renderHelmwiseUpdateError(error);
    if (!silent) showToast(friendlyError(error), true);
  } finally {
    setHelmwiseUpdateControlsBusy(false);
  }
}

// The native side sends the progress as "helmwise-update-status" events while
// the command runs; the panel draws them.
async function downloadHelmwiseUpdate() {
  if (!bridge || isApplicationBusy()) return;
  setHelmwiseUpdateControlsBusy(true);
  try {
    store.helmwiseUpdate = await bridge.invoke("download_helmwise_update");
    renderHelmwiseUpdateStatus();
    showToast("更新已下载并通过签名验证");
  } catch (error) {
    renderHelmwiseUpdateError(error);
    showToast(friendlyError(error), true);
  } finally {
    setHelmwiseUpdateControlsBusy(false);
  }
}

async function installHelmwiseUpdate() {
  if (!bridge || isApplicationBusy() || !store.helmwiseUpdate?.canInstall) return;
  const accepted = await requestConfirmation({
    title: `安装 Helmwise ${store.helmwiseUpdate.availableVersion || "新版本"}？`,
    message: "安装时Helmwise会自动关闭并重新启动。Codex 应用、模型服务设置、密钥、主题和诊断数据都不会受影响。",
    confirmLabel: "安装并重启",
  });
  if (!accepted || isApplicationBusy()) return;
  setHelmwiseUpdateControlsBusy(true);
  try {
    // Normally the process ends before this answers.
    store.helmwiseUpdate = await bridge.invoke("install_helmwise_update");
    // The busy mark stays: the panel is locked until the process ends.
    renderHelmwiseUpdateStatus();
  } catch (error) {
    renderHelmwiseUpdateError(error);
    showToast(friendlyError(error), true);
    setHelmwiseUpdateControlsBusy(false);
  }
}

export function bindHelmwiseUpdatePanel(context) {
  el = elementsById(context.root, [
    "helmwiseUpdateState",
    "helmwiseUpdateDetail",
    "helmwiseUpdateProgress",
    "helmwiseUpdatePercent",
    "helmwiseUpdateProgressBar",
    "helmwiseUpdateProgressText",
    "helmwiseUpdateNotes",
    ...BUTTONS,
  ]);
  versionLabel = context.frameElements.versionLabel;
  ({ bridge, store, busy: isApplicationBusy } = context);
  context.events.on("helmwise-update-status", (status) => {
    store.helmwiseUpdate = status ?? null;
    renderHelmwiseUpdateStatus();
  });
  // Without a status the panel shows its loading or failure form, which a
  // redraw would replace by "checking" again.
  store.on("running", () => {
    if (store.helmwiseUpdate) renderHelmwiseUpdateStatus();
  });
  el.checkHelmwiseUpdateButton.addEventListener("click", () => checkHelmwiseUpdate());
  el.downloadHelmwiseUpdateButton.addEventListener("click", () => downloadHelmwiseUpdate());
  el.installHelmwiseUpdateButton.addEventListener("click", () => installHelmwiseUpdate());
}
