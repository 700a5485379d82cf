// The Codex CLI road in Chromium against the program's own commands, for what
// the views say before and after the user acts: the setup's result and its
// action, restore and disconnection (which restart nothing here), the themes
// view, the help view's plan and rows, with no CLI, a broken CLI and a
// working one, with and without a terminal program. The terminal is a
// stand-in that records every start.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import {
  driveCliRoad,
  installCli,
  KEY,
  openOnHarness,
  startCliHarness,
  startGateway,
  text,
  visible,
  writeScript,
} from "./road.mjs";
import { closeAll, OUTPUT_DIR, openPage, png, stubClipboard, usePageAndBrowser } from "./support.mjs";

const shared = usePageAndBrowser();

const GUIDANCE = "未检测到 Codex CLI，请先安装 Codex CLI 后重新检查。安装命令：npm install -g @openai/codex";
const BROKEN = "检测到 Codex CLI，但版本信息无法读取，需要修复";
const REINSTALL = `${BROKEN}。请重新安装 Codex CLI 后重新检查。重新安装命令：npm install -g @openai/codex`;
const RESTORED = "已恢复最近一次的完整设置；重新打开 Codex 后生效";
const DISCONNECTED = "已从 Codex 设置中移除模型服务，恢复官方默认；重新打开 Codex 后生效";

const toast = (page) => page.$eval("#actionToast", (e) => [e.textContent, e.className]);

// The CLI road's harness with a terminal stand-in that can be put in its
// PATH folder and taken away: each start appends its arguments and a separator.
function cliHarness(gateway) {
  const { harness, bin } = startCliHarness(gateway);
  const starts = path.join(harness.home, "terminal-starts");
  const terminal = {
    install: () => writeScript(path.join(bin, "x-terminal-emulator"), `printf '%s\\n' "$@" --- >> '${starts}'\n`),
    remove: () => fs.rmSync(path.join(bin, "x-terminal-emulator"), { force: true }),
    // Each start's arguments, in order.
    starts: () =>
      fs.existsSync(starts)
        ? fs
            .readFileSync(starts, "utf8")
            .split("---\n")
            .filter(Boolean)
            .map((s) => s.trimEnd().split("\n"))
        : [],
  };
  return { harness, bin, terminal };
}

// There, but without a version to read.
const installBrokenCli = (bin) => writeScript(path.join(bin, "codex"), "echo 'not a version'\n");

const openOn = (harness) => openOnHarness(shared.browser.context, shared.server.url, harness);

async function visit(page, view) {
  await page.click(`.sidebar [data-view="${view}"]`);
  await page.locator(`[data-view-panel="${view}"].active`).waitFor();
}

async function answerDialog(page, accept) {
  await page.locator("#confirmOverlay:not(.hidden)").waitFor();
  const dialog = {
    title: await text(page, "#confirmTitle"),
    message: await text(page, "#confirmMessage"),
    accept: await text(page, "#confirmAcceptButton"),
  };
  await page.click(accept ? "#confirmAcceptButton" : "#confirmCancelButton");
  return dialog;
}

// The repair plan once it is drawn: badge, title, detail, whether an action is offered.
async function repairPlan(page) {
  await page.locator("#repairState:not(.pending)").waitFor();
  return {
    badge: await text(page, "#repairState"),
    title: await text(page, "#repairTitle"),
    detail: await text(page, "#repairDetail"),
    action: await visible(page, "#repairActionButton"),
  };
}

async function lifecycleRows(page) {
  await page.locator("#lifecycleState", { hasText: "边界已分离" }).waitFor();
  return [await text(page, "#helmwiseUninstallDetail"), await text(page, "#officialAppManagementDetail")];
}

async function shoot(page, name) {
  fs.mkdirSync(OUTPUT_DIR, { recursive: true });
  for (const [width, height] of [
    [940, 720],
    [820, 640],
  ]) {
    await page.setViewportSize({ width, height });
    await page.screenshot({ path: path.join(OUTPUT_DIR, `${name}-${width}x${height}.png`) });
  }
  await page.setViewportSize({ width: 940, height: 720 });
}

const UNINSTALL_ON_LINUX =
  "Helmwise 在 Linux 上不能自行卸载；请用安装它的方式移除（用 Debian 软件包安装的：sudo apt remove helmwise）。";

test("a working CLI: the result opens it, restore and disconnection start nothing, back to the old settings", async () => {
  const gateway = await startGateway();
  const { harness, bin, terminal } = cliHarness(gateway);
  installCli(bin);
  let page;
  try {
    const handle = await driveCliRoad(shared, harness, gateway);
    const { problems, invoked } = handle;
    page = handle.page;

    // The result: the CLI reads the settings when it starts, so its action only opens it.
    assert.equal(await text(page, "#resultText"), "设置已保存并通过验证。Codex CLI 下次启动时，新的模型服务就会生效。");
    assert.equal(await text(page, "#launchButton"), "打开 Codex");
    assert.deepEqual(
      await page.$eval('#resultSummary > [data-summary-key="app"]', (row) => [
        row.querySelector("dt").textContent,
        row.querySelector("dd").textContent,
      ]),
      ["Codex CLI", "Codex CLI 已确认"],
    );
    assert.equal(
      await text(page, "#resultFootnote"),
      "终端只在点击按钮后打开；已在运行的 Codex CLI 重新启动后才会使用新的设置。",
    );
    assert.equal(
      await page.$eval('#taskList [data-task-id="install_chatgpt"] .task-detail', (e) => e.textContent),
      "已安装 Codex CLI，无需重复安装",
    );
    await shoot(page, "cli-road-result");

    // Without a terminal program: the native words, and no question first.
    await page.click("#launchButton");
    await page.locator("#actionNotice:not(.hidden)").waitFor();
    assert.equal(await text(page, "#actionNoticeText"), "请打开一个终端并运行：codex");
    assert.equal(await visible(page, "#confirmOverlay"), false);
    terminal.install();
    await page.click("#launchButton");
    await page.locator("#actionToast:not(.error)", { hasText: "正在打开 Codex" }).waitFor();
    // Once Codex opens, what to do without a terminal no longer stands.
    assert.equal(await visible(page, "#actionNotice"), false);
    await page.waitForFunction(() => !document.querySelector("#launchButton").disabled);
    const codex = path.join(bin, "codex");
    for (let i = 0; terminal.starts().length === 0 && i < 300; i++) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(terminal.starts(), [["-e", codex]]);

    // The start view and the help view speak of the CLI.
    await visit(page, "overview");
    assert.equal(await text(page, "#currentConfigNote"), "这些设置只对 Codex CLI 生效。");
    await visit(page, "diagnostics");
    assert.deepEqual(await repairPlan(page), {
      badge: "无需修复",
      title: "当前无需修复",
      detail: "Codex CLI、模型服务和 Codex 设置都已通过检查。",
      action: false,
    });
    const settings = path.join(harness.home, ".codex", "config.toml");
    const before = fs.readFileSync(settings, "utf8");

    // Disconnecting, with no terminal program: it says when it holds, and succeeds in green.
    terminal.remove();
    await visit(page, "overview");
    await page.click("#disconnectRouterButton");
    assert.deepEqual(await answerDialog(page, true), {
      title: "断开模型服务？",
      message:
        "将从 Codex 设置中移除Helmwise添加的模型服务，恢复官方默认。已保存的服务地址、密钥和设置备份都会保留，可随时重新设置或恢复。Codex CLI 下次启动时生效。",
      accept: "断开",
    });
    await page.locator("#overviewGuide:not(.hidden)").waitFor();
    assert.deepEqual(await toast(page), [DISCONNECTED, "action-toast"]);
    assert.notEqual(fs.readFileSync(settings, "utf8"), before);
    // The earlier run's result is no longer true: the setup view shows its form.
    assert.equal(await page.locator("#resultPanel.hidden").count(), 1);
    assert.equal(await page.locator("#setupFormPanel:not(.hidden)").count(), 1);

    // Without settings the guide offers the backup (the disconnection's promise).
    assert.equal(await visible(page, "#restoreConfigButton"), true);
    assert.equal(await visible(page, "#overviewCurrentConfig"), false);
    await shoot(page, "cli-road-guide-restore");
    terminal.install();
    await page.click("#restoreConfigButton");
    assert.deepEqual(await answerDialog(page, true), {
      title: "恢复上次的设置？",
      message: "Helmwise会先备份当前设置，再恢复最近一次备份。Codex CLI 下次启动时生效。",
      accept: "恢复",
    });
    await page.locator("#overviewCurrentConfig:not(.hidden)").waitFor();
    assert.deepEqual(await toast(page), [RESTORED, "action-toast"]);
    assert.equal(fs.readFileSync(settings, "utf8"), before, "the settings from before the disconnection");
    assert.equal(await text(page, "#currentGateway"), `${gateway.origin}/v1`);
    assert.equal(await visible(page, "#overviewGuide"), false);
    // Back in its section, beside the others.
    assert.equal(await page.locator("#overviewCurrentConfig #restoreConfigButton").count(), 1);

    // Nothing restarted Codex; the terminal opened only when asked: once
    // before, once more now.
    assert.ok(!(await invoked()).includes("restart_chatgpt"));
    assert.equal(await text(page, "#overviewAction"), "打开 Codex");
    await page.click("#overviewAction");
    await page.locator("#actionToast", { hasText: "正在打开 Codex" }).waitFor();
    for (let i = 0; terminal.starts().length < 2 && i < 300; i++) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(terminal.starts(), [
      ["-e", codex],
      ["-e", codex],
    ]);
    assert.deepEqual(await problems(), []);
  } finally {
    await closeAll(page, harness, gateway);
  }
});

test("without the CLI: the failed run says how to install it, the help view agrees, the copy masks the home", async () => {
  const gateway = await startGateway();
  const { harness } = cliHarness(gateway);
  const { page, problems } = await openOn(harness);
  try {
    await page.click("#guideCustomButton");
    await page.fill("#gatewayInput", gateway.origin);
    await page.fill("#keyInput", KEY);
    await page.click("#testRouterButton");
    await page.locator("#connectionResult.success").waitFor();
    await page.click("#applyButton");
    await page.locator("#resultTitle", { hasText: "设置未完成" }).waitFor({ timeout: 60000 });
    const summary = await page.$$eval("#resultSummary > div", (rows) =>
      Object.fromEntries(rows.map((d) => [d.dataset.summaryKey, d.querySelector("dd").textContent])),
    );
    assert.equal(summary["failed-stage"], "检查本机环境");
    assert.equal(summary["error-code"], "APP_NOT_INSTALLED");
    // The reason already says what to do: not said a second time.
    assert.equal(summary["failure-reason"], GUIDANCE);
    assert.equal(summary["recommended-action"], undefined);
    // Nothing was saved: the settings from before still hold, and no
    // footnote speaks of new ones.
    assert.equal(await page.getAttribute("#resultRecovery", "data-recovery-state"), "unchanged");
    assert.equal(await text(page, "#resultRecoveryText"), "原来的 Codex 设置没有改动，仍然有效。");
    assert.equal(await visible(page, "#resultFootnote"), false);
    await shoot(page, "cli-road-missing-result");

    // Back to the form: the connection test no longer stands for a run that failed.
    await page.click("#resultBackButton");
    assert.equal(await page.getAttribute("#connectionResult", "class"), "connection-result error");
    assert.doesNotMatch(await text(page, "#connectionResultText"), /连接成功/);

    // The help view: the install command in the plan, no check offered.
    await visit(page, "diagnostics");
    assert.deepEqual(await repairPlan(page), {
      badge: "需人工处理",
      title: "需要人工确认",
      detail: GUIDANCE,
      action: false,
    });
    assert.deepEqual(await lifecycleRows(page), [
      UNINSTALL_ON_LINUX,
      "当前未检测到 Codex CLI；Helmwise卸载不会改变此状态。",
    ]);

    // The home here is no /home or /Users folder; the copy masks it all the same.
    await stubClipboard(page);
    await page.click("#diagnosticCopyButton");
    await page.waitForFunction(() => window.__copied.length === 1);
    const copied = await page.evaluate(() => window.__copied[0]);
    assert.ok(copied.includes("\nConfig path: ~/.codex/config.toml\n"), copied);
    assert.ok(!copied.includes(harness.home), copied);

    // At the window's least size the install command is cut on screen, whole in the tooltip.
    await page.setViewportSize({ width: 820, height: 640 });
    const row = page.locator("#diagApp");
    assert.ok(await row.evaluate((e) => e.scrollWidth > e.clientWidth), "the value is cut");
    assert.equal(await row.getAttribute("title"), `未安装 · ${GUIDANCE}`);
    await page.setViewportSize({ width: 940, height: 720 });
    await shoot(page, "cli-road-missing-help");
    assert.deepEqual(await problems(), []);
  } finally {
    await closeAll(page, harness, gateway);
  }
});

test("a broken CLI: the start view, the plan and the apps row say the same, and how to reinstall", async () => {
  const { harness, bin } = cliHarness();
  installBrokenCli(bin);
  const { page, problems } = await openOn(harness);
  try {
    assert.equal(await text(page, "#appStatusTitle"), "Codex 安装异常");
    assert.equal(await text(page, "#appStatusDetail"), BROKEN);
    await visit(page, "diagnostics");
    assert.deepEqual(await repairPlan(page), {
      badge: "需人工处理",
      title: "需要人工确认",
      detail: REINSTALL,
      action: false,
    });
    assert.equal(await text(page, "#diagApp"), `需要修复 · ${BROKEN}`);
    assert.deepEqual(await lifecycleRows(page), [UNINSTALL_ON_LINUX, `${BROKEN}；Helmwise卸载不会改变此状态。`]);
    await shoot(page, "cli-road-broken-help");
    assert.deepEqual(await problems(), []);
  } finally {
    await closeAll(page, harness);
  }
});

test("the themes view on the CLI road offers only what can follow: no restart, only the official look", async () => {
  const { harness, bin } = cliHarness();
  installCli(bin);
  const { page, problems } = await openOn(harness);
  // What the view and the top bar show on screen.
  const shown = () =>
    page.evaluate(
      () => `${document.querySelector(".topbar").innerText}\n${document.querySelector("#appearanceView").innerText}`,
    );
  try {
    await visit(page, "appearance");
    await page.locator("#appearanceStatus", { hasText: "官方外观" }).waitFor();
    assert.equal(await text(page, "#applyAppearanceButton"), "应用官方外观");
    assert.equal(
      await text(page, "#appearanceFootnote"),
      "主题需要 Codex 桌面应用，当前平台不支持；这里只保存官方外观的选择。",
    );
    assert.doesNotMatch(await shown(), /重启/);

    // A picture is kept, but the road cannot show it: said so, and not applied.
    await page.setInputFiles("#backgroundFileInput", {
      name: "bg.png",
      mimeType: "image/png",
      buffer: png(16, 9),
    });
    await page.locator("#actionToast", { hasText: "背景图片已导入" }).waitFor();
    assert.equal(await text(page, "#appearanceMessage"), "背景已安全保存；主题需要 Codex 桌面应用，当前平台不支持。");
    assert.equal(await page.isDisabled("#applyAppearanceButton"), true);
    assert.doesNotMatch(await shown(), /重启/);
    await shoot(page, "cli-road-themes");

    // The official look is saved, and the button reads the same afterwards.
    await page.click('#appearanceView [data-theme="official"]');
    await page.click("#applyAppearanceButton");
    await answerDialog(page, true);
    await page.locator("#actionToast", { hasText: "Codex 外观已更新" }).waitFor();
    await page.waitForFunction(() => !document.querySelector("#applyAppearanceButton").disabled);
    assert.equal(await text(page, "#applyAppearanceButton"), "应用官方外观");
    assert.doesNotMatch(await shown(), /重启/);
    assert.deepEqual(await problems(), []);
  } finally {
    await closeAll(page, harness);
  }
});

test("before the status answers no view names either road's store", async () => {
  const { harness } = cliHarness();
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  const { page, problems } = await openPage(shared.browser.context, shared.server.url, {
    answer: async (name, args) => {
      if (name === "get_system_status") await held;
      return harness.call(name, args);
    },
  });
  // What the page holds, shown or waiting to be shown: the setup view's
  // notice and stage rows included.
  const words = () =>
    page.evaluate(
      () =>
        `${document.body.innerText}\n${document.querySelector("#setupAppNoticeText").textContent}\n${document.querySelector("#taskList").textContent}`,
    );
  try {
    for (const view of ["setup", "appearance", "diagnostics", "overview"]) {
      await visit(page, view);
      assert.doesNotMatch(await words(), /Store/, view);
    }
    assert.equal(
      await page.$eval('#taskList [data-task-id="install_chatgpt"] .task-detail', (e) => e.textContent),
      "检测 Codex 是否已安装",
    );
    release();
    await page.locator("#appStatusBadge", { hasText: /正常|待处理/ }).waitFor();
    assert.equal(
      await page.$eval('#taskList [data-task-id="install_chatgpt"] .task-detail', (e) => e.textContent),
      "检测 Codex CLI，未安装时需先自行安装",
    );
    assert.doesNotMatch(await words(), /Store/);
    assert.deepEqual(await problems(), []);
  } finally {
    release();
    await closeAll(page, harness);
  }
});
