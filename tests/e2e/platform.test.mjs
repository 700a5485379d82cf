// The platform sign-in and registration forms in Chromium against the
// program's own commands (the JSON-lines harness) and a loopback platform.

import assert from "node:assert/strict";
import { test } from "node:test";
import { startPlatform } from "./fake_platform.mjs";
import { openPage, startHarness, usePageAndBrowser } from "./support.mjs";

const shared = usePageAndBrowser();

async function openOnPlatform() {
  const platform = await startPlatform();
  const harness = startHarness({ env: () => ({ HELMWISE_PLATFORM_API_BASE: platform.origin }) });
  const handle = await openPage(shared.browser.context, shared.server.url, {
    answer: (name, args) => harness.call(name, args),
  });
  await handle.page.click('.sidebar [data-view="setup"]');
  await handle.page.locator("#platformAuthMessage", { hasText: "未登录Helmwise账号" }).waitFor();
  return {
    ...handle,
    platform,
    harness,
    async close() {
      await handle.page.close();
      await harness.close();
      await platform.close();
    },
  };
}

const text = (page, selector) => page.locator(selector).textContent();
const hidden = (page, selector) => page.locator(selector).evaluate((e) => e.classList.contains("hidden"));

test("registration signs in and every place shows the account", async () => {
  const { page, platform, problems, close } = await openOnPlatform();
  try {
    await page.click("#platformRegisterTab");
    assert.equal(await hidden(page, "#platformRegisterForm"), false);
    assert.equal(await hidden(page, "#platformLoginForm"), true);
    assert.equal(await page.getAttribute("#platformRegisterTab", "aria-selected"), "true");

    // A missing name is refused before any call.
    await page.fill("#platformRegisterEmail", " new@x.io ");
    await page.fill("#platformRegisterPassword", " password1");
    await page.click("#platformRegisterButton");
    assert.equal(await text(page, "#platformAuthMessage"), "请填写邮箱、昵称与密码。");
    assert.equal(platform.requests.filter((r) => r.url.startsWith("/api/v1/users/")).length, 0);

    await page.fill("#platformRegisterName", " Neo ");
    await page.fill("#platformRegisterReferral", "  ");
    await page.click("#platformRegisterButton");
    await page.locator("#platformConnectPanel:not(.hidden)").waitFor();

    const registration = platform.requests.find((r) => r.url === "/api/v1/users/register");
    assert.deepEqual(JSON.parse(registration.body), { email: "new@x.io", name: "Neo", password: " password1" });
    assert.equal(await hidden(page, "#platformAuthPanel"), true);
    assert.equal(await text(page, "#platformConnectEmail"), "new@x.io");
    assert.equal(await text(page, "#platformConnectPlan"), "Pro");
    assert.equal(await text(page, "#platformAuthMessage"), "已登录Helmwise账号");
    assert.equal(await text(page, "#sidebarAccountPlan"), "Pro");
    assert.equal(await text(page, "#sidebarAccountUsage"), "今日 1.2K/50.0K");
    assert.equal(await text(page, "#sidebarAccountBalance"), "积分 12.3K");
    assert.equal(await page.evaluate(() => window.__state.platformAccount.token), "ck-session-1");
    assert.equal(await page.locator("#actionToast").textContent(), "注册成功");
    assert.equal(await page.locator("#platformRegisterButton").isDisabled(), false);

    // The invitation view follows the same status.
    await page.evaluate(() => window.__frame.navigate("invite"));
    await page.locator("#inviteContent:not(.hidden)").waitFor();
    assert.equal(await hidden(page, "#inviteLoggedOutPanel"), true);
    assert.equal(await text(page, "#inviteCodeText"), "INV");
    assert.equal(await page.locator("#copyInviteCodeButton").isDisabled(), false);
    assert.equal(await text(page, "#inviteCount"), "2 人");
    assert.equal(await text(page, "#inviteCodeHint"), "好友注册时填写你的邀请码，TA 每笔充值你都获得 15% 佣金。");
    const records = await page.$$eval("#inviteRecordList > li", (items) =>
      items.map((li) => [...li.children].map((c) => c.textContent)),
    );
    assert.equal(records.length, 2);
    assert.deepEqual(records[0].slice(0, 2), ["<b>Ann</b>（ann@x.io）", "Pro"]);
    assert.notEqual(records[0][2], "");
    assert.deepEqual(records[1], ["u8", "免费版", ""]);
    assert.equal(await hidden(page, "#inviteRecordEmpty"), true);

    // So does the help view's commission section: an invitee known by id
    // shows by name, an unknown one by its id, none as a friend; only
    // "settled" itself counts as settled.
    await page.evaluate(() => window.__frame.navigate("diagnostics"));
    assert.equal(await hidden(page, "#commissionLoginHint"), true);
    assert.equal(await hidden(page, "#commissionContent"), false);
    assert.equal(await text(page, "#commissionRate"), "15%");
    assert.equal(await text(page, "#commissionPendingAmount"), "¥0.75");
    assert.equal(await text(page, "#commissionSettledAmount"), "¥1500.00");
    const commissions = await page.$$eval("#commissionRecordList > li.invite-record", (items) =>
      items.map((li) => [...li.children].map((c) => c.textContent)),
    );
    assert.equal(commissions.length, 3);
    assert.deepEqual(commissions[0].slice(0, 2), ["<b>Ann</b>（ann@x.io）", "充值 ¥10000.00 · 佣金 ¥1500.00 · 已结算"]);
    assert.notEqual(commissions[0][2], "");
    assert.deepEqual(commissions[1], ["<i>u9</i>", "充值 ¥5.00 · 佣金 ¥0.75 · 待结算", ""]);
    assert.deepEqual(commissions[2], ["好友", "充值 ¥0.01 · 佣金 ¥0.00 · 待结算", ""]);
    assert.equal(await page.locator("#commissionRecordList b, #commissionRecordList i").count(), 0);
    assert.equal(await hidden(page, "#commissionRecordEmpty"), true);

    // The session outlives the page: a fresh read finds it.
    await page.evaluate(() => window.__frame.navigate("overview"));
    await page.click('.sidebar [data-view="setup"]');
    await page.waitForFunction(
      () => window.__e2e.log.filter((e) => e[1] === "get_platform_account_status").length >= 3,
    );
    assert.equal(await text(page, "#platformConnectEmail"), "new@x.io");
    assert.deepEqual(await problems(), []);
  } finally {
    await close();
  }
});

test("a refused login shows its failure and keeps the form", async () => {
  const { page, platform, problems, close } = await openOnPlatform();
  try {
    await page.click("#platformLoginButton");
    assert.equal(await text(page, "#platformAuthMessage"), "请填写邮箱与密码。");
    assert.equal(platform.requests.filter((r) => r.url.startsWith("/api/v1/users/")).length, 0);

    await page.fill("#platformLoginEmail", "new@x.io");
    await page.fill("#platformLoginPassword", "wrong-one");
    await page.click("#platformLoginButton");
    await page.locator("#platformAuthMessage.error:not(:has-text('正在登录'))").waitFor();
    assert.equal(await hidden(page, "#platformAuthPanel"), false);
    assert.equal(await page.inputValue("#platformLoginPassword"), "wrong-one", "the password is not emptied");
    assert.equal(await page.locator("#platformLoginButton").isDisabled(), false);

    await page.fill("#platformLoginPassword", "password1");
    await page.press("#platformLoginPassword", "Enter");
    await page.locator("#platformConnectPanel:not(.hidden)").waitFor();
    assert.equal(await page.locator("#actionToast").textContent(), "登录成功");
    assert.deepEqual(
      platform.requests.filter((r) => r.url === "/api/v1/users/login").map((r) => JSON.parse(r.body)),
      [
        { email: "new@x.io", password: "wrong-one" },
        { email: "new@x.io", password: "password1" },
      ],
    );

    // Signing out forgets the session; the forms come back.
    await page.evaluate(async () =>
      (await import(new URL("views/platform.js", document.baseURI).href)).platformLogout(),
    );
    await page.locator("#platformAuthPanel:not(.hidden)").waitFor();
    assert.equal(await text(page, "#platformAuthMessage"), "已退出Helmwise账号");
    assert.equal(await text(page, "#sidebarAccountUsage"), "未登录");
    assert.deepEqual(await problems(), []);
  } finally {
    await close();
  }
});

test("the account view: profile, usage, plans and an upgrade, a top-up with its QR code, sign-out", async () => {
  const { page, platform, problems, close } = await openOnPlatform();
  try {
    await page.fill("#platformLoginEmail", "new@x.io");
    await page.fill("#platformLoginPassword", "password1");
    await page.click("#platformLoginButton");
    await page.locator("#platformConnectPanel:not(.hidden)").waitFor();

    await page.evaluate(() => window.__frame.navigate("platform"));
    await page.locator("#planCards .plan-card").nth(2).waitFor();
    assert.equal(await text(page, "#platformAccountBadge"), "已登录");
    assert.equal(await text(page, "#platformName"), "<b>Neo</b>");
    assert.equal(await text(page, "#platformBalance"), "12.3K 积分");
    assert.equal(await text(page, "#platformPlan"), "Pro · 每日 3 次 / 50.0K tokens 免费");
    assert.equal(await text(page, "#platformUsageRequests"), "3 次 / 3 次");
    assert.equal(await page.locator("#platformUsageRequestsRow.limit-reached").count(), 1);
    assert.equal(await text(page, "#platformUsageModelList"), "<b>m</b>1.2K tokens · 3 次");
    assert.equal(await page.locator("#platformUsageDailyBlock.hidden").count(), 1);

    const cards = await page.$$eval("#planCards .plan-card", (items) =>
      items.map((c) => [
        c.className,
        c.querySelector(".plan-name").textContent,
        c.querySelector(".plan-allowance").textContent,
        c.querySelector(".plan-price").textContent,
        c.querySelector("button").textContent,
        c.querySelector("button").disabled,
      ]),
    );
    assert.deepEqual(cards, [
      ["plan-card", "Free", "每日 100 次 · 100.0K tokens", "免费", "—", true],
      ["plan-card current", "<i>Pro</i>", "每日 不限次 · 不限 token", "2.9K 积分/月（¥29）", "当前套餐", true],
      ["plan-card", "Max", "每日 5000 次 · 9.00M tokens", "9.9K 积分/月（¥99）", "升级", false],
    ]);

    const questions = [];
    page.once("dialog", (dialog) => {
      questions.push(dialog.message());
      dialog.accept();
    });
    await page.locator("#planCards .plan-card").nth(2).locator("button").click();
    await page.locator("#planCards .plan-card.current .plan-name", { hasText: "Max" }).waitFor();
    assert.deepEqual(questions, ["订阅 Max 套餐 30 天，扣 9.9K 积分（¥99）？\n每日免费额度：5000 次 / 9.00M tokens"]);
    assert.deepEqual(JSON.parse(platform.requests.find((r) => r.url === "/api/v1/plans/upgrade").body), {
      plan: "max",
    });

    // A top-up: the platform's amounts, an order, its QR code, the payment.
    await page.click("#platformRechargeButton");
    // The built-in amounts show at once; the platform's two replace them.
    await page.waitForFunction(() => document.querySelectorAll("#rechargeTiers .tier-button").length === 2);
    assert.deepEqual(await page.$$eval("#rechargeTiers .tier-button", (b) => b.map((x) => x.textContent)), [
      "¥101000 积分",
      "¥202000 积分",
    ]);
    await page.fill("#rechargeCustomAmount", "9.99");
    await page.click("#rechargeCreateButton");
    assert.equal(await text(page, "#platformAuthMessage"), "请选择充值档位或输入自定义金额（最低 10 元）");
    await page.locator("#rechargeTiers .tier-button").nth(1).click();
    assert.equal(await page.inputValue("#rechargeCustomAmount"), "", "choosing an amount empties the field");
    await page.click("#rechargeCreateButton");
    await page.locator("#rechargeQrPanel:not(.hidden)").waitFor();
    assert.equal(await text(page, "#rechargeQrDesc"), "¥20.00 → 2000 积分");
    assert.deepEqual(JSON.parse(platform.requests.find((r) => r.url === "/api/v1/payments").body), {
      amount_cents: 2000,
    });
    const svg = await page.locator("#rechargeQrBox").innerHTML();
    assert.match(svg, /^<svg [^>]*width="\d+"/);
    assert.ok(!svg.includes("weixin"), "the QR code's markup never holds its text");
    await page.locator("#rechargeQrStatus", { hasText: "支付成功，积分已到账" }).waitFor({ timeout: 15000 });
    assert.ok(
      platform.requests.some((r) => r.url === "/api/v1/payments/T%201%2Fx"),
      "the order number is one segment",
    );
    assert.equal(await text(page, "#platformAuthMessage"), "充值成功：+2000 积分");
    await page.locator("#rechargeQrPanel.hidden").waitFor({ state: "attached" });

    // Amounts without a rate or a least amount (the native record says 0):
    // the built-in 100 credits per yuan and 10 yuan apply.
    platform.tiers = { tiers_cents: [3000] };
    await page.click("#platformRechargeButton");
    await page.click("#platformRechargeButton");
    await page.waitForFunction(() => document.querySelectorAll("#rechargeTiers .tier-button").length === 1);
    assert.equal(await text(page, "#rechargeTiers"), "¥303000 积分");
    assert.deepEqual(await page.$eval("#rechargeCustomAmount", (e) => [e.min, e.placeholder]), [
      "10",
      "自定义金额（元，最低 10）",
    ]);
    await page.fill("#rechargeCustomAmount", "9");
    await page.click("#rechargeCreateButton");
    assert.equal(await text(page, "#platformAuthMessage"), "请选择充值档位或输入自定义金额（最低 10 元）");

    await page.click("#platformLogoutButton");
    await page.locator("#platformLoggedOutPanel:not(.hidden)").waitFor();
    assert.equal(await text(page, "#platformAccountBadge"), "未登录");
    assert.equal(await text(page, "#platformAuthMessage"), "已退出Helmwise账号");
    assert.equal(await hidden(page, "#inviteContent"), true);
    assert.equal(await hidden(page, "#inviteLoggedOutPanel"), false);
    assert.equal(await hidden(page, "#commissionContent"), true);
    assert.equal(await hidden(page, "#commissionLoginHint"), false);
    assert.deepEqual(await problems(), []);
  } finally {
    await close();
  }
});
