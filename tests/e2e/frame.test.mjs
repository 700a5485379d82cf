// The page's frame in Chromium with a scripted stand-in for the native side:
// preview mode, failure texts, toast and dialog timing, navigation, outside
// texts, the focus refresh, the narrow layout and the keyboard's focus ring.

import assert from "node:assert/strict";
import { test } from "node:test";
import { errorContract, fail, installColourHelpers, ok, openPage, refuseAll, usePageAndBrowser } from "./support.mjs";

const shared = usePageAndBrowser();

async function open(options) {
  return openPage(shared.browser.context, shared.server.url, options);
}

const text = (page, selector) => page.locator(selector).textContent();

test("without a complete bridge the page is a preview that calls nothing", async (t) => {
  const cases = [
    ["no bridge object", { withInvoke: false, withListen: false }],
    ["bridge without listen", { withInvoke: true, withListen: false }],
    ["bridge without invoke", { withInvoke: false, withListen: true }],
  ];
  for (const [name, bridge] of cases) {
    await t.test(name, async () => {
      const { page, log, problems } = await open(bridge);
      await page.locator("#offlineBanner").waitFor();
      assert.equal(await text(page, "#offlineBanner"), "当前是界面预览。请从 Helmwise桌面程序打开以读取系统状态。");
      for (const id of ["#overviewAction", "#applyButton", "#testRouterButton"]) {
        assert.equal(await page.locator(id).isDisabled(), true, `${id} disabled`);
      }
      assert.equal(await page.getAttribute("#readinessPanel", "class"), "readiness-panel attention");
      assert.equal(await text(page, "#readinessTitle"), "请从桌面程序打开");
      assert.equal(await text(page, "#readinessText"), "当前页面只显示界面预览，无法读取系统状态。");
      assert.equal(await text(page, "#overviewAction"), "不可用");

      // Every view's reads and the focus refresh return at once.
      for (const view of ["setup", "invite", "appearance", "diagnostics", "overview"]) {
        await page.click(`.sidebar [data-view="${view}"]`);
      }
      await page.click("#accountNavToggle");
      await page.click('.sidebar [data-view="account"]');
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      assert.equal(await text(page, "#accountStatusTitle"), "界面预览模式");
      assert.equal(await text(page, "#platformAuthMessage"), "请从 Helmwise桌面程序打开以使用Helmwise账号。");

      assert.deepEqual(await log(), []);
      assert.deepEqual(await problems(), []);
      await page.close();
    });
  }
});

test("friendlyError, errorEnvelope and errorCode turn any failure into one line", async () => {
  const { page, problems } = await open();
  const contract = (fields) => errorContract(fields);
  const cases = [
    [
      "title and message",
      contract({ title: "模型服务不可用", message: "连接超时" }),
      "模型服务不可用：连接超时",
      "LEGACY_UNCLASSIFIED",
    ],
    [
      "title equal to message",
      contract({ code: "ROUTER_TIMEOUT", title: "连接超时", message: "连接超时" }),
      "连接超时",
      "ROUTER_TIMEOUT",
    ],
    ["only a title", contract({ title: "读取失败", message: "" }), "读取失败", "LEGACY_UNCLASSIFIED"],
    [
      "neither title nor message",
      contract({ code: "ROUTER_TIMEOUT", title: "", message: "" }),
      "操作未完成（ROUTER_TIMEOUT）",
      "ROUTER_TIMEOUT",
    ],
    [
      "contract under message",
      { message: contract({ code: "OPERATION_BUSY", title: "正在处理", message: "请稍候" }) },
      "正在处理：请稍候",
      "OPERATION_BUSY",
    ],
    ["contract as JSON text", JSON.stringify(contract({ code: "X_Y", title: "甲", message: "乙" })), "甲：乙", "X_Y"],
    [
      "contract as JSON text under message",
      { message: JSON.stringify(contract({ title: "甲", message: "乙" })) },
      "甲：乙",
      "LEGACY_UNCLASSIFIED",
    ],
    [
      "object without schemaVersion is not a contract",
      { code: "ROUTER_TIMEOUT", title: "甲", message: "乙" },
      "乙",
      "LEGACY_UNCLASSIFIED",
    ],
    [
      "JSON text without schemaVersion stays text",
      '{"code":"A","message":"m"}',
      '{"code":"A","message":"m"}',
      "LEGACY_UNCLASSIFIED",
    ],
    [
      "framework refusal",
      "command get_system_status not found",
      "command get_system_status not found",
      "LEGACY_UNCLASSIFIED",
    ],
    [
      "Error prefix and transport group",
      "Error:  request failed: Transport(tcp connect error: refused) after 3 tries",
      "request failed: 连接失败 after 3 tries",
      "LEGACY_UNCLASSIFIED",
    ],
    [
      "prefix in other case, unclosed group kept",
      { message: "ERROR: Transport(reset" },
      "Transport(reset",
      "LEGACY_UNCLASSIFIED",
    ],
    [
      "bearer tokens in any case",
      "401 for bearer sk-abc.DEF_123 and Bearer xyz",
      "401 for Bearer [redacted] and Bearer [redacted]",
      "LEGACY_UNCLASSIFIED",
    ],
    ["null", null, "未知错误", "LEGACY_UNCLASSIFIED"],
  ];
  const results = await page.evaluate(
    (inputs) => inputs.map((input) => [window.__shared.friendlyError(input), window.__shared.errorCode(input)]),
    cases.map((c) => c[1]),
  );
  cases.forEach(([name, , message, code], i) => {
    assert.deepEqual(results[i], [message, code], name);
  });
  const undefinedResult = await page.evaluate(() => window.__shared.friendlyError(undefined));
  assert.equal(undefinedResult, "未知错误");
  assert.deepEqual(await problems(), []);
  await page.close();
});

test("formatting helpers and escapeHtml", async () => {
  const { page } = await open();
  const cases = [
    ["formatBytes", [undefined], "0 B"],
    ["formatBytes", [1023], "1023 B"],
    ["formatBytes", [1536], "1.5 KB"],
    ["formatBytes", [5 * 1024 ** 2], "5.0 MB"],
    ["formatBytes", [3.25 * 1024 ** 3], "3.3 GB"],
    ["formatTokenCount", [999], "999"],
    ["formatTokenCount", [12345], "12.3K"],
    ["formatTokenCount", [2500000], "2.50M"],
    ["formatTokenCount", ["12345"], "0"],
    ["formatPlatformAmount", [1234], "¥12.34"],
    ["formatPlatformAmount", [null], "¥0.00"],
    ["formatTimestamp", [""], ""],
    ["formatTimestamp", ["not a date"], "not a date"],
    ["formatTimestamp", ["2026-01-02T03:04:05Z"], "2026/01/02 11:04:05"],
    ["formatAccountTime", [null], "未知"],
    ["formatAccountTime", ["昨天"], "昨天"],
    ["formatAccountTime", ["2026-01-02T15:04:05Z"], "2026/1/2 23:04:05"],
    ["formatArchitecture", ["aarch64"], "ARM64"],
    ["formatArchitecture", ["arm64"], "ARM64"],
    ["formatArchitecture", ["x86_64"], "x64"],
    ["formatArchitecture", ["x64"], "x64"],
    ["formatArchitecture", ["riscv64"], "riscv64"],
    ["formatArchitecture", [""], "未知架构"],
    ["escapeHtml", [`<a href="x">'&'</a>`], "&#60;a href=&#34;x&#34;&#62;&#39;&#38;&#39;&#60;/a&#62;"],
    ["escapeHtml", [null], ""],
    ["escapeHtml", [undefined], ""],
    ["escapeHtml", [0], "0"],
  ];
  const results = await page.evaluate(
    (inputs) => inputs.map(([name, args]) => window.__shared[name](...args)),
    cases.map(([name, args]) => [name, args]),
  );
  cases.forEach(([name, args, expected], i) => assert.equal(results[i], expected, `${name}(${JSON.stringify(args)})`));
  await page.close();
});

test("a toast stays three seconds after the last one and a new one replaces it", async () => {
  const { page, problems } = await open({ clock: new Date("2026-03-01T08:00:00Z") });
  const toast = page.locator("#actionToast");
  await page.evaluate(() => window.__shared.showToast("已保存"));
  assert.equal(await toast.textContent(), "已保存");
  assert.equal(await toast.getAttribute("class"), "action-toast");

  await page.clock.runFor(1000);
  await page.evaluate(() => window.__shared.showToast("<b>保存失败</b>", true));
  assert.equal(await toast.textContent(), "<b>保存失败</b>");
  assert.equal(await toast.getAttribute("class"), "action-toast error");

  await page.clock.runFor(2999);
  assert.equal(await toast.textContent(), "<b>保存失败</b>", "the first toast's timer no longer hides it");
  await page.clock.runFor(1);
  assert.equal(await toast.textContent(), "");
  assert.deepEqual(await problems(), []);
  await page.close();
});

test("a confirmation resolves once, by accept, cancel, backdrop or Escape, and hands the focus back", async (t) => {
  const { page, problems } = await open({ clock: new Date("2026-03-01T08:00:00Z") });
  const overlay = page.locator("#confirmOverlay");
  const trigger = '.sidebar [data-view="setup"]';
  const focused = () => page.evaluate(() => document.activeElement?.id || document.activeElement?.dataset?.view || "");
  const ask = (options) =>
    page.evaluate((o) => {
      window.__answer = undefined;
      window.__shared.requestConfirmation(o).then((value) => {
        window.__answer = value;
      });
    }, options);
  const answer = () => page.evaluate(() => window.__answer);

  const ways = [
    ["accept", () => page.click("#confirmAcceptButton"), true],
    ["cancel", () => page.click("#confirmCancelButton"), false],
    ["backdrop", () => page.mouse.click(8, 8), false],
    ["Escape", () => page.keyboard.press("Escape"), false],
  ];
  for (const [name, act, expected] of ways) {
    await t.test(name, async () => {
      await page.focus(trigger);
      await ask({ title: "删除数据？", message: "<b>不可撤销</b>", confirmLabel: "删除", danger: true });
      assert.equal(await overlay.isVisible(), true);
      assert.equal(await text(page, "#confirmTitle"), "删除数据？");
      assert.equal(await text(page, "#confirmMessage"), "<b>不可撤销</b>");
      assert.equal(await text(page, "#confirmAcceptButton"), "删除");
      assert.match(await page.getAttribute("#confirmAcceptButton", "class"), /\bdanger\b/);
      assert.match(await page.getAttribute("#confirmIcon", "class"), /\bdanger\b/);
      assert.equal(await focused(), "setup", "the dialog takes the focus only on the next turn");
      await page.clock.runFor(1);
      assert.equal(await focused(), "confirmCancelButton", "a dangerous action starts on cancel");

      await page.click(".confirm-dialog h2"); // inside the dialog: not a refusal
      assert.equal(await answer(), undefined);

      await act();
      assert.equal(await answer(), expected);
      assert.equal(await overlay.isVisible(), false);
      await page.clock.runFor(1);
      assert.equal(await focused(), "setup");
    });
  }

  await t.test("a second confirmation refuses the first", async () => {
    await page.focus(trigger);
    await page.evaluate(() => {
      window.__answers = [];
      window.__shared
        .requestConfirmation({ title: "第一个", message: "a" })
        .then((v) => window.__answers.push(["first", v]));
    });
    await page.clock.runFor(1);
    await page.evaluate(() => {
      window.__shared
        .requestConfirmation({ title: "第二个", message: "b" })
        .then((v) => window.__answers.push(["second", v]));
    });
    assert.deepEqual(await page.evaluate(() => window.__answers), [["first", false]]);
    assert.equal(await text(page, "#confirmTitle"), "第二个");
    assert.equal(await text(page, "#confirmAcceptButton"), "确认");
    assert.doesNotMatch(await page.getAttribute("#confirmAcceptButton", "class"), /\bdanger\b/);
    await page.clock.runFor(1);
    assert.equal(await focused(), "confirmAcceptButton", "any other starts on accept");
    await page.click("#confirmAcceptButton");
    assert.deepEqual(await page.evaluate(() => window.__answers), [
      ["first", false],
      ["second", true],
    ]);
    await page.clock.runFor(1);
    assert.equal(await focused(), "setup", "focus returns to where the first dialog was opened from");
  });
  assert.deepEqual(await problems(), []);
  await page.close();
});

// What the page's --focus-ring resolves to, as a computed box-shadow.
const tokenRing = (page) =>
  page.evaluate(() => {
    const probe = document.createElement("div");
    probe.style.boxShadow = "var(--focus-ring)";
    document.body.append(probe);
    const ring = getComputedStyle(probe).boxShadow;
    probe.remove();
    return ring;
  });

test("while the dialog is open Tab goes round its own buttons, and after it the focus goes back", async (t) => {
  const { page, problems } = await open({ clock: new Date("2026-03-01T08:00:00Z") });
  const ring = await tokenRing(page);
  const trigger = '.sidebar [data-view="setup"]';
  const focused = () =>
    page.evaluate(() => {
      const element = document.activeElement;
      return [element?.id || element?.dataset?.view || element?.tagName, getComputedStyle(element).boxShadow];
    });
  const CANCEL = "confirmCancelButton";
  const ACCEPT = "confirmAcceptButton";
  // [name, what happens once the dialog is open, keys, where the focus is after each key, danger]
  const cases = [
    [
      "a dangerous action starts on cancel; Tab moves to accept and wraps",
      "focused",
      ["Tab", "Tab", "Shift+Tab"],
      [ACCEPT, CANCEL, ACCEPT],
      true,
    ],
    [
      "Tab from the accept button wraps to the first",
      "focused",
      ["Tab", "Tab", "Tab", "Tab", "Tab"],
      [CANCEL, ACCEPT, CANCEL, ACCEPT, CANCEL],
    ],
    [
      "Shift+Tab wraps from the first to the last",
      "focused",
      ["Shift+Tab", "Shift+Tab", "Shift+Tab"],
      [CANCEL, ACCEPT, CANCEL],
    ],
    ["Tab and Shift+Tab mixed", "focused", ["Tab", "Shift+Tab", "Shift+Tab", "Tab"], [CANCEL, ACCEPT, CANCEL, ACCEPT]],
    ["before the dialog has taken the focus, Tab enters it", "not yet focused", ["Tab", "Tab"], [CANCEL, ACCEPT]],
    ["before the dialog has taken the focus, Shift+Tab enters it", "not yet focused", ["Shift+Tab"], [ACCEPT]],
    ["after a click on its text, Tab enters at the first", "text clicked", ["Tab", "Tab"], [CANCEL, ACCEPT]],
    ["after a click on its text, Shift+Tab enters at the last", "text clicked", ["Shift+Tab"], [ACCEPT]],
  ];
  for (const [name, start, keys, expected, danger = false] of cases) {
    await t.test(name, async () => {
      await page.focus(trigger);
      await page.evaluate((d) => {
        window.__answer = undefined;
        window.__shared.requestConfirmation({ title: "继续？", message: "可撤销", danger: d }).then((value) => {
          window.__answer = value;
        });
      }, danger);
      if (start !== "not yet focused") await page.clock.runFor(1);
      if (start === "text clicked") {
        await page.click("#confirmMessage");
        assert.equal((await focused())[0], "BODY");
      }
      const seen = [];
      for (const key of keys) {
        await page.keyboard.press(key);
        seen.push(await focused());
      }
      assert.deepEqual(
        seen.map(([id]) => id),
        expected,
      );
      for (const [id, shadow] of seen) assert.equal(shadow, ring, `${id} shows the focus ring`);
      assert.equal(await page.evaluate(() => window.__answer), undefined, "Tab answers nothing");

      await page.keyboard.press("Escape");
      assert.equal(await page.evaluate(() => window.__answer), false);
      await page.clock.runFor(1);
      assert.equal((await focused())[0], "setup", "the focus goes back to where the dialog was opened from");
      await page.keyboard.press("Tab");
      assert.equal((await focused())[0], "invite", "with the dialog closed Tab moves on through the page");
    });
  }
  assert.deepEqual(await problems(), []);
  await page.close();
});

// A status that is read successfully but is not ready: enough for the help
// view to start its own reads.
const notReadyStatus = {
  schemaVersion: 1,
  overall: "action_required",
  app: { installed: true, state: "installed" },
  config: { present: false },
  router: { reachable: false },
};

test("navigation switches panel, entry, title and top-bar actions and starts each view's reads", async (t) => {
  const answer = (name, args) => (name === "get_system_status" ? ok(notReadyStatus) : refuseAll(name, args));
  const { page, invoked, waitForCall, problems } = await open({ answer });
  // The successful status read goes on to the repair plan and the health confirmation.
  await waitForCall("confirm_helmwise_update_health");
  // Each view's copy comes from its own module, whose id is its file's name.
  const views = await page.evaluate(
    async (ids) => {
      const copies = {};
      for (const id of ids) {
        const view = (await import(new URL(`views/${id}.js`, document.baseURI).href)).default;
        copies[id] = { id: view.id, ...view.copy };
      }
      return copies;
    },
    ["overview", "setup", "invite", "platform", "account", "appearance", "diagnostics"],
  );

  const expectedReads = {
    overview: [],
    setup: ["get_platform_account_status"],
    invite: ["get_platform_account_status"],
    platform: ["get_platform_account_status"],
    account: ["get_codex_account_status", "check_codex_connectivity"],
    appearance: ["get_appearance_status", "list_preset_themes", "list_gallery_themes"],
    diagnostics: ["get_repair_plan", "get_lifecycle_status", "get_helmwise_update_status"],
  };
  for (const [view, reads] of Object.entries(expectedReads)) {
    await t.test(view, async () => {
      const before = (await invoked()).length;
      await page.evaluate((v) => window.__frame.navigate(v), view);
      assert.deepEqual((await invoked()).slice(before), reads);
      assert.equal(views[view].id, view);
      assert.equal(await text(page, "#pageTitle"), views[view].title);
      assert.equal(await text(page, "#pageSubtitle"), views[view].subtitle);
      assert.deepEqual(await page.$$eval(".view.active", (panels) => panels.map((p) => p.dataset.viewPanel)), [view]);
      assert.deepEqual(await page.$$eval(".sidebar .active", (entries) => entries.map((e) => e.dataset.view)), [view]);
      const accountView = view === "platform" || view === "account";
      assert.equal(await page.locator("#accountNavGroup.has-active").count(), accountView ? 1 : 0);
      if (accountView) assert.equal(await page.getAttribute("#accountNavToggle", "aria-expanded"), "true");
      assert.equal(await page.locator("#applyButton").isVisible(), view === "setup");
      assert.equal(await page.locator("#applyAppearanceButton").isVisible(), view === "appearance");
    });
  }

  await t.test("the account group", async () => {
    await page.click('.sidebar [data-view="invite"]');
    await page.evaluate(() => window.__frame.setAccountNavOpen(false));

    await page.click("#accountNavToggle");
    assert.equal(await page.getAttribute("#accountNavToggle", "aria-expanded"), "true");
    assert.equal(
      await page.locator("#platformView").isVisible(),
      true,
      "opening from the invite view shows the platform view",
    );

    await page.click("#accountNavToggle");
    assert.equal(await page.getAttribute("#accountNavToggle", "aria-expanded"), "false");
    assert.equal(await page.locator("#platformView").isVisible(), true, "folding keeps the view");
    assert.equal(await page.locator('.sidebar [data-view="platform"]').isVisible(), false);
    const look = (selector) =>
      page.$eval(selector, (e) => [getComputedStyle(e).borderTopColor, getComputedStyle(e).fontWeight]);
    assert.deepEqual(
      await look("#accountNavToggle"),
      await look('.sidebar [data-view="platform"].active'),
      "a folded group holding the view is drawn as active",
    );

    await page.click('.sidebar [data-view="diagnostics"]');
    await page.click("#sidebarAccount");
    assert.equal(await page.locator("#platformView").isVisible(), true, "the account card leads to the platform view");
  });
  assert.deepEqual(await problems(), []);
  await page.close();
});

test("while a setup run is in progress only the setup entry navigates", async () => {
  const { page, invoked, problems } = await open();
  await page.locator("#helmwiseUpdateState", { hasText: "检查失败" }).waitFor({ state: "attached" });
  await page.evaluate(() => {
    window.__state.running = true;
    window.__frame.setUiRunning(true);
    window.__frame.navigate("setup");
  });
  const disabled = await page.$$eval(".sidebar button", (buttons) =>
    buttons.map((b) => [b.dataset.view || b.id, b.disabled]),
  );
  for (const [name, isDisabled] of disabled) assert.equal(isDisabled, name !== "setup", `${name} disabled`);
  assert.equal(await page.locator("#applyButton").isVisible(), false, "no second start while running");
  assert.equal(await text(page, "#helmwiseUpdateState"), "检查失败", "the update panel keeps its failure");

  const before = (await invoked()).length;
  for (const selector of [
    '[data-view="overview"]',
    '[data-view="invite"]',
    '[data-view="appearance"]',
    '[data-view="diagnostics"]',
    "#accountNavToggle",
    "#sidebarAccount",
  ]) {
    await page.click(`.sidebar ${selector}`, { force: true });
  }
  for (const view of ["overview", "platform", "account", "diagnostics"]) {
    await page.evaluate((v) => window.__frame.navigate(v), view);
  }
  assert.equal(await page.locator("#setupView").isVisible(), true);
  assert.equal(await text(page, "#pageTitle"), "模型接入");
  assert.deepEqual((await invoked()).slice(before), [], "refused navigation starts no reads");

  await page.evaluate(() => {
    window.__state.running = false;
    window.__frame.setUiRunning(false);
  });
  await page.click('.sidebar [data-view="overview"]');
  assert.equal(await page.locator("#overviewView").isVisible(), true);
  assert.deepEqual(await problems(), []);
  await page.close();
});

test("texts from the native side and the outside world are shown as text, never as markup", async () => {
  const markup = (n) => `<img src="x" onerror="window.__pwned=${n}"><b>粗体${n}</b>`;
  const answers = {
    get_system_status: fail(errorContract({ title: markup(1), message: "<script>window.__pwned=9</script>" })),
    get_appearance_status: fail(markup(2)),
    list_preset_themes: fail(errorContract({ title: "", message: markup(3) })),
    list_gallery_themes: fail(`Error: ${markup(4)}`),
    get_platform_account_status: ok({
      loggedIn: true,
      message: markup(5),
      profile: { plan: "<u>team</u>" },
      usage: { tokensUsed: 1500, tokensLimit: -1, balance: 12345 },
    }),
    get_helmwise_update_status: ok({ phase: "failed", currentVersion: "<em>1.0</em>", blockerMessage: markup(6) }),
    get_codex_account_status: ok({ loginState: "chatgpt", profile: { email: markup(7) }, message: "<i>ok</i>" }),
    check_codex_connectivity: ok({
      overall: "partial",
      message: markup(8),
      usageEndpoint: { state: "geo_blocked", host: "<h1>h</h1>", latencyMs: 42, detail: markup(10) },
    }),
  };
  const { page, emit, problems } = await open({ answer: (name) => answers[name] ?? refuseAll(name) });
  await page.locator("#readinessTitle", { hasText: "状态检查失败" }).waitFor();
  await page.click('.sidebar [data-view="appearance"]');
  await page.locator("#galleryThemeGrid .art-grid-note").waitFor();
  await page.click("#accountNavToggle");
  await page.click('.sidebar [data-view="account"]');
  await page.locator("#accountConnectivityBadge", { hasText: "部分异常" }).waitFor();
  await page.click('.sidebar [data-view="setup"]');
  await emit("helmwise-update-status", {
    phase: "downloading",
    currentVersion: "<em>2.0</em>",
    availableVersion: markup(11),
  });

  const shown = {
    "#readinessText": `${markup(1)}：<script>window.__pwned=9</script>`,
    "#appearanceMessage": markup(2),
    "#presetThemeGrid .art-grid-note": markup(3),
    "#galleryThemeGrid .art-grid-note": `${markup(4)}，可点击右上角“刷新”重试。`,
    "#platformAuthMessage": markup(5),
    "#sidebarAccountPlan": "<u>team</u>",
    "#sidebarAccountUsage": "今日 1.5K/不限",
    "#sidebarAccountBalance": "积分 12.3K",
    "#versionLabel": "Helmwise <em>2.0</em>",
    "#helmwiseUpdateState": "下载中",
    "#helmwiseUpdateDetail": `正在下载 ${markup(11)}。`,
    "#accountStatusTitle": `当前 Codex 账号：${markup(7)}`,
    "#accountConnectivityHint": markup(8),
    "#accountUsageEndpointState": "地区限制（<h1>h</h1>） · 42ms",
  };
  for (const [selector, expected] of Object.entries(shown)) {
    assert.equal(await text(page, selector), expected, selector);
    assert.equal(await page.$eval(selector, (e) => e.childElementCount), 0, `${selector} holds no elements`);
  }
  assert.equal(await page.getAttribute("#accountUsageEndpointState", "title"), markup(10));
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  // The update event redraws whatever view is shown; a missing payload drops the status.
  await emit("helmwise-update-status", undefined);
  assert.equal(await text(page, "#helmwiseUpdateState"), "检查中");
  assert.deepEqual(await problems(), []);
  await page.close();
});

test("the first status read goes out before the frame is loaded, and the frame draws that read's answer", async (t) => {
  const cases = [
    ["answered", ok(notReadyStatus), "还需要完成设置"],
    ["refused", fail("读取状态失败: 超时"), "状态检查失败"],
  ];
  for (const [name, reply, title] of cases) {
    await t.test(name, async () => {
      // The frame's module is held until the read has arrived: a read that
      // waited for the frame would never come.
      let release;
      const released = new Promise((resolve) => (release = resolve));
      await shared.browser.context.route("**/frame.js", async (route) => {
        await released;
        await route.continue();
      });
      try {
        const answer = (command, args) => {
          if (command !== "get_system_status") return refuseAll(command, args);
          release();
          return reply;
        };
        const { page, invoked, problems } = await open({ answer });
        await page.locator("#readinessTitle", { hasText: title }).waitFor({ state: "attached" });
        assert.deepEqual(
          (await invoked()).filter((n) => n === "get_system_status"),
          ["get_system_status"],
          "the frame takes the read that is on its way rather than sending its own",
        );
        assert.deepEqual(await problems(), []);
        await page.close();
      } finally {
        await shared.browser.context.unroute("**/frame.js");
      }
    });
  }
});

test("window focus reads the system status again at most once in ten seconds", async () => {
  const { page, invoked, problems } = await open({ clock: new Date("2026-03-01T08:00:00Z") });
  const statusReads = async () => (await invoked()).filter((name) => name === "get_system_status").length;
  const focus = () => page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await page.locator("#readinessTitle", { hasText: "状态检查失败" }).waitFor();
  assert.equal(await statusReads(), 1, "the start-up read");

  await focus();
  assert.equal(await statusReads(), 2, "the first focus always reads");
  await page.clock.runFor(5000);
  await focus();
  await page.clock.runFor(4999);
  await focus();
  assert.equal(await statusReads(), 2, "focus within ten seconds of the last refresh");
  await page.clock.runFor(1);
  await focus();
  assert.equal(await statusReads(), 3);
  assert.deepEqual(await problems(), []);
  await page.close();
});

test("style sheet: hidden always wins, narrow windows show icons only, long values are cut", async () => {
  const { page, problems } = await open();
  const display = (selector) => page.$eval(selector, (e) => getComputedStyle(e).display);

  await page.evaluate(() => document.querySelector("#inviteView").classList.add("active", "hidden"));
  assert.equal(await display("#inviteView"), "none");
  await page.evaluate(() => document.querySelector("#inviteView").classList.remove("active", "hidden"));

  await page.click("#accountNavToggle");
  await page.click('.sidebar [data-view="account"]');
  const long = `https://gateway.example.com/${"segment/".repeat(40)}v1`;
  await page.evaluate((value) => {
    document.querySelector("#accountUsageEndpointState").textContent = value;
  }, long);
  const cut = await page.$eval("#accountUsageEndpointState", (e) => {
    const style = getComputedStyle(e);
    return {
      overflow: style.textOverflow,
      wrap: style.whiteSpace,
      clipped: e.scrollWidth > e.clientWidth,
      lines: Math.round(e.getBoundingClientRect().height / parseFloat(style.lineHeight)),
    };
  });
  assert.deepEqual(cut, { overflow: "ellipsis", wrap: "nowrap", clipped: true, lines: 1 });

  await page.setViewportSize({ width: 700, height: 720 });
  await page.click('.sidebar [data-view="overview"]');
  assert.equal(await page.$eval(".sidebar", (e) => e.getBoundingClientRect().width), 64);
  for (const selector of [".nav-label", ".brand-text", "#accountNavToggle", "#sidebarAccount", ".sidebar-footer"]) {
    assert.equal(await display(selector), "none", selector);
  }
  await page.evaluate(() => window.__frame.setAccountNavOpen(false));
  for (const view of ["platform", "account"]) {
    await page.click(`.sidebar [data-view="${view}"]`);
    assert.equal(await page.locator(`[data-view-panel="${view}"]`).isVisible(), true, `${view} reachable`);
    await page.evaluate(() => window.__frame.setAccountNavOpen(false));
  }
  assert.deepEqual(await problems(), []);
  await page.close();
});

test("keyboard focus shows the focus ring on every kind of control, active ones too, clear of its surroundings", async (t) => {
  const { page, problems } = await open();
  await installColourHelpers(page);
  const ring = await tokenRing(page);
  // [name, view, what Tab lands on, where its ring is drawn (default: the same), what is done first]
  const cases = [
    ["the active sidebar entry", "overview", '.sidebar [data-view="overview"].active'],
    [
      "a folded account group holding the view",
      "platform",
      "#accountNavToggle",
      null,
      () => page.evaluate(() => window.__frame.setAccountNavOpen(false)),
    ],
    ["a plain sidebar entry", "overview", '.sidebar [data-view="invite"]'],
    ["the active sign-in tab", "setup", "#platformLoginTab.active"],
    ["the active setup step", "setup", "#setupStepper li.active"],
    ["a primary button on its accent fill", "overview", "#overviewAction.primary-button"],
    ["a field, ringed on its shell", "setup", "#gatewayInput", ".input-shell:has(> #gatewayInput)"],
    [
      "the dark log's summary bar",
      "setup",
      "#progressLog > summary",
      null,
      () => page.evaluate(() => document.querySelector("#progressPanel").classList.remove("hidden")),
    ],
  ];
  for (const [name, view, target, ringOn = null, before = null] of cases) {
    await t.test(name, async () => {
      await page.evaluate((v) => window.__frame.navigate(v), view);
      await before?.();
      await page.evaluate(() => document.activeElement?.blur());
      let presses = 0;
      while (!(await page.evaluate((s) => document.activeElement?.matches(s), target))) {
        assert.ok(++presses <= 60, `Tab reaches ${target}`);
        await page.keyboard.press("Tab");
      }
      const seen = await page.evaluate(
        async ([targetSelector, ringSelector]) => {
          const { parse, over, backgroundOf, contrast } = window.__colour;
          const element = document.querySelector(ringSelector);
          await Promise.all(element.getAnimations().map((animation) => animation.finished));
          const shadow = getComputedStyle(element).boxShadow;
          const bands = [...shadow.matchAll(/(rgba?\([^)]*\)) 0px 0px 0px ([\d.]+)px(?! inset)/g)]
            .map(([, colour, spread]) => ({ colour: parse(colour), spread: Number(spread) }))
            .sort((p, q) => p.spread - q.spread);
          const outer = bands.at(-1);
          // The ring is painted outside the box, over what lies behind it.
          const surroundings = backgroundOf(element.parentElement);
          const width = outer.spread - (bands.at(-2)?.spread ?? 0);
          // Nothing around it cuts the ring off.
          const box = element.getBoundingClientRect();
          const clippedBy = [];
          for (let e = element.parentElement; e; e = e.parentElement) {
            const style = getComputedStyle(e);
            if (style.overflowX === "visible" && style.overflowY === "visible") continue;
            const edge = e.getBoundingClientRect();
            if (
              box.left - outer.spread < edge.left + e.clientLeft ||
              box.top - outer.spread < edge.top + e.clientTop ||
              box.right + outer.spread > edge.left + e.clientLeft + e.clientWidth ||
              box.bottom + outer.spread > edge.top + e.clientTop + e.clientHeight
            ) {
              clippedBy.push(e.id || e.className);
            }
          }
          return {
            focused: document.activeElement.matches(targetSelector),
            shadow,
            controlShadow: getComputedStyle(document.activeElement).boxShadow,
            width,
            againstSurroundings: contrast(over(outer.colour, surroundings), surroundings),
            againstItself: Math.max(
              ...bands.map((band) => contrast(over(band.colour, surroundings), backgroundOf(element))),
            ),
            clippedBy,
          };
        },
        [target, ringOn ?? target],
      );
      assert.equal(seen.focused, true);
      assert.equal(seen.shadow, ring, "the ring is the --focus-ring token, not the state's own shadow");
      if (ringOn) assert.equal(seen.controlShadow, "none", "the control inside the shell draws no second ring");
      assert.ok(seen.width >= 2, `the ring is ${seen.width}px wide`);
      assert.ok(
        seen.againstSurroundings >= 3,
        `ring against its surroundings ${seen.againstSurroundings.toFixed(2)}:1`,
      );
      assert.ok(seen.againstItself >= 3, `ring against the control ${seen.againstItself.toFixed(2)}:1`);
      assert.deepEqual(seen.clippedBy, [], "no container cuts the ring off");
    });
  }
  assert.deepEqual(await problems(), []);
  await page.close();
});

test("a view module loads on its own, outside the page, and masks what a diagnosis copy carries", async () => {
  const page = await shared.browser.context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  // A document of the page's origin that is not the page: nothing else runs.
  await page.goto(new URL("views/diagnostics.js", shared.server.url).href);
  const cases = [
    ["safeGateway", "https://user:pw@gw.example.com/v1?key=abc&x=1", "https://gw.example.com/v1?key=REDACTED&x=1"],
    [
      "safeGateway",
      "https://gw.example.com/v1?token=t&api_key=k",
      "https://gw.example.com/v1?token=REDACTED&api_key=REDACTED",
    ],
    ["safeGateway", "https://gw.example.com/v1/", "https://gw.example.com/v1/"],
    ["safeGateway", "https://gw.example.com", "https://gw.example.com"],
    ["safeGateway", "gw.example.com/v1?key=abc", "gw.example.com/v1?key=<redacted>"],
    ["safeGateway", null, ""],
    ["redactDiagnosticText", "C:\\Users\\amy\\.codex\\config.toml", "%USERPROFILE%\\.codex\\config.toml"],
    ["redactDiagnosticText", "/home/amy/.codex and /Users/bob/x", "~/.codex and ~/x"],
    [
      "redactDiagnosticText",
      "GET /v1?access_token=s3&y=2 with Bearer sk-1",
      "GET /v1?access_token=<redacted>&y=2 with Bearer <redacted>",
    ],
    ["redactDiagnosticText", undefined, ""],
  ];
  const result = await page.evaluate(
    async (inputs) => {
      const view = (await import("./diagnostics.js")).default;
      const diagnosis = await import("../diagnosis.js");
      return {
        view: [view.id, view.copy.title, ["bind", "enter", "busy"].map((name) => typeof view[name]), view.busy()],
        results: inputs.map(([name, input]) => diagnosis[name](input)),
        page: document.querySelector("#pageTitle"),
      };
    },
    cases.map(([name, input]) => [name, input]),
  );
  assert.deepEqual(result.view, ["diagnostics", "帮助与诊断", ["function", "function", "function"], false]);
  cases.forEach(([name, input, expected], i) => assert.equal(result.results[i], expected, `${name}(${input})`));
  assert.equal(result.page, null, "the module started no page of its own");
  assert.deepEqual(problems, []);
  await page.close();
});
