// The real Codex CLI after a setup run driven in the browser: whatever the
// run wrote into the temporary home (config.toml, models.json, the protected
// key, the harness as token helper) is enough for `codex exec` to reach the
// loopback gateway with the key typed into the page, and the user's own
// settings survive the run.

import { execFile } from "node:child_process";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
const CODEX = path.join(root, "node_modules", ".bin", "codex");
const CHROMIUM = process.env.HELMWISE_CHROMIUM || "/usr/bin/chromium";
const PLAYWRIGHT = path.join(root, "node_modules", "playwright-core", "package.json");
// The pinned CLI's own version, as its `codex --version` prints it.
const CLI_PACKAGE = path.join(root, "node_modules", "@openai", "codex", "package.json");
const CLI_VERSION = fs.existsSync(CLI_PACKAGE) ? JSON.parse(fs.readFileSync(CLI_PACKAGE, "utf8")).version : "";

const missing = [
  [CODEX, "node_modules/.bin/codex (run `npm ci`)"],
  [CHROMIUM, `chromium (${CHROMIUM})`],
  [PLAYWRIGHT, "playwright-core (run `npm ci`)"],
].filter(([file]) => !fs.existsSync(file)).map(([, what]) => what);
const skip = missing.length ? `needs ${missing.join(", ")}` : false;

// Loaded only when they can be: support.mjs imports playwright-core.
const { driveRoad, ANSWER, KEY, MODEL, PLATFORM_KEY, REVOKED_PLATFORM_KEY, startGateway, startRoadHarness } =
  skip ? {} : await import("../e2e/road.mjs");
const { HARNESS, launchBrowser, startServer } = skip ? {} : await import("../e2e/support.mjs");

// The proxy every non-loopback request would have to use: it records the
// request and lets it go nowhere.
async function startRecordingProxy() {
  const seen = [];
  const proxy = http.createServer((request, response) => {
    seen.push(`${request.method} ${request.url}`);
    response.writeHead(502).end();
  });
  proxy.on("connect", (request, socket) => {
    seen.push(`CONNECT ${request.url}`);
    socket.end("HTTP/1.1 502 Bad Gateway\r\n\r\n");
  });
  await new Promise((resolve) => proxy.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${proxy.address().port}`,
    seen,
    close: () => new Promise((resolve) => proxy.close(resolve)),
  };
}

// `codex exec` in the run's home, stdin from /dev/null, nothing but loopback.
function runCodex(harness, proxyUrl) {
  const env = { ...process.env };
  for (const name of Object.keys(env)) {
    if (/^(OPENAI_|CODEX_|RUST_LOG$)|_proxy$/i.test(name)) delete env[name];
  }
  Object.assign(env, harness.homeEnv);
  for (const name of ["HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"]) {
    env[name] = proxyUrl;
  }
  env.NO_PROXY = env.no_proxy = "127.0.0.1,localhost,::1";
  const work = path.join(harness.home, "work");
  fs.mkdirSync(work, { recursive: true });
  const args = [
    "exec", "--strict-config", "--disable", "plugins", "--disable", "unbounded_connection_retries",
    "-c", "analytics.enabled=false", "-c", "check_for_update_on_startup=false",
    "--ephemeral", "--skip-git-repo-check", "Reply with one short sentence.",
  ];
  return new Promise((resolve) => {
    const child = execFile(CODEX, args, { cwd: work, env, timeout: 180000, maxBuffer: 1 << 20 },
      (error, stdout, stderr) => resolve({ code: error ? (error.code ?? error.signal) : 0, stdout, stderr }));
    child.stdin.end();
  });
}

let server;
let browser;
let proxy;

before(async () => {
  if (skip) return;
  server = await startServer();
  browser = await launchBrowser();
  proxy = await startRecordingProxy();
});

after(async () => {
  await browser?.close();
  await server?.close();
  await proxy?.close();
});

// The road to the result panel, then Codex with what the run left behind.
// With `cliRoad` the harness finds this CLI as `codex` and no powershell.exe:
// the CLI itself is the Codex the road detects. With `platform` the page is
// given a platform key and no gateway, and the loopback server is the
// platform and its gateway.
async function roadThenCodex({ before: prepare, after: check, cliRoad = false, platform = false }) {
  const key = platform ? PLATFORM_KEY : KEY;
  const gateway = await startGateway({ platform });
  const harness = startRoadHarness(gateway, cliRoad ? { codexCli: CODEX } : {});
  try {
    prepare?.(harness);
    const appDetail = cliRoad ? `Codex CLI · ${CLI_VERSION}` : undefined;
    const { page, problems, events } = await driveRoad({ context: browser.context, url: server.url, harness, gateway, appDetail, platform });
    try {
      assert.deepEqual(await problems(), []);
      const ended = events.filter(([e, p]) => e === "installer-stage" && p.status !== "running").map(([, p]) => `${p.stage}:${p.status}`);
      assert.deepEqual(ended, ["preflight:complete", "install_chatgpt:skipped", "validate_router:complete",
        "validate_router_response:complete", "configure_codex:complete", "verify:complete"]);
      if (cliRoad) {
        const prepared = events.find(([e, p]) => e === "installer-stage" && p.stage === "install_chatgpt" && p.status === "skipped");
        assert.equal(prepared[1].details?.detail, appDetail);
      }
    } finally {
      await page.close();
    }

    const configPath = path.join(harness.homeEnv.CODEX_HOME, "config.toml");
    const since = gateway.requests.length;
    const proxied = proxy.seen.length;
    const run = await runCodex(harness, proxy.url);
    const config = fs.readFileSync(configPath, "utf8");
    const report = `exit ${run.code}\nstdout:\n${run.stdout}\nstderr:\n${run.stderr}\nconfig.toml:\n${config}`;
    assert.equal(run.code, 0, report);
    assert.ok(run.stdout.includes(ANSWER), report);

    // The turn reached the gateway with the key the page was given, which
    // only the token helper (the harness, as the run wrote it) could hand
    // over: the key is in no file Codex reads and in none of its variables.
    const turns = gateway.responsesCalls(since);
    assert.ok(turns.length >= 1, `no POST /v1/responses from Codex\n${report}`);
    for (const turn of turns) {
      assert.equal(turn.authorization, `Bearer ${key}`);
      const body = JSON.parse(turn.body);
      assert.equal(body.model, MODEL);
      assert.equal(body.stream, true);
    }
    assert.ok(!config.includes(key), "the key is not in config.toml");
    assert.ok(config.includes(`command = ${JSON.stringify(path.resolve(HARNESS))}`), `the harness is not the token helper\n${report}`);
    assert.deepEqual(proxy.seen.slice(proxied), [], "Codex reached for something beyond loopback");
    check?.({ config, run, report, gateway });
  } finally {
    await harness.close();
    await gateway.close();
  }
}

test("after the setup road the Codex CLI answers through the gateway with the typed key", { skip }, async () => {
  await roadThenCodex({});
});

test("the user's own config.toml keeps its content through the road, and Codex still runs", { skip }, async () => {
  const own = [
    "# kept by hand: my own settings",
    'approval_policy = "never"',
    "",
    "[model_providers.mine]",
    'name = "Mine"',
    'base_url = "http://127.0.0.1:9/v1"',
    "",
  ].join("\n");
  await roadThenCodex({
    before: (harness) => {
      fs.mkdirSync(harness.homeEnv.CODEX_HOME, { recursive: true });
      fs.writeFileSync(path.join(harness.homeEnv.CODEX_HOME, "config.toml"), own);
    },
    after: ({ config, run, report }) => {
      assert.ok(config.includes("# kept by hand: my own settings\n"), report);
      // Still a top-level setting: ahead of every table.
      const firstTable = config.search(/^\[/m);
      const setting = config.search(/^approval_policy = "never"$/m);
      assert.ok(setting >= 0 && (firstTable < 0 || setting < firstTable), report);
      assert.ok(config.includes('[model_providers.mine]\nname = "Mine"\nbase_url = "http://127.0.0.1:9/v1"\n'), report);
      // And Codex still takes it as the user's: the run's banner shows it.
      assert.match(run.stderr, /^approval: never$/m, report);
    },
  });
});

test("on the Codex CLI road the CLI is the detected Codex, the road completes, and it answers", { skip }, async () => {
  await roadThenCodex({ cliRoad: true });
});

test("on the platform road a typed platform key is verified first, then Codex answers through the platform's gateway", { skip }, async () => {
  await roadThenCodex({
    platform: true,
    after: ({ config, report, gateway }) => {
      // Every use of the key was preceded by the platform's word on it: the
      // revoked key stopped at the verification, the right one went on.
      const verified = gateway.requests.filter((r) => r.url === "/api/v1/tokens/verify").map((r) => JSON.parse(r.body).token);
      assert.deepEqual(verified.slice(0, 2), [REVOKED_PLATFORM_KEY, PLATFORM_KEY], report);
      assert.ok(gateway.firstIndex("/api/v1/tokens/verify") < gateway.firstIndex("/v1/models"), report);
      assert.ok(gateway.requests.every((r) => r.authorization !== `Bearer ${REVOKED_PLATFORM_KEY}`), report);
      // The setup wrote the platform's gateway, which the field left empty.
      assert.ok(config.includes(`base_url = ${JSON.stringify(`${gateway.origin}/v1`)}`), report);
    },
  });
});
