// The get-started view, the model setup form and the setup run in Chromium
// with a scripted stand-in for the native side.

import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";
import { VERSION, errorContract, fail, ok, openPage, refuseAll, stubClipboard, usePageAndBrowser } from "./support.mjs";

const shared = usePageAndBrowser();

const text = (page, selector) => page.locator(selector).textContent();
const visible = (page, selector) => page.locator(selector).isVisible();
const badge = (page, selector) =>
  page.$eval(selector, (e) => [e.textContent, e.className.replace("status-badge ", "")]);
const focusedId = (page) => page.evaluate(() => document.activeElement?.id ?? "");

const GATEWAY = "https://gw.example.com/v1";

// A SystemOverview as the native side sends it; `app`, `router` and `config`
// are merged into the nested records.
function overview({ overall = "action_required", app = {}, router = {}, config = {}, action } = {}) {
  return {
    schemaVersion: 1,
    overall,
    platform: "Windows",
    architecture: "x86_64",
    app: {
      state: "installed",
      installed: true,
      name: "Codex",
      version: "26.1203.1410.0",
      detail: "OpenAI.Codex 26.1203.1410.0",
      trusted: true,
      source: "microsoft-store",
      ...app,
    },
    router: {
      state: "not_configured",
      reachable: false,
      detail: "尚未设置模型服务",
      gateway: null,
      model: null,
      keyConfigured: false,
      lastVerifiedAt: null,
      ...router,
    },
    config: {
      state: "missing",
      present: false,
      path: "C:\\Users\\amy\\.codex\\config.toml",
      effectiveSource: "none",
      backupAvailable: false,
      lastTransactionId: null,
      ...config,
    },
    recommendedAction: action ?? { id: "configure_router", label: "开始设置" },
  };
}

const CONFIGURED = {
  router: {
    state: "responses_verified",
    reachable: true,
    detail: "模型请求已验证，当前发现 3 个模型",
    gateway: GATEWAY,
    model: "gpt-5",
    keyConfigured: true,
    lastVerifiedAt: "2026-01-02T03:04:05Z",
  },
  config: { state: "verified", present: true, effectiveSource: "user", backupAvailable: true },
};
const READY = overview({ overall: "ready", ...CONFIGURED, action: { id: "open_chatgpt", label: "打开 Codex" } });
const NOT_CONFIGURED = overview();

// A page whose commands answer from `answers` (a reply, or a function of the
// arguments giving one); every other command is refused as unknown.
async function open(answers = {}, options = {}) {
  const answer = (name, args) => {
    if (!Object.hasOwn(answers, name)) return refuseAll(name);
    const entry = answers[name];
    return typeof entry === "function" ? entry(args) : entry;
  };
  const handle = await openPage(shared.browser.context, shared.server.url, { answer, ...options });
  const calls = async (name) => (await handle.log()).filter((e) => e[0] === "invoke" && e[1] === name).map((e) => e[2]);
  // The start-up sequence ends with the health confirmation after a good read,
  // or with the failure form of the readiness panel.
  await until(
    handle.page,
    () =>
      window.__e2e.log.some((e) => e[1] === "confirm_helmwise_update_health") ||
      document.querySelector("#readinessTitle").textContent === "状态检查失败",
  );
  return { ...handle, calls };
}

// Polls from here rather than in the page, whose clock may stand still.
async function until(page, predicate, arg) {
  const deadline = Date.now() + 10000;
  while (!(await page.evaluate(predicate, arg))) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${predicate}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

const callCount = (page, name) =>
  page.evaluate((n) => window.__e2e.log.filter((e) => e[0] === "invoke" && e[1] === n).length, name);

async function untilCalls(page, name, count) {
  await until(page, ([n, c]) => window.__e2e.log.filter((e) => e[0] === "invoke" && e[1] === n).length >= c, [
    name,
    count,
  ]);
}

function deferred() {
  let resolve;
  const promise = new Promise((r) => {
    resolve = r;
  });
  return { promise, resolve };
}

// ---------------------------------------------------------------------------
// Get-started view

test("the get-started view draws readiness, rows, settings and the guide from each status", async (t) => {
  const current = { reply: ok(READY) };
  const { page, calls, problems } = await open({ get_system_status: () => current.reply });
  const hidden = async (selector) => (await page.locator(`${selector}.hidden`).count()) === 1;

  const cases = [
    {
      name: "ready",
      status: READY,
      readiness: ["readiness-panel", "一切就绪", "gpt-5 已连接，可以打开 Codex 开始使用。", "打开 Codex"],
      overall: ["全部正常", "success"],
      rows: {
        app: ["Codex 已安装", "正常", "success"],
        router: ["模型服务正常", "正常", "success"],
        config: ["设置有效", "正常", "success"],
      },
      details: { router: "模型请求已验证，当前发现 3 个模型", config: "C:\\Users\\amy\\.codex\\config.toml" },
      guide: false,
      install: false,
      settings: [GATEWAY, "gpt-5", "已加密保存"],
      restore: true,
      disconnect: true,
    },
    {
      name: "nothing set up and no Codex: the guide replaces the summary",
      status: overview({
        app: {
          state: "not_installed",
          installed: false,
          trusted: false,
          detail: '<img src=x onerror="window.__pwned=1">',
        },
        action: { id: "install_chatgpt", label: "安装并设置" },
      }),
      readiness: [
        "readiness-panel attention",
        "还需要完成设置",
        "待处理：Codex 应用、Codex 设置、模型服务连接",
        "安装并设置",
      ],
      overall: ["需要处理", "warning"],
      rows: {
        app: ["未检测到 Codex", "待处理", "warning"],
        router: ["尚未设置", "待处理", "warning"],
        config: ["设置未完成", "待处理", "warning"],
      },
      details: { app: '<img src=x onerror="window.__pwned=1">', config: "还没有设置模型服务" },
      guide: true,
      install: true,
      settings: ["未设置", "未设置", "未设置"],
      restore: false,
      disconnect: false,
    },
    {
      name: "a package that needs repair",
      status: overview({
        overall: "blocked",
        ...CONFIGURED,
        app: { state: "needs_repair", installed: false, trusted: false },
        action: { id: "open_diagnostics", label: "查看修复方案" },
      }),
      readiness: ["readiness-panel attention", "Codex 安装需要修复", "待处理：Codex 安装需要修复", "查看修复方案"],
      rows: { app: ["Codex 安装异常", "待处理", "error"] },
      guide: false,
      install: false,
    },
    {
      name: "settings without a key and an unreachable service",
      status: overview({
        overall: "blocked",
        router: {
          ...CONFIGURED.router,
          state: "unreachable",
          reachable: false,
          keyConfigured: false,
          detail: "连接错误(超时)",
        },
        config: { ...CONFIGURED.config, backupAvailable: false },
        action: { id: "retry_router", label: "检查模型服务" },
      }),
      readiness: ["readiness-panel attention", "模型服务当前不可用", "待处理：模型服务连接", "检查模型服务"],
      rows: { router: ["模型服务不可用", "待处理", "warning"] },
      details: { router: "连接错误(超时)" },
      guide: false,
      settings: [GATEWAY, "gpt-5", "无需密钥"],
      restore: false,
      disconnect: true,
    },
    {
      name: "not ready although nothing on the list is missing",
      status: overview({ ...CONFIGURED, action: { id: "retry_router", label: "检查模型服务" } }),
      readiness: ["readiness-panel attention", "还需要完成设置", "待处理：重新检查状态", "检查模型服务"],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      current.reply = ok(c.status);
      await page.evaluate(() => window.__overview.refreshStatus());
      const panel = await page.$eval("#readinessPanel", (e) => e.className.replace(" hidden", ""));
      assert.deepEqual(
        [
          panel,
          await text(page, "#readinessTitle"),
          await text(page, "#readinessText"),
          await text(page, "#overviewAction"),
        ],
        c.readiness,
      );
      if (c.overall) assert.deepEqual(await badge(page, "#overallStatusBadge"), c.overall);
      for (const [row, [title, label, kind]] of Object.entries(c.rows ?? {})) {
        assert.equal(await text(page, `#${row}StatusTitle`), title, `${row} title`);
        assert.deepEqual(await badge(page, `#${row}StatusBadge`), [label, kind], `${row} badge`);
      }
      for (const [row, detail] of Object.entries(c.details ?? {})) {
        assert.equal(await text(page, `#${row}StatusDetail`), detail, `${row} detail`);
      }
      if (c.guide !== undefined) {
        assert.equal(await hidden("#overviewGuide"), !c.guide);
        assert.equal(await hidden("#readinessPanel"), c.guide);
        assert.equal(await hidden("#overviewCurrentConfig"), c.guide);
      }
      if (c.install !== undefined) assert.equal(await hidden("#appInstallButton"), !c.install);
      if (c.settings) {
        const shown = [];
        for (const id of ["#currentGateway", "#currentModel", "#currentKeyState"]) shown.push(await text(page, id));
        assert.deepEqual(shown, c.settings);
      }
      if (c.restore !== undefined) assert.equal(await hidden("#restoreConfigButton"), !c.restore);
      if (c.disconnect !== undefined) assert.equal(await hidden("#disconnectRouterButton"), !c.disconnect);
    });
  }

  await t.test("a failed read shows everywhere, keeps the last status and makes the button read again", async () => {
    current.reply = ok(NOT_CONFIGURED); // the guide is up, the readiness panel hidden
    await page.evaluate(() => window.__overview.refreshStatus());
    current.reply = fail(errorContract({ title: "读取状态失败", message: "无法确定当前用户目录" }));
    await page.evaluate(() => window.__overview.refreshStatus());
    assert.equal(await visible(page, "#readinessPanel"), true, "the failure and its re-read button are on show");
    assert.equal(await text(page, "#readinessTitle"), "状态检查失败");
    assert.equal(await text(page, "#readinessText"), "读取状态失败：无法确定当前用户目录");
    for (const row of ["app", "router", "config"]) {
      assert.equal(await text(page, `#${row}StatusTitle`), "检查失败");
      assert.equal(await text(page, `#${row}StatusDetail`), "读取状态失败：无法确定当前用户目录");
      assert.deepEqual(await badge(page, `#${row}StatusBadge`), ["待处理", "warning"]);
    }
    assert.deepEqual(await badge(page, "#overallStatusBadge"), ["检查失败", "error"]);
    assert.equal(await page.evaluate(() => window.__state.status.overall), "action_required");

    const before = (await calls("get_system_status")).length;
    current.reply = ok(READY);
    await page.click("#overviewAction");
    await page.locator("#readinessTitle", { hasText: "一切就绪" }).waitFor();
    assert.equal((await calls("get_system_status")).length, before + 1);
  });

  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(await problems(), []);
  await page.close();
});

test("the main button does what the recommended action says", async (t) => {
  const current = { status: READY, install: ok(READY) };
  const { page, calls, problems } = await open({
    get_system_status: () => ok(current.status),
    launch_chatgpt: ok(null),
    install_chatgpt_app: () => current.install,
  });
  const act = async (status) => {
    current.status = status;
    await page.evaluate(() => window.__frame.navigate("overview"));
    await page.evaluate(() => window.__overview.refreshStatus());
    await page.click("#overviewAction");
  };

  await t.test("open_chatgpt opens Codex", async () => {
    await act(READY);
    await page.locator("#actionToast", { hasText: "正在打开 Codex" }).waitFor();
    assert.equal((await calls("launch_chatgpt")).length, 1);
    assert.equal(await page.locator("#overviewAction").isEnabled(), true);
  });

  const navigations = [
    ["open_diagnostics", "diagnostics"],
    ["open_install_guide", "diagnostics"],
    ["configure_router", "setup"],
    ["retry_router", "setup"],
  ];
  for (const [id, view] of navigations) {
    await t.test(`${id} leads to the ${view} view`, async () => {
      await act(overview({ ...CONFIGURED, action: { id, label: "下一步" } }));
      assert.equal(await page.evaluate(() => window.__frame.currentViewId()), view);
    });
  }

  // Settings from before, Codex removed since: the readiness panel offers the installation.
  const missing = overview({
    ...CONFIGURED,
    app: { state: "not_installed", installed: false, trusted: false, detail: "未检测到 Codex" },
    action: { id: "install_chatgpt", label: "安装并设置" },
  });

  await t.test("install_chatgpt asks, installs, takes the new status and goes on to the setup", async () => {
    current.install = ok(overview({ action: { id: "configure_router", label: "开始设置" } }));
    await act(missing);
    assert.equal(await text(page, "#confirmTitle"), "下载并安装 Codex？");
    assert.equal(await text(page, "#confirmAcceptButton"), "安装并设置");
    await page.click("#confirmAcceptButton");
    await page.locator("#actionToast", { hasText: "Codex 已通过官方渠道安装" }).waitFor();
    assert.equal(await page.evaluate(() => window.__frame.currentViewId()), "setup");
    assert.equal(await text(page, "#appStatusTitle"), "Codex 已安装");
    assert.equal(await visible(page, "#setupAppNotice"), false);
    assert.equal(await page.evaluate(() => window.__state.installingApp), false);
  });

  await t.test("a refused confirmation installs nothing", async () => {
    const before = (await calls("install_chatgpt_app")).length;
    await act(missing);
    await page.click("#confirmCancelButton");
    assert.equal((await calls("install_chatgpt_app")).length, before);
    assert.equal(await page.evaluate(() => window.__frame.currentViewId()), "overview");
  });

  await t.test("a failed installation stays on the page and says so in the row and the panel", async () => {
    current.install = fail(errorContract({ title: "安装失败", message: "Microsoft Store 不可用" }));
    await act(missing);
    await page.click("#confirmAcceptButton");
    await page.locator("#appStatusTitle", { hasText: "Codex 安装未完成" }).waitFor();
    assert.equal(await text(page, "#appStatusDetail"), "安装失败：Microsoft Store 不可用");
    assert.equal(await text(page, "#readinessText"), "Codex 安装未完成，可点击重试安装。");
    assert.equal(await text(page, "#overviewAction"), "安装并设置");
    assert.equal(await text(page, "#actionToast"), "安装失败：Microsoft Store 不可用");
    assert.equal(await page.locator("#appInstallButton").isEnabled(), true);
    assert.equal(await text(page, "#appInstallButton"), "下载安装");
    assert.equal(await page.evaluate(() => window.__frame.currentViewId()), "overview");
  });
  assert.deepEqual(await problems(), []);
  await page.close();
});

test("disconnecting and restoring ask first, restart Codex only when needed and read the status again", async (t) => {
  const current = { disconnect: ok({ changed: false, message: "当前已是官方设置，无需断开" }) };
  const { page, calls, problems } = await open({
    get_system_status: ok(READY),
    disconnect_router: () => current.disconnect,
    restore_codex_config: ok({ restoredFrom: "snap", message: "已恢复最近一次的完整设置；重新打开 Codex 后生效" }),
    restart_chatgpt: fail(
      errorContract({ code: "APP_NOT_INSTALLED", title: "未检测到 Codex", message: "未检测到 Codex" }),
    ),
  });

  await t.test("a disconnection that changes nothing does not restart Codex", async () => {
    const reads = await callCount(page, "get_system_status");
    await page.click("#disconnectRouterButton");
    assert.equal(await text(page, "#confirmTitle"), "断开模型服务？");
    await page.click("#confirmAcceptButton");
    await page.locator("#actionToast", { hasText: "当前已是官方设置，无需断开" }).waitFor();
    assert.equal(await page.getAttribute("#actionToast", "class"), "action-toast");
    await untilCalls(page, "get_system_status", reads + 1);
    assert.equal((await calls("restart_chatgpt")).length, 0);
    assert.equal(await page.locator("#disconnectRouterButton").isEnabled(), true);
  });

  await t.test("a restore whose restart fails shows both texts in one error toast", async () => {
    const reads = await callCount(page, "get_system_status");
    await page.evaluate(() => {
      window.__state.formDirty = true;
    });
    await page.click("#restoreConfigButton");
    assert.equal(await text(page, "#confirmAcceptButton"), "恢复并重启");
    await page.click("#confirmAcceptButton");
    await untilCalls(page, "get_system_status", reads + 1);
    assert.equal(await text(page, "#actionToast"), "已恢复最近一次的完整设置；重新打开 Codex 后生效；未检测到 Codex");
    assert.equal(await page.getAttribute("#actionToast", "class"), "action-toast error");
    assert.equal(
      await page.evaluate(() => window.__state.formDirty),
      false,
      "the form is refilled from the new status",
    );
    assert.equal(await page.locator("#restoreConfigButton").isEnabled(), true);
  });
  assert.deepEqual(await problems(), []);
  await page.close();
});

// ---------------------------------------------------------------------------
// Model setup form

const DISCOVERY = {
  gateway: GATEWAY,
  models: ["gpt-5", "qwen-vl", '<img src=x onerror="window.__pwned=2">'],
  modelInputModalities: { "gpt-5": ["text"], "qwen-vl": ["text", "image"] },
  modelPrices: { "gpt-5": { inputPerK: 0.5, outputPerK: 2 } },
  usedSavedKey: false,
  message: "连接成功，发现 3 个模型",
};

test("the connection test checks the address, sends the key choice and fills the model list as text", async (t) => {
  const current = { status: NOT_CONFIGURED, discovery: ok(DISCOVERY) };
  const { page, calls, problems } = await open({
    get_system_status: () => ok(current.status),
    discover_models: () => current.discovery,
  });
  await page.click('.sidebar [data-view="setup"]');
  const lastProbe = async () => (await calls("discover_models")).at(-1);
  // Clicks the test button and waits for that test's outcome.
  const runTest = async () => {
    const before = await callCount(page, "discover_models");
    await page.click("#testRouterButton");
    await untilCalls(page, "discover_models", before + 1);
    await until(page, () => !document.querySelector("#testRouterButton").disabled);
  };

  await t.test("an empty address is refused before any call unless the key is a platform key", async () => {
    await page.fill("#keyInput", "sk-ordinary");
    await page.click("#testRouterButton");
    assert.equal(await text(page, "#connectionResultText"), "请填写服务地址。");
    assert.equal(await page.getAttribute("#connectionResult", "class"), "connection-result error");
    assert.equal(await focusedId(page), "gatewayInput");
    assert.deepEqual(await calls("discover_models"), []);

    await page.fill("#keyInput", "  ck-platform  ");
    await runTest();
    assert.deepEqual(await lastProbe(), { request: { gateway: "", key: "ck-platform", useSavedKey: false } });
  });

  await t.test(
    "the normalised address is written back and the models are listed with their kinds and prices",
    async () => {
      current.discovery = ok(DISCOVERY);
      await page.fill("#gatewayInput", "gw.example.com");
      await page.fill("#keyInput", "sk-typed");
      await runTest();
      assert.equal(await text(page, "#actionToast"), "连接成功");
      assert.equal(await page.inputValue("#gatewayInput"), GATEWAY);
      assert.equal(await page.evaluate(() => window.__setup.setupState.testedGateway), GATEWAY);
      assert.deepEqual(await lastProbe(), {
        request: { gateway: "gw.example.com", key: "sk-typed", useSavedKey: false },
      });
      const options = await page.$$eval("#modelInput option", (items) =>
        items.map((o) => [o.value, o.textContent, o.childElementCount]),
      );
      assert.deepEqual(options, [
        ["gpt-5", "gpt-5 · 0.5/2 积分/K", 0],
        ["qwen-vl", "qwen-vl（支持图片）", 0],
        [DISCOVERY.models[2], DISCOVERY.models[2], 0],
      ]);
      assert.equal(await page.locator("#modelSection.locked").count(), 0);
      assert.deepEqual(await badge(page, "#modelCountBadge"), ["3 个模型", "success"]);
      assert.equal(await text(page, "#modelSectionHelp"), "连接成功，请选择一个默认模型。");
      assert.equal(await text(page, "#connectionResultText"), "连接成功，发现 3 个模型");
      assert.equal(await visible(page, "#modelPriceHint"), true);
      assert.equal(await page.locator("#applyButton").isEnabled(), true);

      assert.equal(await text(page, "#modelModalityHint"), "该模型仅支持输入：文本，无法识别图片。");
      assert.equal(await page.getAttribute("#modelModalityHint", "class"), "model-hint warning-text");
      await page.selectOption("#modelInput", "qwen-vl");
      assert.equal(await text(page, "#modelModalityHint"), "该模型支持输入：文本、图片。");
      assert.equal(await page.getAttribute("#modelModalityHint", "class"), "model-hint");
      await page.selectOption("#modelInput", DISCOVERY.models[2]);
      assert.equal(await visible(page, "#modelModalityHint"), false, "a model without kinds shows no hint");
    },
  );

  await t.test("a model id that names an Object member is only an id", async () => {
    current.discovery = ok({
      ...DISCOVERY,
      models: ["constructor", "toString"],
      modelInputModalities: {},
      modelPrices: {},
    });
    await runTest();
    assert.deepEqual(await badge(page, "#modelCountBadge"), ["2 个模型", "success"]);
    assert.deepEqual(await page.$$eval("#modelInput option", (items) => items.map((o) => o.textContent)), [
      "constructor",
      "toString",
    ]);
    assert.equal(await visible(page, "#modelPriceHint"), false);
  });

  await t.test("editing the tested address drops the test; undoing the edit does not bring it back", async () => {
    await page.locator("#gatewayInput").press("End");
    await page.locator("#gatewayInput").press("Backspace");
    assert.equal(await page.locator("#modelSection.locked").count(), 1);
    assert.equal(await visible(page, "#connectionResult"), false);
    assert.equal(await page.locator("#modelInput").isDisabled(), true);
    assert.equal(await page.locator("#applyButton").isDisabled(), true);
    await page.locator("#gatewayInput").press("1");
    assert.equal(await page.inputValue("#gatewayInput"), GATEWAY);
    assert.equal(await page.locator("#modelSection.locked").count(), 1);
    assert.equal(await page.evaluate(() => window.__setup.setupState.testedGateway), "");
  });

  const failures = [
    ["ROUTER_AUTH_FAILED", "keyInput"],
    ["ROUTER_TIMEOUT", "gatewayInput"],
    ["ROUTER_TLS_FAILED", "gatewayInput"],
  ];
  for (const [code, field] of failures) {
    await t.test(`a failure ${code} empties the list and puts the focus into ${field}`, async () => {
      current.discovery = fail(
        errorContract({ code, stage: "validate_router_models", title: "连接失败", message: `<b>${code}</b>` }),
      );
      await runTest();
      assert.equal(await page.getAttribute("#connectionResult", "class"), "connection-result error");
      assert.equal(await text(page, "#connectionResultText"), `连接失败：<b>${code}</b>`);
      assert.equal(await focusedId(page), field);
      assert.deepEqual(await page.$$eval("#modelInput option", (o) => o.map((x) => [x.value, x.textContent])), [
        ["", "测试连接后可选"],
      ]);
      assert.equal(await page.locator("#modelSection.locked").count(), 1);
      assert.deepEqual(
        await page.evaluate(() => [window.__setup.setupState.models, window.__setup.setupState.testedGateway]),
        [[], ""],
      );
      assert.equal(await page.locator("#testRouterButton").isEnabled(), true);
    });
  }

  await t.test("with a stored key and the configured address an empty key field asks for the saved key", async () => {
    current.status = overview({ ...CONFIGURED });
    current.discovery = ok({ ...DISCOVERY, usedSavedKey: true });
    await page.evaluate(() => {
      window.__state.formDirty = false;
      return window.__overview.refreshStatus();
    });
    assert.equal(await page.inputValue("#gatewayInput"), GATEWAY);
    assert.equal(await page.inputValue("#keyInput"), "");
    assert.equal(await page.getAttribute("#keyInput", "placeholder"), "已加密保存；留空保持不变");
    assert.equal(await page.locator("#modelSection.locked").count(), 0, "a reachable service counts as tested");
    assert.deepEqual(await page.$$eval("#modelInput option", (o) => o.map((x) => x.value)), ["gpt-5"]);
    assert.equal(await text(page, "#connectionResultText"), "模型请求已验证，当前发现 3 个模型");

    await runTest();
    assert.deepEqual(await lastProbe(), { request: { gateway: GATEWAY, key: "", useSavedKey: true } });
    assert.equal(await page.inputValue("#modelInput"), "gpt-5", "the configured model stays chosen");
  });

  await t.test("the key can be shown and hidden", async () => {
    await page.click("#toggleKeyButton");
    assert.deepEqual(
      [await page.getAttribute("#keyInput", "type"), await page.getAttribute("#toggleKeyButton", "aria-label")],
      ["text", "隐藏访问密钥"],
    );
    await page.click("#toggleKeyButton");
    assert.deepEqual(
      [await page.getAttribute("#keyInput", "type"), await page.getAttribute("#toggleKeyButton", "title")],
      ["password", "显示访问密钥"],
    );
  });

  await t.test("the verify step summarises the form; the service step brings the form back", async () => {
    await page.click('#setupStepper [data-guided-step="verify"]');
    assert.equal(await visible(page, "#verifyStepPane"), true);
    assert.equal(await visible(page, "#routerForm"), false);
    assert.equal(await text(page, "#verifySummaryGateway"), GATEWAY);
    assert.equal(await text(page, "#verifySummaryModel"), "gpt-5 · 0.5/2 积分/K");
    assert.equal(await page.getAttribute('#setupStepper [data-guided-step="verify"]', "aria-current"), "step");
    await page.click("#gotoServiceStepButton");
    assert.equal(await visible(page, "#routerForm"), true);
    await page.focus('#setupStepper [data-guided-step="verify"]');
    await page.keyboard.press("Enter");
    assert.equal(await visible(page, "#verifyStepPane"), true);
    await page.focus('#setupStepper [data-guided-step="service"]');
    await page.keyboard.press(" ");
    assert.equal(await visible(page, "#routerForm"), true);
  });

  await t.test("the platform's service fills the form only for a signed-in account with a token", async () => {
    const probes = await callCount(page, "discover_models");
    await page.evaluate(() => {
      window.__state.platformAccount = { loggedIn: false, token: null, gatewayBase: "https://api.kestrove.example/v1" };
      document.querySelector("#platformApplyButton").click();
    });
    assert.equal(await callCount(page, "discover_models"), probes);
    const toast = await page.evaluate(() => {
      window.__state.platformAccount = {
        loggedIn: true,
        token: "ck-session",
        gatewayBase: "https://api.kestrove.example/v1",
      };
      document.querySelector("#platformApplyButton").click();
      return document.querySelector("#actionToast").textContent;
    });
    assert.equal(toast, "已填入平台服务地址与密钥，正在测试连接…");
    await untilCalls(page, "discover_models", probes + 1);
    assert.deepEqual(await lastProbe(), {
      request: { gateway: "https://api.kestrove.example/v1", key: "ck-session", useSavedKey: false },
    });
    assert.equal(await callCount(page, "start_setup"), 0, "the run still starts only from the save button");
  });

  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(await problems(), []);
  await page.close();
});

test("saving sends the options from the form, testing first when no test stands", async (t) => {
  const current = { status: NOT_CONFIGURED, discovery: ok(DISCOVERY) };
  const { page, calls, problems } = await open({
    get_system_status: () => ok(current.status),
    discover_models: () => (typeof current.discovery === "function" ? current.discovery() : current.discovery),
    start_setup: (args) =>
      ok({
        schemaVersion: 1,
        operationId: `op-${args.options.key || "none"}`,
        success: true,
        code: 0,
        summary: "Codex 和模型服务都已设置完成",
        stages: [],
        error: null,
      }),
  });
  await page.click('.sidebar [data-view="setup"]');

  const runs = [
    {
      name: "a typed key",
      status: NOT_CONFIGURED,
      fill: { gateway: "gw.example.com ", key: " sk-new " },
      options: { gateway: GATEWAY, model: "gpt-5", key: "sk-new", noAuth: false, installChatgpt: true },
    },
    {
      name: "no key and none stored",
      status: NOT_CONFIGURED,
      fill: { gateway: GATEWAY, key: "" },
      options: { gateway: GATEWAY, model: "gpt-5", key: "", noAuth: true, installChatgpt: true },
    },
    {
      name: "the stored key for the configured address",
      status: overview({ ...CONFIGURED }),
      fill: null,
      options: { gateway: GATEWAY, model: "gpt-5", key: "", noAuth: false, installChatgpt: true },
    },
  ];
  for (const run of runs) {
    await t.test(run.name, async () => {
      current.status = run.status;
      await page.evaluate(() => {
        window.__state.formDirty = false;
        window.__setup.showSetupForm();
        return window.__overview.refreshStatus();
      });
      if (run.fill) {
        await page.fill("#gatewayInput", run.fill.gateway);
        await page.fill("#keyInput", run.fill.key);
      }
      const probes = (await calls("discover_models")).length;
      await page.locator("#routerForm").evaluate((form) => form.requestSubmit());
      await page.locator("#resultTitle", { hasText: "设置完成" }).waitFor();
      assert.deepEqual((await calls("start_setup")).at(-1), { options: run.options });
      // Only the configured, reachable service counts as tested without a probe.
      assert.equal((await calls("discover_models")).length, probes + (run.fill ? 1 : 0));
    });
  }

  await t.test("a failed test before the run starts nothing", async () => {
    current.status = NOT_CONFIGURED;
    current.discovery = fail(
      errorContract({ code: "ROUTER_DNS_FAILED", title: "找不到服务", message: "域名无法解析" }),
    );
    await page.click("#resultBackButton");
    const starts = (await calls("start_setup")).length;
    await page.fill("#gatewayInput", "https://nowhere.example/v1");
    await page.press("#gatewayInput", "Enter"); // Enter does nothing while the top-bar button is disabled
    await page.locator("#routerForm").evaluate((form) => form.requestSubmit());
    await page.locator("#connectionResult.error").waitFor();
    assert.equal((await calls("start_setup")).length, starts);
    assert.equal(await visible(page, "#routerForm"), true);
    assert.equal(await page.evaluate(() => window.__state.running), false);
  });

  await t.test("a second press while the test before the run is pending starts one run", async () => {
    const pending = deferred();
    current.discovery = () => pending.promise;
    const probes = await callCount(page, "discover_models");
    const starts = await callCount(page, "start_setup");
    await page.fill("#gatewayInput", GATEWAY);
    await page.locator("#routerForm").evaluate((form) => {
      form.requestSubmit();
      form.requestSubmit();
    });
    await untilCalls(page, "discover_models", probes + 2);
    pending.resolve(ok(DISCOVERY));
    await page.locator("#resultTitle", { hasText: "设置完成" }).waitFor();
    await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    assert.equal(await callCount(page, "start_setup"), starts + 1);
  });
  assert.deepEqual(await problems(), []);
  await page.close();
});

// ---------------------------------------------------------------------------
// Setup run

const OP = "3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
const OTHER = "99999999-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
const LABELS = {
  preflight: "检查本机环境",
  install_chatgpt: "准备 Codex",
  validate_router: "读取可用模型",
  validate_router_response: "验证模型可用",
  configure_codex: "保存 Codex 设置",
  verify: "最终检查",
  rollback: "自动恢复设置",
};
const ORDER = [
  "preflight",
  "install_chatgpt",
  "validate_router",
  "validate_router_response",
  "configure_codex",
  "verify",
];

function stageEvent(stage, status, message, operationId = OP) {
  const current = stage === "rollback" ? 6 : ORDER.indexOf(stage) + 1;
  return {
    schemaVersion: 1,
    operationId,
    stage,
    label: LABELS[stage],
    status,
    message,
    current,
    total: 6,
    cancellable: false,
    recoverable: false,
    details: {},
  };
}

function runResult({ success, stages, error = null, summary, operationId = OP }) {
  return {
    schemaVersion: 1,
    operationId,
    success,
    code: success ? 0 : 1,
    summary: summary ?? (success ? "Codex 和模型服务都已设置完成" : (error?.title ?? "")),
    stages,
    error,
  };
}

const FINISHED_OK = ORDER.map((stage) =>
  stageEvent(stage, stage === "install_chatgpt" ? "skipped" : "complete", `${LABELS[stage]}完成`),
);

// A page on a configured, reachable service, so that saving starts the run
// at once; `start_setup` answers when the test resolves it.
async function openRun(extra = {}) {
  const start = { reply: deferred() };
  const handle = await open({
    get_system_status: ok(READY),
    start_setup: () => start.reply.promise,
    ...extra,
  });
  await handle.page.click('.sidebar [data-view="setup"]');
  const begin = async () => {
    start.reply = deferred();
    const before = await callCount(handle.page, "start_setup");
    await handle.page.click("#applyButton");
    await untilCalls(handle.page, "start_setup", before + 1);
  };
  return { ...handle, start, begin };
}

const rows = (page) =>
  page.$$eval("#taskList > li", (items) =>
    items.map((li) => [
      li.dataset.taskId,
      li.className.replace("task-item ", ""),
      li.querySelector(".task-detail").textContent,
      li.querySelector(".task-state").textContent,
    ]),
  );

test("a run follows its stage events and log lines, and shows its result once whichever end comes first", async (t) => {
  const { page, emit, begin, start, calls, problems } = await openRun();

  await t.test("stage rows, progress, title, steps and the masked log while running", async () => {
    await begin();
    assert.equal(await visible(page, "#progressPanel"), true);
    assert.deepEqual(
      [await text(page, "#progressTitle"), await text(page, "#progressPercent")],
      ["正在开始设置…", "0%"],
      "no stage has started",
    );
    assert.equal(await visible(page, "#setupFormPanel"), false);
    assert.equal(await visible(page, "#applyButton"), false);
    assert.equal(await text(page, "#logOutput"), "Helmwise setup started\n");

    await emit("installer-stage", stageEvent("preflight", "complete", "环境正常"));
    await emit("installer-stage", stageEvent("install_chatgpt", "skipped", "Codex 已安装"));
    await emit("installer-stage", stageEvent("validate_router", "running", "正在读取可用模型"));
    assert.deepEqual(await rows(page), [
      ["preflight", "complete", "环境正常", "已完成"],
      ["install_chatgpt", "skipped", "Codex 已安装", "已确认"],
      ["validate_router", "running", "正在读取可用模型", "进行中"],
      ["validate_router_response", "waiting", "发送一次测试请求，确认模型能正常回复", "等待"],
      ["configure_codex", "waiting", "加密保存密钥，并更新 Codex 配置文件", "等待"],
      ["verify", "waiting", "再次检查应用、设置和模型服务", "等待"],
    ]);
    assert.equal(await page.locator('#taskList [data-task-id="validate_router"] .task-icon.spin').count(), 1);
    // The turning icon is the same element through later events: never
    // redrawn, so no frame goes without it.
    await page.evaluate(() => {
      window.__spinner = document.querySelector('#taskList [data-task-id="validate_router"] .task-icon');
    });
    await emit("installer-stage", stageEvent("validate_router", "running", "已连接，正在读取模型"));
    assert.deepEqual(
      await page.evaluate(() => [window.__spinner.isConnected, window.__spinner.classList.contains("spin")]),
      [true, true],
    );
    assert.equal(await text(page, "#progressPercent"), "50%");
    assert.equal(await page.$eval("#progressBar", (e) => e.style.width), "50%");
    assert.equal(await text(page, "#progressTitle"), "读取可用模型");

    await emit("installer-stage", { ...stageEvent("validate_router", "bogus", ""), total: 0 });
    assert.equal(await text(page, "#progressPercent"), "0%");
    assert.deepEqual((await rows(page))[2], ["validate_router", "waiting", "连接服务并获取模型列表", "等待"]);

    await emit("installer-stage", stageEvent("validate_router_response", "running", "正在验证", OTHER));
    assert.deepEqual((await rows(page))[3][1], "waiting", "another operation's event is ignored");
    await emit("installer-stage", { ...stageEvent("verify", "running", ""), stage: undefined });
    assert.equal(await text(page, "#progressPercent"), "0%", "an event without a stage is ignored");

    await emit("installer-stage", stageEvent("validate_router_response", "failed", "模型没有回复"));
    assert.equal(await text(page, "#progressTitle"), "验证模型可用未完成");
    assert.equal(await page.getAttribute('#setupStepper [data-guided-step="service"]', "class"), "active failed");

    for (const line of [
      "[3/6] 读取可用模型\n",
      "GET https://gw.example.com/v1/models?Key=abc123&x=1 with bearer sk-SECRET.value",
      "POST /v1/responses?a=1&token=tok_9 Authorization: Bearer abc",
    ]) {
      await emit("installer-log", line);
    }
    assert.equal(
      await text(page, "#logOutput"),
      [
        "Helmwise setup started",
        "[3/6] 读取可用模型",
        "GET https://gw.example.com/v1/models?Key=[redacted]&x=1 with Bearer [redacted]",
        "POST /v1/responses?a=1&token=[redacted] Authorization: Bearer [redacted]",
        "",
      ].join("\n"),
    );
    assert.equal(await text(page, "#logCount"), "4 行");
  });

  await t.test("navigation away and the focus refresh wait for the end of the run", async () => {
    const reads = (await calls("get_system_status")).length;
    await page.click('.sidebar [data-view="overview"]', { force: true });
    await page.evaluate(() => window.__frame.navigate("diagnostics"));
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    assert.equal(await page.evaluate(() => window.__frame.currentViewId()), "setup");
    assert.equal(await page.locator('.sidebar [data-view="overview"]').isDisabled(), true);
    assert.equal((await calls("get_system_status")).length, reads);
  });

  await t.test("the finish event before the answer: the result comes from the event, once", async () => {
    const reads = (await calls("get_system_status")).length;
    await emit(
      "installer-finished",
      runResult({ success: false, stages: [], summary: "别的运行", operationId: OTHER }),
    );
    assert.equal(await page.evaluate(() => window.__state.running), true, "another operation's finish is ignored");
    await emit("installer-finished", runResult({ success: true, stages: FINISHED_OK }));
    await page.locator("#resultTitle", { hasText: "设置完成" }).waitFor();
    start.reply.resolve(ok(runResult({ success: false, stages: [], summary: "来自应答" })));
    await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    assert.equal(await text(page, "#resultTitle"), "设置完成");
    assert.equal((await calls("get_system_status")).length, reads + 1, "one status read after the run");
    assert.equal(await page.evaluate(() => window.__state.lastResultPayload.summary), "Codex 和模型服务都已设置完成");

    assert.equal(await text(page, "#resultText"), "设置已保存并通过验证。重启 Codex 后，新的模型服务就会生效。");
    assert.equal(await visible(page, "#launchButton"), true);
    assert.deepEqual(
      [await text(page, "#resultBackButton"), await page.getAttribute("#resultBackButton", "class")],
      ["返回修改", "secondary-button"],
    );
    assert.equal(await page.$eval("#progressLog", (e) => e.open), false);
    assert.equal(await page.getAttribute("#resultRecovery", "data-recovery-state"), "none");
    assert.equal(await visible(page, "#resultRecovery"), false);
    const summary = await page.$$eval("#resultSummary > div", (items) =>
      items.map((d) => [d.dataset.summaryKey, d.querySelector("dt").textContent, d.querySelector("dd").textContent]),
    );
    assert.deepEqual(summary, [
      ["app", "Codex 应用", "官方应用已确认"],
      ["router", "模型服务", GATEWAY],
      ["model", "模型", "gpt-5"],
      ["last-verified", "最近验证", "2026/01/02 11:04:05"],
      ["recovery", "恢复能力", "可恢复到上次设置"],
    ]);
    const steps = await page.$$eval("#setupStepper li", (items) => items.map((li) => li.className));
    assert.deepEqual(steps, ["complete", "complete"]);
    await until(page, () => document.activeElement?.id === "resultPanel");
    assert.equal(await page.locator('.sidebar [data-view="overview"]').isEnabled(), true);
    assert.equal(await visible(page, "#applyButton"), false, "no save button while the result shows");

    await emit("installer-finished", runResult({ success: false, stages: [], summary: "迟到" }));
    await emit("installer-finished", {});
    assert.equal(await text(page, "#resultTitle"), "设置完成", "later finishes are ignored");
  });

  await t.test(
    "with the result shown the verify step does nothing and the service step returns to the form",
    async () => {
      await page.click('#setupStepper [data-guided-step="verify"]');
      assert.equal(await visible(page, "#resultPanel"), true);
      await page.click('#setupStepper [data-guided-step="service"]');
      assert.equal(await visible(page, "#resultPanel"), false);
      assert.equal(await visible(page, "#routerForm"), true);
      assert.equal(await visible(page, "#applyButton"), true);
    },
  );

  await t.test("the answer before the finish event: the answer shows, the event is ignored", async () => {
    await begin();
    // Before its first event a new run names no stage, and not the last run's.
    assert.deepEqual(
      [await text(page, "#progressTitle"), await text(page, "#progressPercent")],
      ["正在开始设置…", "0%"],
    );
    assert.deepEqual(
      (await rows(page)).map((r) => r[1]),
      ORDER.map(() => "waiting"),
    );
    assert.equal(await text(page, "#logCount"), "1 行");
    const failed = stageEvent("preflight", "failed", "系统不受支持");
    const error = errorContract({
      code: "PREFLIGHT_UNSUPPORTED",
      stage: "preflight",
      title: "环境检查未通过",
      message: "系统不受支持",
    });
    start.reply.resolve(ok(runResult({ success: false, stages: [failed], error })));
    await page.locator("#resultTitle", { hasText: "设置未完成" }).waitFor();
    await emit("installer-finished", runResult({ success: true, stages: FINISHED_OK }));
    assert.equal(await text(page, "#resultTitle"), "设置未完成");
    assert.equal(await text(page, "#resultText"), "环境检查未通过，日志中没有保存密钥明文。");
    assert.equal(await visible(page, "#launchButton"), false);
    assert.deepEqual(
      [await text(page, "#resultBackButton"), await page.getAttribute("#resultBackButton", "class")],
      ["修正并重试", "primary-button"],
    );
    assert.equal(await page.$eval("#progressLog", (e) => e.open), true);
    assert.equal(await page.evaluate(() => window.__state.lastErrorEnvelope.code), "PREFLIGHT_UNSUPPORTED");
    assert.deepEqual((await rows(page))[0].slice(1), ["failed", "系统不受支持", "失败"]);
  });

  assert.deepEqual(await problems(), []);
  await page.close();
});

test("a failed run tells what failed and whether the rollback restored the settings", async (t) => {
  const { page, begin, start, problems } = await openRun();
  const summaryRows = () =>
    page.$$eval("#resultSummary > div", (items) =>
      items.map((d) => [d.dataset.summaryKey, d.querySelector("dd").textContent, d.querySelector("dd").title]),
    );
  const saveFailed = stageEvent("configure_codex", "failed", "无法写入 config.toml");
  // The error objects carry their codes' guidance: the advice the summary gives.
  const saveError = errorContract({
    code: "CONFIG_PERMISSION_DENIED",
    stage: "configure_codex",
    title: "无法写入 Codex 设置",
    message: "当前用户没有所需文件权限，请修复权限后重试。",
  });

  // The summary of a save refused for want of permission, whatever became of the settings.
  const saveFailedRows = [
    ["failed-stage", "保存 Codex 设置", "保存 Codex 设置"],
    ["failure-reason", "无法写入 config.toml", "无法写入 config.toml"],
    ["error-code", "CONFIG_PERMISSION_DENIED", "CONFIG_PERMISSION_DENIED"],
    [
      "recommended-action",
      "当前用户没有所需文件权限，请修复权限后重试。",
      "当前用户没有所需文件权限，请修复权限后重试。",
    ],
  ];

  const timeoutError = errorContract({
    code: "ROUTER_TIMEOUT",
    stage: "validate_router",
    title: "模型服务响应超时",
    message: "服务暂时没有响应，请稍后重试。",
  });

  const cases = [
    {
      name: "a rollback that restored the settings",
      result: runResult({
        success: false,
        error: saveError,
        stages: [...FINISHED_OK.slice(0, 4), saveFailed, stageEvent("rollback", "restored", "已自动恢复写入前的设置")],
      }),
      recovery: [
        "restored",
        "result-recovery",
        "本次修改未生效，Helmwise已恢复到操作前状态。原来的 Codex 设置没有改动，仍然有效。",
      ],
      step: ["service", "active failed"],
      rows: saveFailedRows,
    },
    {
      name: "a run that failed before saving left the settings as they were",
      result: runResult({
        success: false,
        error: timeoutError,
        stages: [...FINISHED_OK.slice(0, 2), stageEvent("validate_router", "failed", "连接超时")],
      }),
      recovery: ["unchanged", "result-recovery", "原来的 Codex 设置没有改动，仍然有效。"],
      step: ["service", "active failed"],
      rows: [
        ["failed-stage", "读取可用模型", "读取可用模型"],
        ["failure-reason", "连接超时", "连接超时"],
        ["error-code", "ROUTER_TIMEOUT", "ROUTER_TIMEOUT"],
        ["recommended-action", "服务暂时没有响应，请稍后重试。", "服务暂时没有响应，请稍后重试。"],
      ],
    },
    {
      // Whether the save had changed anything is not known: nothing is claimed.
      name: "a save that failed without a rollback says nothing of the settings",
      result: runResult({ success: false, error: saveError, stages: [...FINISHED_OK.slice(0, 4), saveFailed] }),
      recovery: ["none", "result-recovery hidden", ""],
      step: ["service", "active failed"],
      rows: saveFailedRows,
    },
    {
      // The reason that already holds the advice is not followed by it again.
      name: "a reason that says what to do is not repeated as the advice",
      result: runResult({
        success: false,
        error: timeoutError,
        stages: [
          ...FINISHED_OK.slice(0, 2),
          stageEvent("validate_router", "failed", "连接超时：服务暂时没有响应，请稍后重试。"),
        ],
      }),
      recovery: ["unchanged", "result-recovery", "原来的 Codex 设置没有改动，仍然有效。"],
      step: ["service", "active failed"],
      rows: [
        ["failed-stage", "读取可用模型", "读取可用模型"],
        ["failure-reason", "连接超时：服务暂时没有响应，请稍后重试。", "连接超时：服务暂时没有响应，请稍后重试。"],
        ["error-code", "ROUTER_TIMEOUT", "ROUTER_TIMEOUT"],
      ],
    },
    {
      name: "a rollback that failed names the rollback stage",
      result: runResult({
        success: false,
        error: errorContract({
          code: "ROLLBACK_FAILED",
          stage: "rollback",
          title: "设置自动恢复失败",
          message: "请停止继续修改并联系支持人员处理现有文件和备份。",
        }),
        stages: [
          ...FINISHED_OK.slice(0, 5),
          stageEvent("verify", "failed", "最终检查失败"),
          stageEvent("rollback", "failed", "快照缺失"),
        ],
      }),
      recovery: ["failed", "result-recovery failed", "自动恢复失败。请先复制诊断信息，不要继续修改设置。"],
      step: ["verify", "active failed"],
      rows: [
        ["failed-stage", "自动恢复设置", "自动恢复设置"],
        ["failure-reason", "快照缺失", "快照缺失"],
        ["error-code", "ROLLBACK_FAILED", "ROLLBACK_FAILED"],
        [
          "recommended-action",
          "请停止继续修改并联系支持人员处理现有文件和备份。",
          "请停止继续修改并联系支持人员处理现有文件和备份。",
        ],
      ],
    },
    {
      name: "a start refused by the operation gate",
      reject: errorContract({
        code: "OPERATION_BUSY",
        stage: "setup",
        title: "另一个操作正在进行",
        message: "OPERATION_BUSY: repair_execute",
      }),
      // Refused before it started: nothing of Codex's settings changed.
      recovery: ["unchanged", "result-recovery", "原来的 Codex 设置没有改动，仍然有效。"],
      step: ["service", "active failed"],
      rows: [
        [
          "failed-stage",
          "另一个操作正在进行：OPERATION_BUSY: repair_execute",
          "另一个操作正在进行：OPERATION_BUSY: repair_execute",
        ],
        [
          "failure-reason",
          "另一个操作正在进行：OPERATION_BUSY: repair_execute",
          "另一个操作正在进行：OPERATION_BUSY: repair_execute",
        ],
        // A rejected start has no error object of the run: the general advice.
        ["recommended-action", "修改连接信息后重新验证", "修改连接信息后重新验证"],
      ],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      if (!(await visible(page, "#setupFormPanel"))) await page.click("#resultBackButton");
      await begin();
      start.reply.resolve(c.reject ? fail(c.reject) : ok(c.result));
      await page.locator("#resultTitle", { hasText: "设置未完成" }).waitFor();
      const line = await page.$eval("#resultRecovery", (e) => [e.dataset.recoveryState, e.className, e.textContent]);
      assert.deepEqual(line, c.recovery);
      const [step, look] = c.step;
      assert.equal(await page.getAttribute(`#setupStepper [data-guided-step="${step}"]`, "class"), look);
      assert.deepEqual(await summaryRows(), c.rows);
      if (c.reject) {
        assert.equal(
          await text(page, "#resultText"),
          "另一个操作正在进行：OPERATION_BUSY: repair_execute，日志中没有保存密钥明文。",
        );
        assert.equal(await page.evaluate(() => window.__state.lastErrorEnvelope), null);
        assert.deepEqual(
          (await rows(page)).map((r) => r[1]),
          ORDER.map(() => "waiting"),
        );
      }
    });
  }

  await t.test("the diagnosis copy names the last failed stage with personal paths masked", async () => {
    await stubClipboard(page);
    await page.evaluate(() => {
      window.__state.lastResultPayload = {
        success: false,
        summary: "保存设置失败",
        stages: [
          { stage: "configure_codex", status: "failed", message: "无法写入 C:\\Users\\amy\\.codex\\config.toml" },
        ],
      };
    });
    await page.click("#resultDiagnosticButton");
    await page.locator("#actionToast", { hasText: "诊断信息已复制" }).waitFor();
    const lines = (await page.evaluate(() => window.__copied[0])).split("\n");
    assert.equal(lines[0], `Helmwise: ${VERSION}`);
    assert.equal(lines[8], `Gateway: ${GATEWAY}`);
    assert.equal(lines[11], "Config path: %USERPROFILE%\\.codex\\config.toml");
    assert.deepEqual(lines.slice(15), [
      "Appearance: light",
      "Last failed stage: configure_codex",
      "Last failure: 无法写入 %USERPROFILE%\\.codex\\config.toml",
    ]);
  });
  assert.deepEqual(await problems(), []);
  await page.close();
});

test("the result panel's buttons: restart Codex, back to the form, the log", async () => {
  const { page, begin, start, calls, problems } = await openRun({ restart_chatgpt: ok(null) });
  await begin();
  start.reply.resolve(ok(runResult({ success: true, stages: FINISHED_OK })));
  await page.locator("#resultTitle", { hasText: "设置完成" }).waitFor();

  await page.click("#launchButton");
  assert.equal(await text(page, "#confirmTitle"), "重启 Codex？");
  await page.click("#confirmAcceptButton");
  await page.locator("#actionToast", { hasText: "Codex 已重新打开" }).waitFor();
  assert.equal((await calls("restart_chatgpt")).length, 1);
  assert.equal(await text(page, "#launchButton"), "重启并打开 Codex");
  assert.equal(await page.locator("#launchButton").isEnabled(), true);

  // The log of a finished run is headed as finished and leads back to the result.
  const heading = () =>
    page.evaluate(() =>
      ["#progressKicker", "#progressSubtitle"]
        .map((s) => document.querySelector(s).textContent)
        .concat(document.querySelector("#progressResultActions").classList.contains("hidden") ? "no way back" : "back"),
    );
  await page.click("#resultLogButton");
  assert.equal(await visible(page, "#progressPanel"), true);
  assert.equal(await page.$eval("#progressLog", (e) => e.open), true);
  assert.equal(await visible(page, "#resultPanel"), false);
  assert.deepEqual(await heading(), ["设置完成", "本次设置已结束，可在此查看各步骤和技术日志。", "back"]);
  await page.click("#progressBackButton");
  assert.equal(await visible(page, "#resultPanel"), true);
  assert.equal(await visible(page, "#progressPanel"), false);
  assert.equal(await visible(page, "#applyButton"), false);
  await page.waitForFunction(() => document.activeElement?.id === "resultPanel");

  await page.click("#resultLogButton");
  await page.click('#setupStepper [data-guided-step="service"]');
  assert.equal(await visible(page, "#routerForm"), true);
  assert.equal(await visible(page, "#progressPanel"), false);

  // The next run is headed as running again, with no way back to an old result.
  await begin();
  assert.deepEqual(await heading(), ["正在设置", "请保持窗口打开，完成前不会打开 Codex。", "no way back"]);
  start.reply.resolve(ok(runResult({ success: true, stages: FINISHED_OK })));
  await page.locator("#resultPanel:not(.hidden)").waitFor();
  assert.deepEqual(await problems(), []);
  await page.close();
});

test("the log is copied and exported as a dated text file; an empty log gives nothing", async () => {
  const { page, problems } = await open({}, { clock: new Date("2026-03-01T08:00:00Z") });
  await stubClipboard(page);

  for (const button of ["#copyLogButton", "#exportLogButton"]) {
    await page.evaluate((id) => document.querySelector(id).click(), button);
    assert.equal(await text(page, "#actionToast"), "暂无日志");
  }
  assert.deepEqual(await page.evaluate(() => window.__copied), []);

  await page.evaluate(() => {
    window.__setup.appendLog("[1/6] 检查本机环境\n");
    window.__setup.appendLog("Authorization: Bearer sk-live-123");
  });
  const expected = "[1/6] 检查本机环境\nAuthorization: Bearer [redacted]\n";
  await page.evaluate(() => document.querySelector("#copyLogButton").click());
  await page.locator("#actionToast", { hasText: "日志已复制" }).waitFor();
  assert.deepEqual(await page.evaluate(() => window.__copied), [expected]);

  const [download] = await Promise.all([
    page.waitForEvent("download"),
    page.evaluate(() => document.querySelector("#exportLogButton").click()),
  ]);
  // The page's clock stands five seconds after the time it was installed with.
  assert.equal(download.suggestedFilename(), "helmwise-2026-03-01T08-00-05-000Z.log");
  assert.equal(fs.readFileSync(await download.path(), "utf8"), expected);
  assert.equal(await text(page, "#actionToast"), "日志已导出");
  assert.deepEqual(await problems(), []);
  await page.close();
});
