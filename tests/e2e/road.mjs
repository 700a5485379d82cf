// The setup road as the browser drives it, shared by the page's road test and
// the Codex CLI peer test: a loopback gateway that checks the key, the
// stand-ins' scenario of a trusted, installed Codex, and the steps from the
// get-started view to the result panel.

import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { openPage, startHarness } from "./support.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const STANDIN_BIN =
  process.env.HELMWISE_STANDIN_BIN || path.resolve(here, "../../build/default/tests/support/standin-bin");

export const KEY = "sk-road-0123456789abcdef";
// A key the platform issued: with an empty gateway field it selects the
// platform's own gateway, after the platform has confirmed it.
export const PLATFORM_KEY = "ck-road-0123456789abcdef";
// One the platform revoked.
export const REVOKED_PLATFORM_KEY = "ck-road-revoked";
// The model the road chooses: not the first in the list, so a default cannot pass for it.
export const MODEL = "road-vision";
// What the assistant says in every Responses stream.
export const ANSWER = "ROAD-OK from the loopback gateway";
const MODELS = [
  { id: "road-text", object: "model" },
  { id: "road-vision", object: "model", architecture: { input_modalities: ["text", "image"] } },
];

// The stream both readers finish on: Helmwise's probe wants a completed
// response object for the model, `codex exec` wants an assistant message
// item and the usage.
function responsesStream(model) {
  const message = {
    type: "message",
    id: "msg_road",
    role: "assistant",
    status: "completed",
    content: [{ type: "output_text", text: ANSWER, annotations: [] }],
  };
  const object = (status, extra) => ({ id: "resp_road", object: "response", status, model, ...extra });
  return [
    ["response.created", { type: "response.created", response: object("in_progress", { output: [] }) }],
    ["response.output_item.done", { type: "response.output_item.done", output_index: 0, item: message }],
    [
      "response.completed",
      {
        type: "response.completed",
        response: object("completed", {
          output: [message],
          usage: { input_tokens: 12, output_tokens: 6, total_tokens: 18 },
        }),
      },
    ],
  ]
    .map(([event, data]) => `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`)
    .join("");
}

// A gateway on loopback: the model list and a streamed Responses call behind
// the bearer key, and the public price list beside them. With `platform` it
// is the platform as well: its key verification knows `key` alone and the
// gateway takes that key. Every request is recorded with its headers and body.
export async function startGateway({ platform = false } = {}) {
  const key = platform ? PLATFORM_KEY : KEY;
  const requests = [];
  const gateway = http.createServer((request, response) => {
    let body = "";
    request.on("data", (chunk) => {
      body += chunk;
    });
    request.on("end", () => {
      requests.push({
        method: request.method,
        url: request.url,
        authorization: request.headers.authorization,
        headers: request.headers,
        body,
      });
      const json = (status, value) => {
        response.writeHead(status, { "Content-Type": "application/json" });
        response.end(JSON.stringify(value));
      };
      if (request.method === "GET" && request.url === "/api/v1/models/pricing") {
        json(200, { prices: [{ model: "road-text", input_per_k: 0.5, output_per_k: 2 }] });
        return;
      }
      if (platform && request.method === "POST" && request.url === "/api/v1/tokens/verify") {
        if (JSON.parse(body).token !== key) {
          json(401, { error: "token revoked" });
          return;
        }
        json(200, {
          valid: true,
          plan: "pro",
          balance: 1200,
          today_requests: 3,
          today_tokens: 900,
          daily_quota: 100,
          daily_tokens: -1,
        });
        return;
      }
      if (request.url.startsWith("/v1/") && request.headers.authorization !== `Bearer ${key}`) {
        json(401, { error: { message: "Incorrect API key provided", code: "invalid_api_key" } });
        return;
      }
      if (request.method === "GET" && request.url.split("?")[0] === "/v1/models") {
        json(200, { object: "list", data: MODELS });
        return;
      }
      if (request.method === "POST" && request.url === "/v1/responses") {
        response.writeHead(200, { "Content-Type": "text/event-stream", "x-request-id": "req_road" });
        response.end(responsesStream(JSON.parse(body).model));
        return;
      }
      json(404, { error: { message: "Not Found", code: "not_found" } });
    });
  });
  await new Promise((resolve) => gateway.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${gateway.address().port}`;
  return {
    origin,
    requests,
    // The index of the first request for `url`, -1 when none came.
    firstIndex: (url) => requests.findIndex((r) => r.url === url),
    // The Responses calls that reached the gateway from the index `since` on.
    responsesCalls: (since = 0) =>
      requests.slice(since).filter((r) => r.method === "POST" && r.url === "/v1/responses"),
    close: () => new Promise((resolve) => gateway.close(resolve)),
  };
}

// The evidence the package script prints for a trusted, installed Codex.
export function trustedEvidence(executablePath) {
  return {
    name: "OpenAI.Codex",
    publisher: "CN=50BDFD77-8903-4850-9FFE-6E8522F64D5B",
    publisherId: "2p2nqsd0c76g0",
    packageFamilyName: "OpenAI.Codex_2p2nqsd0c76g0",
    version: "26.1203.1410.0",
    status: "Ok",
    signatureKind: "Store",
    architecture: "X64",
    appId: "App",
    executable: "app\\ChatGPT.exe",
    executablePath,
    manifestError: "",
  };
}

// Where the stand-ins' Codex package keeps its executable.
export const codexExecutable = (home) =>
  path.join(home, "WindowsApps", "OpenAI.Codex_26.1203.1410.0_x64__2p2nqsd0c76g0", "app", "ChatGPT.exe");

// The stand-ins' scenario: the package script finds a trusted Codex whose
// executable exists. `more` adds to the scenario: further powershell.exe
// answers, or the running processes.
export function prepareHome(home, { powershell = {}, ...more } = {}) {
  const standins = path.join(home, "standins");
  fs.mkdirSync(standins, { recursive: true });
  const exe = codexExecutable(home);
  fs.mkdirSync(path.dirname(exe), { recursive: true });
  fs.writeFileSync(exe, "stand-in Codex");
  const scenario = {
    "powershell.exe": { evidence: { stdout: `${JSON.stringify(trustedEvidence(exe))}\r\n` }, ...powershell },
    ...more,
  };
  fs.writeFileSync(path.join(standins, "scenario.json"), JSON.stringify(scenario, null, 2));
  return { standins, exe };
}

// What the get-started view shows for the stand-ins' package.
export const STORE_DETAIL = "Microsoft Store 官方应用 · 26.1203.1410.0";

// PATH for the Codex CLI road: <home>/cli-bin with `codex` linked to the
// given CLI, then this PATH without any folder holding powershell.exe.
function codexCliPath(home, codexCli) {
  const bin = path.join(home, "cli-bin");
  fs.mkdirSync(bin, { recursive: true });
  fs.symlinkSync(codexCli, path.join(bin, "codex"));
  const rest = (process.env.PATH || "")
    .split(":")
    .filter((dir) => dir && !fs.existsSync(path.join(dir, "powershell.exe")));
  return [bin, ...rest].join(":");
}

// The harness in a temporary home prepared for the road, the platform asked
// at the gateway's address: the stand-ins first on PATH, or with `codexCli`
// the Codex CLI road (that CLI as `codex`, no powershell.exe).
export function startRoadHarness(gateway, { codexCli } = {}) {
  const harness = startHarness({
    env: (home) => ({
      PATH: codexCli ? codexCliPath(home, codexCli) : `${STANDIN_BIN}:${process.env.PATH}`,
      HELMWISE_STANDIN_DIR: path.join(home, "standins"),
      // Whatever asks the platform asks this loopback server.
      HELMWISE_PLATFORM_API_BASE: gateway.origin,
    }),
  });
  if (!codexCli) prepareHome(harness.home);
  return harness;
}

// An executable shell script at `file`.
export function writeScript(file, body) {
  fs.writeFileSync(file, `#!/bin/sh\n${body}`, { mode: 0o755 });
}

// The harness for the Codex CLI road: PATH is one folder of the test's own,
// <home>/cli-bin, with no powershell.exe and no terminal program, so Codex is
// the `codex` a test puts there. The gallery is a port nobody listens on;
// the platform is asked at the gateway's address, when there is a gateway.
export function startCliHarness(gateway) {
  const harness = startHarness({
    args: ["--theme-gallery-base", "http://127.0.0.1:9"],
    env: (home) => ({
      PATH: path.join(home, "cli-bin"),
      ...(gateway ? { HELMWISE_PLATFORM_API_BASE: gateway.origin } : {}),
    }),
  });
  const bin = path.join(harness.home, "cli-bin");
  fs.mkdirSync(bin, { recursive: true });
  return { harness, bin };
}

// A Codex CLI in `bin` that reads as version 1.2.3.
export const installCli = (bin) => writeScript(path.join(bin, "codex"), "echo 'codex-cli 1.2.3'\n");

export const text = (page, selector) => page.locator(selector).textContent();
export const visible = (page, selector) => page.locator(selector).isVisible();

// Opens the page on the harness, its events passed on, once the start view
// has read the status.
export async function openOnHarness(context, url, harness) {
  const handle = await openPage(context, url, { answer: (name, args) => harness.call(name, args) });
  harness.onEvent((event, payload) => handle.emit(event, payload));
  await handle.page.locator("#appStatusBadge", { hasText: /正常|待处理/ }).waitFor();
  return handle;
}

// Opens the page on the harness and walks it from the first start to the
// result panel of a finished setup run: the custom service, a refused key,
// the right key, the road's model, save. Returns the page's handle and the
// harness events in the order they came. `appDetail` is what the
// get-started view must show for the installed Codex. With `platform` the
// gateway field stays empty and the keys are platform keys (the gateway
// started with `platform`): a revoked one, then the right one.
// The whole road on the CLI road: the harness finds the stand-in Codex CLI,
// which answers this version.
export function driveCliRoad(shared, harness, gateway) {
  const { context } = shared.browser;
  return driveRoad({ context, url: shared.server.url, harness, gateway, appDetail: "Codex CLI · 1.2.3" });
}

export async function driveRoad({ context, url, harness, gateway, appDetail = STORE_DETAIL, platform = false }) {
  const handle = await openPage(context, url, { answer: (name, args) => harness.call(name, args) });
  const events = [];
  harness.onEvent((event, payload) => {
    events.push([event, payload]);
    handle.emit(event, payload);
  });
  const { page } = handle;
  try {
    // First start: Codex is there, nothing is set up yet, so the guide offers the two ways.
    await page.locator("#overviewGuide").waitFor();
    assert.equal(await text(page, "#appStatusTitle"), "Codex 已安装");
    assert.equal(await text(page, "#appStatusDetail"), appDetail);
    assert.equal(await text(page, "#routerStatusTitle"), "尚未设置");
    assert.equal(await text(page, "#configStatusTitle"), "设置未完成");
    assert.equal(await visible(page, "#readinessPanel"), false);

    await page.click("#guideCustomButton");
    assert.equal(await text(page, "#pageTitle"), "模型接入");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "gatewayInput");

    if (platform) {
      // A revoked platform key fails at the platform's verification, before
      // the gateway is asked for anything.
      await page.fill("#gatewayInput", "");
      await page.fill("#keyInput", REVOKED_PLATFORM_KEY);
      await page.click("#testRouterButton");
      await page.locator("#connectionResult.error").waitFor();
      assert.equal(
        await text(page, "#connectionResultText"),
        "平台访问密钥无效：平台未能确认当前 ck- token。请重新登录或向管理员重新签发。",
      );
      assert.equal(gateway.firstIndex("/v1/models"), -1, "the gateway was asked with a revoked key");
    } else {
      // A wrong key: the gateway's refusal comes back as the native error object.
      await page.fill("#gatewayInput", gateway.origin);
      await page.fill("#keyInput", "sk-wrong");
      await page.click("#testRouterButton");
      await page.locator("#connectionResult.error").waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.id), "keyInput");
    }
    assert.equal(await page.locator("#modelSection.locked").count(), 1);

    await page.fill("#keyInput", platform ? PLATFORM_KEY : KEY);
    await page.click("#testRouterButton");
    await page.locator("#connectionResult.success").waitFor();
    assert.equal(await page.inputValue("#gatewayInput"), `${gateway.origin}/v1`, "the address comes back normalised");
    assert.equal(await text(page, "#connectionResultText"), "连接成功，发现 2 个模型");
    assert.deepEqual(await page.$$eval("#modelInput option", (o) => o.map((x) => [x.value, x.textContent])), [
      ["road-text", "road-text · 0.5/2 积分/K"],
      ["road-vision", "road-vision（支持图片）"],
    ]);
    await page.selectOption("#modelInput", MODEL);
    assert.equal(await text(page, "#modelModalityHint"), "该模型支持输入：文本、图片。");

    await page.click('#setupStepper [data-guided-step="verify"]');
    assert.equal(await text(page, "#verifySummaryModel"), "road-vision（支持图片）");

    await page.click("#applyButton");
    await page.locator("#resultTitle", { hasText: "设置完成" }).waitFor({ timeout: 60000 });
  } catch (error) {
    await page.close();
    throw error;
  }
  return { ...handle, events };
}
