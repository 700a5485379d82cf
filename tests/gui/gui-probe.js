// Loaded after main.js into a staged copy of the real page: watches what the
// page did on its own, then sends one command and one setup run through the
// bridge, and reports each observation through the test module's report
// command for the window test to read.
(() => {
  const bridge = window.__HELMWISE__;
  const report = (text) => bridge.invoke("platform_payment_qr", { content: text });
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const text = (id) => document.getElementById(id)?.textContent.trim() ?? "(missing)";

  async function until(check, ms) {
    const deadline = Date.now() + ms;
    while (!check() && Date.now() < deadline) await sleep(100);
    return check();
  }

  function loaded(img) {
    if (img.complete) return Promise.resolve(img.naturalWidth > 0);
    return new Promise((resolve) => {
      img.addEventListener("load", () => resolve(true), { once: true });
      img.addEventListener("error", () => resolve(false), { once: true });
    });
  }

  // The page itself asked for the status and drew the answer: the button
  // leaves its waiting text once the answer is rendered.
  async function overview() {
    const action = document.getElementById("overviewAction");
    const drawn = await until(() => action && !action.disabled && text("overviewAction") !== "请稍候", 30000);
    if (!drawn) return report("overview=never drawn: " + text("readinessTitle") + "|" + text("overviewAction"));
    await report("overview=" + text("readinessTitle") + "|" + text("overviewAction"));
    await report("app=" + text("appStatusTitle"));
  }

  async function assets() {
    const hidden = document.getElementById("offlineBanner");
    await report("stylesheet=" + (hidden && getComputedStyle(hidden).display === "none" ? "applied" : "missing"));
    const icon = document.querySelector(".brand-mark");
    await report("icon=" + (icon && (await loaded(icon)) ? `${icon.naturalWidth}x${icon.naturalHeight}` : "missing"));
  }

  // A failed run still sends its events: this one cannot pass its first
  // checks (no Codex, no install allowed), and its gateway is a loopback
  // port nobody listens on, so nothing leaves the machine.
  async function setupRun() {
    const stages = [];
    let finished = null;
    await bridge.listen("installer-stage", (e) => stages.push(e.payload));
    await bridge.listen("installer-finished", (e) => { finished = e.payload; });
    let answer;
    try {
      answer = await bridge.invoke("start_setup", {
        options: { gateway: "http://127.0.0.1:9/v1", model: "probe-model", key: "", noAuth: true, installChatgpt: false },
      });
    } catch (error) {
      return report("answer=refused " + JSON.stringify(error));
    }
    const early = finished !== null;
    await until(() => finished !== null, 10000);
    await report("stages=" + stages.map((s) => `${s?.stage}:${s?.status}`).join(","));
    await report("finished=" + (finished ? `success:${finished.success}${early ? "" : ",after-answer"}` : "none"));
    const run = answer?.operationId;
    const sameRun = Boolean(run) && finished?.operationId === run && stages.every((s) => s?.operationId === run);
    await report("answer=" + `success:${answer?.success},same-run:${sameRun}`);
  }

  // The whole setup road through the page, as a user clicks it: the test
  // names the gateway, key and model when it wants this run.
  async function setupRoad(road) {
    const $ = (selector) => document.querySelector(selector);
    const type = (selector, value, event = "input") => {
      $(selector).value = value;
      $(selector).dispatchEvent(new Event(event, { bubbles: true }));
    };
    const stages = [];
    await bridge.listen("installer-stage", (e) => {
      if (e.payload?.status !== "running") stages.push(`${e.payload?.stage}:${e.payload?.status}`);
    });
    const guide = $("#overviewGuide");
    if (!(await until(() => guide && !guide.classList.contains("hidden") && text("appStatusTitle") !== "(missing)", 30000))) {
      return report("road=no guide");
    }
    await until(() => text("appStatusDetail") !== "", 30000);
    await report("appTitle=" + text("appStatusTitle"));
    await report("appDetail=" + text("appStatusDetail"));
    $("#guideCustomButton").click();
    if (!(await until(() => text("pageTitle") === "模型接入" && $("#gatewayInput"), 30000))) return report("road=no setup view");
    await sleep(300);
    type("#gatewayInput", road.gateway);
    type("#keyInput", road.key);
    $("#testRouterButton").click();
    if (!(await until(() => $("#connectionResult")?.classList.contains("success"), 60000))) {
      return report("road=test failed: " + text("connectionResultText"));
    }
    type("#modelInput", road.model, "change");
    $('#setupStepper [data-guided-step="verify"]').click();
    await sleep(300);
    $("#applyButton").click();
    const finished = await until(() => ["设置完成", "设置未完成"].includes(text("resultTitle")), 120000);
    await report("stages=" + stages.join(","));
    await report("result=" + (finished ? text("resultTitle") : "never shown: " + text("resultTitle")));
  }

  async function main() {
    await report("bridge=" + typeof bridge?.invoke + "," + typeof bridge?.listen);
    const road = await bridge.invoke("platform_payment_qr", { content: "road?" });
    if (road) return setupRoad(JSON.parse(road));
    await overview();
    await assets();
    const status = await bridge.invoke("get_system_status");
    await report("status=" + status?.recommendedAction?.id + "|" + status?.recommendedAction?.label);
    await setupRun();
  }

  // main.js is a module and runs after this script, before DOMContentLoaded.
  document.addEventListener("DOMContentLoaded", () => {
    main()
      .catch((error) => report("failed " + (error?.message ?? JSON.stringify(error))))
      .finally(() => report("done"));
  }, { once: true });
})();
