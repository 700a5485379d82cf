// The platform account view ("Helmwise账号"), and the account status it shares
// with the sidebar card and the sign-in panel of the setup view.

import { $, bridge, formatTokenCount, friendlyError, hasBridge, isEmpty, showToast } from "../shared.js";
import { state } from "../state.js";

const PLATFORM_PLAN_LABELS = { free: "免费版", plus: "Plus", pro: "Pro" };

function planLabel(planId) {
  return (planId && PLATFORM_PLAN_LABELS[planId]) || planId || "";
}

export function setPlatformAuthMessage(message, isError) {
  const line = $("#platformAuthMessage");
  line.textContent = isEmpty(message) ? "" : String(message);
  line.classList.toggle("error", Boolean(isError));
  line.classList.toggle("hidden", isEmpty(message));
}

export function renderSidebarAccount(status) {
  const plan = $("#sidebarAccountPlan");
  const usageLine = $("#sidebarAccountUsage");
  const balanceLine = $("#sidebarAccountBalance");
  if (!status?.loggedIn) {
    plan.textContent = "平台账号";
    usageLine.textContent = "未登录";
    balanceLine.textContent = "点击查看";
    return;
  }
  plan.textContent = planLabel(status.profile?.plan) || "免费版";
  const usage = status.usage || {};
  const limit =
    typeof usage.tokensLimit === "number" && usage.tokensLimit < 0 ? "不限" : formatTokenCount(usage.tokensLimit);
  usageLine.textContent = `今日 ${formatTokenCount(usage.tokensUsed)}/${limit}`;
  balanceLine.textContent = `积分 ${formatTokenCount(usage.balance)}`;
}

// Every place that shows the account, drawn from one status. Names, e-mails
// and plan ids come from the platform and go in as text only.
export function renderPlatformAccount(status) {
  const loggedIn = Boolean(status?.loggedIn);
  $("#platformConnectPanel").classList.toggle("hidden", !loggedIn);
  $("#platformAuthPanel").classList.toggle("hidden", loggedIn);
  const profile = loggedIn ? status.profile : null;
  $("#platformConnectEmail").textContent = profile && !isEmpty(profile.email) ? String(profile.email) : "--";
  $("#platformConnectPlan").textContent = (profile && planLabel(profile.plan)) || "--";
  renderSidebarAccount(status);
  setPlatformAuthMessage(status?.message, false);
}

export async function refreshPlatformAccountStatus() {
  if (!hasBridge) {
    setPlatformAuthMessage("请从 Helmwise桌面程序打开以使用Helmwise账号。", true);
    return;
  }
  try {
    const status = await bridge.invoke("get_platform_account_status");
    state.platformAccount = status;
    renderPlatformAccount(status);
  } catch (error) {
    setPlatformAuthMessage(friendlyError(error), true);
  }
}

export function selectPlatformAuthTab(tab) {
  const register = tab === "register";
  $("#platformLoginForm").classList.toggle("hidden", register);
  $("#platformRegisterForm").classList.toggle("hidden", !register);
  for (const [selector, active] of [["#platformLoginTab", !register], ["#platformRegisterTab", register]]) {
    $(selector).classList.toggle("active", active);
    $(selector).setAttribute("aria-selected", active ? "true" : "false");
  }
  setPlatformAuthMessage("", false);
}

export async function platformAuthSubmit(kind) {
  if (!hasBridge || state.platformBusy) return;
  const register = kind === "register";
  const prefix = register ? "#platformRegister" : "#platformLogin";
  const email = $(`${prefix}Email`).value.trim();
  const password = $(`${prefix}Password`).value;
  const request = { email, password };
  if (register) {
    request.name = $("#platformRegisterName").value.trim();
    const code = $("#platformRegisterReferral").value.trim();
    request.referralCode = code || null;
    if (!email || !password || !request.name) {
      setPlatformAuthMessage("请填写邮箱、昵称与密码。", true);
      return;
    }
  } else if (!email || !password) {
    setPlatformAuthMessage("请填写邮箱与密码。", true);
    return;
  }

  const button = $(`${prefix}Button`);
  state.platformBusy = true;
  button.disabled = true;
  setPlatformAuthMessage(register ? "正在注册…" : "正在登录…", false);
  try {
    const status = await bridge.invoke(register ? "platform_register" : "platform_login", { request });
    state.platformAccount = status;
    renderPlatformAccount(status);
    if (status?.loggedIn) showToast(register ? "注册成功" : "登录成功");
  } catch (error) {
    setPlatformAuthMessage(friendlyError(error), true);
  } finally {
    button.disabled = false;
    state.platformBusy = false;
  }
}

export async function platformLogout() {
  if (!hasBridge || state.platformBusy) return;
  state.platformBusy = true;
  try {
    const status = await bridge.invoke("platform_logout");
    state.platformAccount = status;
    renderPlatformAccount(status);
  } catch (error) {
    setPlatformAuthMessage(friendlyError(error), true);
  } finally {
    state.platformBusy = false;
  }
}

export default {
  id: "platform",
  copy: { title: "Helmwise账号", subtitle: "管理 Kestrove 账号资料与套餐" },
  bind() {
    $("#platformLoginTab").addEventListener("click", () => selectPlatformAuthTab("login"));
    $("#platformRegisterTab").addEventListener("click", () => selectPlatformAuthTab("register"));
    $("#platformLoginForm").addEventListener("submit", () => platformAuthSubmit("login"));
    $("#platformRegisterForm").addEventListener("submit", () => platformAuthSubmit("register"));
  },
  enter() {
    refreshPlatformAccountStatus();
  },
  busy: () => false,
};
