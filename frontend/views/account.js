// The local Codex view ("本机 Codex"): the login, the quota usage, the
// connectivity check, Codex's local data and the imported snapshot. Every
// text from the login file or Codex's data is set as text, never as markup.

import {
  elementsById,
  formatAccountTime,
  formatBytes,
  friendlyError,
  isEmpty,
  runAction,
  setBadge,
} from "../shared.js";
import { setIcon } from "../icons.js";

let bridge = null;

// The view's elements, found inside its root when it is bound.
let el = null;

// The last Codex account status, and the import and connectivity check in progress.
const state = { account: null, accountBusy: false, connectivityBusy: false };

const ACCOUNT_LOGIN_LABELS = {
  chatgpt: { label: "已登录", kind: "success" },
  api_key: { label: "API Key 登录", kind: "neutral" },
  not_logged_in: { label: "未登录", kind: "warning" },
};

const ACCOUNT_PLAN_LABELS = {
  plus: "Codex Plus",
  pro: "Codex Pro",
  team: "Codex Team",
  business: "Codex Business",
  enterprise: "Codex Enterprise",
  edu: "Codex Edu",
  free: "Codex Free",
};

const loginLabel = (loginState) => ACCOUNT_LOGIN_LABELS[loginState] || { label: "未知", kind: "neutral" };

function setText(element, text, title) {
  element.textContent = text;
  if (title === undefined) element.removeAttribute("title");
  else element.title = title;
}

function setAccountPanel(kind, title, detail) {
  const panel = el.accountStatusPanel;
  panel.className = kind === "loading" || kind === "attention" ? `readiness-panel ${kind}` : "readiness-panel";
  const icon = panel.querySelector(".readiness-icon > [data-icon]");
  const name = { ready: "check", attention: "alert", loading: "loader" }[kind] || "user";
  setIcon(icon, name);
  icon.classList.toggle("spin", kind === "loading");
  el.accountStatusTitle.textContent = title;
  el.accountStatusDetail.textContent = detail;
}

// The import button follows the last known status in every outcome.
function updateImportButton() {
  const status = state.account;
  el.importAccountButton.disabled = state.accountBusy || status?.loginState !== "chatgpt";
  el.importAccountLabel.textContent = state.accountBusy ? "正在导入" : status?.snapshot ? "重新导入" : "导入到本地";
}

function formatWindowLength(seconds) {
  const days = Math.round(seconds / 86400);
  if (days >= 1) return `${days} 天`;
  const hours = Math.round(seconds / 3600);
  if (hours >= 1) return `${hours} 小时`;
  return `${Math.max(1, Math.round(seconds / 60))} 分钟`;
}

function renderUsageWindow(kind, usageWindow) {
  const row = el[`${kind}WindowRow`];
  if (kind === "secondary") row.classList.toggle("hidden", !usageWindow);
  const percent = usageWindow && Number.isFinite(usageWindow.usedPercent) ? usageWindow.usedPercent : null;
  el[`${kind}WindowPercent`].textContent = percent === null ? "--" : `已用 ${percent}%`;
  el[`${kind}WindowBar`].style.width = `${Math.min(100, Math.max(0, percent ?? 0))}%`;
  row.classList.toggle("limit-reached", percent !== null && percent >= 100);
  let note;
  if (!usageWindow) {
    note = kind === "primary" ? "导入后显示重置时间" : "";
  } else {
    note = isEmpty(usageWindow.resetAt) ? "重置时间未知" : `预计 ${formatAccountTime(usageWindow.resetAt)} 重置`;
    if (usageWindow.limitWindowSeconds) note += `（窗口 ${formatWindowLength(usageWindow.limitWindowSeconds)}）`;
  }
  el[`${kind}WindowReset`].textContent = note;
}

function renderAccountUsage(usage) {
  const credits = el.accountCreditsRow;
  if (!usage) {
    setBadge(el.accountUsageBadge, "未导入", "neutral");
    el.accountUsageHint.textContent = "点击“导入到本地”拉取最新用量。";
    renderUsageWindow("primary", null);
    renderUsageWindow("secondary", null);
    credits.classList.add("hidden");
    return;
  }
  const label = usage.limitReached ? "已达上限" : usage.allowed ? "正常" : "不可用";
  setBadge(el.accountUsageBadge, label, usage.limitReached || !usage.allowed ? "error" : "success");
  el.accountUsageHint.textContent = `数据拉取于 ${formatAccountTime(usage.fetchedAt)}`;
  renderUsageWindow("primary", usage.primaryWindow);
  renderUsageWindow("secondary", usage.secondaryWindow);
  const shown = Boolean(usage.credits && (usage.credits.hasCredits || usage.credits.unlimited));
  credits.classList.toggle("hidden", !shown);
  if (shown) {
    el.accountCreditsText.textContent = usage.credits.unlimited
      ? "当前账号额度不受限"
      : `剩余额度：${isEmpty(usage.credits.balance) ? "未知" : usage.credits.balance}`;
  }
}

function renderLocalData(data) {
  const empty = el.recentThreadEmpty;
  if (!data) {
    setBadge(el.localDataBadge, "--", "neutral");
    empty.classList.remove("hidden");
    return;
  }
  const count = Number(data.sessionCount) || 0;
  setBadge(el.localDataBadge, `${count} 个会话`, count > 0 ? "success" : "neutral");
  setText(el.localSessionCount, `${count} 个`);
  const archived = Number(data.archivedSessionCount) || 0;
  setText(el.localArchivedCount, archived === 0 ? "无" : `${archived} 个`);
  setText(el.localLatestSession, formatAccountTime(data.latestSessionAt));
  setText(
    el.localStorageBytes,
    formatBytes(data.totalBytes),
    `会话 ${formatBytes(data.sessionsBytes)} · 日志 ${formatBytes(data.logsBytes)}`,
  );
  const home = isEmpty(data.codexHome) ? "--" : String(data.codexHome);
  setText(el.localDataHome, home, home);
  const list = el.recentThreadList;
  list.replaceChildren();
  for (const thread of data.recentThreads || []) {
    const item = document.createElement("li");
    const name = document.createElement("span");
    name.textContent = isEmpty(thread.name) ? "未命名会话" : String(thread.name);
    name.title = isEmpty(thread.id) ? "" : String(thread.id);
    const time = document.createElement("span");
    time.textContent = formatAccountTime(thread.updatedAt);
    item.append(name, time);
    list.append(item);
  }
  empty.classList.toggle("hidden", list.children.length > 0);
}

function renderAccount(status) {
  const login = loginLabel(status?.loginState);
  setBadge(el.accountLoginBadge, login.label, login.kind);
  if (status?.loginState === "chatgpt") {
    const email = status.profile?.email || status.snapshot?.email;
    setAccountPanel("ready", email ? `当前 Codex 账号：${email}` : "已登录 Codex 账号", status.message ?? "");
  } else {
    setAccountPanel("attention", login.label, status?.message ?? "");
  }
  setText(el.accountAuthMode, { chatgpt: "Codex 账号", api_key: "API Key" }[status?.loginState] || "未登录");
  const pick = (key) => status?.profile?.[key] || status?.snapshot?.[key];
  setText(el.accountEmail, pick("email") || "未读取");
  setText(el.accountName, pick("name") || "未读取");
  const plan = pick("planType");
  setText(el.accountPlan, plan ? ACCOUNT_PLAN_LABELS[plan] || String(plan) : "未知");
  setText(el.accountId, pick("accountId") || "未知");
  setText(el.accountLastRefresh, formatAccountTime(status?.lastRefresh));
  renderAccountUsage(status?.snapshot?.usage ?? null);
  renderLocalData(status?.localData);
  setText(el.accountSnapshotTime, status?.snapshot ? formatAccountTime(status.snapshot.importedAt) : "尚未导入");
  const path = isEmpty(status?.snapshotPath) ? "--" : String(status.snapshotPath);
  setText(el.accountSnapshotPath, path, path);
  updateImportButton();
}

async function refreshAccountStatus() {
  if (!bridge) {
    setAccountPanel("attention", "界面预览模式", "请从 Helmwise桌面程序打开以读取登录状态。");
    return;
  }
  if (!state.account) setAccountPanel("loading", "正在读取 Codex 登录状态", "请稍候");
  try {
    const status = await bridge.invoke("get_codex_account_status");
    state.account = status;
    renderAccount(status);
  } catch (error) {
    setAccountPanel("attention", "读取登录状态失败", friendlyError(error));
    setBadge(el.accountLoginBadge, "读取失败", "error");
    el.importAccountButton.disabled = true;
  }
}

async function importAccount() {
  if (!bridge || state.accountBusy) return;
  state.accountBusy = true;
  updateImportButton();
  try {
    const status = await bridge.invoke("import_codex_account");
    state.account = status;
    state.accountBusy = false;
    renderAccount(status);
  } catch (error) {
    setAccountPanel("attention", "导入未完成", friendlyError(error));
  } finally {
    state.accountBusy = false;
    updateImportButton();
  }
}

function renderEndpointCheck(element, endpoint) {
  if (!endpoint) {
    element.textContent = "--";
    element.removeAttribute("title");
    return;
  }
  const label =
    { ok: "正常", geo_blocked: "地区限制", unreachable: "无法连接" }[endpoint.state] || endpoint.state || "未知";
  const latency = Number.isFinite(endpoint.latencyMs) ? ` · ${endpoint.latencyMs}ms` : "";
  element.textContent = `${label}（${endpoint.host || "--"}）${latency}`;
  element.title = isEmpty(endpoint.detail) ? "" : String(endpoint.detail);
}

function renderCodexConnectivity(result) {
  const badge = { ok: ["正常", "success"], partial: ["部分异常", "pending"], blocked: ["异常", "error"] }[
    result?.overall
  ] || ["未知", "neutral"];
  setBadge(el.accountConnectivityBadge, badge[0], badge[1]);
  el.accountConnectivityHint.textContent = result?.message ?? "";
  renderEndpointCheck(el.accountUsageEndpointState, result?.usageEndpoint);
  renderEndpointCheck(el.accountAuthEndpointState, result?.authEndpoint);
}

async function refreshCodexConnectivity() {
  if (!bridge || state.connectivityBusy) return;
  state.connectivityBusy = true;
  await runAction(el.checkConnectivityButton, async () => {
    setBadge(el.accountConnectivityBadge, "检测中", "pending");
    try {
      renderCodexConnectivity(await bridge.invoke("check_codex_connectivity"));
    } catch (error) {
      setBadge(el.accountConnectivityBadge, "检测失败", "error");
      el.accountConnectivityHint.textContent = friendlyError(error);
    } finally {
      state.connectivityBusy = false;
    }
  });
}

export default {
  id: "account",
  copy: { title: "本机 Codex", subtitle: "Codex 账号配额与本地数据一览" },
  bind(context) {
    el = elementsById(context.root, [
      "accountStatusPanel",
      "accountStatusTitle",
      "accountStatusDetail",
      "accountLoginBadge",
      "refreshAccountButton",
      "importAccountButton",
      "importAccountLabel",
      "accountAuthMode",
      "accountEmail",
      "accountName",
      "accountPlan",
      "accountId",
      "accountLastRefresh",
      "accountUsageBadge",
      "accountUsageHint",
      "primaryWindowRow",
      "primaryWindowPercent",
      "primaryWindowBar",
      "primaryWindowReset",
      "secondaryWindowRow",
      "secondaryWindowPercent",
      "secondaryWindowBar",
      "secondaryWindowReset",
      "accountCreditsRow",
      "accountCreditsText",
      "accountConnectivityBadge",
      "accountConnectivityHint",
      "accountUsageEndpointState",
      "accountAuthEndpointState",
      "checkConnectivityButton",
      "localDataBadge",
      "localSessionCount",
      "localArchivedCount",
      "localLatestSession",
      "localStorageBytes",
      "localDataHome",
      "recentThreadList",
      "recentThreadEmpty",
      "accountSnapshotTime",
      "accountSnapshotPath",
    ]);
    ({ bridge } = context);
    el.importAccountButton.addEventListener("click", () => importAccount());
    el.refreshAccountButton.addEventListener("click", () => refreshAccountStatus());
    el.checkConnectivityButton.addEventListener("click", () => refreshCodexConnectivity());
  },
  enter() {
    refreshAccountStatus();
    refreshCodexConnectivity();
  },
  busy: () => false,
};
