// The Codex CLI road in Chromium against the program's own commands: no
// powershell.exe on PATH, so Codex is the `codex` found there. What the page
// says about Codex, installing it, opening it, the system's app management
// and themes, before and after the user acts: without the CLI, with a
// stand-in CLI, and with and without a terminal program to open it in.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { KEY, startGateway } from "./road.mjs";
import { OUTPUT_DIR, openPage, startHarness, usePageAndBrowser } from "./support.mjs";

const shared = usePageAndBrowser();

const GUIDANCE = "未检测到 Codex CLI，请先安装 Codex CLI 后重新检查。安装命令：npm install -g @openai/codex";
const THEMES_NEED_APP = "主题需要 Codex 桌面应用，当前平台不支持";

const text = (page, selector) => page.locator(selector).textContent();
const visible = (page, selector) => page.locator(selector).isVisible();

// PATH is one folder of the test's own: no powershell.exe, no terminal, and
// `codex` only once the test puts it there.
function startCliHarness(gateway) {
  const harness = startHarness({
    env: (home) => ({
      PATH: path.join(home, "cli-bin"),
      ...(gateway ? { HELMWISE_PLATFORM_API_BASE: gateway.origin } : {}),
    }),
  });
  const bin = path.join(harness.home, "cli-bin");
  fs.mkdirSync(bin, { recursive: true });
  return { harness, bin };
}

function writeScript(file, body) {
  fs.writeFileSync(file, `#!/bin/sh\n${body}`, { mode: 0o755 });
}

// A stand-in Codex CLI that answers its version.
const installCli = (bin) => writeScript(path.join(bin, "codex"), "echo 'codex-cli 1.2.3'\n");

async function openOn(harness) {
  const handle = await openPage(shared.browser.context, shared.server.url, {
    answer: (name, args) => harness.call(name, args),
  });
  harness.onEvent((event, payload) => handle.emit(event, payload));
  await handle.page.locator("#appStatusBadge", { hasText: /正常|待处理/ }).waitFor();
  return handle;
}

// The words the page shows on screen.
const shownText = (page) => page.evaluate(() => document.body.innerText);

async function visit(page, view) {
  await page.click(`.sidebar [data-view="${view}"]`);
  await page.locator(`[data-view-panel="${view}"].active`).waitFor();
}

// The themes view, once its appearance status has been read and drawn: until
// then the apply button is off whatever is selected.
async function visitAppearance(page) {
  await visit(page, "appearance");
  await page.locator("#appearanceStatus", { hasText: "官方外观" }).waitFor();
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

// The app-management row of the help view, once the lifecycle status is drawn.
async function appManagementRow(page) {
  await visit(page, "diagnostics");
  await page.locator("#lifecycleState", { hasText: "边界已分离" }).waitFor();
  return [await page.isEnabled("#openOfficialAppManagementButton"), await text(page, "#officialAppManagementDetail")];
}

test("without the Codex CLI: how to install it, before and after asking; no word of the Store", async () => {
  const { harness, bin } = startCliHarness();
  const { page, problems, invoked } = await openOn(harness);
  try {
    assert.equal(await text(page, "#appStatusTitle"), "未检测到 Codex");
    assert.equal(await text(page, "#appStatusDetail"), GUIDANCE);
    assert.equal(await text(page, "#appInstallButton"), "安装说明");
    assert.equal(await text(page, "#overviewAction"), "安装说明");
    assert.doesNotMatch(await shownText(page), /Store/);

    // The setup view says before the run that it needs the CLI.
    await visit(page, "setup");
    assert.equal(await visible(page, "#setupAppNotice"), true);
    assert.equal(
      await text(page, "#setupAppNoticeText"),
      `可以先配置模型服务；“保存并验证”需要已安装的 Codex CLI。${GUIDANCE}`,
    );
    assert.doesNotMatch(await shownText(page), /Store/);

    // Themes: said before any choice; only the official look can be applied.
    await visitAppearance(page);
    assert.equal(await visible(page, "#appearanceRoadNotice"), true);
    assert.equal(await text(page, "#appearanceRoadNotice"), THEMES_NEED_APP);
    await page.click('#appearanceView [data-theme="focus"]');
    assert.equal(await page.isDisabled("#applyAppearanceButton"), true);
    await page.click('#appearanceView [data-theme="official"]');
    assert.equal(await page.isDisabled("#applyAppearanceButton"), false);

    // The system's app management has nothing to open for the CLI.
    assert.deepEqual(await appManagementRow(page), [false, "当前未检测到 Codex CLI；Helmwise卸载不会改变此状态。"]);
    assert.equal(await text(page, "#diagApp"), `未安装 · ${GUIDANCE}`);
    assert.doesNotMatch(await shownText(page), /Store/);

    // Asking to install: the dialog says how, and the new check answers with the same words.
    await visit(page, "overview");
    await page.click("#appInstallButton");
    assert.deepEqual(await answerDialog(page, true), {
      title: "安装 Codex CLI",
      message: GUIDANCE,
      accept: "重新检查",
    });
    await page.locator("#appStatusTitle", { hasText: "未检测到 Codex" }).waitFor();
    const refusal = `尚未安装 Codex：${GUIDANCE}`;
    await page.locator("#appStatusDetail", { hasText: refusal }).waitFor();
    assert.equal(await text(page, "#actionToast"), refusal);
    assert.equal(await text(page, "#appInstallButton"), "安装说明");
    assert.ok((await invoked()).includes("install_chatgpt_app"));
    fs.mkdirSync(OUTPUT_DIR, { recursive: true });
    await page.screenshot({ path: path.join(OUTPUT_DIR, "cli-road-missing-940x720.png") });

    // Once installed, the same button's check finds it.
    installCli(bin);
    await page.click("#appInstallButton");
    await answerDialog(page, true);
    await page.locator("#appStatusTitle", { hasText: "Codex 已安装" }).waitFor();
    assert.equal(await text(page, "#appStatusDetail"), "Codex CLI · 1.2.3");
    assert.equal(await text(page, "#actionToast"), "已检测到 Codex CLI");
    assert.equal(await visible(page, "#appInstallButton"), false);
    assert.deepEqual(await problems(), []);
  } finally {
    await page.close();
    await harness.close();
  }
});

test("with the Codex CLI: opening it needs a terminal, app management and themes say no first", async () => {
  const gateway = await startGateway();
  const { harness, bin } = startCliHarness(gateway);
  installCli(bin);
  // Set up through the native side, so the page opens on a ready status.
  const run = await harness.call("start_setup", {
    options: { gateway: gateway.origin, model: "road-vision", key: KEY, noAuth: false, installChatgpt: true },
  });
  assert.equal(run.value?.success, true, JSON.stringify(run));
  const { page, problems } = await openOn(harness);
  try {
    assert.equal(await text(page, "#appStatusTitle"), "Codex 已安装");
    assert.equal(await text(page, "#appStatusDetail"), "Codex CLI · 1.2.3");
    assert.equal(await text(page, "#readinessTitle"), "一切就绪");
    assert.equal(await text(page, "#overviewAction"), "打开 Codex");

    // No terminal program on PATH: the native words, under a code of their own kind.
    await page.click("#overviewAction");
    await page.locator("#actionNotice:not(.hidden)").waitFor();
    assert.equal(await text(page, "#actionNoticeTitle"), "未找到终端程序");
    assert.equal(await text(page, "#actionNoticeText"), "请打开一个终端并运行：codex");

    // With one, the CLI opens in it.
    const args = path.join(harness.home, "terminal-args");
    writeScript(path.join(bin, "x-terminal-emulator"), `printf '%s\\n' "$@" > '${args}'\n`);
    await page.click("#overviewAction");
    await page.locator("#actionToast:not(.error)", { hasText: "正在打开 Codex" }).waitFor();
    const deadline = Date.now() + 15000;
    while (!fs.existsSync(args) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.equal(fs.readFileSync(args, "utf8"), `-e\n${path.join(bin, "codex")}\n`);

    assert.deepEqual(await appManagementRow(page), [
      false,
      "Codex CLI 不由系统应用管理，当前平台暂不支持此操作；请用安装它的方式卸载。",
    ]);

    await visitAppearance(page);
    assert.equal(await text(page, "#appearanceRoadNotice"), THEMES_NEED_APP);
    await page.click('#appearanceView [data-theme="focus"]');
    assert.equal(await page.isDisabled("#applyAppearanceButton"), true);
    // The official look is only saved: nothing restarts.
    await page.click('#appearanceView [data-theme="official"]');
    await page.click("#applyAppearanceButton");
    assert.deepEqual(await answerDialog(page, true), {
      title: "恢复官方外观？",
      message: "Codex CLI 只有官方外观；这里只保存该选择，不会启动或重启 Codex。",
      accept: "保存",
    });
    await page.locator("#actionToast", { hasText: "Codex 外观已更新" }).waitFor();
    await page.screenshot({ path: path.join(OUTPUT_DIR, "cli-road-themes-940x720.png") });
    assert.doesNotMatch(await shownText(page), /Store/);
    assert.deepEqual(await problems(), []);
  } finally {
    await page.close();
    await harness.close();
    await gateway.close();
  }
});
