// The whole setup road in Chromium against the program's own commands (the
// JSON-lines harness): the get-started view, the connection test, the setup
// run and its result, with the stand-in Windows programs first on PATH and a
// loopback gateway that checks the key.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { driveRoad, KEY, startGateway, startRoadHarness, text, visible } from "./road.mjs";
import { OUTPUT_DIR, usePageAndBrowser } from "./support.mjs";

const shared = usePageAndBrowser();

test("the setup road: get started, test the service, save, follow the run, see the result", async () => {
  const gateway = await startGateway();
  const harness = startRoadHarness(gateway);
  let page;
  try {
    const handle = await driveRoad({ context: shared.browser.context, url: shared.server.url, harness, gateway });
    const { events, problems } = handle;
    page = handle.page;

    // The run as the page followed it.
    const stages = events.filter(([e]) => e === "installer-stage").map(([, p]) => [p.stage, p.status]);
    assert.deepEqual(
      stages.filter(([, s]) => s !== "running").map(([id]) => id),
      ["preflight", "install_chatgpt", "validate_router", "validate_router_response", "configure_codex", "verify"],
    );
    const rows = await page.$$eval("#taskList > li", (items) =>
      items.map((li) => li.className.replace("task-item ", "")),
    );
    assert.ok(
      rows.every((r) => r === "complete" || r === "skipped"),
      rows.join(","),
    );
    assert.equal(await text(page, "#progressPercent"), "100%");
    const log = await text(page, "#logOutput");
    assert.match(log, /^Helmwise setup started\n\[1\/6\] 检查本机环境\n/);
    assert.match(log, /\[6\/6\] 最终检查\n/);
    assert.ok(!log.includes(KEY), "the key never shows in the log");
    assert.equal(await text(page, "#logCount"), `${events.filter(([e]) => e === "installer-log").length + 1} 行`);
    const finished = events.filter(([e]) => e === "installer-finished");
    assert.equal(finished.length, 1);
    assert.equal(await page.evaluate(() => window.__setup.setupState.finishedOperationId), finished[0][1].operationId);

    const summary = await page.$$eval("#resultSummary > div", (items) =>
      Object.fromEntries(items.map((d) => [d.dataset.summaryKey, d.querySelector("dd").textContent])),
    );
    assert.equal(summary.app, "官方应用已确认");
    assert.equal(summary.router, `${gateway.origin}/v1`);
    assert.equal(summary.model, "road-vision");
    assert.notEqual(
      summary["last-verified"],
      "本次验证通过",
      "the status read after the run has the verification time",
    );
    assert.deepEqual(await page.$$eval("#setupStepper li", (items) => items.map((li) => li.className)), [
      "complete",
      "complete",
    ]);

    // The gateway saw one real Responses call for the chosen model, with the key.
    const calls = gateway.responsesCalls();
    assert.ok(calls.length >= 1);
    assert.ok(calls.every((r) => r.authorization === `Bearer ${KEY}` && JSON.parse(r.body).model === "road-vision"));
    const config = fs.readFileSync(path.join(harness.home, ".codex", "config.toml"), "utf8");
    assert.match(config, /road-vision/);
    assert.ok(!config.includes(KEY), "the key is not written into Codex's settings");

    fs.mkdirSync(OUTPUT_DIR, { recursive: true });
    await page.screenshot({ path: path.join(OUTPUT_DIR, "setup-result-940x720.png") });

    // Back on the get-started view everything is ready.
    await page.click('.sidebar [data-view="overview"]');
    assert.equal(await text(page, "#readinessTitle"), "一切就绪");
    assert.equal(await text(page, "#readinessText"), "road-vision 已连接，可以打开 Codex 开始使用。");
    assert.equal(await text(page, "#currentGateway"), `${gateway.origin}/v1`);
    assert.equal(await text(page, "#currentKeyState"), "已加密保存");
    assert.equal(await visible(page, "#overviewGuide"), false);
    assert.deepEqual(await problems(), []);
  } finally {
    await page?.close();
    await harness.close();
    await gateway.close();
  }
});

test("the Store's road: disconnect, then restore from the start view, back to the settings of before", async () => {
  const gateway = await startGateway();
  const harness = startRoadHarness(gateway);
  let page;
  try {
    const handle = await driveRoad({ context: shared.browser.context, url: shared.server.url, harness, gateway });
    const { problems, invoked } = handle;
    page = handle.page;
    const settings = path.join(harness.home, ".codex", "config.toml");
    const before = fs.readFileSync(settings, "utf8");
    const restarts = async () => (await invoked()).filter((name) => name === "restart_chatgpt").length;

    await page.click('.sidebar [data-view="overview"]');
    await page.click("#disconnectRouterButton");
    await page.locator("#confirmOverlay:not(.hidden)").waitFor();
    assert.equal(await text(page, "#confirmAcceptButton"), "断开并重启");
    await page.click("#confirmAcceptButton");
    await page.locator("#overviewGuide:not(.hidden)").waitFor();
    assert.notEqual(fs.readFileSync(settings, "utf8"), before);
    assert.equal(await restarts(), 1, "the app reads its settings when it starts");

    // No settings, a backup: the guide offers it.
    assert.equal(await visible(page, "#overviewCurrentConfig"), false);
    assert.equal(await visible(page, "#restoreConfigButton"), true);
    await page.click("#restoreConfigButton");
    await page.locator("#confirmOverlay:not(.hidden)").waitFor();
    assert.equal(
      await text(page, "#confirmMessage"),
      "Helmwise会先备份当前设置，再恢复最近一次备份并重启 Codex。请先保存尚未发送的内容。",
    );
    assert.equal(await text(page, "#confirmAcceptButton"), "恢复并重启");
    await page.click("#confirmAcceptButton");
    await page.locator("#overviewCurrentConfig:not(.hidden)").waitFor();
    assert.equal(fs.readFileSync(settings, "utf8"), before);
    assert.equal(await text(page, "#currentGateway"), `${gateway.origin}/v1`);
    assert.equal(await restarts(), 2);
    assert.equal(await text(page, "#currentConfigNote"), "这些设置只对 Codex 应用生效。");
    assert.deepEqual(await problems(), []);
  } finally {
    await page?.close();
    await harness.close();
    await gateway.close();
  }
});
