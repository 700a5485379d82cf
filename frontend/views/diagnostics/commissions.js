// The commission panel of the help view: the rebate rate, the pending and
// settled amounts and the commission records of the platform account.

import { inviteeLabel, rebatePercent, recordRow } from "../../platform_account.js";
import { elementsById, formatAccountTime, formatPlatformAmount, isEmpty } from "../../shared.js";

// The panel's elements, found inside the view's root when it is bound.
let el = null;

function renderCommissions(status) {
  const loggedIn = Boolean(status?.loggedIn);
  el.commissionLoginHint.classList.toggle("hidden", loggedIn);
  el.commissionContent.classList.toggle("hidden", !loggedIn);
  if (!loggedIn) return;
  const referrals = status.referrals || null;
  const percent = rebatePercent(referrals);
  el.commissionRate.textContent = percent === null ? "--" : `${percent}%`;
  el.commissionPendingAmount.textContent = referrals ? formatPlatformAmount(referrals.pendingAmountCents) : "--";
  el.commissionSettledAmount.textContent = referrals ? formatPlatformAmount(referrals.settledAmountCents) : "--";
  const invitees = Array.isArray(referrals?.invitees) ? referrals.invitees : [];
  const commissions = Array.isArray(referrals?.commissions) ? referrals.commissions : [];
  el.commissionRecordList.replaceChildren(
    ...commissions.map((commission) => {
      const inviteeId = isEmpty(commission.inviteeId) ? "" : String(commission.inviteeId);
      const invitee = inviteeId ? invitees.find((i) => String(i.id ?? "") === inviteeId) : undefined;
      let main = inviteeId || "好友";
      if (invitee) main = inviteeLabel(invitee);
      const settled = commission.status === "settled" ? "已结算" : "待结算";
      const detail =
        `充值 ${formatPlatformAmount(commission.rechargeAmountCents)}` +
        ` · 佣金 ${formatPlatformAmount(commission.amountCents)} · ${settled}`;
      return recordRow(main, detail, isEmpty(commission.createdAt) ? "" : formatAccountTime(commission.createdAt));
    }),
  );
  el.commissionRecordEmpty.classList.toggle("hidden", commissions.length > 0);
}

export function bindCommissionPanel({ root, store }) {
  el = elementsById(root, [
    "commissionLoginHint",
    "commissionContent",
    "commissionRate",
    "commissionPendingAmount",
    "commissionSettledAmount",
    "commissionRecordList",
    "commissionRecordEmpty",
  ]);
  store.on("platformAccount", renderCommissions);
}
