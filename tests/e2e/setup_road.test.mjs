// The whole setup road in Chromium against the program's own commands (the
// JSON-lines harness): the get-started view, the connection test, the setup
// run and its result, with the stand-in Windows programs first on PATH and a
// loopback gateway that checks the key.

import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { launchBrowser, OUTPUT_DIR, openPage, startHarness, startServer } from "./support.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const STANDIN_BIN =
  process.env.HELMWISE_STANDIN_BIN || path.resolve(here, "../../build/default/tests/support/standin-bin");

const KEY = "sk-road-0123456789abcdef";
const MODELS = [
  { id: "road-text", object: "model" },
  { id: "road-vision", object: "model", architecture: { input_modalities: ["text", "image"] } },
];

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// A gateway on loopback: the model list and a streamed Responses call behind
// the bearer key, and the public price list beside them.
async function startGateway() {
  const requests = [];
  const gateway = http.createServer((request, response) => {
    let body = "";
    request.on("data", (chunk) => {
      body += chunk;
    });
    request.on("end", () => {
      requests.push({ method: request.method, url: request.url, authorization: request.headers.authorization, body });
      const json = (status, value) => {
        response.writeHead(status, { "Content-Type": "application/json" });
        response.end(JSON.stringify(value));
      };
      if (request.method === "GET" && request.url === "/api/v1/models/pricing") {
        json(200, { prices: [{ model: "road-text", input_per_k: 0.5, output_per_k: 2 }] });
        return;
      }
      if (request.url.startsWith("/v1/") && request.headers.authorization !== `Bearer ${KEY}`) {
        json(401, { error: { message: "Incorrect API key provided", code: "invalid_api_key" } });
        return;
      }
      if (request.method === "GET" && request.url === "/v1/models") {
        json(200, { object: "list", data: MODELS });
        return;
      }
      if (request.method === "POST" && request.url === "/v1/responses") {
        const model = JSON.parse(body).model;
        const object = (status) => ({ id: "resp_road", object: "response", status, model, output: [] });
        response.writeHead(200, { "Content-Type": "text/event-stream", "x-request-id": "req_road" });
        response.end(
          [
            ["response.created", { type: "response.created", response: object("in_progress") }],
            ["response.output_text.delta", { type: "response.output_text.delta", delta: "OK" }],
            ["response.completed", { type: "response.completed", response: object("completed") }],
          ]
            .map(([event, data]) => `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`)
            .join(""),
        );
        return;
      }
      json(404, { error: { message: "Not Found", code: "not_found" } });
    });
  });
  await new Promise((resolve) => gateway.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${gateway.address().port}`;
  return { origin, requests, close: () => new Promise((resolve) => gateway.close(resolve)) };
}

// The evidence the package script prints for a trusted, installed Codex.
function trustedEvidence(executablePath) {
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

// The stand-ins' scenario: the package script finds a trusted Codex whose
// executable exists.
function prepareHome(home) {
  const standins = path.join(home, "standins");
  fs.mkdirSync(standins, { recursive: true });
  const exe = path.join(home, "WindowsApps", "OpenAI.Codex_26.1203.1410.0_x64__2p2nqsd0c76g0", "app", "ChatGPT.exe");
  fs.mkdirSync(path.dirname(exe), { recursive: true });
  fs.writeFileSync(exe, "stand-in Codex");
  const scenario = { "powershell.exe": { evidence: { stdout: `${JSON.stringify(trustedEvidence(exe))}\r\n` } } };
  fs.writeFileSync(path.join(standins, "scenario.json"), JSON.stringify(scenario, null, 2));
}

const text = (page, selector) => page.locator(selector).textContent();
const visible = (page, selector) => page.locator(selector).isVisible();

test("the setup road: get started, test the service, save, follow the run, see the result", async (t) => {
  const gateway = await startGateway();
  const harness = startHarness({
    env: (home) => ({
      PATH: `${STANDIN_BIN}:${process.env.PATH}`,
      HELMWISE_STANDIN_DIR: path.join(home, "standins"),
      // Whatever asks the platform asks this loopback server.
      HELMWISE_PLATFORM_API_BASE: gateway.origin,
    }),
  });
  prepareHome(harness.home);
  const probe = await harness.call("start_setup", {});
  if (!probe.ok && /not found/.test(String(probe.error))) {
    await harness.close();
    await gateway.close();
    t.skip("start_setup is not in the command table yet");
    return;
  }

  const handle = await openPage(browser.context, server.url, { answer: (name, args) => harness.call(name, args) });
  const events = [];
  harness.onEvent((event, payload) => {
    events.push([event, payload]);
    handle.emit(event, payload);
  });
  const { page, problems } = handle;
  try {
    // First start: Codex is there, nothing is set up yet, so the guide offers the two ways.
    await page.locator("#overviewGuide").waitFor();
    assert.equal(await text(page, "#appStatusTitle"), "Codex 已安装");
    assert.equal(await text(page, "#routerStatusTitle"), "尚未设置");
    assert.equal(await text(page, "#configStatusTitle"), "设置未完成");
    assert.equal(await visible(page, "#readinessPanel"), false);

    await page.click("#guideCustomButton");
    assert.equal(await text(page, "#pageTitle"), "模型接入");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "gatewayInput");

    // A wrong key: the gateway's refusal comes back as the native error object.
    await page.fill("#gatewayInput", gateway.origin);
    await page.fill("#keyInput", "sk-wrong");
    await page.click("#testRouterButton");
    await page.locator("#connectionResult.error").waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.id), "keyInput");
    assert.equal(await page.locator("#modelSection.locked").count(), 1);

    await page.fill("#keyInput", KEY);
    await page.click("#testRouterButton");
    await page.locator("#connectionResult.success").waitFor();
    assert.equal(await page.inputValue("#gatewayInput"), `${gateway.origin}/v1`, "the address comes back normalised");
    assert.equal(await text(page, "#connectionResultText"), "连接成功，发现 2 个模型");
    assert.deepEqual(await page.$$eval("#modelInput option", (o) => o.map((x) => [x.value, x.textContent])), [
      ["road-text", "road-text · 0.5/2 积分/K"],
      ["road-vision", "road-vision（支持图片）"],
    ]);
    await page.selectOption("#modelInput", "road-vision");
    assert.equal(await text(page, "#modelModalityHint"), "该模型支持输入：文本、图片。");

    await page.click('#setupStepper [data-guided-step="verify"]');
    assert.equal(await text(page, "#verifySummaryModel"), "road-vision（支持图片）");

    await page.click("#applyButton");
    await page.locator("#resultTitle", { hasText: "设置完成" }).waitFor({ timeout: 60000 });

    // The run as the page followed it.
    const stages = events.filter(([e]) => e === "installer-stage").map(([, p]) => [p.stage, p.status]);
    assert.deepEqual(stages.filter(([, s]) => s !== "running").map(([id]) => id), [
      "preflight", "install_chatgpt", "validate_router", "validate_router_response", "configure_codex", "verify",
    ]);
    const rows = await page.$$eval("#taskList > li", (items) => items.map((li) => li.className.replace("task-item ", "")));
    assert.ok(rows.every((r) => r === "complete" || r === "skipped"), rows.join(","));
    assert.equal(await text(page, "#progressPercent"), "100%");
    const log = await text(page, "#logOutput");
    assert.match(log, /^Helmwise setup started\n\[1\/6\] 检查本机环境\n/);
    assert.match(log, /\[6\/6\] 最终检查\n/);
    assert.ok(!log.includes(KEY), "the key never shows in the log");
    assert.equal(await text(page, "#logCount"), `${events.filter(([e]) => e === "installer-log").length + 1} 行`);
    const finished = events.filter(([e]) => e === "installer-finished");
    assert.equal(finished.length, 1);
    assert.equal(await page.evaluate(() => window.__m.state.finishedOperationId), finished[0][1].operationId);

    const summary = await page.$$eval("#resultSummary > div", (items) =>
      Object.fromEntries(items.map((d) => [d.dataset.summaryKey, d.querySelector("dd").textContent])));
    assert.equal(summary.app, "官方应用已确认");
    assert.equal(summary.router, `${gateway.origin}/v1`);
    assert.equal(summary.model, "road-vision");
    assert.notEqual(summary["last-verified"], "本次验证通过", "the status read after the run has the verification time");
    assert.deepEqual(await page.$$eval("#setupStepper li", (items) => items.map((li) => li.className)),
      ["complete", "complete"]);

    // The gateway saw one real Responses call for the chosen model, with the key.
    const calls = gateway.requests.filter((r) => r.method === "POST" && r.url === "/v1/responses");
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
    await page.close();
    await harness.close();
    await gateway.close();
  }
});
