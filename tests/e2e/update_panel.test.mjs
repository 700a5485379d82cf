// The update panel of the help view in Chromium against the program's own
// dispatcher (the JSON-lines harness), which checks, downloads and verifies
// against a release feed over TLS on loopback (helmwise_update_feed) and
// hands the package to a stand-in launcher. One scripted test covers the
// drawing and busy rules that a real feed cannot reach on demand.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import { VERSION, errorContract, fail, ok, openPage, startHarness, usePageAndBrowser } from "./support.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const FEED = process.env.HELMWISE_UPDATE_FEED || path.resolve(here, "../../build/default/tests/helmwise_update_feed");

const shared = usePageAndBrowser();
const CLOCK = new Date("2026-03-01T08:00:00Z");
const PACKAGE_BYTES = 200000;
const NOTES = "修复若干问题\n<b>更稳定</b><img src=x onerror=window.__pwned=1>";

// The feed process: its address, key and authority, and the requests it saw.
async function startFeed() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "helmwise-e2e-feed-"));
  const child = spawn(FEED, [path.join(folder, "feed"), "1.0.0", String(PACKAGE_BYTES)], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const requests = [];
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const ready = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).on("line", (line) => {
      const message = JSON.parse(line);
      if (message.endpoint) resolve(message);
      else requests.push(message);
    });
    exited.then((code) => reject(new Error(`the feed ended with ${code}`)));
  });
  return {
    ...ready,
    folder,
    requests,
    async close() {
      child.stdin.end();
      await exited;
      fs.rmSync(folder, { recursive: true, force: true });
    },
  };
}

let feed;
before(async () => {
  feed = await startFeed();
});
after(async () => {
  await feed?.close();
});

// Polls from here: the page's clock stands still.
async function until(page, predicate, arg, what = String(predicate)) {
  const deadline = Date.now() + 20000;
  while (!(await page.evaluate(predicate, arg))) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

const calls = async (invoked, name) => (await invoked()).filter((n) => n === name).length;

// What the panel shows, in one read.
const panel = (page) =>
  page.evaluate(() => {
    const shown = (id) => !document.querySelector(id).classList.contains("hidden");
    const button = (id) => (shown(id) ? (document.querySelector(id).disabled ? "disabled" : "enabled") : "hidden");
    const badge = document.querySelector("#helmwiseUpdateState");
    return {
      badge: [badge.textContent, badge.className.replace("status-badge ", "")],
      phase: badge.dataset.phase,
      verification: badge.dataset.verification,
      detail: document.querySelector("#helmwiseUpdateDetail").textContent,
      version: document.querySelector("#versionLabel").textContent,
      progress: shown("#helmwiseUpdateProgress")
        ? [
            document.querySelector("#helmwiseUpdateProgressText").textContent,
            document.querySelector("#helmwiseUpdatePercent").textContent,
            document.querySelector("#helmwiseUpdateProgressBar").style.width,
          ]
        : null,
      notes: shown("#helmwiseUpdateNotes") ? document.querySelector("#helmwiseUpdateNotes").textContent : null,
      buttons: ["#checkHelmwiseUpdateButton", "#downloadHelmwiseUpdateButton", "#installHelmwiseUpdateButton"].map(
        button,
      ),
      toast: [document.querySelector("#actionToast").textContent, document.querySelector("#actionToast").className],
    };
  });

// The help view on a page whose clock stands still. The update status reads
// (at start-up and on entering the view) are held back until the clock
// stands, so the automatic check's 2.5 s start from a known time.
async function openHelp(answer, harness) {
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  let statusReads = 0;
  const handle = await openPage(shared.browser.context, shared.server.url, {
    clock: CLOCK,
    answer: async (name, args) => {
      if (name !== "get_helmwise_update_status") return answer(name, args);
      await held;
      const answered = await answer(name, args);
      statusReads += 1;
      return answered;
    },
  });
  harness?.onEvent((event, payload) => handle.emit(event, payload));
  await until(handle.page, () => window.__state.status !== null, undefined, "the system status");
  await handle.page.evaluate(() => window.__frame.navigate("diagnostics"));
  release();
  const deadline = Date.now() + 20000;
  while (statusReads < 2 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 20));
  await until(handle.page, () => window.__state.helmwiseUpdate !== null, undefined, "the update status");
  return handle;
}

const autoCheckPending = (page) =>
  until(page, () => window.__update.updateState.autoTimer !== 0, undefined, "the automatic check's timer");

test("a build without an update service shows it, offers no check and never checks by itself", async () => {
  const harness = startHarness();
  const { page, invoked, problems } = await openHelp((name, args) => harness.call(name, args), harness);
  try {
    assert.deepEqual(await panel(page), {
      badge: ["未启用", "neutral"],
      phase: "not_configured",
      verification: "not_started",
      detail: `当前版本 ${VERSION}；此构建没有受信任的更新服务。`,
      version: `Helmwise ${VERSION}`,
      progress: null,
      notes: null,
      buttons: ["hidden", "hidden", "hidden"],
      toast: ["", "action-toast"],
    });
    await page.clock.runFor(10000);
    assert.equal(await calls(invoked, "check_for_helmwise_update"), 0);
    assert.deepEqual(await problems(), []);
  } finally {
    await page.close();
    await harness.close();
  }
});

test("check, download with progress and install through the stand-in launcher, against a TLS feed", async () => {
  const launched = path.join(feed.folder, "launched-package");
  const launcher = path.join(feed.folder, "launcher.sh");
  // Copies what it was handed, then shows the copy whole in one step.
  fs.writeFileSync(launcher, `#!/bin/sh\ncp "$1" '${launched}.part' && mv '${launched}.part' '${launched}'\n`, {
    mode: 0o755,
  });
  const harness = startHarness({
    args: [
      "--update-endpoint",
      feed.endpoint,
      "--update-public-key",
      feed.publicKey,
      "--update-ca-pem",
      feed.caPem,
      "--update-installer-launcher",
      launcher,
    ],
  });
  const { page, invoked, problems } = await openHelp((name, args) => harness.call(name, args), harness);
  try {
    const idle = await panel(page);
    assert.deepEqual(
      [idle.badge, idle.detail, idle.buttons],
      [["未检查", "neutral"], `当前版本 ${VERSION}，可检查是否有新版本。`, ["enabled", "hidden", "hidden"]],
    );

    // One silent automatic check, 2.5 s after the first status read.
    await autoCheckPending(page);
    await page.clock.runFor(2499);
    assert.equal(await calls(invoked, "check_for_helmwise_update"), 0);
    await page.clock.runFor(1);
    await until(
      page,
      () => window.__state.helmwiseUpdate?.phase === "available" && !window.__update.updateState.busy,
      undefined,
      "the available update",
    );
    await page.clock.runFor(10000);
    assert.equal(await calls(invoked, "check_for_helmwise_update"), 1);
    assert.deepEqual(feed.requests, [{ path: "/latest.json", channel: "internal-test" }]);
    const available = await panel(page);
    assert.deepEqual(available.badge, ["有新版本", "warning"]);
    assert.equal(available.detail, "可更新到 1.0.0，下载后会验证更新签名。");
    assert.deepEqual(available.buttons, ["enabled", "enabled", "hidden"]);
    assert.equal(available.toast[0], "", "the automatic check is silent");
    // The feed's notes are text, never markup.
    assert.equal(available.notes, NOTES);
    assert.equal(await page.locator("#helmwiseUpdateNotes *").count(), 0);

    // The download: every drawn progress step is recorded as it happens.
    await page.evaluate(() => {
      window.__progress = [];
      const record = () =>
        window.__progress.push([
          document.querySelector("#helmwiseUpdateProgressText").textContent,
          document.querySelector("#helmwiseUpdatePercent").textContent,
          document.querySelector("#helmwiseUpdateState").textContent,
          document.querySelector("#downloadHelmwiseUpdateButton").disabled,
        ]);
      new MutationObserver(record).observe(document.querySelector("#helmwiseUpdateProgress"), {
        subtree: true,
        childList: true,
        characterData: true,
      });
    });
    await page.click("#downloadHelmwiseUpdateButton");
    await until(
      page,
      () =>
        document.querySelector("#helmwiseUpdateState").textContent === "已验证" && !window.__update.updateState.busy,
      undefined,
      "the verified package",
    );
    const steps = await page.evaluate(() => window.__progress);
    const running = steps.filter(([, percent]) => percent !== "0%" && percent !== "100%");
    assert.ok(running.length >= 20, `progress drawn while downloading: ${JSON.stringify(steps.slice(0, 5))}`);
    for (const [textShown, percent, badge, disabled] of running) {
      assert.match(textShown, /^\d+(\.\d)? KB \/ 195\.3 KB$/);
      assert.match(percent, /^\d{1,2}%$/);
      assert.equal(badge, "下载中");
      assert.equal(disabled, true, "the buttons stay off while the download runs");
    }
    const ready = await panel(page);
    assert.deepEqual(
      [ready.badge, ready.verification, ready.detail, ready.progress, ready.buttons, ready.toast],
      [
        ["已验证", "success"],
        "verified",
        "1.0.0 已下载并通过签名验证。",
        ["已验证 195.3 KB", "100%", "100%"],
        ["enabled", "hidden", "enabled"],
        ["更新已下载并通过签名验证", "action-toast"],
      ],
    );

    // Refusing the dialog changes nothing.
    await page.click("#installHelmwiseUpdateButton");
    assert.equal(await page.locator("#confirmTitle").textContent(), "安装 Helmwise 1.0.0？");
    assert.equal(
      await page.locator("#confirmMessage").textContent(),
      "安装时Helmwise会自动关闭并重新启动。Codex 应用、模型服务设置、密钥、主题和诊断数据都不会受影响。",
    );
    assert.equal(await page.locator("#confirmAcceptButton").textContent(), "安装并重启");
    await page.click("#confirmCancelButton");
    assert.equal(await page.isHidden("#confirmOverlay"), true);
    assert.equal(await calls(invoked, "install_helmwise_update"), 0);
    assert.deepEqual(await panel(page), ready);

    // Accepting it locks the panel; the harness hands the package over and ends as the program does.
    await page.click("#installHelmwiseUpdateButton");
    await page.click("#confirmAcceptButton");
    assert.equal(await harness.exited, 0);
    await until(
      page,
      () => document.querySelector("#helmwiseUpdateState").textContent === "安装中",
      undefined,
      "the installing status",
    );
    const locked = await panel(page);
    assert.deepEqual(
      [locked.detail, locked.buttons],
      ["正在启动系统安装程序，Helmwise即将关闭。", ["disabled", "hidden", "hidden"]],
    );
    assert.equal(await page.evaluate(() => window.__update.updateState.busy), true);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    const deadline = Date.now() + 10000;
    while (!fs.existsSync(launched) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
    assert.ok(fs.readFileSync(launched).equals(fs.readFileSync(feed.package)), "the launcher got the verified bytes");
    assert.deepEqual(
      feed.requests.map((r) => r.path),
      ["/latest.json", "/package"],
    );
    assert.deepEqual(await problems(), []);
  } finally {
    await page.close();
    await harness.close();
  }
});

test("a failed check keeps the version and shows the failure; only the user's own check raises a toast", async () => {
  // The feed's server answers 404 for any other address.
  const harness = startHarness({
    args: [
      "--update-endpoint",
      `${feed.endpoint}.missing`,
      "--update-public-key",
      feed.publicKey,
      "--update-ca-pem",
      feed.caPem,
    ],
  });
  const { page, problems } = await openHelp((name, args) => harness.call(name, args), harness);
  try {
    await autoCheckPending(page);
    await page.clock.runFor(2500);
    await until(
      page,
      () => window.__state.helmwiseUpdate?.phase === "failed" && !window.__update.updateState.busy,
      undefined,
      "the failed check",
    );
    const failed = await panel(page);
    assert.deepEqual(failed.badge, ["未完成", "error"]);
    assert.equal(failed.phase, "failed");
    assert.equal(failed.version, `Helmwise ${VERSION}`);
    assert.equal(failed.detail, "无法检查Helmwise更新：更新服务暂时不可用，请检查网络、代理或稍后重试。");
    assert.deepEqual(failed.buttons, ["enabled", "hidden", "hidden"]);
    assert.equal(failed.toast[0], "", "the automatic check fails quietly");
    assert.equal(await page.evaluate(() => window.__state.helmwiseUpdate.blockerCode), "UPDATE_CHECK_FAILED");

    await page.click("#checkHelmwiseUpdateButton");
    await until(page, () => document.querySelector("#actionToast").textContent !== "", undefined, "the toast");
    const again = await panel(page);
    assert.deepEqual(again.toast, [failed.detail, "action-toast error"]);
    assert.deepEqual([again.badge, again.version], [failed.badge, failed.version]);
    assert.deepEqual(await problems(), []);
  } finally {
    await page.close();
    await harness.close();
  }
});

test("drawing and busy rules: sizes, a skipped automatic check, buttons off while busy, a refused install", async () => {
  const base = {
    schemaVersion: 1,
    phase: "idle",
    currentVersion: "0.9.16",
    channel: "stable",
    configured: true,
    availableVersion: null,
    releaseNotes: null,
    downloadedBytes: 0,
    totalBytes: null,
    progressPercent: null,
    verification: "not_started",
    canCheck: true,
    canDownload: false,
    canInstall: false,
    blockerCode: null,
    blockerMessage: null,
  };
  const readyStatus = {
    ...base,
    phase: "ready_to_install",
    availableVersion: "1.0.0",
    downloadedBytes: 2048,
    totalBytes: 2048,
    progressPercent: 100,
    verification: "verified",
    canDownload: true,
    canInstall: true,
  };
  const answers = {
    get_system_status: ok({
      schemaVersion: 1,
      overall: "action_required",
      app: { installed: true, state: "installed" },
      config: { present: false },
      router: { reachable: false },
    }),
    get_helmwise_update_status: ok(base),
    confirm_helmwise_update_health: ok(base),
    install_helmwise_update: fail(
      errorContract({
        code: "UPDATE_INSTALL_FAILED",
        stage: "update_install",
        title: "无法安装Helmwise更新",
        message: "安装程序没有启动。",
      }),
    ),
  };
  const { page, invoked, emit, problems } = await openHelp(
    (name) => answers[name] ?? fail(`command ${name} not found`),
  );

  // A setup run that starts before the timer fires cancels the automatic check.
  await autoCheckPending(page);
  await page.evaluate(() => window.__frame.setUiRunning((window.__state.running = true)));
  assert.deepEqual((await panel(page)).buttons, ["disabled", "hidden", "hidden"], "busy disables without hiding");
  await page.clock.runFor(10000);
  assert.equal(await calls(invoked, "check_for_helmwise_update"), 0);
  await page.evaluate(() => window.__frame.setUiRunning((window.__state.running = false)));
  assert.deepEqual((await panel(page)).buttons, ["enabled", "hidden", "hidden"]);

  // Download sizes: unknown total, known total, no finite percent.
  const downloading = { ...base, phase: "downloading", availableVersion: null, canCheck: false };
  await emit("helmwise-update-status", { ...downloading, downloadedBytes: 1536, progressPercent: null });
  let drawn = await panel(page);
  assert.deepEqual([drawn.detail, drawn.progress], ["正在下载 Helmwise更新。", ["已下载 1.5 KB", "0%", "0%"]]);
  await emit("helmwise-update-status", {
    ...downloading,
    downloadedBytes: 1536,
    totalBytes: 3072,
    progressPercent: 50,
  });
  assert.deepEqual((await panel(page)).progress, ["1.5 KB / 3.0 KB", "50%", "50%"]);
  // A total of 0 is one the feed did not give, not an empty package.
  await emit("helmwise-update-status", { ...downloading, downloadedBytes: 1048576, totalBytes: 0 });
  assert.deepEqual((await panel(page)).progress, ["已下载 1.0 MB", "0%", "0%"]);
  await emit("helmwise-update-status", { ...base, phase: "mystery" });
  drawn = await panel(page);
  assert.deepEqual([drawn.badge, drawn.detail, drawn.progress], [["未知", "neutral"], "更新状态无法识别。", null]);

  // A page that became busy while the dialog was open installs nothing.
  await emit("helmwise-update-status", readyStatus);
  await page.click("#installHelmwiseUpdateButton");
  await page.evaluate(() => (window.__state.running = true));
  await page.click("#confirmAcceptButton");
  await page.evaluate(() => (window.__state.running = false));
  assert.equal(await calls(invoked, "install_helmwise_update"), 0);

  // A failed installation is drawn with its code, raises a toast and unlocks the panel.
  await page.click("#installHelmwiseUpdateButton");
  await page.click("#confirmAcceptButton");
  await until(page, () => window.__state.helmwiseUpdate.phase === "failed" && !window.__update.updateState.busy);
  drawn = await panel(page);
  assert.deepEqual(
    [drawn.badge, drawn.detail, drawn.buttons, drawn.toast],
    [
      ["未完成", "error"],
      "无法安装Helmwise更新：安装程序没有启动。",
      ["enabled", "hidden", "enabled"],
      ["无法安装Helmwise更新：安装程序没有启动。", "action-toast error"],
    ],
  );
  assert.equal(await page.evaluate(() => window.__state.helmwiseUpdate.blockerCode), "UPDATE_INSTALL_FAILED");
  assert.deepEqual(await problems(), []);
  await page.close();
});
