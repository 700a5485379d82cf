// The page against the program's own dispatcher (the JSON-lines harness):
// the start-up order, and the framework's plain-text refusals for commands
// that have no native work yet.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { OUTPUT_DIR, VERSION, openPage, startHarness, usePageAndBrowser } from "./support.mjs";

const shared = usePageAndBrowser();

async function openOnHarness(options) {
  const harness = startHarness(options);
  const handle = await openPage(shared.browser.context, shared.server.url, {
    answer: (name, args) => harness.call(name, args),
  });
  harness.onEvent((event, payload) => handle.emit(event, payload));
  return { ...handle, harness };
}

const STARTUP_READS = [
  "get_system_status",
  "get_appearance_status",
  "get_helmwise_update_status",
  "get_platform_account_status",
];
const EVENTS = ["installer-stage", "installer-log", "installer-finished", "helmwise-update-status"];

test("start-up: icons, waiting stage rows, subscriptions one after another, four reads; refusals shown quietly", async () => {
  const { page, log, invoked, problems, harness } = await openOnHarness();
  try {
    await page.locator("#readinessTitle", { hasText: "还需要完成设置" }).waitFor({ state: "attached" });
    await page.locator("#platformAuthMessage", { hasText: "未登录Helmwise账号" }).waitFor({ state: "attached" });
    await page.locator("#helmwiseUpdateState", { hasText: "未启用" }).waitFor({ state: "attached" });
    await page.locator("#appearanceStatus", { hasText: "官方外观" }).waitFor({ state: "attached" });

    const entries = await log();
    // The four reads come first; an answered status then leads to the reads
    // that follow it (repair plan, health confirmation).
    assert.deepEqual((await invoked()).slice(0, STARTUP_READS.length), STARTUP_READS);
    assert.ok(
      entries.filter((e) => e[0] === "invoke" && STARTUP_READS.includes(e[1])).every((e) => e[2] === null),
      "the reads take no arguments",
    );
    assert.deepEqual(
      entries.filter((e) => e[0] !== "invoke"),
      EVENTS.flatMap((name) => [
        ["listen", name],
        ["listening", name],
      ]),
      "each subscription waits for the one before",
    );
    const at = (kind, name) => entries.findIndex((e) => e[0] === kind && e[1] === name);
    assert.ok(
      at("invoke", "get_platform_account_status") < at("listening", EVENTS[0]),
      "the reads start without waiting for the subscriptions",
    );

    // Icons were drawn; the six stage rows wait in the pipeline's order.
    const icons = await page.evaluate(async () => Object.keys((await import("/icons.js")).ICONS));
    assert.equal(icons.length, 35);
    assert.equal(await page.locator("#iconSprite > symbol").count(), 35, "one sprite holds every drawing");
    assert.equal(await page.locator("[data-icon]:not(:has(svg))").count(), 0);
    const unknown = await page.$$eval("[data-icon] use", (uses) =>
      uses.map((use) => use.getAttribute("href")).filter((href) => !document.querySelector(href)),
    );
    assert.deepEqual(unknown, [], "every icon refers to a symbol of the sprite");
    const rows = await page.$$eval("#taskList > li", (items) =>
      items.map((li) => [li.dataset.taskId, li.className, li.querySelector(".task-state").textContent]),
    );
    assert.deepEqual(
      rows,
      ["preflight", "install_chatgpt", "validate_router", "validate_router_response", "configure_codex", "verify"].map(
        (id) => [id, "task-item waiting", "等待"],
      ),
    );

    // A machine without Codex and without settings: the real status read
    // recommends installing, and the guide takes the place of the panel.
    // Without powershell.exe Codex is the Codex CLI, which the page explains.
    assert.equal(await page.textContent("#readinessText"), "待处理：Codex CLI、Codex 设置、模型服务连接");
    assert.equal(await page.textContent("#overviewAction"), "安装说明");
    assert.equal(await page.locator("#overviewGuide").isVisible(), true);

    // No look saved yet: the real appearance read reports the official one.
    assert.equal(await page.textContent("#appearanceMessage"), "当前使用 Codex 官方外观");
    // The update rows answer: this build carries no update configuration.
    assert.equal(await page.textContent("#helmwiseUpdateDetail"), `当前版本 ${VERSION}；此构建没有受信任的更新服务。`);
    // The platform status has its native work: a fresh home has no session.
    assert.equal(await page.textContent("#platformAuthMessage"), "未登录Helmwise账号");
    assert.equal(await page.locator("#platformAuthMessage.error").count(), 0);
    assert.equal(await page.locator("#offlineBanner").isVisible(), false);

    fs.mkdirSync(OUTPUT_DIR, { recursive: true });
    await page.screenshot({ path: path.join(OUTPUT_DIR, "frame-940x720.png") });

    assert.deepEqual(await problems(), []);
  } finally {
    await page.close();
    await harness.close();
  }
});

test("a status that the dispatcher answers leads to the repair plan and one health confirmation", async () => {
  // The harness's scripted status row answers a bare text; the page reads what
  // it can from it and carries on to the reads that follow a status.
  const { page, invoked, problems, harness } = await openOnHarness({ testCommands: true });
  try {
    await page.locator("#repairState", { hasText: "需人工处理" }).waitFor({ state: "attached" });
    await page.waitForFunction(() => window.__e2e.log.some((e) => e[1] === "confirm_helmwise_update_health"));
    assert.equal(await page.textContent("#readinessTitle"), "还需要完成设置");
    assert.equal(await page.textContent("#readinessText"), "待处理：Codex 应用、Codex 设置、模型服务连接");
    assert.equal(await page.textContent("#overviewAction"), "开始设置");
    // The plan is the real one: no Codex and no settings leave nothing to
    // repair automatically. Without powershell.exe here Codex is the Codex
    // CLI, and the plan says how to install it.
    assert.equal(await page.textContent("#repairTitle"), "需要人工确认");
    assert.equal(
      await page.textContent("#repairDetail"),
      "未检测到 Codex CLI，请先安装 Codex CLI 后重新检查。安装命令：npm install -g @openai/codex",
    );
    const calls = await page.evaluate(() => window.__e2e.log.filter((e) => e[0] === "invoke"));
    assert.deepEqual(calls.find((e) => e[1] === "get_repair_plan")[2], { request: { errorCode: "" } });

    await page.click('.sidebar [data-view="diagnostics"]');
    await page.locator("#lifecycleState", { hasText: "边界已分离" }).waitFor();
    await page.click("#runDiagnosticsButton");
    await page.waitForFunction(() => window.__e2e.log.filter((e) => e[1] === "get_repair_plan").length === 3);
    // The loading form showed "检查中" when the third plan was asked for.
    await page.locator("#repairState", { hasText: "需人工处理" }).waitFor();
    const names = await invoked();
    assert.equal(names.filter((n) => n === "get_system_status").length, 2);
    assert.equal(
      names.filter((n) => n === "confirm_helmwise_update_health").length,
      1,
      "the health confirmation is sent once per page life",
    );
    assert.deepEqual(await problems(), []);
  } finally {
    await page.close();
    await harness.close();
  }
});
