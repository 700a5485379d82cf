// The platform account view ("Helmwise账号"), and the account status it shares
// with the sidebar card and the sign-in panel of the setup view.

import { $, bridge, formatTokenCount, friendlyError, hasBridge, isEmpty } from "../shared.js";
import { state } from "../state.js";

const PLATFORM_PLAN_LABELS = { free: "免费版", plus: "Plus", pro: "Pro" };

function setPlatformAuthMessage(message, isError) {
  const line = $("#platformAuthMessage");
  line.textContent = isEmpty(message) ? "" : String(message);
  line.classList.toggle("error", Boolean(isError));
  line.classList.toggle("hidden", isEmpty(message));
}

function renderSidebarAccount(status) {
  const plan = $("#sidebarAccountPlan");
  const usageLine = $("#sidebarAccountUsage");
  const balanceLine = $("#sidebarAccountBalance");
  if (!status?.loggedIn) {
    plan.textContent = "平台账号";
    usageLine.textContent = "未登录";
    balanceLine.textContent = "点击查看";
    return;
  }
  const planId = status.profile?.plan;
  plan.textContent = (planId && PLATFORM_PLAN_LABELS[planId]) || planId || "免费版";
  const usage = status.usage || {};
  const limit =
    typeof usage.tokensLimit === "number" && usage.tokensLimit < 0 ? "不限" : formatTokenCount(usage.tokensLimit);
  usageLine.textContent = `今日 ${formatTokenCount(usage.tokensUsed)}/${limit}`;
  balanceLine.textContent = `积分 ${formatTokenCount(usage.balance)}`;
}

export async function refreshPlatformAccountStatus() {
  if (!hasBridge) {
    setPlatformAuthMessage("请从 Helmwise桌面程序打开以使用Helmwise账号。", true);
    return;
  }
  try {
    const status = await bridge.invoke("get_platform_account_status");
    state.platformAccount = status;
    renderSidebarAccount(status);
    setPlatformAuthMessage(status?.message, false);
  } catch (error) {
    setPlatformAuthMessage(friendlyError(error), true);
  }
}

export default {
  id: "platform",
  copy: { title: "Helmwise账号", subtitle: "管理 Kestrove 账号资料与套餐" },
  bind() {},
  enter() {
    refreshPlatformAccountStatus();
  },
  busy: () => false,
};
