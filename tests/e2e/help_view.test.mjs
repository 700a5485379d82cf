// The help view in Chromium: the repair plan and its action, the status rows,
// the diagnosis copy, the export and the deep diagnosis. Against the
// program's own dispatcher (the JSON-lines harness) for a fresh home, and
// with scripted answers for the states the test machine cannot take.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { errorContract, fail, ok, openPage, refuseAll, startHarness, usePageAndBrowser } from "./support.mjs";

const shared = usePageAndBrowser();

// Outside text that must stay text on the page.
const MARKUP = "<img src=x onerror=window.__pwned=1>";

const text = (page, selector) => page.locator(selector).textContent();

function deferred() {
  let resolve;
  const promise = new Promise((r) => {
    resolve = r;
  });
  return { promise, resolve };
}

// Polls from here rather than in the page.
async function until(page, predicate, arg) {
  const deadline = Date.now() + 10000;
  while (!(await page.evaluate(predicate, arg))) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${predicate}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

function overview({ app = {}, router = {}, config = {}, ...rest } = {}) {
  return {
    schemaVersion: 1,
    overall: "action_required",
    platform: "Windows",
    architecture: "aarch64",
    app: {
      state: "installed",
      installed: true,
      name: "Codex",
      version: "26.1203.1410.0",
      detail: "C:\\Users\\amy\\AppData\\Local\\Codex\\codex.exe",
      trusted: true,
      source: "microsoft-store",
      ...app,
    },
    router: {
      state: "unreachable",
      reachable: false,
      detail: "连接被拒绝",
      gateway: "https://alice:s3cret@gw.example.com/v1?api_key=sk-live-123&region=cn",
      model: "gpt-5",
      keyConfigured: true,
      lastVerifiedAt: "2026-01-02T03:04:05Z",
      ...router,
    },
    config: {
      state: "verified",
      present: true,
      path: "C:\\Users\\amy\\.codex\\config.toml",
      effectiveSource: "user",
      backupAvailable: true,
      lastTransactionId: "tx-42",
      ...config,
    },
    recommendedAction: { id: "retry_router", label: "重新检查" },
    ...rest,
  };
}

const RESTORE = {
  id: "restore_configuration",
  label: "恢复上次的完整设置",
  description: "从备份中恢复Helmwise管理的设置；执行前会再次备份当前状态。",
  requiresConfirmation: true,
};
const REVALIDATE = {
  id: "revalidate_router",
  label: "重新检查模型服务",
  description: "用已保存的地址、模型和密钥重新检查服务，不会改动 Codex 设置。",
  requiresConfirmation: false,
};

const plan = (state, action = null, errorCode = null) => ({
  schemaVersion: 1,
  state,
  title: `title ${state}`,
  detail: `detail ${state}`,
  errorCode,
  action,
});

const snapshot = (routerState) => ({
  overall: "action_required",
  appState: "installed",
  routerState,
  configState: "verified",
  appearanceState: "official",
});

// A page whose commands answer from `answers` (a reply, or a function of the
// arguments giving one; or one function of the name and the arguments),
// opened on the help view once its first status read has ended.
async function openHelp(answers) {
  const answer =
    typeof answers === "function"
      ? answers
      : (name, args) => {
          if (!Object.hasOwn(answers, name)) return refuseAll(name);
          const entry = answers[name];
          return typeof entry === "function" ? entry(args) : entry;
        };
  const handle = await openPage(shared.browser.context, shared.server.url, { answer });
  await until(
    handle.page,
    () =>
      window.__e2e.log.some((e) => e[1] === "confirm_helmwise_update_health") ||
      document.querySelector("#readinessTitle").textContent === "状态检查失败",
  );
  await handle.page.evaluate(async () => {
    window.__diagnostics = await import(new URL("views/diagnostics.js", document.baseURI).href);
    window.__copied = [];
    Object.defineProperty(navigator.clipboard, "writeText", {
      configurable: true,
      value: async (value) => {
        window.__copied.push(value);
      },
    });
    window.__frame.navigate("diagnostics");
  });
  const calls = async (name) => (await handle.log()).filter((e) => e[0] === "invoke" && e[1] === name).map((e) => e[2]);
  return { ...handle, calls };
}

async function repairPanel(page) {
  return page.evaluate(() => {
    const $ = (s) => document.querySelector(s);
    const button = $("#repairActionButton");
    return {
      panel: $("#repairPanel").className,
      badge: [$("#repairState").textContent, $("#repairState").className.replace("status-badge ", "")],
      code: $("#repairErrorCode").classList.contains("hidden") ? null : $("#repairErrorCode").textContent,
      title: $("#repairTitle").textContent,
      detail: $("#repairDetail").textContent,
      button: button.classList.contains("hidden")
        ? null
        : [button.querySelector(".button-label").textContent, button.dataset.actionId, button.disabled],
    };
  });
}

test("a fresh home through the dispatcher: rows, an empty error code, a refused stale action, an export", async () => {
  const harness = startHarness();
  const { page, calls, problems } = await openHelp((name, args) => harness.call(name, args));
  try {
    // The plan read at start-up and the one on entering the view have both answered.
    await until(
      page,
      () =>
        window.__e2e.log.filter((e) => e[1] === "get_repair_plan").length === 2 &&
        document.querySelector("#repairTitle").textContent === "需要人工确认",
    );
    assert.deepEqual(
      await page.evaluate(() =>
        ["#diagPlatform", "#diagApp", "#diagConfig", "#diagRouter", "#diagConfigPath"].map(
          (s) => document.querySelector(s).textContent,
        ),
      ),
      [
        "Linux · x64",
        "未安装 · 未检测到 Codex CLI，请先安装 Codex CLI 后重新检查。安装命令：npm install -g @openai/codex",
        "未设置",
        "异常 · 尚未设置模型服务",
        path.join(harness.home, ".codex", "config.toml"),
      ],
    );
    // No error on record: the plan is asked for with an empty code. Nothing
    // can be repaired automatically; with no Codex CLI the plan says how to
    // install one, as the row above does.
    assert.deepEqual((await calls("get_repair_plan"))[0], { request: { errorCode: "" } });
    assert.deepEqual(await repairPanel(page), {
      panel: "repair-panel manual-required",
      badge: ["需人工处理", "warning"],
      code: null,
      title: "需要人工确认",
      detail: "未检测到 Codex CLI，请先安装 Codex CLI 后重新检查。安装命令：npm install -g @openai/codex",
      button: null,
    });

    // An action the situation no longer calls for: the native side refuses
    // it, the page says so in red and reads the plan again.
    await page.evaluate((action) => {
      window.__diagnostics.repairState.plan = { state: "action_available", errorCode: "ROUTER_TIMEOUT", action };
    }, REVALIDATE);
    const plansBefore = (await calls("get_repair_plan")).length;
    await page.evaluate(() => window.__diagnostics.runRecommendedRepair());
    assert.deepEqual((await calls("run_repair")).at(-1), {
      request: { actionId: "revalidate_router", errorCode: "ROUTER_TIMEOUT" },
    });
    assert.equal(await page.getAttribute("#repairResult", "class"), "repair-result error");
    assert.equal(
      await text(page, "#repairResult"),
      "当前不需要执行这项修复：系统状态已经变化，请重新检查并使用最新建议。",
    );
    assert.equal(await page.getAttribute("#actionToast", "class"), "action-toast error");
    assert.equal((await calls("get_repair_plan")).length, plansBefore + 1);
    assert.equal(await page.evaluate(() => window.__diagnostics.repairState.repairing), false);

    // The export writes the bundle into the home's Downloads folder.
    await page.click("#diagnosticExportButton");
    await page.locator("#actionToast", { hasText: "诊断包已保存到 Downloads · CA-" }).waitFor();
    const supportId = (await text(page, "#actionToast")).split(" · ")[1];
    assert.match(supportId, /^CA-\d+-[0-9A-F]{8}$/);
    assert.deepEqual(fs.readdirSync(path.join(harness.home, "Downloads")), [`diagnostics-${supportId}.zip`]);
    assert.deepEqual(await calls("export_diagnostics"), [
      { request: { supportId: "", errorCode: "", errorStage: "", suggestedAction: "" } },
    ]);
    assert.equal(await page.locator("#diagnosticExportButton").isEnabled(), true);
    assert.deepEqual(await problems(), []);
  } finally {
    await page.close();
    await harness.close();
  }
});

test("the plan's action: its button, the question, the run and its result line, stale plans dropped", async (t) => {
  const script = { plans: [], repair: null };
  const { page, calls, problems } = await openHelp({
    get_system_status: ok(overview()),
    get_repair_plan: () => script.plans.shift() ?? ok(plan("not_needed")),
    run_repair: () => script.repair,
    get_lifecycle_status: refuseAll("get_lifecycle_status"),
    get_helmwise_update_status: ok({ phase: "idle", currentVersion: "0.9.16" }),
    confirm_helmwise_update_health: ok({ phase: "idle", currentVersion: "0.9.16" }),
  });
  const readPlan = (reply) => {
    script.plans.push(reply);
    return page.evaluate(() => window.__diagnostics.refreshRepairPlan());
  };

  await t.test("each state's look; a plan without an action hides the button", async () => {
    const cases = [
      [plan("not_needed"), "repair-panel not-needed", ["无需修复", "success"], null, null],
      [
        plan("manual_required", null, "CONFIG_VERIFY_FAILED"),
        "repair-panel manual-required",
        ["需人工处理", "warning"],
        "CONFIG_VERIFY_FAILED",
        null,
      ],
      [
        plan("action_available", REVALIDATE, ""),
        "repair-panel action-available",
        ["可自动修复", "warning"],
        null,
        ["重新检查模型服务", "revalidate_router", false],
      ],
      [{ state: "later_state" }, "repair-panel", ["已检查", "neutral"], null, null],
    ];
    for (const [reply, panel, look, code, button] of cases) {
      await readPlan(ok(reply));
      const shown = await repairPanel(page);
      assert.deepEqual([shown.panel, shown.badge, shown.code, shown.button], [panel, look, code, button], reply.state);
    }
    assert.deepEqual(
      [(await repairPanel(page)).title, (await repairPanel(page)).detail],
      ["修复方案", "暂无可执行动作。"],
    );
    await readPlan(fail(errorContract({ title: "读取状态失败", message: MARKUP })));
    assert.deepEqual(await repairPanel(page), {
      panel: "repair-panel manual-required",
      badge: ["检查失败", "error"],
      code: null,
      title: "暂时无法生成修复方案",
      detail: `读取状态失败：${MARKUP}`,
      button: null,
    });
    assert.equal(await page.evaluate(() => window.__diagnostics.repairState.plan), null);
  });

  await t.test("a reply that a newer request overtook is not shown", async () => {
    const slow = deferred();
    script.plans.push(slow.promise);
    const first = page.evaluate(() => window.__diagnostics.refreshRepairPlan());
    await until(page, () => document.querySelector("#repairTitle").textContent === "正在生成修复方案");
    await readPlan(ok(plan("not_needed")));
    slow.resolve(ok(plan("action_available", RESTORE, "CONFIG_PARSE_FAILED")));
    await first;
    assert.equal((await repairPanel(page)).panel, "repair-panel not-needed");
    assert.equal(await page.evaluate(() => window.__diagnostics.repairState.plan.state), "not_needed");
  });

  await t.test('an action that asks first: its label with "？"; refusing runs nothing', async () => {
    await readPlan(ok(plan("action_available", RESTORE, "CONFIG_PARSE_FAILED")));
    await page.click("#repairActionButton");
    await page.locator("#confirmOverlay:not(.hidden)").waitFor();
    assert.deepEqual(
      await page.evaluate(() =>
        ["#confirmTitle", "#confirmMessage", "#confirmAcceptButton"].map((s) => document.querySelector(s).textContent),
      ),
      ["恢复上次的完整设置？", RESTORE.description, "恢复上次的完整设置"],
    );
    await page.click("#confirmCancelButton");
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.deepEqual(await calls("run_repair"), []);
  });

  await t.test("a run that changes nothing, then one that does", async () => {
    const reply = deferred();
    script.repair = reply.promise;
    // A previous failure's data are cleared when the next run starts.
    await page.evaluate(() => {
      const line = document.querySelector("#repairResult");
      line.dataset.changed = "stale";
      line.classList.remove("hidden");
    });
    await page.click("#repairActionButton");
    await page.click("#confirmAcceptButton");
    await until(page, () => window.__diagnostics.repairState.repairing);
    assert.deepEqual(
      await page.evaluate(() => {
        const button = document.querySelector("#repairActionButton");
        const icon = button.querySelector("[data-icon]");
        const line = document.querySelector("#repairResult");
        return [
          button.disabled,
          icon.dataset.icon,
          icon.classList.contains("spin"),
          line.classList.contains("hidden"),
          { ...line.dataset },
        ];
      }),
      [true, "loader", true, true, {}],
    );
    assert.deepEqual((await calls("run_repair")).at(-1), {
      request: { actionId: "restore_configuration", errorCode: "CONFIG_PARSE_FAILED" },
    });
    // A second click while it runs starts nothing.
    await page.evaluate(() => window.__diagnostics.runRecommendedRepair());
    assert.equal((await calls("run_repair")).length, 1);

    await page.evaluate(() => {
      window.__state.formDirty = true;
    });
    const statusReads = (await calls("get_system_status")).length;
    script.plans.push(ok(plan("action_available", REVALIDATE, null)));
    reply.resolve(
      ok({
        schemaVersion: 1,
        actionId: "restore_configuration",
        success: true,
        changed: false,
        summary: MARKUP,
        before: snapshot("unreachable"),
        after: snapshot("unreachable"),
      }),
    );
    await page.locator("#actionToast", { hasText: "检查已完成" }).waitFor();
    assert.equal(await text(page, "#repairResult"), `检查完成，系统状态未变化：${MARKUP}`);
    assert.deepEqual(
      await page.evaluate(() => {
        const line = document.querySelector("#repairResult");
        return [line.className, { ...line.dataset }, line.childElementCount];
      }),
      [
        "repair-result",
        {
          actionId: "restore_configuration",
          changed: "false",
          beforeRouterState: "unreachable",
          afterRouterState: "unreachable",
        },
        0,
      ],
    );
    // The status was read again (the form counts as unedited) with a new plan.
    assert.equal((await calls("get_system_status")).length, statusReads + 1);
    assert.equal(await page.evaluate(() => window.__state.formDirty), false);
    assert.deepEqual((await repairPanel(page)).button, ["重新检查模型服务", "revalidate_router", false]);
    assert.deepEqual(
      await page.evaluate(() => {
        const icon = document.querySelector("#repairActionButton [data-icon]");
        return [icon.dataset.icon, icon.classList.contains("spin")];
      }),
      ["refresh", false],
    );

    // No question for this one.
    script.repair = ok({
      schemaVersion: 1,
      actionId: "revalidate_router",
      success: true,
      changed: true,
      summary: "模型服务已重新验证，模型 gpt-5 可用，协议为 sse",
      before: snapshot("unreachable"),
      after: snapshot("responses_verified"),
    });
    await page.click("#repairActionButton");
    await page.locator("#actionToast", { hasText: "修复已完成" }).waitFor();
    assert.equal(await page.locator("#confirmOverlay").isHidden(), true);
    assert.equal(
      await text(page, "#repairResult"),
      "修复完成，状态已更新：模型服务已重新验证，模型 gpt-5 可用，协议为 sse",
    );
    assert.deepEqual(await page.evaluate(() => ({ ...document.querySelector("#repairResult").dataset })), {
      actionId: "revalidate_router",
      changed: "true",
      beforeRouterState: "unreachable",
      afterRouterState: "responses_verified",
    });
    assert.deepEqual((await calls("run_repair")).at(-1), { request: { actionId: "revalidate_router", errorCode: "" } });
  });

  await t.test("the plan is asked for the last error's code, else the last run's, else none", async () => {
    const cases = [
      [{ code: "APPEARANCE_APPLY_FAILED" }, { error: { code: "CONFIG_PARSE_FAILED" } }, "APPEARANCE_APPLY_FAILED"],
      [null, { error: { code: "CONFIG_PARSE_FAILED" } }, "CONFIG_PARSE_FAILED"],
      [null, { error: null }, ""],
    ];
    for (const [envelope, payload, code] of cases) {
      await page.evaluate(
        ([e, p]) => {
          window.__state.lastErrorEnvelope = e;
          window.__state.lastResultPayload = p;
        },
        [envelope, payload],
      );
      await readPlan(ok(plan("not_needed")));
      assert.deepEqual(
        (await calls("get_repair_plan")).at(-1),
        { request: { errorCode: code } },
        JSON.stringify(envelope),
      );
    }
    await page.evaluate(() => {
      window.__state.lastResultPayload = null;
    });
  });

  await t.test("markup from the native side stays text", async () => {
    await readPlan(
      ok({
        state: "action_available",
        title: MARKUP,
        detail: MARKUP,
        errorCode: MARKUP,
        action: { id: MARKUP, label: MARKUP, description: MARKUP, requiresConfirmation: false },
      }),
    );
    const shown = await repairPanel(page);
    assert.deepEqual(
      [shown.title, shown.detail, shown.code, shown.button],
      [MARKUP, MARKUP, MARKUP, [MARKUP, MARKUP, false]],
    );
    assert.equal(await page.locator("#diagnosticsView img:not(.qr-frame img)").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
  assert.deepEqual(await problems(), []);
  await page.close();
});

test("status rows, the diagnosis copy and the export, masked and as text", async (t) => {
  const script = { status: ok(overview()), export: null };
  const { page, calls, problems } = await openHelp({
    get_system_status: () => script.status,
    get_repair_plan: ok(plan("not_needed")),
    export_diagnostics: () => script.export,
    get_lifecycle_status: refuseAll("get_lifecycle_status"),
    get_helmwise_update_status: ok({ phase: "idle", currentVersion: "1.2.3" }),
    confirm_helmwise_update_health: ok({ phase: "idle", currentVersion: "1.2.3" }),
  });
  const rows = () =>
    page.evaluate(() =>
      ["#diagPlatform", "#diagApp", "#diagConfig", "#diagRouter", "#diagConfigPath"].map((s) => [
        document.querySelector(s).textContent,
        document.querySelector(s).childElementCount,
      ]),
    );
  const draw = async (status) => {
    script.status = ok(status);
    await page.evaluate(() => window.__overview.refreshStatus());
  };

  await t.test("the rows follow every status read", async () => {
    await page.locator("#diagApp", { hasText: "正常" }).waitFor();
    assert.deepEqual(await rows(), [
      ["Windows · ARM64", 0],
      ["正常 · C:\\Users\\amy\\AppData\\Local\\Codex\\codex.exe", 0],
      ["有效 · gpt-5", 0],
      ["异常 · 连接被拒绝", 0],
      ["C:\\Users\\amy\\.codex\\config.toml", 0],
    ]);
    await draw(
      overview({
        platform: MARKUP,
        architecture: "riscv64",
        app: { state: "needs_repair", installed: false, detail: MARKUP },
        router: { reachable: true, detail: MARKUP },
        config: { present: false, path: MARKUP },
      }),
    );
    assert.deepEqual(await rows(), [
      [`${MARKUP} · riscv64`, 0],
      [`需要修复 · ${MARKUP}`, 0],
      ["未设置", 0],
      [`正常 · ${MARKUP}`, 0],
      [MARKUP, 0],
    ]);
    await draw(overview({ app: { state: "not_installed", installed: false, detail: "" } }));
    assert.equal((await rows())[1][0], "未安装 · ");
    await draw(overview());
  });

  await t.test("the copy masks the gateway's user, password and key, and profile paths", async () => {
    await page.click("#diagnosticCopyButton");
    await page.locator("#actionToast", { hasText: "诊断信息已复制" }).waitFor();
    assert.deepEqual((await page.evaluate(() => window.__copied.at(-1))).split("\n"), [
      "Helmwise: 1.2.3",
      "Status schema: 1",
      "Platform: Windows ARM64",
      "Overall: action_required",
      "Codex app: state=installed trusted=true source=microsoft-store (%USERPROFILE%\\AppData\\Local\\Codex\\codex.exe)",
      "Codex config: verified",
      "Config source: user",
      "Router: unreachable (连接被拒绝)",
      "Gateway: https://gw.example.com/v1?api_key=REDACTED&region=cn",
      "Model: gpt-5",
      "Last verified: 2026-01-02T03:04:05Z",
      "Config path: %USERPROFILE%\\.codex\\config.toml",
      "Config backup: available",
      "Last transaction: tx-42",
      "Recommended action: retry_router",
      "Appearance: light",
    ]);
  });

  await t.test(
    "the export sends the last run's error and names the bundle; a result without a path fails",
    async () => {
      await page.evaluate(
        (error) => {
          window.__state.lastResultPayload = { success: false, summary: "x", stages: [], error };
        },
        errorContract({
          code: "CONFIG_PERMISSION_DENIED",
          stage: "configure_codex",
          suggestedAction: "repair_permissions",
        }),
      );
      const reply = deferred();
      script.export = reply.promise;
      await page.click("#diagnosticExportButton");
      await until(page, () => document.querySelector("#diagnosticExportButton").disabled);
      assert.deepEqual(
        await page.evaluate(() => {
          const icon = document.querySelector("#diagnosticExportButton [data-icon]");
          return [icon.dataset.icon, icon.classList.contains("spin")];
        }),
        ["loader", true],
      );
      assert.deepEqual(await calls("export_diagnostics"), [
        {
          request: {
            supportId: "CA-1767225600-0A1B2C3D",
            errorCode: "CONFIG_PERMISSION_DENIED",
            errorStage: "configure_codex",
            suggestedAction: "repair_permissions",
          },
        },
      ]);
      reply.resolve(
        ok({
          fileName: "diagnostics-x.zip",
          savedPath: "C:\\Users\\amy\\Downloads\\diagnostics-x.zip",
          supportId: MARKUP,
        }),
      );
      await page.locator("#actionToast", { hasText: "诊断包已保存到 Downloads · " }).waitFor();
      assert.equal(await text(page, "#actionToast"), `诊断包已保存到 Downloads · ${MARKUP}`);
      assert.equal(await page.getAttribute("#actionToast", "class"), "action-toast");

      const failures = [
        [ok({ fileName: "diagnostics-x.zip", supportId: "CA-1" }), "诊断包未写入下载目录"],
        [ok(null), "诊断包未写入下载目录"],
        [
          fail(errorContract({ code: "DIAGNOSTIC_SECRET_DETECTED", title: "诊断包包含敏感信息", message: MARKUP })),
          `诊断包包含敏感信息：${MARKUP}`,
        ],
      ];
      for (const [answer, shown] of failures) {
        script.export = answer;
        await page.evaluate(() => document.querySelector("#actionToast").replaceChildren());
        await page.click("#diagnosticExportButton");
        await page.locator("#actionToast.error").waitFor();
        assert.equal(await text(page, "#actionToast"), shown);
        assert.deepEqual(
          await page.evaluate(() => {
            const button = document.querySelector("#diagnosticExportButton");
            const icon = button.querySelector("[data-icon]");
            return [button.disabled, icon.dataset.icon, icon.classList.contains("spin")];
          }),
          [false, "download", false],
        );
        await page.evaluate(() => {
          document.querySelector("#actionToast").className = "action-toast";
        });
      }
      // Without a run on record each field is sent empty.
      await page.evaluate(() => {
        window.__state.lastResultPayload = null;
      });
      await page.click("#diagnosticExportButton");
      await page.locator("#actionToast.error").waitFor();
      assert.deepEqual((await calls("export_diagnostics")).at(-1), {
        request: { supportId: "", errorCode: "", errorStage: "", suggestedAction: "" },
      });
    },
  );
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(await problems(), []);
  await page.close();
});

test("copying before any status, and no bridge at all", async () => {
  const { page, problems } = await openHelp({ get_system_status: fail("读取状态失败: 超时") });
  await page.click("#diagnosticCopyButton");
  await page.locator("#actionToast", { hasText: "请先运行诊断" }).waitFor();
  assert.equal(await page.getAttribute("#actionToast", "class"), "action-toast error");
  assert.deepEqual(await problems(), []);
  await page.close();

  const preview = await openPage(shared.browser.context, shared.server.url, { withInvoke: false, withListen: false });
  await preview.page.evaluate(() => window.__frame.navigate("diagnostics"));
  await preview.page.locator("#deepDiagnosisButton").waitFor();
  for (const [button, toast] of [
    ["#deepDiagnosisButton", "当前环境无法运行深度诊断"],
    ["#diagnosticExportButton", "当前环境无法导出诊断包"],
  ]) {
    await preview.page.click(button);
    await preview.page.locator("#actionToast", { hasText: toast }).waitFor();
    assert.equal(await preview.page.getAttribute("#actionToast", "class"), "action-toast error");
  }
  assert.deepEqual(await preview.log(), []);
  assert.deepEqual(await preview.problems(), []);
  await preview.page.close();
});

test("the deep diagnosis: its list in the order received, its labels, its summary and toasts", async (t) => {
  const script = { report: null };
  const { page, calls, problems } = await openHelp({
    get_system_status: ok(overview()),
    get_repair_plan: ok(plan("not_needed")),
    run_deep_diagnosis: () => script.report,
    get_lifecycle_status: refuseAll("get_lifecycle_status"),
    get_helmwise_update_status: ok({ phase: "idle", currentVersion: "0.9.16" }),
    confirm_helmwise_update_health: ok({ phase: "idle", currentVersion: "0.9.16" }),
  });
  const list = () =>
    page.evaluate(() => {
      const element = document.querySelector("#deepDiagnosisList");
      return {
        hidden: element.classList.contains("hidden"),
        rows: [...element.children].map((row) => [
          row.querySelector("dt").textContent,
          row.querySelector("dd").textContent,
          row.querySelector("dt").childElementCount + row.querySelector("dd").childElementCount,
        ]),
      };
    });
  assert.equal((await list()).hidden, true);
  assert.equal(await text(page, "#deepDiagnosisSummary"), "客户端诊断正常但 Codex 用不了时，用这里定位问题。");

  await t.test("a report with a failure: every status label, unknown ones as they come", async () => {
    const reply = deferred();
    script.report = reply.promise;
    await page.click("#deepDiagnosisButton");
    await until(page, () => document.querySelector("#deepDiagnosisButton").disabled);
    assert.equal(
      await text(page, "#deepDiagnosisSummary"),
      "正在按 Codex 真实调用路径逐段检测，请稍候（最长约 90 秒）…",
    );
    assert.deepEqual(await calls("run_deep_diagnosis"), [null]);
    reply.resolve(
      ok({
        schemaVersion: 1,
        ok: false,
        summary: "发现问题：真实请求测试",
        items: [
          { id: "config", name: "配置一致性", status: "pass", detail: "Codex 配置与Helmwise状态一致" },
          { id: "gateway", name: "网关连通", status: "warn", detail: "延迟较高" },
          { id: "billing", name: "计费预检", status: "skipped", detail: "非平台网关，无计费信息" },
          { id: "probe", name: "真实请求测试", status: "fail", detail: MARKUP },
          { id: "later", name: MARKUP, status: "unknown_kind", detail: "" },
        ],
      }),
    );
    await page.locator("#actionToast", { hasText: "深度诊断发现问题" }).waitFor();
    assert.equal(await page.getAttribute("#actionToast", "class"), "action-toast error");
    assert.equal(await text(page, "#deepDiagnosisSummary"), "发现问题：真实请求测试");
    assert.deepEqual(await list(), {
      hidden: false,
      rows: [
        ["配置一致性（通过）", "Codex 配置与Helmwise状态一致", 0],
        ["网关连通（警告）", "延迟较高", 0],
        ["计费预检（跳过）", "非平台网关，无计费信息", 0],
        ["真实请求测试（失败）", MARKUP, 0],
        [`${MARKUP}（unknown_kind）`, "", 0],
      ],
    });
    assert.equal(await page.locator("#deepDiagnosisButton").isEnabled(), true);
  });

  await t.test("a passing report, one without items, and a failed call", async () => {
    script.report = ok({
      schemaVersion: 1,
      ok: true,
      summary: "全部检查通过：Codex 的真实调用路径工作正常",
      items: [{ id: "config", name: "配置一致性", status: "pass", detail: "一致" }],
    });
    await page.click("#deepDiagnosisButton");
    await page.locator("#actionToast", { hasText: "深度诊断通过" }).waitFor();
    assert.equal(await page.getAttribute("#actionToast", "class"), "action-toast");
    assert.deepEqual((await list()).rows, [["配置一致性（通过）", "一致", 0]]);

    script.report = ok({ schemaVersion: 1, ok: false, summary: MARKUP, items: [] });
    await page.click("#deepDiagnosisButton");
    await until(page, () => document.querySelector("#deepDiagnosisList").classList.contains("hidden"));
    assert.equal(await text(page, "#deepDiagnosisSummary"), MARKUP);

    script.report = fail(errorContract({ code: "DEEP_DIAGNOSIS_FAILED", title: "", message: MARKUP }));
    await page.click("#deepDiagnosisButton");
    await until(
      page,
      () =>
        !document.querySelector("#deepDiagnosisButton").disabled &&
        document.querySelector("#actionToast").textContent !== "深度诊断发现问题",
    );
    assert.equal(await text(page, "#deepDiagnosisSummary"), MARKUP);
    assert.equal(await text(page, "#actionToast"), MARKUP);
    assert.equal(await page.getAttribute("#actionToast", "class"), "action-toast error");
    assert.equal(await page.$eval("#deepDiagnosisSummary", (e) => e.childElementCount), 0);
  });
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(await problems(), []);
  await page.close();
});
