// The local Codex view ("本机 Codex"): the login state and the connectivity
// check.

import { $, bridge, friendlyError, hasBridge, isEmpty, setBadge } from "../shared.js";
import { setIcon } from "../icons.js";
import { state } from "../state.js";

const ACCOUNT_LOGIN_LABELS = {
  chatgpt: { label: "已登录", kind: "success" },
  api_key: { label: "API Key 登录", kind: "neutral" },
  not_logged_in: { label: "未登录", kind: "warning" },
};

function setAccountPanel(kind, title, detail) {
  const panel = $("#accountStatusPanel");
  panel.className = kind === "loading" || kind === "attention" ? `readiness-panel ${kind}` : "readiness-panel";
  const icon = panel.querySelector(".readiness-icon > [data-icon]");
  const name = { ready: "check", attention: "alert", loading: "loader" }[kind] || "user";
  setIcon(icon, name);
  icon.classList.toggle("spin", kind === "loading");
  $("#accountStatusTitle").textContent = title;
  $("#accountStatusDetail").textContent = detail;
}

async function refreshAccountStatus() {
  if (!hasBridge) {
    setAccountPanel("attention", "界面预览模式", "请从 Helmwise桌面程序打开以读取登录状态。");
    return;
  }
  if (!state.account) setAccountPanel("loading", "正在读取 Codex 登录状态", "请稍候");
  try {
    const status = await bridge.invoke("get_codex_account_status");
    state.account = status;
    const login = ACCOUNT_LOGIN_LABELS[status?.loginState] || { label: "未知", kind: "neutral" };
    if (status?.loginState === "chatgpt") {
      const email = status.profile?.email || status.snapshot?.email;
      setAccountPanel("ready", email ? `当前 Codex 账号：${email}` : "已登录 Codex 账号", status.message ?? "");
    } else {
      setAccountPanel("attention", login.label, status?.message ?? "");
    }
  } catch (error) {
    setAccountPanel("attention", "读取登录状态失败", friendlyError(error));
    $("#importAccountButton").disabled = true;
  }
}

function renderEndpointCheck(selector, endpoint) {
  const element = $(selector);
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
  setBadge($("#accountConnectivityBadge"), badge[0], badge[1]);
  $("#accountConnectivityHint").textContent = result?.message ?? "";
  renderEndpointCheck("#accountUsageEndpointState", result?.usageEndpoint);
  renderEndpointCheck("#accountAuthEndpointState", result?.authEndpoint);
}

async function refreshCodexConnectivity() {
  if (!hasBridge || state.connectivityBusy) return;
  const button = $("#checkConnectivityButton");
  state.connectivityBusy = true;
  button.disabled = true;
  setBadge($("#accountConnectivityBadge"), "检测中", "pending");
  try {
    renderCodexConnectivity(await bridge.invoke("check_codex_connectivity"));
  } catch (error) {
    setBadge($("#accountConnectivityBadge"), "检测失败", "error");
    $("#accountConnectivityHint").textContent = friendlyError(error);
  } finally {
    state.connectivityBusy = false;
    button.disabled = false;
  }
}

export default {
  id: "account",
  copy: { title: "本机 Codex", subtitle: "Codex 账号配额与本地数据一览" },
  bind() {
    $("#checkConnectivityButton").addEventListener("click", () => refreshCodexConnectivity());
  },
  enter() {
    refreshAccountStatus();
    refreshCodexConnectivity();
  },
  busy: () => false,
};
