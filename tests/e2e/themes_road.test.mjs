// The themes road through the page against the harness: the presets and a
// gallery on loopback, a gallery theme applied (downloaded, installed,
// Codex relaunched through the stand-ins and restyled in a real Chromium),
// a custom picture through the file picker, and the official look again.
// The stand-in Codex app plays Windows' side of the relaunch: it starts a
// headless Chromium behind a relay on the port the activation asks for and
// ends it when Codex is stopped.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import readline from "node:readline";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import zlib from "node:zlib";
import { chromium } from "playwright-core";
import { STANDIN_BIN, codexExecutable, prepareHome } from "./road.mjs";
import { openPage, png, startHarness, usePageAndBrowser } from "./support.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const CODEX_APP =
  process.env.HELMWISE_CODEX_APP || path.resolve(here, "../../build/default/tests/support/helmwise_standin_codex_app");

const shared = usePageAndBrowser();

const VERSION = "ver_harbour0001";
const THEME = `gallery:${VERSION}`;
const ACTIVE = "主题已在本次 Codex 会话中生效";
const OFFICIAL = "当前使用 Codex 官方外观";
const COLORS = {
  background: "#102030",
  panel: "#203040",
  panelAlt: "#304050",
  accent: "#40a0c0",
  highlight: "#e0c060",
  text: "#f0e8d8",
  muted: "#a0a8b0",
  line: "#506070",
};

// A ZIP archive with stored (uncompressed) entries: [name, bytes] pairs.
function zip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, data] of entries) {
    const nameBytes = Buffer.from(name);
    const fields = Buffer.alloc(26);
    fields.writeUInt16LE(20, 0); // version needed
    fields.writeUInt16LE(0, 2); // flags
    fields.writeUInt16LE(0, 4); // stored
    fields.writeUInt16LE(0, 6); // time
    fields.writeUInt16LE(0x21, 8); // 1980-01-01
    fields.writeUInt32LE(zlib.crc32(data), 10);
    fields.writeUInt32LE(data.length, 14);
    fields.writeUInt32LE(data.length, 18);
    fields.writeUInt16LE(nameBytes.length, 22);
    fields.writeUInt16LE(0, 24); // extra
    const local = Buffer.concat([Buffer.from([0x50, 0x4b, 0x03, 0x04]), fields, nameBytes, data]);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4); // made by
    fields.copy(central, 6);
    central.writeUInt32LE(offset, 42);
    centrals.push(Buffer.concat([central, nameBytes]));
    locals.push(local);
    offset += local.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

// The theme service: the list with one pack, its details and its package.
async function startThemeService(pack) {
  const sha256 = crypto.createHash("sha256").update(pack).digest("hex");
  const paths = [];
  const server = http.createServer((request, response) => {
    request.resume();
    paths.push(request.url);
    const send = (status, body, type = "application/json") => {
      response.writeHead(status, { "Content-Type": type });
      response.end(body);
    };
    if (request.url.startsWith("/v1/themes?")) {
      send(
        200,
        JSON.stringify({
          items: [
            {
              id: VERSION,
              themeId: "th-harbour",
              name: "Harbour",
              authorDisplayName: "Ann",
              license: "CC-BY-4.0",
              downloadCount: 3,
              packageBytes: pack.length,
              displayMeta: { appearance: "dark", colors: { accent: COLORS.accent, background: COLORS.background } },
            },
          ],
        }),
      );
    } else if (request.url === `/v1/themes/${VERSION}`) {
      send(
        200,
        JSON.stringify({
          packageSha256: sha256,
          packageBytes: pack.length,
          authorDisplayName: "Ann",
          license: "CC-BY-4.0",
        }),
      );
    } else if (request.url === `/v1/themes/${VERSION}/download`) {
      send(200, pack, "application/zip");
    } else {
      send(404, "{}");
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  return { url, paths, close: () => new Promise((resolve) => server.close(resolve)) };
}

// The stand-in Codex app on the home's stand-ins, with its events as they come.
async function startCodexApp(home, standins, exe) {
  const child = spawn(CODEX_APP, [standins, exe, path.join(home, "codex-app")], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const events = [];
  let wake = () => {};
  readline.createInterface({ input: child.stdout }).on("line", (line) => {
    events.push(JSON.parse(line));
    wake();
  });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const next = async (event) => {
    const deadline = Date.now() + 60000;
    for (;;) {
      const found = events.find((e) => e.event === event && !e.seen);
      if (found) {
        found.seen = true;
        return found;
      }
      const failed = events.find((e) => e.event === "failed");
      if (failed) throw new Error(`the stand-in Codex did not start: ${failed.error}`);
      if (Date.now() > deadline) throw new Error(`no "${event}" from the stand-in Codex: ${JSON.stringify(events)}`);
      await new Promise((resolve) => {
        wake = resolve;
        setTimeout(resolve, 200);
      });
    }
  };
  await next("following");
  return {
    events,
    next,
    close: async () => {
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), 15000);
      await exited;
      clearTimeout(timer);
    },
  };
}

async function until(page, predicate, arg, timeout = 60000) {
  const deadline = Date.now() + timeout;
  while (!(await page.evaluate(predicate, arg))) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${predicate}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const text = (page, selector) => page.locator(selector).textContent();
const badge = (page) =>
  page.$eval("#appearanceStatus", (e) => [e.textContent, e.className.replace("status-badge ", "")]);

// Applies the selected theme through the top-bar button and its question.
async function applySelection(page, title) {
  await page.click("#applyAppearanceButton");
  await until(page, () => !document.querySelector("#confirmOverlay").classList.contains("hidden"));
  assert.equal(await text(page, "#confirmTitle"), title);
  const message = await text(page, "#confirmMessage");
  await page.click("#confirmAcceptButton");
  await until(
    page,
    () =>
      document.querySelector("#applyAppearanceButton").textContent === "应用并重启 Codex" &&
      document.querySelector("#appearanceStatus").textContent !== "应用中",
  );
  return message;
}

// What the Codex page holds, read from Chromium's side through the relay on
// Codex's DevTools port.
async function readCodexPage(port) {
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
  try {
    const pages = browser.contexts().flatMap((context) => context.pages());
    assert.equal(pages.length, 1);
    return await pages[0].evaluate(async () => {
      const root = document.documentElement;
      const body = getComputedStyle(document.body);
      const url = window.__helmwiseThemeBlobUrl ?? "";
      const picture = url ? await fetch(url).then((r) => r.blob()) : null;
      return {
        theme: root.dataset.helmwiseTheme ?? null,
        styles: document.querySelectorAll("style#helmwise-theme-style").length,
        art: root.style.getPropertyValue("--helmwise-art"),
        blobUrl: url,
        bodyBackgroundImage: body.backgroundImage,
        bodyBackgroundColor: body.backgroundColor,
        bodyColor: body.color,
        picture: picture ? `${picture.size} ${picture.type}` : null,
      };
    });
  } finally {
    await browser.close();
  }
}

// Whether anything answers on 127.0.0.1:port.
function answers(port) {
  return new Promise((resolve) => {
    const request = http.get({ host: "127.0.0.1", port, path: "/json/list", timeout: 2000 }, (response) => {
      response.resume();
      resolve(true);
    });
    request.on("error", () => resolve(false));
    request.on("timeout", () => {
      request.destroy();
      resolve(false);
    });
  });
}

test("the themes road: a gallery theme in a relaunched Codex, a custom picture, the official look again", async () => {
  const picture = png(64, 36);
  const pack = zip([
    ["theme.json", Buffer.from(JSON.stringify({ name: "Harbour", image: "background.png", colors: COLORS }))],
    ["background.png", picture],
  ]);
  const service = await startThemeService(pack);
  const harness = startHarness({
    args: ["--theme-gallery-base", service.url],
    env: (home) => ({ PATH: `${STANDIN_BIN}:${process.env.PATH}`, HELMWISE_STANDIN_DIR: path.join(home, "standins") }),
  });
  const { standins, exe } = prepareHome(harness.home, {
    // A trusted Codex that runs as process 7 and whose activation reports
    // the stand-in app's process id.
    powershell: { activate: { stdout: "4242\r\n" } },
    processes: [{ pid: 7, name: "ChatGPT.exe", path: codexExecutable(harness.home) }],
  });
  const stateDir = path.join(harness.homeEnv.LOCALAPPDATA, "Helmwise", "runtime");
  // What was done to Codex, in order (the package checks of the page's
  // status reads left out).
  const calls = () => {
    const file = path.join(standins, "calls.jsonl");
    if (!fs.existsSync(file)) return [];
    return fs
      .readFileSync(file, "utf8")
      .split("\n")
      .filter(Boolean)
      .map((line) => JSON.parse(line))
      .map((call) => call.kind ?? call.program)
      .filter((kind) => kind !== "evidence");
  };
  const codex = await startCodexApp(harness.home, standins, exe);
  const { page, problems } = await openPage(shared.browser.context, shared.server.url, {
    answer: (name, args) => harness.call(name, args),
  });
  try {
    // The presets and the gallery's one pack.
    await page.evaluate(() => window.__frame.navigate("appearance"));
    await until(page, () => document.querySelectorAll("#presetThemeGrid .art-card").length === 3);
    await until(page, () => document.querySelectorAll("#galleryThemeGrid .art-card").length === 1);
    assert.deepEqual(await badge(page), ["官方外观", "success"]);
    assert.equal(await page.$eval("#galleryThemeGrid .art-card", (c) => c.dataset.theme), THEME);
    assert.equal(await page.locator("#galleryThemeGrid .art-badge").count(), 0);

    // The gallery theme: downloaded, installed, Codex relaunched with a
    // DevTools port of its range and the theme placed in its page.
    await page.click(`#galleryThemeGrid [data-theme="${THEME}"]`);
    const question = await applySelection(page, "应用主题「Harbour」？");
    assert.equal(
      question,
      "将先从 kestrove.com 下载该主题（约 0.0 MB，许可：CC-BY-4.0），然后重启 Codex 应用。请先保存尚未发送的内容。",
    );
    assert.deepEqual(await badge(page), ["已生效", "success"], await text(page, "#appearanceMessage"));
    assert.equal(await text(page, "#appearanceMessage"), ACTIVE);
    assert.equal(await page.locator("#galleryThemeGrid .art-badge").textContent(), "已下载");
    assert.deepEqual(
      service.paths.filter((p) => !p.startsWith("/v1/themes?")),
      [`/v1/themes/${VERSION}`, `/v1/themes/${VERSION}/download`],
    );
    assert.ok(fs.existsSync(path.join(stateDir, "themes", "gallery", VERSION, "meta.json")));
    assert.deepEqual(calls(), ["stop", "activate", "listener"]);

    const { port } = await codex.next("started");
    assert.ok(port >= 9335 && port <= 9345, `port ${port}`);
    const saved = JSON.parse(fs.readFileSync(path.join(stateDir, "appearance.json"), "utf8"));
    assert.equal(saved.selectedTheme, THEME);
    assert.equal(saved.port, port);

    const themed = await readCodexPage(port);
    assert.equal(themed.theme, "art-g-harbour0001", JSON.stringify(themed));
    assert.equal(themed.styles, 1);
    assert.match(themed.blobUrl, /^blob:/);
    assert.equal(themed.art, `url("${themed.blobUrl}")`);
    assert.equal(themed.bodyBackgroundImage, `url("${themed.blobUrl}")`);
    assert.equal(themed.bodyBackgroundColor, "rgb(16, 32, 48)");
    assert.equal(themed.bodyColor, "rgb(240, 232, 216)");
    assert.equal(themed.picture, `${picture.length} image/png`);

    let status = (await harness.call("get_appearance_status", {})).value;
    assert.equal(status.selectedTheme, THEME);
    assert.equal(status.active, true);
    assert.equal(status.requiresRestart, false);
    assert.equal(status.message, ACTIVE);

    // A custom picture through the file picker: stored and selected; the
    // running theme stays what it was.
    const chooser = page.waitForEvent("filechooser");
    await page.click("#chooseBackgroundButton");
    await (await chooser).setFiles({ name: "harbour.png", mimeType: "image/png", buffer: png(1920, 1080) });
    await until(page, () => document.querySelector("#appearanceMessage").textContent.startsWith("背景已安全保存"));
    assert.equal(await text(page, "#customThemeLabel"), "harbour.png");
    assert.equal(await page.$eval("#customThemePreview", (e) => e.classList.contains("has-image")), true);
    status = (await harness.call("get_appearance_status", {})).value;
    assert.equal(status.customThemeReady, true);
    assert.equal(status.customThemeName, "harbour.png");
    assert.equal(status.selectedTheme, THEME);
    assert.equal(status.active, true);

    // The official look: the themed Codex is stopped and Codex opens the
    // normal way, without a DevTools port.
    await page.click('#appearanceView .theme-grid [data-theme="official"]');
    assert.equal(
      await applySelection(page, "恢复官方外观？"),
      "恢复官方外观需要重新启动 Codex。请先保存尚未发送的内容。",
    );
    assert.deepEqual(await badge(page), ["官方外观", "success"]);
    assert.equal(await text(page, "#appearanceMessage"), OFFICIAL);
    assert.equal((await codex.next("stopped")).port, port);
    assert.equal(await answers(port), false, "the themed Codex still answers on its port");
    const deadline = Date.now() + 5000;
    while (!calls().includes("explorer.exe") && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    assert.deepEqual(calls(), ["stop", "activate", "listener", "stop", "explorer.exe"]);
    assert.equal(codex.events.filter((e) => e.event === "started").length, 1);

    status = (await harness.call("get_appearance_status", {})).value;
    assert.equal(status.selectedTheme, "official");
    assert.equal(status.active, false);
    assert.equal(status.requiresRestart, false);
    assert.equal(status.customThemeReady, true);
    const reset = JSON.parse(fs.readFileSync(path.join(stateDir, "appearance.json"), "utf8"));
    assert.equal(reset.selectedTheme, "official");
    assert.equal(reset.port, 9335);

    assert.deepEqual(await problems(), []);
  } finally {
    await page.close();
    // Codex first: its browser writes into the harness's home until it ends.
    await codex.close();
    await harness.close();
    await service.close();
  }
});
