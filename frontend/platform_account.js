// The platform account as several views read it: its status read into the
// store, the sign-in panel's message line, plan labels and the record rows of
// invitations and commissions.

import { friendlyError, isEmpty } from "./shared.js";

const PLATFORM_PLAN_LABELS = { free: "免费版", plus: "Plus", pro: "Pro" };

export function planLabel(planId) {
  return (planId && PLATFORM_PLAN_LABELS[planId]) || planId || "";
}

export function rebatePercent(referrals) {
  const rate = referrals?.rebateRate;
  return typeof rate === "number" && rate > 0 ? Math.round(rate * 100) : null;
}

// An invitee by name and e-mail, as the invitation and commission rows show it.
export function inviteeLabel(invitee) {
  const name = isEmpty(invitee.name) ? "" : String(invitee.name);
  const email = isEmpty(invitee.email) ? "" : String(invitee.email);
  return name ? `${name}（${email}）` : email;
}

export function recordRow(main, detail, time) {
  const item = document.createElement("li");
  item.className = "invite-record";
  const mainSpan = document.createElement("span");
  mainSpan.textContent = main;
  const detailSpan = document.createElement("span");
  detailSpan.className = "invite-record-detail";
  detailSpan.textContent = detail;
  const timeSpan = document.createElement("span");
  timeSpan.className = "invite-record-time";
  timeSpan.textContent = time;
  item.append(mainSpan, detailSpan, timeSpan);
  return item;
}

// The message line of the sign-in panel, which every account action uses.
export function setAccountMessage(store, message, isError) {
  store.platformMessage = { text: isEmpty(message) ? "" : String(message), error: Boolean(isError) };
}

export async function refreshPlatformAccount({ bridge, store }) {
  if (!bridge) {
    setAccountMessage(store, "请从 Helmwise桌面程序打开以使用Helmwise账号。", true);
    return;
  }
  try {
    store.platformAccount = await bridge.invoke("get_platform_account_status");
  } catch (error) {
    setAccountMessage(store, friendlyError(error), true);
  }
}
