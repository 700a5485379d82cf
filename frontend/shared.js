// What the frame and every view share: the bridge, element lookups, badges,
// formatting, failure texts, the toast and the confirmation dialog.
//
// Everything that comes from the native side or the outside world is put into
// the page as text (textContent, or escapeHtml where markup is built); only the
// page's own constant drawings are inserted as markup.

// Taken once: the framework defines it before the page's scripts run.
export const bridge = window.__HELMWISE__;
export const hasBridge = Boolean(bridge && typeof bridge.invoke === "function" && typeof bridge.listen === "function");

import { setIcon } from "./icons.js";

const TOAST_DURATION_MS = 3000;

// ---------------------------------------------------------------------------
// Elements

export const $ = (selector) => document.querySelector(selector);
export const $$ = (selector) => Array.from(document.querySelectorAll(selector));

export function setBadge(element, label, kind) {
  element.textContent = label;
  element.className = `status-badge ${kind}`;
}

// A view's elements by id, each found once inside `root` (the view's section).
export function elementsById(root, ids) {
  return Object.fromEntries(ids.map((id) => [id, root.querySelector(`#${id}`)]));
}

// Long addresses and model names are cut on one line; the tooltip keeps them whole.
export function setConfigValue(element, value) {
  element.textContent = value;
  element.title = value;
}

export function escapeHtml(value) {
  if (value === null || value === undefined) return "";
  return String(value).replace(/[&<>"']/g, (character) => `&#${character.charCodeAt(0)};`);
}

// ---------------------------------------------------------------------------
// Formatting

export function isEmpty(value) {
  return value === null || value === undefined || value === "";
}

export function formatBytes(value) {
  const bytes = Number(value ?? 0) || 0;
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
}

export function formatTokenCount(value) {
  const count = typeof value === "number" && Number.isFinite(value) ? value : 0;
  if (count >= 1000000) return `${(count / 1000000).toFixed(2)}M`;
  if (count >= 1000) return `${(count / 1000).toFixed(1)}K`;
  return String(count);
}

export function formatPlatformAmount(cents) {
  const amount = typeof cents === "number" && Number.isFinite(cents) ? cents : 0;
  return `¥${(amount / 100).toFixed(2)}`;
}

function parseDate(value) {
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? null : date;
}

export function formatTimestamp(value) {
  if (isEmpty(value)) return "";
  const date = parseDate(value);
  if (!date) return String(value);
  return date.toLocaleString("zh-CN", {
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
    hourCycle: "h23",
  });
}

export function formatAccountTime(iso) {
  if (isEmpty(iso)) return "未知";
  const date = parseDate(iso);
  if (!date) return String(iso);
  return date.toLocaleString("zh-CN", { hourCycle: "h23" });
}

export function formatArchitecture(architecture) {
  const text = isEmpty(architecture) ? "" : String(architecture);
  if (text === "aarch64" || text === "arm64") return "ARM64";
  if (text === "x86_64" || text === "x64") return "x64";
  return text || "未知架构";
}

// Without a package store Codex is the Codex CLI, which Helmwise cannot
// install, start in a window of its own, or theme: the status tells by the
// app's source.
export function onCodexCliRoad(status) {
  return status?.app?.source === "codex-cli";
}

// ---------------------------------------------------------------------------
// Failure texts

function isErrorObject(value) {
  return value !== null && typeof value === "object" && !isEmpty(value.code) && !isEmpty(value.schemaVersion);
}

export function errorEnvelope(error) {
  if (isErrorObject(error)) return error;
  const message = error !== null && typeof error === "object" ? error.message : undefined;
  if (isErrorObject(message)) return message;
  const text = typeof error === "string" ? error : typeof message === "string" ? message : null;
  if (text === null) return null;
  try {
    const parsed = JSON.parse(text);
    return isErrorObject(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

export function errorCode(error) {
  return errorEnvelope(error)?.code || "LEGACY_UNCLASSIFIED";
}

export function friendlyError(error) {
  const envelope = errorEnvelope(error);
  if (envelope) {
    const title = isEmpty(envelope.title) ? "" : String(envelope.title);
    const message = isEmpty(envelope.message) ? "" : String(envelope.message);
    if (title && message && title !== message) return `${title}：${message}`;
    return message || title || `操作未完成（${envelope.code}）`;
  }
  let text;
  const message = error !== null && typeof error === "object" ? error.message : undefined;
  if (!isEmpty(message)) text = String(message);
  else if (!isEmpty(error)) text = String(error);
  else text = "未知错误";
  return text
    .replace(/^error:\s*/i, "")
    .replace(/Transport\([^)]*\)/g, "连接失败")
    .replace(/bearer \S+/gi, "Bearer [redacted]");
}

// ---------------------------------------------------------------------------
// Toast and confirmation

let toastTimer = 0;

// The open confirmation's resolver, and the element to refocus after it.
let confirmResolver = null;
let confirmReturnFocus = null;

export function showToast(message, error = false) {
  const toast = $("#actionToast");
  toast.textContent = isEmpty(message) ? "" : String(message);
  toast.className = error ? "action-toast error" : "action-toast";
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toast.textContent = "";
  }, TOAST_DURATION_MS);
}

// Runs `work` with `button` held: disabled from the start and enabled again
// however the work ends; what it throws goes on to the caller. Meanwhile
// `label` (the button's own text unless another element is named) can say
// `busyText`, and is given `idleText()` once the button is enabled again; with
// `idleIcon` the button's icon turns as the loader and shows that icon after.
export async function runAction(button, work, { label = button, busyText, idleText, idleIcon } = {}) {
  const icon = idleIcon ? button.querySelector("[data-icon]") : null;
  button.disabled = true;
  if (busyText !== undefined) label.textContent = busyText;
  if (icon) {
    setIcon(icon, "loader");
    icon.classList.add("spin");
  }
  try {
    return await work();
  } finally {
    button.disabled = false;
    if (idleText) label.textContent = idleText();
    if (icon) {
      setIcon(icon, idleIcon);
      icon.classList.remove("spin");
    }
  }
}

// A failure whose message ends in a command for the user to run ("…运行：codex")
// stays on screen until closed, the command shown apart to copy; any other
// failure is an error toast.
const COMMAND_TO_RUN = /运行：(\S+)$/;

export function showFailure(error) {
  const envelope = errorEnvelope(error);
  const message = isEmpty(envelope?.message) ? "" : String(envelope.message);
  const command = COMMAND_TO_RUN.exec(message)?.[1];
  if (!command) {
    showToast(friendlyError(error), true);
    return;
  }
  clearTimeout(toastTimer);
  $("#actionToast").textContent = "";
  $("#actionNoticeTitle").textContent = isEmpty(envelope.title) ? "" : String(envelope.title);
  $("#actionNoticeText").textContent = message;
  $("#actionNoticeCommand").textContent = command;
  $("#actionNoticeCommandRow").classList.remove("hidden");
  $("#actionNotice").classList.remove("hidden");
}

export function closeNotice() {
  $("#actionNotice").classList.add("hidden");
}

export async function copyNoticeCommand() {
  try {
    await navigator.clipboard.writeText($("#actionNoticeCommand").textContent);
    showToast("命令已复制");
  } catch {
    showToast("复制失败", true);
  }
}

// Opens Codex for the user, with `button` held while the call runs.
export function openCodexFrom(button) {
  return runAction(button, async () => {
    try {
      await bridge.invoke("launch_chatgpt");
      closeNotice();
      showToast("正在打开 Codex");
    } catch (error) {
      showFailure(error);
    }
  });
}

export function requestConfirmation({ title, message, confirmLabel = "确认", danger = false } = {}) {
  // A confirmation that replaces an open one hands the focus back to where the
  // first one was opened from, not to the dialog's own button.
  const returnFocus = confirmResolver ? confirmReturnFocus : document.activeElement;
  if (confirmResolver) closeConfirmation(false);
  confirmReturnFocus = returnFocus;

  $("#confirmTitle").textContent = isEmpty(title) ? "确认操作" : String(title);
  $("#confirmMessage").textContent = isEmpty(message) ? "" : String(message);
  const accept = $("#confirmAcceptButton");
  accept.textContent = confirmLabel;
  accept.classList.toggle("danger", Boolean(danger));
  $("#confirmIcon").classList.toggle("danger", Boolean(danger));
  const overlay = $("#confirmOverlay");
  overlay.classList.remove("hidden");
  // A dangerous action starts on the cancel button, so Enter never deletes.
  const first = danger ? $("#confirmCancelButton") : accept;
  setTimeout(() => {
    if (!overlay.classList.contains("hidden")) first.focus();
  }, 0);
  return new Promise((resolve) => {
    confirmResolver = resolve;
  });
}

export function closeConfirmation(accepted) {
  const resolve = confirmResolver;
  const returnFocus = confirmReturnFocus;
  confirmResolver = null;
  confirmReturnFocus = null;
  $("#confirmOverlay").classList.add("hidden");
  if (resolve) resolve(Boolean(accepted));
  setTimeout(() => {
    if (returnFocus && returnFocus.isConnected && typeof returnFocus.focus === "function") {
      returnFocus.focus();
    }
  }, 0);
}
