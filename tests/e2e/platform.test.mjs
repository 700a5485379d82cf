// The platform sign-in and registration forms in Chromium against the
// program's own commands (the JSON-lines harness) and a loopback platform.

import assert from "node:assert/strict";
import http from "node:http";
import { test } from "node:test";
import { openPage, startHarness, usePageAndBrowser } from "./support.mjs";

const shared = usePageAndBrowser();

const USER = { id: "u1", email: "new@x.io", name: "<b>Neo</b>", plan: "pro" };
const FIRST_PLAN = USER.plan;

// The maker's platform on loopback: registration and login answer a session
// for USER (a login with any other password is refused), the account reads
// answer USER with some usage. Every request is recorded.
async function startPlatform() {
  const requests = [];
  const server = http.createServer((request, response) => {
    let body = "";
    request.on("data", (chunk) => {
      body += chunk;
    });
    request.on("end", () => {
      requests.push({ method: request.method, url: request.url, authorization: request.headers.authorization, body });
      const json = (status, value) => {
        response.writeHead(status, { "Content-Type": "application/json" });
        response.end(JSON.stringify(value));
      };
      const session = { user: USER, token: { token: "ck-session-1" } };
      if (request.method === "POST" && request.url === "/api/v1/users/register") return json(200, session);
      if (request.method === "POST" && request.url === "/api/v1/users/login") {
        return JSON.parse(body).password === "password1" ? json(200, session) : json(401, { error: "密码不对" });
      }
      if (request.url === "/api/v1/plans") {
        return json(200, { plans: [
          { id: "free", name: "Free", daily_quota: 100, daily_tokens: 100000 },
          { id: "pro", name: "<i>Pro</i>", dailyQuota: -1, dailyTokens: -1, monthly_credits: 2900 },
          { id: "max", name: "Max", daily_quota: 5000, daily_tokens: 9000000, monthly_credits: 9900 },
        ] });
      }
      if (request.url === "/api/v1/recharge-tiers") return json(200, { tiers_cents: [1000, 2000], min_cents: 1000, credits_per_yuan: 100 });
      if (request.headers.authorization !== "Bearer ck-session-1") return json(401, {});
      if (request.method === "POST" && request.url === "/api/v1/plans/upgrade") {
        USER.plan = JSON.parse(body).plan;
        return json(200, { user: USER, balance: 100, charged: 9900 });
      }
      if (request.method === "POST" && request.url === "/api/v1/payments") {
        const cents = JSON.parse(body).amount_cents;
        return json(200, { out_trade_no: "T 1/x", code_url: "weixin://wxpay/bizpayurl?pr=road", amount_cents: cents,
          credits: cents, status: "pending" });
      }
      if (request.method === "GET" && request.url.startsWith("/api/v1/payments/")) {
        const paid = requests.filter((r) => r.url.startsWith("/api/v1/payments/")).length >= 2;
        return json(200, { out_trade_no: "T 1/x", amount_cents: 2000, credits: 2000, status: paid ? "paid" : "pending" });
      }
      if (request.url === "/api/v1/users/me") return json(200, USER);
      if (request.url === "/api/v1/referrals/me") {
        return json(200, { code: " INV ", invitee_count: 2, rebate_rate: 0.15, pending_amount_cents: 75,
          settled_amount_cents: 150000, invitees: [
            { id: "u7", name: "<b>Ann</b>", email: "ann@x.io", plan: "pro", created_at: "2026-12-01T08:00:00Z" },
            { id: "u8", email: "", plan: "" },
          ], commissions: [
            { invitee_id: "u7", recharge_amount_cents: 1000000, amount_cents: 150000, status: "settled",
              created_at: "2026-12-02T08:00:00Z" },
            { invitee_id: "<i>u9</i>", recharge_amount_cents: 500, amount_cents: 75, status: "SETTLED" },
            { recharge_amount_cents: 1, amount_cents: 0, status: "pending" },
          ] });
      }
      if (request.url === "/api/v1/usage/me") {
        return json(200, { used: 3, limit: 3, tokens_used: 1200, tokens_limit: 50000, balance: 12345,
          models: [{ model: "<b>m</b>", requests: 3, input_tokens: 1000, output_tokens: 200 }] });
      }
      return json(404, { error: "not found" });
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

async function openOnPlatform() {
  const platform = await startPlatform();
  const harness = startHarness({ env: () => ({ HELMWISE_PLATFORM_API_BASE: platform.origin }) });
  const handle = await openPage(shared.browser.context, shared.server.url, { answer: (name, args) => harness.call(name, args) });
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
      items.map((li) => [...li.children].map((c) => c.textContent)));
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
      items.map((li) => [...li.children].map((c) => c.textContent)));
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
    await page.waitForFunction(() => window.__e2e.log.filter((e) => e[1] === "get_platform_account_status").length >= 3);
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
    assert.deepEqual(platform.requests.filter((r) => r.url === "/api/v1/users/login").map((r) => JSON.parse(r.body)),
      [{ email: "new@x.io", password: "wrong-one" }, { email: "new@x.io", password: "password1" }]);

    // Signing out forgets the session; the forms come back.
    await page.evaluate(async () => (await import(new URL("views/platform.js", document.baseURI).href)).platformLogout());
    await page.locator("#platformAuthPanel:not(.hidden)").waitFor();
    assert.equal(await text(page, "#platformAuthMessage"), "已退出Helmwise账号");
    assert.equal(await text(page, "#sidebarAccountUsage"), "未登录");
    assert.deepEqual(await problems(), []);
  } finally {
    await close();
  }
});

test("the account view: profile, usage, plans and an upgrade, a top-up with its QR code, sign-out", async () => {
  USER.plan = FIRST_PLAN;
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
      items.map((c) => [c.className, c.querySelector(".plan-name").textContent, c.querySelector(".plan-allowance").textContent,
        c.querySelector(".plan-price").textContent, c.querySelector("button").textContent, c.querySelector("button").disabled]));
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
    assert.deepEqual(JSON.parse(platform.requests.find((r) => r.url === "/api/v1/plans/upgrade").body), { plan: "max" });

    // A top-up: the platform's amounts, an order, its QR code, the payment.
    await page.click("#platformRechargeButton");
    // The built-in amounts show at once; the platform's two replace them.
    await page.waitForFunction(() => document.querySelectorAll("#rechargeTiers .tier-button").length === 2);
    assert.deepEqual(await page.$$eval("#rechargeTiers .tier-button", (b) => b.map((x) => x.textContent)),
      ["¥101000 积分", "¥202000 积分"]);
    await page.fill("#rechargeCustomAmount", "9.99");
    await page.click("#rechargeCreateButton");
    assert.equal(await text(page, "#platformAuthMessage"), "请选择充值档位或输入自定义金额（最低 10 元）");
    await page.locator("#rechargeTiers .tier-button").nth(1).click();
    assert.equal(await page.inputValue("#rechargeCustomAmount"), "", "choosing an amount empties the field");
    await page.click("#rechargeCreateButton");
    await page.locator("#rechargeQrPanel:not(.hidden)").waitFor();
    assert.equal(await text(page, "#rechargeQrDesc"), "¥20.00 → 2000 积分");
    assert.deepEqual(JSON.parse(platform.requests.find((r) => r.url === "/api/v1/payments").body), { amount_cents: 2000 });
    const svg = await page.locator("#rechargeQrBox").innerHTML();
    assert.match(svg, /^<svg [^>]*width="\d+"/);
    assert.ok(!svg.includes("weixin"), "the QR code's markup never holds its text");
    await page.locator("#rechargeQrStatus", { hasText: "支付成功，积分已到账" }).waitFor({ timeout: 15000 });
    assert.ok(platform.requests.some((r) => r.url === "/api/v1/payments/T%201%2Fx"), "the order number is one segment");
    assert.equal(await text(page, "#platformAuthMessage"), "充值成功：+2000 积分");
    await page.locator("#rechargeQrPanel.hidden").waitFor({ state: "attached" });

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
