// The platform account view ("Helmwise账号"): the profile, the plans, the
// usage and the sidebar's account card; the top-up panel is in views/platform/.

import { planLabel, refreshPlatformAccount, setAccountMessage } from "../platform_account.js";
import { elementsById, formatTokenCount, friendlyError, isEmpty, setBadge, showToast } from "../shared.js";
import { bindRechargePanel } from "./platform/recharge.js";

let context = null;
let bridge = null;
let store = null;

// The view's elements, found inside its root when it is bound, and the
// sidebar's account card, which it draws too.
let el = null;
let frame = null;

let platformPlansCache = null;

const setPlatformAuthMessage = (message, isError) => setAccountMessage(store, message, isError);
const refreshPlatformAccountStatus = () => refreshPlatformAccount(context);

function renderSidebarAccount(status) {
  const plan = frame.sidebarAccountPlan;
  const usageLine = frame.sidebarAccountUsage;
  const balanceLine = frame.sidebarAccountBalance;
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

// The view and the sidebar card, drawn from one status. Names, e-mails, plan
// texts and usage rows come from the platform and go in as text only.
function renderPlatformAccount(status) {
  const loggedIn = Boolean(status?.loggedIn);
  setBadge(el.platformAccountBadge, loggedIn ? "已登录" : "未登录", loggedIn ? "success" : "neutral");
  el.platformProfilePanel.classList.toggle("hidden", !loggedIn);
  el.platformLoggedOutPanel.classList.toggle("hidden", loggedIn);

  const profile = loggedIn ? status.profile : null;
  const text = (value) => (isEmpty(value) ? "--" : String(value));
  el.platformEmail.textContent = text(profile?.email);
  el.platformName.textContent = text(profile?.name);
  el.platformPlan.textContent = profile ? renderPlatformPlanSummary(status) : "--";
  renderSidebarAccount(status);
  loadPlatformPlans();
  const balance = status?.usage?.balance;
  el.platformBalance.textContent = loggedIn && typeof balance === "number" ? `${formatTokenCount(balance)} 积分` : "--";
  renderPlatformUsage(loggedIn ? status.usage : null);
}

function requestAllowance(value) {
  return typeof value === "number" && value < 0 ? "不限次" : `${value ?? 0} 次`;
}

function tokenAllowance(value) {
  return typeof value === "number" && value < 0 ? "不限 token" : `${formatTokenCount(value)} tokens`;
}

function renderPlatformPlanSummary(status) {
  const profile = status.profile || {};
  const parts = [planLabel(profile.plan) || "--"];
  if (status.usage) {
    parts.push(`每日 ${requestAllowance(status.usage.limit)} / ${tokenAllowance(status.usage.tokensLimit)} 免费`);
  }
  const expires = isEmpty(profile.planExpiresAt) ? null : new Date(profile.planExpiresAt);
  if (expires && !Number.isNaN(expires.getTime())) parts.push(`${expires.toLocaleDateString()} 到期`);
  return parts.join(" · ");
}

async function loadPlatformPlans() {
  if (!bridge) return;
  try {
    platformPlansCache = await bridge.invoke("platform_list_plans");
  } catch {
    platformPlansCache = null;
  }
  renderPlatformPlans();
}

function planPrice(credits) {
  return `${formatTokenCount(credits)} 积分/月（¥${Math.round(credits / 100)}）`;
}

function renderPlatformPlans() {
  const plans = Array.isArray(platformPlansCache) ? platformPlansCache : [];
  const cards = el.planCards;
  cards.replaceChildren();
  el.platformPlansPanel.classList.toggle("hidden", plans.length === 0);
  const account = store.platformAccount;
  const current = account?.profile?.plan || "free";
  const balance = account?.usage?.balance ?? 0;
  for (const plan of plans) {
    const card = document.createElement("div");
    card.className = plan.id === current ? "plan-card current" : "plan-card";
    const line = (className, value) => {
      const element = document.createElement("div");
      element.className = className;
      element.textContent = value;
      card.append(element);
    };
    line("plan-name", isEmpty(plan.name) ? String(plan.id) : String(plan.name));
    line("plan-allowance", `每日 ${requestAllowance(plan.dailyQuota)} · ${tokenAllowance(plan.dailyTokens)}`);
    line("plan-price", plan.monthlyCredits > 0 ? planPrice(plan.monthlyCredits) : "免费");
    const button = document.createElement("button");
    button.type = "button";
    if (plan.id === current) {
      button.className = "secondary-button";
      button.textContent = "当前套餐";
      button.disabled = true;
    } else if (plan.monthlyCredits > 0) {
      button.className = "primary-button";
      button.textContent = balance >= plan.monthlyCredits ? "升级" : "积分不足";
      button.addEventListener("click", () => upgradePlatformPlan(plan));
    } else {
      button.className = "secondary-button";
      button.textContent = "—";
      button.disabled = true;
    }
    card.append(button);
    cards.append(card);
  }
}

async function upgradePlatformPlan(plan) {
  const name = isEmpty(plan.name) ? String(plan.id) : String(plan.name);
  const question =
    `订阅 ${name} 套餐 30 天，扣 ${formatTokenCount(plan.monthlyCredits)} 积分（¥${Math.round(plan.monthlyCredits / 100)}）？\n` +
    `每日免费额度：${requestAllowance(plan.dailyQuota)} / ${tokenAllowance(plan.dailyTokens)}`;
  if (!window.confirm(question)) return;
  try {
    const result = await bridge.invoke("platform_upgrade_plan", { plan: plan.id });
    setPlatformAuthMessage(
      `已升级 ${name}，扣 ${formatTokenCount(result?.charged)} 积分，剩余 ${formatTokenCount(result?.balance)} 积分`,
      false,
    );
    await refreshPlatformAccountStatus();
  } catch (error) {
    setPlatformAuthMessage(friendlyError(error), true);
  }
}

function renderUsageRow(row, text, bar, used, limit, formatValue) {
  const value = typeof used === "number" ? used : 0;
  if (typeof limit !== "number" || limit < 0) {
    text.textContent = `${formatValue(value)} / 不限`;
    bar.style.width = "0%";
    row.classList.remove("limit-reached");
    return;
  }
  text.textContent = `${formatValue(value)} / ${formatValue(limit)}`;
  bar.style.width = limit === 0 ? "100%" : `${Math.min(100, (value / limit) * 100)}%`;
  row.classList.toggle("limit-reached", limit > 0 && value >= limit);
}

function usageList(list, block, rows) {
  list.replaceChildren();
  for (const [name, value] of rows) {
    const item = document.createElement("li");
    const nameSpan = document.createElement("span");
    nameSpan.className = "usage-model-name";
    nameSpan.textContent = name;
    const valueSpan = document.createElement("span");
    valueSpan.className = "usage-model-value";
    valueSpan.textContent = value;
    item.append(nameSpan, valueSpan);
    list.append(item);
  }
  block.classList.toggle("hidden", rows.length === 0);
}

function renderPlatformUsage(usage) {
  el.platformUsagePanel.classList.toggle("hidden", !usage);
  if (!usage) return;
  const requests = (n) => `${n} 次`;
  renderUsageRow(
    el.platformUsageTokensRow,
    el.platformUsageTokens,
    el.platformUsageTokensBar,
    usage.tokensUsed,
    usage.tokensLimit,
    formatTokenCount,
  );
  renderUsageRow(
    el.platformUsageRequestsRow,
    el.platformUsageRequests,
    el.platformUsageRequestsBar,
    usage.used,
    usage.limit,
    requests,
  );
  const models = Array.isArray(usage.models) ? usage.models : [];
  usageList(
    el.platformUsageModelList,
    el.platformUsageModelsBlock,
    models.map((m) => [
      String(m.model ?? ""),
      `${formatTokenCount((m.inputTokens ?? 0) + (m.outputTokens ?? 0))} tokens · ${requests(m.requests ?? 0)}`,
    ]),
  );
  const daily = Array.isArray(usage.daily) ? usage.daily : [];
  usageList(
    el.platformUsageDailyList,
    el.platformUsageDailyBlock,
    daily.map((d) => [String(d.day ?? ""), `${formatTokenCount(d.tokens)} tokens · ${requests(d.requests ?? 0)}`]),
  );
}

async function copyPlatformAccessKey() {
  const token = store.platformAccount?.token;
  if (isEmpty(token)) {
    showToast("未获取到 Access Key，请先登录平台账号", true);
    return;
  }
  try {
    await navigator.clipboard.writeText(String(token));
    showToast("Access Key 已复制，可粘贴到网络自测页或第三方工具");
  } catch {
    showToast("复制失败", true);
  }
}

export async function platformLogout() {
  if (!bridge || store.platformBusy) return;
  store.platformBusy = true;
  try {
    const status = await bridge.invoke("platform_logout");
    store.platformAccount = status;
  } catch (error) {
    setPlatformAuthMessage(friendlyError(error), true);
  } finally {
    store.platformBusy = false;
  }
}

export default {
  id: "platform",
  copy: { title: "Helmwise账号", subtitle: "管理 Kestrove 账号资料与套餐" },
  bind(ctx) {
    context = ctx;
    el = elementsById(ctx.root, [
      "platformAccountBadge",
      "platformProfilePanel",
      "platformLoggedOutPanel",
      "platformEmail",
      "platformName",
      "platformPlan",
      "platformBalance",
      "planCards",
      "platformPlansPanel",
      "platformUsagePanel",
      "platformUsageTokensRow",
      "platformUsageTokens",
      "platformUsageTokensBar",
      "platformUsageRequestsRow",
      "platformUsageRequests",
      "platformUsageRequestsBar",
      "platformUsageModelList",
      "platformUsageModelsBlock",
      "platformUsageDailyList",
      "platformUsageDailyBlock",
      "platformGotoLoginButton",
      "platformRefreshButton",
      "platformCopyKeyButton",
      "platformLogoutButton",
    ]);
    frame = ctx.frameElements;
    ({ bridge, store } = ctx);
    store.on("platformAccount", renderPlatformAccount);
    el.platformGotoLoginButton.addEventListener("click", () => ctx.navigate("setup", { focus: "signin" }));
    el.platformRefreshButton.addEventListener("click", refreshPlatformAccountStatus);
    bindRechargePanel(ctx);
    el.platformCopyKeyButton.addEventListener("click", copyPlatformAccessKey);
    el.platformLogoutButton.addEventListener("click", platformLogout);
  },
  start: () => refreshPlatformAccountStatus(),
  enter() {
    refreshPlatformAccountStatus();
  },
  busy: () => false,
};
