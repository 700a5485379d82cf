// The local Codex view in Chromium against the program's own dispatcher, with
// a fixture Codex home and a fake account service on loopback.

import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { test } from "node:test";
import { openPage, startHarness, usePageAndBrowser } from "./support.mjs";

const shared = usePageAndBrowser();

const base64url = (text) => Buffer.from(text).toString("base64url");
const jwt = (claims) => `h.${base64url(JSON.stringify(claims))}.s`;

// Outside texts that must stay text on the page.
const EMAIL = "<b>ann</b>@example.com";
const THREAD = "<img src=x onerror=window.__pwned=1>";

function writeCodexHome(home) {
  const codex = path.join(home, ".codex");
  fs.mkdirSync(path.join(codex, "sessions", "2026", "01", "30"), { recursive: true });
  fs.writeFileSync(path.join(codex, "sessions", "2026", "01", "30", "rollout-1.jsonl"), "{}\n");
  fs.writeFileSync(path.join(codex, "sessions", "2026", "01", "30", "rollout-2.jsonl"), "{}\n");
  fs.writeFileSync(
    path.join(codex, "session_index.jsonl"),
    `${JSON.stringify({ id: "t-1", thread_name: THREAD, updated_at: "2026-01-30T10:00:00Z" })}\n`,
  );
  const idToken = jwt({
    email: EMAIL,
    name: "Ann",
    exp: Math.floor(Date.now() / 1000) + 86400,
    "https://api.openai.com/auth": { chatgpt_plan_type: "plus", chatgpt_account_id: "acct-1" },
  });
  fs.writeFileSync(
    path.join(codex, "auth.json"),
    JSON.stringify({
      auth_mode: "chatgpt",
      tokens: { id_token: idToken, access_token: "at-page-secret", refresh_token: "rt-page-secret" },
    }),
  );
}

// The account service and the token endpoint: each answers what the test set last.
async function startAccountService() {
  const replies = { usage: [200, {}], token: [400, {}] };
  const server = http.createServer((request, response) => {
    request.resume();
    const [status, body] = request.url.endsWith("/wham/usage") ? replies.usage : replies.token;
    response.writeHead(status, { "Content-Type": "application/json" });
    response.end(JSON.stringify(body));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  return { url, replies, close: () => new Promise((resolve) => server.close(resolve)) };
}

const USAGE = {
  rate_limit: {
    allowed: true,
    limit_reached: false,
    primary_window: { used_percent: 42.5, limit_window_seconds: 18000, reset_at: 1769850000 },
  },
  credits: { has_credits: true, unlimited: false, balance: "12.50" },
};

async function until(page, predicate, arg) {
  const deadline = Date.now() + 15000;
  while (!(await page.evaluate(predicate, arg))) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${predicate}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

const text = (page, selector) => page.locator(selector).textContent();
const badge = (page, selector) =>
  page.$eval(selector, (e) => [e.textContent, e.className.replace("status-badge ", "")]);

test("the local Codex view: status, connectivity, import and an expired login", async () => {
  const service = await startAccountService();
  const harness = startHarness({
    env: () => ({
      HELMWISE_ACCOUNT_API_BASE: `${service.url}/backend-api`,
      CODEX_REFRESH_TOKEN_URL_OVERRIDE: `${service.url}/oauth/token`,
    }),
  });
  writeCodexHome(harness.home);
  const { page, problems } = await openPage(shared.browser.context, shared.server.url, {
    answer: (name, args) => harness.call(name, args),
  });
  try {
    await page.evaluate(() => window.__frame.navigate("account"));
    await until(page, () => document.querySelector("#accountLoginBadge").textContent === "已登录");
    await until(page, () => document.querySelector("#accountConnectivityBadge").textContent === "正常");

    // The status as read from the fixture home.
    assert.equal(await text(page, "#accountStatusTitle"), `当前 Codex 账号：${EMAIL}`);
    assert.equal(await text(page, "#accountAuthMode"), "Codex 账号");
    assert.equal(await text(page, "#accountEmail"), EMAIL);
    assert.equal(await page.locator("#accountEmail b").count(), 0, "an e-mail is text, not markup");
    assert.equal(await text(page, "#accountPlan"), "Codex Plus");
    assert.equal(await text(page, "#accountId"), "acct-1");
    assert.deepEqual(await badge(page, "#localDataBadge"), ["2 个会话", "success"]);
    assert.equal(await text(page, "#localArchivedCount"), "无");
    assert.equal(await text(page, "#recentThreadList > li > span:first-child"), THREAD);
    assert.equal(await page.locator("#recentThreadList img").count(), 0);
    assert.equal(await page.getAttribute("#recentThreadList > li > span:first-child", "title"), "t-1");
    assert.equal(await page.locator("#recentThreadEmpty").isVisible(), false);
    assert.deepEqual(await badge(page, "#accountUsageBadge"), ["未导入", "neutral"]);
    assert.equal(await text(page, "#primaryWindowReset"), "导入后显示重置时间");
    assert.equal(await page.locator("#secondaryWindowRow").isVisible(), false);
    assert.equal(await text(page, "#accountSnapshotTime"), "尚未导入");
    assert.equal(await text(page, "#importAccountLabel"), "导入到本地");
    assert.equal(await page.isDisabled("#importAccountButton"), false);

    // Both services answered (the token endpoint with 400, still reachable), directly on loopback.
    assert.match(await text(page, "#accountUsageEndpointState"), /^正常（127\.0\.0\.1） · \d+ms$/);
    assert.equal(await page.getAttribute("#accountAuthEndpointState", "title"), "服务可达（HTTP 400）");

    // Import: the usage comes along and the button offers a re-import.
    service.replies.usage = [200, USAGE];
    await page.click("#importAccountButton");
    await until(page, () => document.querySelector("#importAccountLabel").textContent === "重新导入");
    assert.equal(await text(page, "#accountStatusDetail"), "已把当前账号信息导入到本地");
    assert.deepEqual(await badge(page, "#accountUsageBadge"), ["正常", "success"]);
    assert.equal(await text(page, "#primaryWindowPercent"), "已用 43%");
    assert.match(await text(page, "#primaryWindowReset"), /^预计 .+ 重置（窗口 5 小时）$/);
    assert.equal(await page.locator("#secondaryWindowRow").isVisible(), false);
    assert.equal(await text(page, "#accountCreditsText"), "剩余额度：12.50");
    assert.notEqual(await text(page, "#accountSnapshotTime"), "尚未导入");
    assert.equal(await page.isDisabled("#importAccountButton"), false);

    // An expired login: the usage service and the token endpoint both refuse.
    service.replies.usage = [401, {}];
    service.replies.token = [401, {}];
    await page.click("#importAccountButton");
    await until(page, () => document.querySelector("#accountStatusTitle").textContent === "导入未完成");
    assert.notEqual(await text(page, "#accountStatusDetail"), "");
    assert.equal(await text(page, "#importAccountLabel"), "重新导入");
    assert.equal(await page.isDisabled("#importAccountButton"), false);
    const shown = await page.evaluate(() => document.body.innerText);
    assert.equal(shown.includes("page-secret"), false, "no token reaches the page");
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(await problems(), []);
  } finally {
    await page.close();
    await harness.close();
    await service.close();
  }
});
