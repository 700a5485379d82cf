// The platform sign-in and registration forms in Chromium against the
// program's own commands (the JSON-lines harness) and a loopback platform.

import assert from "node:assert/strict";
import http from "node:http";
import { test } from "node:test";
import { openPage, startHarness, usePageAndBrowser } from "./support.mjs";

const shared = usePageAndBrowser();

const USER = { id: "u1", email: "new@x.io", name: "<b>Neo</b>", plan: "pro" };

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
      if (request.headers.authorization !== "Bearer ck-session-1") return json(401, {});
      if (request.url === "/api/v1/users/me") return json(200, USER);
      if (request.url === "/api/v1/referrals/me") return json(200, { code: "INV" });
      if (request.url === "/api/v1/usage/me") return json(200, { tokens_used: 1200, tokens_limit: 50000, balance: 300 });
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
    assert.equal(platform.requests.length, 0);

    await page.fill("#platformRegisterName", " Neo ");
    await page.fill("#platformRegisterReferral", "  ");
    await page.click("#platformRegisterButton");
    await page.locator("#platformConnectPanel:not(.hidden)").waitFor();

    assert.deepEqual(JSON.parse(platform.requests[0].body), { email: "new@x.io", name: "Neo", password: " password1" });
    assert.equal(await hidden(page, "#platformAuthPanel"), true);
    assert.equal(await text(page, "#platformConnectEmail"), "new@x.io");
    assert.equal(await text(page, "#platformConnectPlan"), "Pro");
    assert.equal(await text(page, "#platformAuthMessage"), "已登录Helmwise账号");
    assert.equal(await text(page, "#sidebarAccountPlan"), "Pro");
    assert.equal(await text(page, "#sidebarAccountUsage"), "今日 1.2K/50.0K");
    assert.equal(await text(page, "#sidebarAccountBalance"), "积分 300");
    assert.equal(await page.evaluate(() => window.__state.platformAccount.token), "ck-session-1");
    assert.equal(await page.locator("#actionToast").textContent(), "注册成功");
    assert.equal(await page.locator("#platformRegisterButton").isDisabled(), false);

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
    assert.equal(platform.requests.length, 0);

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
