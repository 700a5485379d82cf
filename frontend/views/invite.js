// The invitation view ("邀请有礼"): the invitation code, its results and the
// invitees, drawn from the platform account's status.

import { inviteeLabel, planLabel, rebatePercent, recordRow, refreshPlatformAccount } from "../platform_account.js";
import { elementsById, formatAccountTime, isEmpty, showToast } from "../shared.js";

let context = null;

// The view's elements, found inside its root when it is bound.
let el = null;

function renderInvite(status) {
  const loggedIn = Boolean(status?.loggedIn);
  el.inviteLoggedOutPanel.classList.toggle("hidden", loggedIn);
  el.inviteContent.classList.toggle("hidden", !loggedIn);
  if (!loggedIn) return;
  const referrals = status.referrals || null;
  const code = String(status.profile?.referralCode || referrals?.code || "").trim();
  el.inviteCodeText.textContent = code || "--";
  el.copyInviteCodeButton.disabled = !code;
  el.inviteCount.textContent = referrals ? `${referrals.inviteeCount ?? 0} 人` : "--";
  const percent = rebatePercent(referrals);
  el.inviteCodeHint.textContent =
    percent === null
      ? "好友注册时填写你的邀请码，TA 每笔充值你都获得佣金。"
      : `好友注册时填写你的邀请码，TA 每笔充值你都获得 ${percent}% 佣金。`;
  el.inviteStatsHint.textContent =
    percent === null
      ? "好友每笔充值你都获得佣金，多充多返。"
      : `好友每笔充值，你都获得充值金额 ${percent}% 的佣金，多充多返，结算后发放。`;
  renderInviteRecords(referrals);
}

function renderInviteRecords(referrals) {
  const invitees = Array.isArray(referrals?.invitees) ? referrals.invitees : [];
  const list = el.inviteRecordList;
  list.replaceChildren(
    ...invitees.map((invitee) => {
      const main = inviteeLabel(invitee) || String(invitee.id ?? "");
      const detail = planLabel(invitee.plan) || "免费版";
      return recordRow(main, detail, isEmpty(invitee.createdAt) ? "" : formatAccountTime(invitee.createdAt));
    }),
  );
  el.inviteRecordEmpty.classList.toggle("hidden", invitees.length > 0);
}

async function copyInviteCode() {
  const code = el.inviteCodeText.textContent;
  if (!code || code === "--") return;
  try {
    await navigator.clipboard.writeText(code);
    showToast("邀请码已复制");
  } catch {
    showToast("复制失败", true);
  }
}

export default {
  id: "invite",
  copy: { title: "邀请有礼", subtitle: "邀请好友注册，好友充值你获得佣金返利" },
  bind(ctx) {
    context = ctx;
    el = elementsById(ctx.root, [
      "inviteLoggedOutPanel",
      "inviteGotoLoginButton",
      "inviteContent",
      "inviteCodeText",
      "inviteCodeHint",
      "copyInviteCodeButton",
      "inviteCount",
      "inviteStatsHint",
      "inviteRecordList",
      "inviteRecordEmpty",
    ]);
    ctx.store.on("platformAccount", renderInvite);
    el.inviteGotoLoginButton.addEventListener("click", () => ctx.navigate("setup", { focus: "signin" }));
    el.copyInviteCodeButton.addEventListener("click", copyInviteCode);
  },
  enter() {
    refreshPlatformAccount(context);
  },
  busy: () => false,
};
