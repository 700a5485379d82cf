// The top-up panel of the platform view: the amounts, the payment QR code
// and the polling of the open order.

import { refreshPlatformAccount, setAccountMessage } from "../../platform_account.js";
import { elementsById, friendlyError, isEmpty, runAction } from "../../shared.js";

const RECHARGE_POLL_MS = 3000;
const PAID_SETTLE_MS = 1500;

let context = null;
let bridge = null;

// The panel's elements, found inside the view's root when it is bound.
let el = null;

let rechargeOrder = null;
let rechargePollTimer = null;

// The top-up amounts; the platform's own list replaces them once read.
let rechargeTiers = { tiersCents: [1000, 5000, 10000, 50000], minCents: 1000, creditsPerYuan: 100 };

const setPlatformAuthMessage = (message, isError) => setAccountMessage(context.store, message, isError);
const refreshPlatformAccountStatus = () => refreshPlatformAccount(context);

function toggleRechargePanel() {
  const panel = el.platformRechargePanel;
  const opening = panel.classList.contains("hidden");
  panel.classList.toggle("hidden", !opening);
  if (opening) {
    renderRechargeTiers();
    loadRechargeTiers();
  } else {
    cancelRechargeOrder();
  }
}

async function loadRechargeTiers() {
  if (!bridge) return;
  try {
    const tiers = await bridge.invoke("platform_list_recharge_tiers");
    if (!Array.isArray(tiers?.tiersCents) || tiers.tiersCents.length === 0) return;
    // The native record writes a field the platform left out as 0.
    const given = (value, fallback) => (typeof value === "number" && value !== 0 ? value : fallback);
    rechargeTiers = {
      tiersCents: tiers.tiersCents,
      minCents: given(tiers.minCents, 1000),
      creditsPerYuan: given(tiers.creditsPerYuan, 100),
    };
    renderRechargeTiers();
  } catch {
    // The built-in amounts stay.
  }
}

function renderRechargeTiers() {
  const { tiersCents, minCents, creditsPerYuan } = rechargeTiers;
  const box = el.rechargeTiers;
  box.replaceChildren();
  for (const cents of tiersCents) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "tier-button";
    button.dataset.cents = String(cents);
    const amount = document.createElement("span");
    amount.className = "tier-amount";
    amount.textContent = `¥${cents / 100}`;
    const credits = document.createElement("span");
    credits.className = "tier-credits";
    credits.textContent = `${(cents / 100) * creditsPerYuan} 积分`;
    button.append(amount, credits);
    button.addEventListener("click", () => selectRechargeTier(button));
    box.append(button);
  }
  const custom = el.rechargeCustomAmount;
  custom.min = String(minCents / 100);
  custom.placeholder = `自定义金额（元，最低 ${minCents / 100}）`;
}

function selectRechargeTier(button) {
  for (const other of el.rechargeTiers.children) other.classList.toggle("active", other === button);
  el.rechargeCustomAmount.value = "";
}

function rechargeAmountCents() {
  const custom = Number.parseFloat(el.rechargeCustomAmount.value);
  if (custom > 0) return Math.round(custom * 100);
  const chosen = el.rechargeTiers.querySelector(".tier-button.active");
  return chosen ? Number(chosen.dataset.cents) : 0;
}

async function createRechargeOrder() {
  const minCents = rechargeTiers.minCents ?? 1000;
  const amountCents = rechargeAmountCents();
  if (amountCents < minCents) {
    setPlatformAuthMessage(`请选择充值档位或输入自定义金额（最低 ${minCents / 100} 元）`, true);
    return;
  }
  await runAction(el.rechargeCreateButton, async () => {
    try {
      const order = await bridge.invoke("platform_create_payment", { amountCents });
      const svg = await bridge.invoke("platform_payment_qr", { content: order.codeUrl });
      // Our own markup, drawn natively; it never holds the encoded text. Read
      // as an SVG document so that its XML declaration stays out of the page.
      const picture = new DOMParser().parseFromString(String(svg), "image/svg+xml").documentElement;
      if (picture.nodeName !== "svg") throw new Error("生成二维码失败");
      el.rechargeQrBox.replaceChildren(document.importNode(picture, true));
      rechargeOrder = order;
      el.rechargeQrDesc.textContent = `¥${((order.amountCents ?? 0) / 100).toFixed(2)} → ${order.credits ?? 0} 积分`;
      el.rechargeQrStatus.textContent = "请用微信扫码支付";
      el.rechargeQrPanel.classList.remove("hidden");
      startRechargePolling();
    } catch (error) {
      rechargeOrder = null;
      stopRechargePolling();
      setPlatformAuthMessage(isEmpty(error?.message) ? friendlyError(error) : String(error.message), true);
    }
  });
}

function startRechargePolling() {
  stopRechargePolling();
  rechargePollTimer = setInterval(async () => {
    if (!rechargeOrder) {
      stopRechargePolling();
      return;
    }
    const polled = rechargeOrder;
    try {
      const order = await bridge.invoke("platform_query_payment", { outTradeNo: polled.outTradeNo });
      if (order?.status !== "paid" || rechargeOrder !== polled) return;
      stopRechargePolling();
      el.rechargeQrStatus.textContent = "支付成功，积分已到账";
      setPlatformAuthMessage(`充值成功：+${order.credits ?? polled.credits ?? 0} 积分`, false);
      rechargeOrder = null;
      setTimeout(() => {
        el.rechargeQrPanel.classList.add("hidden");
        refreshPlatformAccountStatus();
      }, PAID_SETTLE_MS);
    } catch {
      // The next tick asks again.
    }
  }, RECHARGE_POLL_MS);
}

function stopRechargePolling() {
  if (rechargePollTimer) clearInterval(rechargePollTimer);
  rechargePollTimer = null;
}

function cancelRechargeOrder() {
  stopRechargePolling();
  rechargeOrder = null;
  el.rechargeQrPanel.classList.add("hidden");
}

export function bindRechargePanel(ctx) {
  context = ctx;
  el = elementsById(ctx.root, [
    "platformRechargeButton",
    "platformRechargePanel",
    "rechargeTiers",
    "rechargeCustomAmount",
    "rechargeCreateButton",
    "rechargeQrPanel",
    "rechargeQrBox",
    "rechargeQrDesc",
    "rechargeQrStatus",
    "rechargeCancelButton",
  ]);
  ({ bridge } = ctx);
  el.platformRechargeButton.addEventListener("click", toggleRechargePanel);
  el.rechargeCreateButton.addEventListener("click", createRechargeOrder);
  el.rechargeCancelButton.addEventListener("click", cancelRechargeOrder);
}
