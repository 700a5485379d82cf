// The Codex CLI road in Chromium against the program's own commands, for the
// ways on that must not end nowhere: "去登录" from the account and invitation
// views, opening Codex without a terminal program, the saved key used for
// the saved gateway however it is typed, and a view whose module fails to
// load while the others go on working.

import assert from "node:assert/strict";
import { test } from "node:test";
import { driveCliRoad, installCli, KEY, openOnHarness, startCliHarness, startGateway, text, visible } from "./road.mjs";
import { closeAll, installColourHelpers, openPage, stubClipboard, usePageAndBrowser } from "./support.mjs";

const shared = usePageAndBrowser();

// The CLI road's harness, with a working CLI unless `cli` is false.
function cliHarness(gateway, { cli = true } = {}) {
  const { harness, bin } = startCliHarness(gateway);
  if (cli) installCli(bin);
  return harness;
}

// Runs `body` on a page open on a CLI harness with a working CLI and its
// gateway; all three are closed after, however it ends.
async function onCliPage(body) {
  const gateway = await startGateway();
  const harness = cliHarness(gateway);
  let handle;
  try {
    handle = await openOnHarness(shared.browser.context, shared.server.url, harness);
    await body(handle);
  } finally {
    await closeAll(handle?.page, harness, gateway);
  }
}

async function visit(page, view) {
  // The account view's entry sits in a group that may be folded.
  if (view === "platform") await page.click("#sidebarAccount");
  else await page.click(`.sidebar [data-view="${view}"]`);
  await page.locator(`[data-view-panel="${view}"].active`).waitFor();
}

// The options of each start_setup the page sent, in order.
async function setupOptions(log) {
  return (await log()).filter((e) => e[0] === "invoke" && e[1] === "start_setup").map((e) => e[2].options);
}

test("去登录 opens the sign-in form from both views, also over a failed run's result", async () => {
  const gateway = await startGateway();
  // Without the CLI the run fails at once and its result stands in the setup view.
  const harness = cliHarness(gateway, { cli: false });
  // Once set, status reads wait for it.
  let statusHeld = null;
  const handle = await openPage(shared.browser.context, shared.server.url, {
    answer: async (name, args) => {
      if (name === "get_system_status" && statusHeld) await statusHeld.promise;
      return harness.call(name, args);
    },
  });
  harness.onEvent((event, payload) => handle.emit(event, payload));
  const { page, problems } = handle;
  try {
    await page.locator("#appStatusBadge", { hasText: /正常|待处理/ }).waitFor();
    await page.click("#guideCustomButton");
    await page.fill("#gatewayInput", gateway.origin);
    await page.fill("#keyInput", KEY);
    await page.click("#testRouterButton");
    await page.locator("#connectionResult.success").waitFor();
    statusHeld = {};
    statusHeld.promise = new Promise((resolve) => {
      statusHeld.resolve = resolve;
    });
    await page.click("#applyButton");
    // The run has ended and the status after it is being read: said so, not "正在设置".
    await page.locator("#progressTitle", { hasText: "正在读取最新状态…" }).waitFor({ timeout: 60000 });
    assert.equal(await text(page, "#progressKicker"), "设置已结束");
    statusHeld.resolve();
    statusHeld = null;
    await page.locator("#resultTitle", { hasText: "设置未完成" }).waitFor({ timeout: 60000 });

    for (const [view, button] of [
      ["platform", "#platformGotoLoginButton"],
      ["invite", "#inviteGotoLoginButton"],
    ]) {
      await visit(page, view);
      await page.click(button);
      await page.locator('[data-view-panel="setup"].active').waitFor();
      assert.equal(await visible(page, "#resultPanel"), false, view);
      assert.equal(await visible(page, "#platformLoginForm"), true, view);
      assert.equal(await page.evaluate(() => document.activeElement?.id), "platformLoginEmail", view);
      // Back to the result for the next view's turn: the form shows from now on.
      assert.equal(await visible(page, "#setupFormPanel"), true, view);
    }
    // The register tab chosen before gives way to the login form.
    await page.click("#platformRegisterTab");
    await visit(page, "platform");
    await page.click("#platformGotoLoginButton");
    assert.equal(await visible(page, "#platformLoginForm"), true);
    assert.equal(await visible(page, "#platformRegisterForm"), false);

    // On the account view the button keeps clear of the text above it.
    await visit(page, "platform");
    const gap = await page.evaluate(() => {
      const above = document.querySelector("#platformLoggedOutPanel > p").getBoundingClientRect();
      const button = document.querySelector("#platformGotoLoginButton").getBoundingClientRect();
      return button.top - above.bottom;
    });
    assert.ok(gap >= 8, `the gap is ${gap}px`);
    assert.deepEqual(await problems(), []);
  } finally {
    await closeAll(page, harness, gateway);
  }
});

test("a working CLI without a terminal, and the saved gateway typed another way", async () => {
  const gateway = await startGateway();
  const harness = cliHarness(gateway);
  let page;
  try {
    const handle = await driveCliRoad(shared, harness, gateway);
    const { problems, log } = handle;
    page = handle.page;
    // The final check names what it checked on this road.
    const logText = await text(page, "#logOutput");
    assert.match(logText, /\[OK\] Codex CLI verified\n/);
    assert.doesNotMatch(logText, /app package/);

    // No terminal program: what to do instead, the command apart to copy,
    // kept past a toast's time until it is closed.
    await page.click("#launchButton");
    await page.locator("#actionNotice:not(.hidden)").waitFor();
    assert.equal(await text(page, "#actionNoticeTitle"), "未找到终端程序");
    assert.equal(await text(page, "#actionNoticeText"), "请打开一个终端并运行：codex");
    assert.equal(await text(page, "#actionNoticeCommand"), "codex");
    await stubClipboard(page);
    await page.click("#actionNoticeCopyButton");
    await page.waitForFunction(() => window.__copied.length === 1);
    assert.deepEqual(await page.evaluate(() => window.__copied), ["codex"]);
    await page.waitForTimeout(3500);
    assert.equal(await visible(page, "#actionNotice"), true, "still there after a toast's time");
    await page.click("#actionNoticeCloseButton");
    assert.equal(await visible(page, "#actionNotice"), false);

    // The saved gateway typed with a trailing "/" and no key: the saved key
    // serves it, so neither the test nor the run goes out without a key
    // (this gateway refuses a request without one).
    await page.click("#resultBackButton");
    await page.fill("#gatewayInput", `${gateway.origin}/v1/`);
    await page.fill("#keyInput", "");
    await page.click("#testRouterButton");
    await page.locator("#connectionResult.success").waitFor();
    const discovered = (await log()).filter((e) => e[0] === "invoke" && e[1] === "discover_models").at(-1);
    assert.equal(discovered[2].request.useSavedKey, true);
    await page.click("#applyButton");
    await page.locator("#resultTitle", { hasText: "设置完成" }).waitFor({ timeout: 60000 });
    const runs = await setupOptions(log);
    assert.equal(runs.length, 2);
    assert.equal(runs[1].noAuth, false);
    assert.equal(runs[1].key, "");

    // The apps-and-data panel names the Codex CLI, and its disabled app
    // management shows it is disabled: a dashed edge at 3:1 or more.
    await visit(page, "diagnostics");
    await page.locator("#lifecycleState", { hasText: "边界已分离" }).waitFor();
    assert.equal(await text(page, "#officialAppManagementTitle"), "Codex CLI");
    assert.equal(
      await text(page, "#lifecycleIntro"),
      "Helmwise、Codex CLI、Codex 设置和Helmwise数据相互独立，卸载Helmwise时默认保留其余三项。",
    );
    await installColourHelpers(page);
    const edge = await page.$eval("#openOfficialAppManagementButton", (button) => {
      const c = window.__colour;
      const style = getComputedStyle(button);
      return {
        disabled: button.disabled,
        style: style.borderTopStyle,
        contrast: c.contrast(c.parse(style.borderTopColor), c.backgroundOf(button.parentElement)),
      };
    });
    assert.equal(edge.disabled, true);
    assert.equal(edge.style, "dashed");
    assert.ok(edge.contrast >= 3, `the edge's contrast is ${edge.contrast}`);

    // Without settings in use the data can be deleted: its dialog names the CLI.
    await visit(page, "overview");
    await page.click("#disconnectRouterButton");
    await page.locator("#confirmOverlay:not(.hidden)").waitFor();
    await page.click("#confirmAcceptButton");
    await page.locator("#overviewGuide:not(.hidden)").waitFor();
    await visit(page, "diagnostics");
    await page.locator("#deleteHelmwiseDataButton:not([disabled])").waitFor();
    await page.click("#deleteHelmwiseDataButton");
    await page.locator("#confirmOverlay:not(.hidden)").waitFor();
    const message = await text(page, "#confirmMessage");
    assert.match(message, /Codex CLI和非Helmwise管理的 Codex 设置不受影响/);
    assert.doesNotMatch(message, /Codex 应用/);
    await page.click("#confirmCancelButton");
    assert.deepEqual(await problems(), []);

    // After a restart the form holds only the saved model: its badge claims
    // no count beside the one the status line gives.
    await visit(page, "overview");
    await page.click("#restoreConfigButton");
    await page.locator("#confirmOverlay:not(.hidden)").waitFor();
    await page.click("#confirmAcceptButton");
    await page.locator("#overviewCurrentConfig:not(.hidden)").waitFor();
    const again = await openPage(shared.browser.context, shared.server.url, {
      answer: (name, args) => harness.call(name, args),
    });
    try {
      await again.page.locator("#appStatusBadge", { hasText: /正常|待处理/ }).waitFor();
      await visit(again.page, "setup");
      await again.page.locator("#connectionResult.success").waitFor();
      assert.equal(await text(again.page, "#connectionResultText"), "模型请求已验证，当前发现 2 个模型");
      assert.equal(await text(again.page, "#modelCountBadge"), "已连接");
      assert.deepEqual(await again.problems(), []);
    } finally {
      await again.page.close();
    }
  } finally {
    await closeAll(page, harness, gateway);
  }
});

test("the saved key's gateway is matched in its normalised form", () =>
  onCliPage(async ({ page, problems }) => {
    await page.click('.sidebar [data-view="setup"]');
    const cases = [
      // [saved gateway, typed, uses the saved key]
      ["https://gw.example.com/v1", "https://gw.example.com/v1", true],
      ["https://gw.example.com/v1", "  https://gw.example.com/v1///  ", true],
      ["https://gw.example.com/v1", "HTTPS://GW.example.com", true],
      ["https://gw.example.com/api/v1", "https://gw.example.com/api/", true],
      ["http://gw.example.com:8080/v1", "http://gw.example.com:8080", true],
      ["https://gw.example.com/V1/v1", "HTTPS://gw.example.com/V1", true],
      ["http://127.0.0.1:11434/v1", "", true],
      ["http://127.0.0.1:11434/v1", "///", true],
      ["https://gw.example.com/v1", "https://other.example.com/v1", false],
      ["https://gw.example.com/v1", "https://gw.example.com/v1?x=1", false],
      ["https://gw.example.com/v1", "https://gw.example.com/v1#", false],
      ["https://gw.example.com/v1", "gw.example.com/v1", false],
    ];
    const answers = await page.evaluate(
      async (table) => {
        const form = await import(new URL("views/setup/form.js", document.baseURI).href);
        const results = [];
        for (const [saved, typed] of table) {
          window.__state.status = {
            ...window.__state.status,
            router: { ...window.__state.status.router, gateway: saved, keyConfigured: true },
          };
          results.push([saved, typed, form.usesSavedKey(typed.trim(), "")]);
        }
        // A typed key is always the one sent.
        results.push(["(a key typed)", "", form.usesSavedKey("https://gw.example.com/v1", "sk-typed")]);
        return results;
      },
      cases.map(([saved, typed]) => [saved, typed]),
    );
    assert.deepEqual(answers, [...cases, ["(a key typed)", "", false]]);

    // An earlier lifecycle action's result line goes once a setup run starts.
    const line = await page.evaluate(() => {
      const result = document.querySelector("#lifecycleResult");
      result.textContent = "已删除Helmwise运行数据";
      result.classList.remove("hidden");
      window.__state.running = true;
      const hidden = result.classList.contains("hidden");
      window.__state.running = false;
      return hidden;
    });
    assert.equal(line, true);
    assert.deepEqual(await problems(), []);
  }));

test("themes on the CLI road: the gallery is not needed, the official look stays in force", () =>
  onCliPage(async ({ page, problems }) => {
    // The gallery's address here answers nothing.
    await visit(page, "appearance");
    await page.locator("#galleryThemeGrid", { hasText: "主题需要" }).waitFor();
    assert.equal(await text(page, "#galleryThemeGrid"), "主题需要 Codex 桌面应用，当前平台无需加载在线主题库。");
    await page.click('#appearanceView [data-theme="focus"]');
    assert.equal(await page.getAttribute('#appearanceView [data-theme="focus"]', "aria-pressed"), "true");
    assert.equal(await visible(page, "#officialInForceBadge"), true);
    assert.equal(await text(page, '#appearanceView [data-theme="official"] .theme-name'), "官方外观当前生效");
    assert.deepEqual(await problems(), []);
  }));

test("a view whose module throws on load says so in its own section; the others work", async () => {
  const gateway = await startGateway();
  const harness = cliHarness(gateway);
  const broken = "**/views/invite.js*";
  await shared.browser.context.route(broken, (route) =>
    route.fulfill({
      status: 200,
      contentType: "text/javascript; charset=utf-8",
      body: 'throw new Error("invite module broken");\nexport default {};\n',
    }),
  );
  let page;
  try {
    const handle = await driveCliRoad(shared, harness, gateway);
    page = handle.page;
    // The broken view: its own message, none of its dead controls.
    await visit(page, "invite");
    assert.equal(await text(page, "#pageTitle"), "邀请有礼");
    assert.equal(
      await text(page, '[data-view-failure="invite"]'),
      "此页面未能加载，其他页面不受影响。请重新打开Helmwise；如仍失败，请在「帮助与诊断」导出诊断。",
    );
    assert.equal(await visible(page, "#inviteGotoLoginButton"), false);

    // The others: the help view reads its plan, disconnection and restore
    // succeed in green, with their own words.
    await visit(page, "diagnostics");
    await page.locator("#repairState:not(.pending)").waitFor();
    for (const [button, accept, toast] of [
      ["#disconnectRouterButton", "断开", "已从 Codex 设置中移除模型服务"],
      ["#restoreConfigButton", "恢复", "已恢复最近一次的完整设置"],
    ]) {
      await visit(page, "overview");
      await page.click(button);
      await page.locator("#confirmOverlay:not(.hidden)").waitFor();
      assert.equal(await text(page, "#confirmAcceptButton"), accept);
      await page.click("#confirmAcceptButton");
      await page.locator("#actionToast", { hasText: toast }).waitFor();
      assert.equal(await page.getAttribute("#actionToast", "class"), "action-toast", button);
    }
    // Only the broken module's own failure was reported.
    const problems = await handle.problems();
    assert.ok(
      problems.every((p) => /invite/.test(p)),
      problems.join("\n"),
    );
  } finally {
    await shared.browser.context.unroute(broken);
    await closeAll(page, harness, gateway);
  }
});
