// Loaded after main.js into a staged copy of the real page: watches what the
// page did on its own, then sends one command and one setup run through the
// bridge, and reports each observation through the test module's report
// command for the window test to read.
(() => {
  const bridge = window.__HELMWISE__;
  const report = (text) => bridge.invoke("platform_payment_qr", { content: text });
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const text = (id) => document.getElementById(id)?.textContent.trim() ?? "(missing)";

  // What the page does wrong, from before main.js runs: script and resource
  // errors, unhandled rejections, policy refusals and console errors.
  const problems = [];
  window.addEventListener("error", (event) => {
    const source = event.target?.src || event.target?.href;
    problems.push(source ? `failed to load ${source}` : `error: ${event.message}`);
  }, true);
  window.addEventListener("unhandledrejection", (event) => {
    problems.push(`unhandled rejection: ${event.reason?.message ?? JSON.stringify(event.reason)}`);
  });
  document.addEventListener("securitypolicyviolation", (event) => {
    problems.push(`policy violation: ${event.violatedDirective} ${event.blockedURI}`);
  });
  const consoleError = console.error.bind(console);
  console.error = (...args) => {
    problems.push(`console: ${args.map(String).join(" ")}`);
    consoleError(...args);
  };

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

  // Every text the page shows while the tour runs, checked as it appears: a
  // command the native side does not know shows up as "command … not found".
  const refusals = [];
  function watchRefusals() {
    const check = (node) => {
      const shown = node?.textContent ?? "";
      if (/not found/i.test(shown)) refusals.push(shown.trim().slice(0, 200));
    };
    new MutationObserver((records) => {
      for (const record of records) {
        if (record.type === "characterData") check(record.target);
        else record.addedNodes.forEach(check);
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
    check(document.body);
  }

  // Until the page has not changed for half a second.
  async function quiet(ms = 60000) {
    let last = Date.now();
    const observer = new MutationObserver(() => { last = Date.now(); });
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    const deadline = Date.now() + ms;
    while (Date.now() - last < 500 && Date.now() < deadline) await sleep(100);
    observer.disconnect();
  }

  // Every view once from the sidebar, as a user clicks through them.
  async function tour() {
    watchRefusals();
    const action = document.getElementById("overviewAction");
    if (!(await until(() => action && !action.disabled && text("overviewAction") !== "请稍候", 30000))) {
      return report("tour=never drawn");
    }
    await quiet();
    await report("tour-start=" + (refusals.length ? refusals.join(" | ") : "clean"));
    const entries = [
      ['.sidebar [data-view="overview"]', "overview"],
      ['.sidebar [data-view="setup"]', "setup"],
      ['.sidebar [data-view="invite"]', "invite"],
      ["#accountNavToggle", "platform"],
      ['.sidebar [data-view="account"]', "account"],
      ['.sidebar [data-view="appearance"]', "appearance"],
      ['.sidebar [data-view="diagnostics"]', "diagnostics"],
    ];
    const seen = [];
    for (const [selector, view] of entries) {
      const before = refusals.length;
      document.querySelector(selector).click();
      const panel = () => document.querySelector(`[data-view-panel="${view}"]`);
      if (!(await until(() => panel()?.classList.contains("active"), 10000))) {
        seen.push(`${view}:not shown`);
        continue;
      }
      await quiet();
      seen.push(`${view}:${text("pageTitle")}${refusals.length > before ? " refused " + refusals.slice(before).join(" | ") : ""}`);
    }
    await report("tour=" + seen.join(","));
    await report("tour-problems=" + (problems.length ? problems.join(" | ") : "none"));
  }

  // Once the frame after the next one has been drawn.
  const painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));

  // Every view at the window's two sizes, signed in on the test's platform:
  // what the page measures of its own look, and a pause at each view for the
  // test to take the window's picture ("wait <name>" returns once it has).
  async function shots() {
    const $ = (selector) => document.querySelector(selector);
    const wait = (name) => bridge.invoke("platform_payment_qr", { content: `wait ${name}` });
    // Clicked again until the view shows: a click before the frame has bound
    // its handlers (a loaded machine) would otherwise be lost.
    const loginShown = () => {
      if ($("#platformLoginEmail")?.offsetParent) return true;
      $('.sidebar [data-view="setup"]').click();
      return false;
    };
    if (!(await until(loginShown, 30000))) return report("shots=no login form");
    $("#platformLoginEmail").value = "new@x.io";
    $("#platformLoginPassword").value = "password1";
    $("#platformLoginButton").click();
    if (!(await until(() => !$("#platformConnectPanel").classList.contains("hidden"), 30000))) {
      return report("shots=not signed in: " + text("platformAuthMessage"));
    }
    const entries = [
      ['.sidebar [data-view="overview"]', "overview"],
      ['.sidebar [data-view="setup"]', "setup"],
      ['.sidebar [data-view="invite"]', "invite"],
      ['.sidebar [data-view="platform"]', "platform"],
      ['.sidebar [data-view="account"]', "account"],
      ['.sidebar [data-view="appearance"]', "appearance"],
      ['.sidebar [data-view="diagnostics"]', "diagnostics"],
    ];
    const gaps = (selector) => {
      const shown = [...$(selector).children].filter((c) => getComputedStyle(c).display !== "none");
      return shown.slice(1).map((c, i) =>
        Math.round((c.getBoundingClientRect().top - shown[i].getBoundingClientRect().bottom) * 10) / 10);
    };
    for (const size of ["940x720", "820x640"]) {
      const [width, height] = size.split("x").map(Number);
      if (innerWidth !== width || innerHeight !== height) {
        await wait(`resize-${size}`);
        if (!(await until(() => innerWidth === width && innerHeight === height, 15000))) {
          return report(`shots=the page is ${innerWidth}x${innerHeight}, not ${size}`);
        }
      }
      for (const [selector, view] of entries) {
        $(selector).click();
        await until(() => $(`[data-view-panel="${view}"]`)?.classList.contains("active"), 10000);
        if (view === "platform" && $("#platformRechargePanel").classList.contains("hidden")) {
          $("#platformRechargeButton").click();
        }
        await quiet();
        $(".workspace").scrollTop = 0;
        document.activeElement?.blur();
        const bar = $(".topbar");
        const facts = {
          cut: [...document.querySelectorAll(".sidebar .nav-label")]
            .filter((label) => label.getClientRects().length && label.scrollWidth > label.clientWidth)
            .map((label) => label.textContent),
          bar: getComputedStyle(bar).backgroundColor,
          padding: Number.parseFloat(getComputedStyle($(".workspace")).scrollPaddingTop) >=
            bar.getBoundingClientRect().height,
        };
        if (view === "platform") {
          facts.gaps = [gaps("#platformProfilePanel"), gaps("#platformRechargePanel")];
          const input = $("#rechargeCustomAmount");
          const style = getComputedStyle(input);
          const context = document.createElement("canvas").getContext("2d");
          context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
          facts.placeholderFits = context.measureText(input.placeholder).width + 20 <= input.clientWidth;
        }
        if (view === "invite") facts.gaps = [gaps("#inviteContent")];
        await report(`facts ${view}-${size}=${JSON.stringify(facts)}`);
        await painted();
        await wait(`shot-${view}-${size}`);
      }
      $('.sidebar [data-view="platform"]').click();
      await until(() => $('[data-view-panel="platform"]').classList.contains("active"), 10000);
      $("#platformRechargePanel").scrollIntoView();
      await quiet();
      await painted();
      await wait(`shot-platform-topup-${size}`);
    }
    await report("shots-problems=" + (problems.length ? problems.join(" | ") : "none"));
  }

  // The page's own dialog, opened by the test's mouse on the install button,
  // then the test's Tab keys: where the focus goes and whether its ring shows.
  async function dialogFocus() {
    const button = document.getElementById("appInstallButton");
    if (!(await until(() => button && button.getClientRects().length > 0, 30000))) return report("dialog=no button");
    const box = button.getBoundingClientRect();
    await report(`dialog-at=${Math.round(box.x + box.width / 2)},${Math.round(box.y + box.height / 2)}`);
    const overlay = document.getElementById("confirmOverlay");
    const focus = () => {
      const element = document.activeElement;
      return `${element?.id || element?.tagName}:${element?.matches(":focus-visible")}:` +
        `${getComputedStyle(element).boxShadow !== "none"}`;
    };
    if (!(await until(() => !overlay.classList.contains("hidden") && document.activeElement?.closest("#confirmOverlay"), 30000))) {
      return report("dialog=never opened");
    }
    await report("dialog=" + focus());
    for (const step of ["tab", "tab-again"]) {
      const from = document.activeElement;
      await until(() => document.activeElement !== from, 30000);
      await report(`${step}=${focus()}`);
    }
    await until(() => overlay.classList.contains("hidden"), 30000);
    await report("dialog-closed=" + overlay.classList.contains("hidden"));
  }

  async function main() {
    await report("bridge=" + typeof bridge?.invoke + "," + typeof bridge?.listen);
    const road = await bridge.invoke("platform_payment_qr", { content: "road?" });
    if (road) return setupRoad(JSON.parse(road));
    if (await bridge.invoke("platform_payment_qr", { content: "tour?" })) return tour();
    if (await bridge.invoke("platform_payment_qr", { content: "shots?" })) return shots();
    if (await bridge.invoke("platform_payment_qr", { content: "dialog?" })) return dialogFocus();
    await overview();
    await assets();
    const status = await bridge.invoke("get_system_status");
    await report("status=" + status?.recommendedAction?.id + "|" + status?.recommendedAction?.label);
    await setupRun();
  }

  // main.js is an async module: it may run before or after this script, and
  // its frame starts at DOMContentLoaded or, if that has passed, at once.
  document.addEventListener("DOMContentLoaded", () => {
    main()
      .catch((error) => report("failed " + (error?.message ?? JSON.stringify(error))))
      .finally(() => report("done"));
  }, { once: true });
})();
