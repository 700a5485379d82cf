// Shared pieces of the page's browser tests: a static server for the page
// with the window's Content-Security-Policy, Debian's Chromium through
// playwright-core, the JSON-lines harness, and the bridge object wired to
// either the harness or a scripted stand-in.

import { spawn } from "node:child_process";
import fs from "node:fs";
import fsp from "node:fs/promises";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import zlib from "node:zlib";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceRoot = path.resolve(here, "../..");

// The page as the build fills it in (the build settings written into it).
export const FRONTEND = process.env.HELMWISE_FRONTEND || path.join(sourceRoot, "build/default/frontend");
// The build's version: what the page shows at load and the harness reports.
export const VERSION =
  process.env.HELMWISE_VERSION ||
  /kVersion = "([^"]*)"/.exec(
    fs.readFileSync(path.join(sourceRoot, "build/default/generated/helmwise/build_config.h"), "utf8"),
  )[1];
// The theme gallery's public name, a build setting the page is filled with.
export const GALLERY_DOMAIN =
  process.env.HELMWISE_THEME_GALLERY_DOMAIN ||
  /set\(HELMWISE_THEME_GALLERY_DOMAIN "([^"]*)"\)/.exec(
    fs.readFileSync(path.join(sourceRoot, "CMakeLists.txt"), "utf8"),
  )[1];
export const HARNESS = process.env.HELMWISE_HARNESS || path.join(sourceRoot, "build/default/tests/helmwise_harness");
export const OUTPUT_DIR = process.env.HELMWISE_E2E_OUT || path.join(sourceRoot, "build/default/tests/e2e");
const CHROMIUM = process.env.HELMWISE_CHROMIUM || "/usr/bin/chromium";

// The window's own policy: the page runs only its own files and reaches nothing.
export const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; connect-src 'none'";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
};

export async function startServer(folder = FRONTEND) {
  const root = path.resolve(folder);
  const server = http.createServer(async (request, response) => {
    const url = new URL(request.url, "http://localhost");
    const relative = path.normalize(decodeURIComponent(url.pathname)).replace(/^[/\\]+/, "") || "index.html";
    const file = path.join(root, relative);
    const type = TYPES[path.extname(file)];
    if (request.method !== "GET" || !file.startsWith(root + path.sep) || !type) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = await fsp.readFile(file);
      response.writeHead(200, {
        "Content-Type": type,
        "Content-Security-Policy": CSP,
        "Cache-Control": "no-store",
      });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/index.html`, close: () => new Promise((r) => server.close(r)) };
}

export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "helmwise-e2e-profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 940, height: 720 },
    locale: "zh-CN",
    timezoneId: "Asia/Shanghai",
  });
  return {
    context,
    close: async () => {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The JSON-lines harness: the program's own dispatcher and command table.
// `env(home)` may add variables for the temporary home (PATH, stand-ins...).
// `args` are more of the harness's own flags (--theme-gallery-base URL).
export function startHarness({ testCommands = false, env: extraEnv, args = [] } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "helmwise-e2e-home-"));
  // Where the home's folders are, for whatever else runs in the same home.
  const homeEnv = {
    HOME: home,
    USERPROFILE: home,
    LOCALAPPDATA: path.join(home, "local"),
    CODEX_HOME: path.join(home, ".codex"),
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_CACHE_HOME: path.join(home, "cache"),
    // The program's locks live here: harnesses side by side never wait for each other.
    XDG_RUNTIME_DIR: path.join(home, "run"),
  };
  fs.mkdirSync(homeEnv.XDG_RUNTIME_DIR, { mode: 0o700 });
  const env = { ...process.env, ...homeEnv };
  for (const name of ["HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"]) {
    delete env[name];
  }
  Object.assign(env, extraEnv?.(home));
  const child = spawn(HARNESS, [...(testCommands ? ["--with-test-commands"] : []), ...args], {
    stdio: ["pipe", "pipe", "inherit"],
    env,
  });
  const pending = new Map();
  let nextId = 1;
  let onEvent = () => {};
  readline.createInterface({ input: child.stdout }).on("line", (line) => {
    const message = JSON.parse(line);
    if (message.event !== undefined) {
      onEvent(message.event, message.payload);
      return;
    }
    const settle = pending.get(message.id);
    pending.delete(message.id);
    settle?.(message.ok ? { ok: true, value: message.value } : { ok: false, error: message.error });
  });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  // A harness that ended by itself (an update's hand-off) has closed its input.
  child.stdin.on("error", () => {});
  return {
    home,
    homeEnv,
    // Resolves with the exit code once the harness has ended.
    exited,
    call(cmd, args) {
      const id = nextId++;
      return new Promise((resolve) => {
        pending.set(id, resolve);
        child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
      });
    },
    onEvent(handler) {
      onEvent = handler;
    },
    async close() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
      await exited;
      clearTimeout(timer);
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

export const ok = (value = null) => ({ ok: true, value });
export const fail = (error) => ({ ok: false, error });
// What the framework answers for a name it does not know.
export const refuseAll = (name) => fail(`command ${name} not found`);

export function errorContract(fields) {
  return {
    schemaVersion: 1,
    code: "LEGACY_UNCLASSIFIED",
    stage: "status",
    title: "",
    message: "",
    recoverable: true,
    suggestedAction: "open_diagnostics",
    supportId: "CA-1767225600-0A1B2C3D",
    technical: { detail: "" },
    ...fields,
  };
}

// Runs in the page before its scripts: the bridge object of the framework's
// contract, every call and subscription recorded in order, plus the page's
// unhandled rejections and policy violations.
function installBridge({ withInvoke, withListen }) {
  const record = { log: [], rejections: [], violations: [] };
  const listeners = {};
  window.__e2e = record;
  window.addEventListener("unhandledrejection", (event) => {
    record.rejections.push(String(event.reason?.message ?? event.reason));
  });
  document.addEventListener("securitypolicyviolation", (event) => {
    record.violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
  window.__e2eEmit = (event, payload) => {
    for (const handler of listeners[event] || []) handler({ event, payload });
  };
  if (!withInvoke && !withListen) return;
  const api = {};
  if (withInvoke) {
    api.invoke = (name, args) => {
      record.log.push(["invoke", name, args === undefined ? null : args]);
      return window
        .__e2eCall(name, args === undefined ? {} : args)
        .then((answer) => (answer.ok ? answer.value : Promise.reject(answer.error)));
    };
  }
  if (withListen) {
    api.listen = (event, handler) => {
      record.log.push(["listen", event]);
      (listeners[event] ||= []).push(handler);
      return Promise.resolve().then(() => {
        record.log.push(["listening", event]);
        return () => {};
      });
    };
  }
  window.__HELMWISE__ = api;
}

// A page of the frame. `answer(name, args)` gives {ok, value} or {ok, error}
// (or a promise of one); without it every command is refused as unknown.
export async function openPage(context, url, { answer = refuseAll, withInvoke = true, withListen = true, clock } = {}) {
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error" || message.type() === "warning") problems.push(`console: ${message.text()}`);
  });
  if (clock) await page.clock.install({ time: clock });
  await page.exposeBinding("__e2eCall", (_source, name, args) => answer(name, args));
  await page.addInitScript(installBridge, { withInvoke, withListen });
  await page.goto(url);
  // The page's own module instances, imported by their own addresses: the
  // store, the shared functions, the frame, the two views the tests drive
  // most and the update panel.
  await page.evaluate(async () => {
    const load = (file) => import(new URL(file, document.baseURI).href);
    window.__state = (await load("store.js")).store;
    window.__shared = await load("shared.js");
    window.__frame = await load("frame.js");
    window.__overview = await load("views/overview.js");
    window.__setup = await load("views/setup.js");
    window.__update = await load("views/diagnostics/update.js");
  });
  // Time stands still from here on; the test moves it.
  if (clock) await page.clock.pauseAt(new Date(clock.getTime() + 5000));
  return {
    page,
    // Everything the page did wrong: script errors, unhandled rejections,
    // console errors (policy refusals, missing files).
    async problems() {
      const record = await page.evaluate(() => window.__e2e);
      return [
        ...problems,
        ...record.rejections.map((r) => `unhandled rejection: ${r}`),
        ...record.violations.map((v) => `policy violation: ${v}`),
      ];
    },
    log: () => page.evaluate(() => window.__e2e.log),
    invoked: async () =>
      (await page.evaluate(() => window.__e2e.log)).filter((e) => e[0] === "invoke").map((e) => e[1]),
    waitForCall: (name) =>
      page.waitForFunction((n) => window.__e2e.log.some((e) => e[0] === "invoke" && e[1] === n), name),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__e2eEmit(e, p), [event, payload]),
  };
}

// Colour arithmetic in a page, as `window.__colour`: a computed colour
// parsed, one colour laid over another, the opaque colour an element's own
// box shows (its ancestors' colours showing through), and WCAG's contrast
// ratio of two colours.
export function installColourHelpers(page) {
  return page.evaluate(() => {
    const parse = (text) => {
      const [r, g, b, a = 1] = text.match(/[\d.]+/g).map(Number);
      return { r, g, b, a };
    };
    const over = (top, bottom) => ({
      r: top.r * top.a + bottom.r * (1 - top.a),
      g: top.g * top.a + bottom.g * (1 - top.a),
      b: top.b * top.a + bottom.b * (1 - top.a),
      a: 1,
    });
    const backgroundOf = (element) => {
      const layers = [];
      for (let e = element; e; e = e.parentElement) {
        const colour = parse(getComputedStyle(e).backgroundColor);
        if (colour.a > 0) layers.push(colour);
        if (colour.a === 1) break;
      }
      return layers.reduceRight((below, layer) => over(layer, below), { r: 255, g: 255, b: 255, a: 1 });
    };
    const luminance = ({ r, g, b }) => {
      const lin = (c) => (c / 255 <= 0.04045 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const contrast = (x, y) => {
      const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
      return (hi + 0.05) / (lo + 0.05);
    };
    window.__colour = { parse, over, backgroundOf, contrast };
  });
}

// Makes the page's clipboard record what is copied in window.__copied.
export async function stubClipboard(page) {
  await page.evaluate(() => {
    window.__copied = [];
    Object.defineProperty(navigator.clipboard, "writeText", {
      configurable: true,
      value: async (value) => {
        window.__copied.push(value);
      },
    });
  });
}

// Closes each of a test's pages, harnesses and servers in turn, passing over
// those it never opened.
export async function closeAll(...opened) {
  for (const each of opened) await each?.close();
}

// The page's server and one browser shared by the tests of one file: started
// before the first test, closed after the last.
export function usePageAndBrowser() {
  const shared = { server: null, browser: null };
  before(async () => {
    shared.server = await startServer();
    shared.browser = await launchBrowser();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.close();
  });
  return shared;
}

// A PNG header the native check reads: signature and IHDR of the given size.
export function png(width, height) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  const type = Buffer.from("IHDR");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(zlib.crc32(Buffer.concat([type, ihdr])));
  const length = Buffer.alloc(4);
  length.writeUInt32BE(13);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), length, type, ihdr, crc]);
}
