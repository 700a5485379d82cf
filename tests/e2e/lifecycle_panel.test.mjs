// The apps-and-data panel of the help view in Chromium: against the program's
// own dispatcher (the JSON-lines harness) for what the native side receives
// and answers, and with scripted lifecycle answers for the states the test
// machine cannot take (an uninstaller, a Codex app, managed settings).

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { KEY, MODEL, prepareHome, STANDIN_BIN, startGateway, startRoadHarness } from "./road.mjs";
import { errorContract, fail, ok, openPage, startHarness, usePageAndBrowser } from "./support.mjs";

const shared = usePageAndBrowser();

const ROWS = [
  ["#uninstallHelmwiseButton", "#helmwiseUninstallDetail"],
  ["#restoreManagedConfigButton", "#managedConfigDetail"],
  ["#deleteHelmwiseDataButton", "#helmwiseDataDetail"],
  ["#openOfficialAppManagementButton", "#officialAppManagementDetail"],
];

// Outside text that must stay text on the page.
const MARKUP = "<img src=x onerror=window.__pwned=1>";

const STATUS = {
  schemaVersion: 1,
  helmwiseUninstallMode: "nsis",
  helmwiseUninstallAvailable: true,
  managedConfigPresent: false,
  preHelmwiseConfigRestorable: false,
  helmwiseDataPresent: true,
  officialAppInstalled: true,
  officialAppTrusted: true,
  dataRemovalBlocked: false,
  defaultPreservesConfig: true,
  defaultPreservesData: true,
  defaultPreservesOfficialApp: true,
};

// The panel's rows as [enabled, detail], and its badge.
async function panel(page) {
  return page.evaluate(
    (rows) => ({
      badge: [
        document.querySelector("#lifecycleState").textContent,
        document.querySelector("#lifecycleState").className.replace("status-badge ", ""),
      ],
      rows: rows.map(([button, detail]) => [
        !document.querySelector(button).disabled,
        document.querySelector(detail).textContent,
      ]),
    }),
    ROWS,
  );
}

const lifecycleCalls = (page) =>
  page.evaluate(() =>
    window.__e2e.log.filter((e) => e[0] === "invoke" && e[1] === "run_lifecycle_action").map((e) => e[2]),
  );

async function openHelp({ answer, harness }) {
  const handle = await openPage(shared.browser.context, shared.server.url, {
    answer: (name, args) => answer?.(name, args) ?? harness.call(name, args),
  });
  harness.onEvent((event, payload) => handle.emit(event, payload));
  await handle.page.waitForFunction(() => window.__state.status !== null);
  await handle.page.evaluate(async () => {
    window.__lifecycle = await import(new URL("views/diagnostics/lifecycle.js", document.baseURI).href);
    window.__frame.navigate("diagnostics");
  });
  return handle;
}

test("the native side: a fresh home, a refused uninstall, the data deleted with its word", async () => {
  const harness = startHarness();
  // Helmwise's data folder holds something; nothing else is installed.
  fs.mkdirSync(path.join(harness.home, "local", "Helmwise", "runtime"), { recursive: true });
  fs.writeFileSync(path.join(harness.home, "local", "Helmwise", "runtime", "state.json"), "{}");
  const { page, problems, invoked } = await openHelp({ harness });
  try {
    await page.locator("#lifecycleState", { hasText: "边界已分离" }).waitFor();
    assert.deepEqual(await panel(page), {
      badge: ["边界已分离", "success"],
      rows: [
        // Linux has no uninstaller of Helmwise's own nor an app management that knows it.
        [
          false,
          "Helmwise 在 Linux 上不能自行卸载；请用安装它的方式移除（用 Debian 软件包安装的：sudo apt remove helmwise）。",
        ],
        [false, "没有Helmwise管理的 Codex 设置，无需恢复。"],
        [true, "可单独删除本机状态、备份、主题和保存的密钥。"],
        // No powershell.exe here: Codex would be the Codex CLI, and there is none.
        [false, "当前未检测到 Codex CLI；Helmwise卸载不会改变此状态。"],
      ],
    });

    // The uninstall, asked for past its disabled button: the native side takes
    // the word and refuses for want of an uninstaller; nothing is handed off.
    const uninstall = page.evaluate(() => window.__lifecycle.runLifecycleAction("uninstall_helmwise"));
    await page.locator("#confirmOverlay:not(.hidden)").waitFor();
    await page.click("#confirmAcceptButton");
    await uninstall;
    const envelope = await page.evaluate(() => window.__state.lastErrorEnvelope);
    assert.equal(envelope.stage, "lifecycle_action");
    assert.match(envelope.technical.detail, /当前安装环境没有可信的Helmwise卸载入口/);
    assert.equal(
      await page.textContent("#lifecycleResult"),
      await page.evaluate((e) => window.__shared.friendlyError(e), envelope),
    );
    assert.equal(await page.getAttribute("#lifecycleResult", "class"), "lifecycle-result error");
    assert.ok(!(await invoked()).includes("complete_helmwise_uninstall_handoff"));

    // The restore's word is accepted: with nothing managed there is nothing to do.
    const restore = page.evaluate(() => window.__lifecycle.runLifecycleAction("restore_pre_helmwise_config"));
    await page.click("#confirmAcceptButton");
    await restore;
    assert.equal(await page.textContent("#lifecycleResult"), "当前没有Helmwise管理的 Codex 设置");

    await page.click("#deleteHelmwiseDataButton");
    await page.click("#confirmAcceptButton");
    await page.locator("#lifecycleResult", { hasText: "已删除Helmwise运行数据、备份、主题和保存的密钥" }).waitFor();
    await page.locator("#helmwiseDataDetail", { hasText: "没有Helmwise运行数据。" }).waitFor();
    assert.deepEqual(await page.evaluate(() => ({ ...document.querySelector("#lifecycleResult").dataset })), {
      actionId: "delete_helmwise_data",
      status: "completed",
      changed: "true",
      beforeManagedConfig: "false",
      afterManagedConfig: "false",
      beforeHelmwiseData: "true",
      afterHelmwiseData: "false",
    });
    assert.equal(fs.existsSync(path.join(harness.home, "local", "Helmwise")), false);
    assert.equal(await page.locator("#deleteHelmwiseDataButton").isDisabled(), true);

    assert.deepEqual(await lifecycleCalls(page), [
      { request: { actionId: "uninstall_helmwise", confirmation: "UNINSTALL_HELMWISE" } },
      { request: { actionId: "restore_pre_helmwise_config", confirmation: "PXXQJXO_IXQXWZZ_NWBSVYKJNCHFW" } },
      { request: { actionId: "delete_helmwise_data", confirmation: "DELETE_HELMWISE_DATA" } },
    ]);
    assert.deepEqual(await problems(), []);
  } finally {
    await page.close();
    await harness.close();
  }
});

test("on Linux, while Codex's settings are Helmwise's, the uninstall row says to restore them first", async () => {
  const harness = startHarness();
  // What a setup leaves: Codex calls Helmwise's executable for its key.
  fs.mkdirSync(path.join(harness.home, ".codex"), { recursive: true });
  fs.writeFileSync(
    path.join(harness.home, ".codex", "config.toml"),
    [
      'model = "m"',
      'model_provider = "helmwise_router"',
      "",
      "[model_providers.helmwise_router]",
      'name = "Helmwise Router"',
      'base_url = "http://127.0.0.1:9/v1"',
      'wire_api = "responses"',
      "",
      "[model_providers.helmwise_router.auth]",
      'command = "/usr/lib/helmwise/helmwise"',
      "",
    ].join("\n"),
  );
  const { page, problems } = await openHelp({ harness });
  const removal =
    "Helmwise 在 Linux 上不能自行卸载；请用安装它的方式移除（用 Debian 软件包安装的：sudo apt remove helmwise）。";
  try {
    await page.locator("#lifecycleState", { hasText: "边界已分离" }).waitFor();
    assert.deepEqual((await panel(page)).rows.slice(0, 2), [
      [
        false,
        removal +
          "移除 Helmwise 软件包前，请先点击“恢复原设置”。否则 Codex 仍会调用已不存在的 Helmwise，无法取得访问密钥。",
      ],
      [true, "检测到Helmwise设置的模型服务；恢复时会保留你的其他设置。"],
    ]);

    // Once restored, the package may go as it came.
    await page.click("#restoreManagedConfigButton");
    await page.click("#confirmAcceptButton");
    await page.locator("#managedConfigDetail", { hasText: "没有Helmwise管理的 Codex 设置，无需恢复。" }).waitFor();
    assert.equal(await page.textContent("#helmwiseUninstallDetail"), removal);
    assert.deepEqual(await problems(), []);
  } finally {
    await page.close();
    await harness.close();
  }
});

test("the rows' states, each dialog, a refused dialog, and the page's reads around an action", async () => {
  // The Store's road: the system status has a trusted Codex app to manage.
  const harness = startHarness({
    env: (home) => ({ PATH: `${STANDIN_BIN}:${process.env.PATH}`, HELMWISE_STANDIN_DIR: path.join(home, "standins") }),
  });
  prepareHome(harness.home);
  const script = { status: ok(STATUS), action: null, handoff: ok(null) };
  const answer = (name) => {
    if (name === "get_lifecycle_status") return script.status;
    if (name === "run_lifecycle_action") return script.action;
    if (name === "complete_helmwise_uninstall_handoff") return script.handoff;
    return undefined;
  };
  const { page, problems, invoked } = await openHelp({ answer, harness });
  const redraw = (status) => page.evaluate((s) => window.__lifecycle.renderLifecycleStatus(s), status);
  try {
    await page.locator("#lifecycleState", { hasText: "边界已分离" }).waitFor();
    assert.deepEqual((await panel(page)).rows, [
      [true, "系统卸载只移除Helmwise程序，默认保留 Codex 应用、Codex 设置和Helmwise数据。"],
      [false, "没有Helmwise管理的 Codex 设置，无需恢复。"],
      [true, "可单独删除本机状态、备份、主题和保存的密钥。"],
      [true, "已检测到可信官方应用；卸载由操作系统再次确认。"],
    ]);
    // Settings still managed: data removal is blocked; an untrusted app is named so.
    await redraw({
      ...STATUS,
      managedConfigPresent: true,
      preHelmwiseConfigRestorable: true,
      dataRemovalBlocked: true,
      officialAppTrusted: false,
    });
    assert.deepEqual((await panel(page)).rows.slice(1), [
      [true, "检测到Helmwise设置的模型服务；恢复时会保留你的其他设置。"],
      [false, "当前仍被 Codex 设置使用，请先恢复原设置。"],
      [true, "已检测到应用但可信状态异常；卸载由操作系统再次确认。"],
    ]);
    await redraw({ ...STATUS, helmwiseDataPresent: false, dataRemovalBlocked: true });
    assert.deepEqual((await panel(page)).rows[2], [false, "没有Helmwise运行数据。"]);
    script.status = ok({ ...STATUS, managedConfigPresent: true, preHelmwiseConfigRestorable: true });
    await page.evaluate(() => window.__lifecycle.refreshLifecycleStatus());

    // Each dialog as the table gives it; refusing sends nothing and changes nothing.
    const dialogs = [
      [
        "#uninstallHelmwiseButton",
        "卸载 Helmwise？",
        "只启动Helmwise自己的系统卸载程序。Codex 应用、Codex 设置和Helmwise数据都会保留。",
        "卸载Helmwise",
        true,
      ],
      [
        "#restoreManagedConfigButton",
        "恢复Helmwise修改前的 Codex 设置？",
        "将移除Helmwise设置的模型服务，保留 Codex 配置文件中的其他内容。操作前会自动备份，可随时撤销。",
        "恢复原设置",
        false,
      ],
      [
        "#deleteHelmwiseDataButton",
        "永久删除Helmwise数据？",
        // While the settings from before Helmwise can be given back, deleting the backups ends that.
        "将删除本机的运行状态、设置备份、主题和保存的密钥。Codex 应用和非Helmwise管理的 Codex 设置不受影响。" +
          "删除后将无法再恢复你使用Helmwise之前的模型设置。",
        "删除Helmwise数据",
        true,
      ],
    ];
    const before = await panel(page);
    for (const [button, title, message, label, danger] of dialogs) {
      await page.click(button);
      await page.locator("#confirmOverlay:not(.hidden)").waitFor();
      assert.deepEqual(
        await page.evaluate(() => [
          document.querySelector("#confirmTitle").textContent,
          document.querySelector("#confirmMessage").textContent,
          document.querySelector("#confirmAcceptButton").textContent,
          document.querySelector("#confirmAcceptButton").classList.contains("danger"),
        ]),
        [title, message, label, danger],
      );
      await page.click("#confirmCancelButton");
    }
    assert.deepEqual(await lifecycleCalls(page), []);
    assert.deepEqual(await panel(page), before);

    // App management asks nothing and sends an empty word.
    script.action = ok({
      actionId: "open_official_app_management",
      status: "handoff_started",
      changed: false,
      appExitRequested: false,
      summary: MARKUP,
      before: { managedConfigPresent: true, helmwiseDataPresent: true },
      after: { managedConfigPresent: true, helmwiseDataPresent: true },
    });
    const readsBefore = (await invoked()).length;
    await page.click("#openOfficialAppManagementButton");
    await page.locator("#lifecycleResult:not(.hidden)").waitFor();
    assert.equal(await page.locator("#confirmOverlay").isHidden(), true);
    assert.deepEqual((await lifecycleCalls(page)).at(-1), {
      request: { actionId: "open_official_app_management", confirmation: "" },
    });
    // A success reads the system status and then the lifecycle status again.
    // Until the lifecycle status has been read again and drawn: the running
    // mark clears before the reads, which take as long as a status read.
    await page.waitForFunction(
      (from) =>
        window.__e2e.log
          .filter((e) => e[0] === "invoke")
          .slice(from)
          .some((e) => e[1] === "get_lifecycle_status") && window.__lifecycle.lifecycleState.status,
      readsBefore,
    );
    await page.locator("#lifecycleState", { hasText: "边界已分离" }).waitFor();
    const reads = (await invoked()).slice(readsBefore);
    assert.ok(reads.indexOf("get_system_status") > reads.indexOf("run_lifecycle_action"));
    assert.ok(reads.lastIndexOf("get_lifecycle_status") > reads.indexOf("get_system_status"));
    assert.equal(await page.textContent("#lifecycleResult"), MARKUP);
    assert.equal(await page.textContent("#actionToast"), MARKUP);
    assert.equal(await page.locator("#lifecycleResult img").count(), 0);
    assert.equal(await page.getAttribute("#openOfficialAppManagementButton [data-icon]", "data-icon"), "externalLink");
    assert.equal(await page.locator("#openOfficialAppManagementButton .spin").count(), 0);

    // A refused action: the failure text stays text, the error object is kept.
    script.action = fail(
      errorContract({ code: "LIFECYCLE_FAILED", stage: "lifecycle_action", title: "", message: MARKUP }),
    );
    await page.click("#restoreManagedConfigButton");
    await page.click("#confirmAcceptButton");
    await page.locator("#lifecycleResult.error").waitFor();
    assert.equal(await page.textContent("#lifecycleResult"), MARKUP);
    assert.equal(await page.getAttribute("#actionToast", "class"), "action-toast error");
    assert.equal(await page.evaluate(() => window.__state.lastErrorEnvelope.code), "LIFECYCLE_FAILED");

    // A failed status read says nothing was changed; its text stays text.
    script.status = fail(MARKUP);
    await page.evaluate(() => window.__lifecycle.refreshLifecycleStatus());
    assert.deepEqual(await panel(page), {
      badge: ["检查失败", "error"],
      rows: [
        [false, MARKUP],
        [false, "未执行任何设置修改。"],
        [false, "未执行任何数据删除。"],
        [false, "未执行任何官方应用操作。"],
      ],
    });

    // An uninstall that asks for the exit hands off and reads nothing more.
    script.status = ok(STATUS);
    await page.evaluate(() => window.__lifecycle.refreshLifecycleStatus());
    script.action = ok({
      actionId: "uninstall_helmwise",
      status: "handoff_started",
      changed: false,
      appExitRequested: true,
      summary: "已启动Helmwise卸载程序",
      before: { managedConfigPresent: false, helmwiseDataPresent: true },
      after: { managedConfigPresent: false, helmwiseDataPresent: true },
    });
    const readsBeforeUninstall = (await invoked()).length;
    await page.click("#uninstallHelmwiseButton");
    await page.click("#confirmAcceptButton");
    await page.waitForFunction(() => window.__e2e.log.some((e) => e[1] === "complete_helmwise_uninstall_handoff"));
    await page.waitForFunction(() => window.__state.lifecycleRunning === "");
    assert.deepEqual((await invoked()).slice(readsBeforeUninstall), [
      "run_lifecycle_action",
      "complete_helmwise_uninstall_handoff",
    ]);
    assert.deepEqual((await lifecycleCalls(page)).at(-1), {
      request: { actionId: "uninstall_helmwise", confirmation: "UNINSTALL_HELMWISE" },
    });

    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(await problems(), []);
  } finally {
    await page.close();
    await harness.close();
  }
});

test("a failed uninstall hand-off shows like a failed action and is retried on its own", async () => {
  const harness = startHarness();
  const busy = errorContract({
    code: "OPERATION_BUSY",
    stage: "lifecycle_action",
    title: "另一个操作正在进行",
    message: "请等待当前操作完成后再试。",
  });
  const script = { handoff: fail(busy) };
  const answer = (name) => {
    if (name === "get_lifecycle_status") return ok(STATUS);
    if (name === "run_lifecycle_action") {
      return ok({
        actionId: "uninstall_helmwise",
        status: "handoff_started",
        changed: false,
        appExitRequested: true,
        summary: "已启动Helmwise卸载程序",
        before: { managedConfigPresent: false, helmwiseDataPresent: true },
        after: { managedConfigPresent: false, helmwiseDataPresent: true },
      });
    }
    if (name === "complete_helmwise_uninstall_handoff") return script.handoff;
    return undefined;
  };
  const { page, problems, invoked } = await openHelp({ answer, harness });
  try {
    await page.locator("#lifecycleState", { hasText: "边界已分离" }).waitFor();
    await page.click("#uninstallHelmwiseButton");
    await page.click("#confirmAcceptButton");
    await page.locator("#lifecycleResult.error").waitFor();
    const shown = await page.evaluate((e) => window.__shared.friendlyError(e), busy);
    assert.equal(await page.textContent("#lifecycleResult"), shown);
    assert.equal(await page.getAttribute("#actionToast", "class"), "action-toast error");
    assert.equal(await page.textContent("#actionToast"), shown);
    assert.equal(await page.evaluate(() => window.__state.lastErrorEnvelope.code), "OPERATION_BUSY");
    await page.waitForFunction(
      () => window.__state.lifecycleRunning === "" && !document.querySelector("#uninstallHelmwiseButton").disabled,
    );
    assert.deepEqual((await panel(page)).rows[0], [true, "卸载程序已启动，Helmwise尚未退出；可点击“完成卸载”重试。"]);
    assert.equal(await page.textContent("#uninstallHelmwiseButton"), "完成卸载");

    // The retry asks nothing and starts no second uninstaller.
    script.handoff = ok(null);
    const callsBefore = (await invoked()).length;
    await page.click("#uninstallHelmwiseButton");
    await page.waitForFunction(
      () => window.__e2e.log.filter((e) => e[1] === "complete_helmwise_uninstall_handoff").length === 2,
    );
    assert.equal(await page.locator("#confirmOverlay").isHidden(), true);
    await page.waitForFunction(() => window.__state.lifecycleRunning === "");
    assert.deepEqual((await invoked()).slice(callsBefore), ["complete_helmwise_uninstall_handoff"]);
    assert.equal((await lifecycleCalls(page)).length, 1);
    assert.deepEqual(await problems(), []);
  } finally {
    await page.close();
    await harness.close();
  }
});

test("after a disconnect the user's own settings are offered back, and deleting the data warns first", async () => {
  const gateway = await startGateway();
  const harness = startRoadHarness(gateway);
  const user = 'model = "gpt-5.4"\nmodel_provider = "duckcoding"\nmodel_reasoning_effort = "high"\n';
  const config = path.join(harness.homeEnv.CODEX_HOME, "config.toml");
  fs.mkdirSync(path.dirname(config), { recursive: true });
  fs.writeFileSync(config, user);
  const run = await harness.call("start_setup", {
    options: { gateway: gateway.origin, model: MODEL, key: KEY, noAuth: false, installChatgpt: true },
  });
  assert.equal(run.value?.success, true, JSON.stringify(run));
  assert.equal((await harness.call("disconnect_router", {})).value?.changed, true);
  const { page, problems } = await openHelp({ harness });
  const dialog = () =>
    page.evaluate(() => [
      document.querySelector("#confirmTitle").textContent,
      document.querySelector("#confirmMessage").textContent,
      document.querySelector("#confirmAcceptButton").textContent,
    ]);
  try {
    await page.locator("#lifecycleState", { hasText: "边界已分离" }).waitFor();
    assert.deepEqual((await panel(page)).rows.slice(1, 3), [
      [true, "模型服务已断开；可恢复你使用Helmwise之前的模型设置。"],
      [true, "可单独删除本机状态、备份、主题和保存的密钥。"],
    ]);

    await page.click("#deleteHelmwiseDataButton");
    await page.locator("#confirmOverlay:not(.hidden)").waitFor();
    assert.deepEqual(await dialog(), [
      "永久删除Helmwise数据？",
      "将删除本机的运行状态、设置备份、主题和保存的密钥。Codex 应用和非Helmwise管理的 Codex 设置不受影响。" +
        "删除后将无法再恢复你使用Helmwise之前的模型设置。",
      "删除Helmwise数据",
    ]);
    await page.click("#confirmCancelButton");

    await page.click("#restoreManagedConfigButton");
    await page.locator("#confirmOverlay:not(.hidden)").waitFor();
    assert.deepEqual(await dialog(), [
      "恢复Helmwise修改前的 Codex 设置？",
      "将恢复你使用Helmwise之前的模型设置，保留 Codex 配置文件中的其他内容。操作前会自动备份，可随时撤销。",
      "恢复原设置",
    ]);
    await page.click("#confirmAcceptButton");
    await page
      .locator("#lifecycleResult", { hasText: "已恢复你使用Helmwise之前的模型设置，其他设置保持不变" })
      .waitFor();
    await page.locator("#managedConfigDetail", { hasText: "没有Helmwise管理的 Codex 设置，无需恢复。" }).waitFor();
    assert.equal(await page.locator("#restoreManagedConfigButton").isDisabled(), true);
    assert.equal(fs.readFileSync(config, "utf8"), user);

    // Nothing left to give back: the delete dialog says what it always says.
    await page.click("#deleteHelmwiseDataButton");
    await page.locator("#confirmOverlay:not(.hidden)").waitFor();
    assert.equal(
      (await dialog())[1],
      "将删除本机的运行状态、设置备份、主题和保存的密钥。Codex 应用和非Helmwise管理的 Codex 设置不受影响。",
    );
    await page.click("#confirmCancelButton");
    assert.deepEqual(await problems(), []);
  } finally {
    await page.close();
    await harness.close();
    await gateway.close();
  }
});
