// The page's look in Chromium against the program's own commands (the
// JSON-lines harness), signed in on a loopback platform with a loopback
// theme gallery: the spacing of the platform and invitation views, the top
// bar, the contrast of muted text, the font tokens and the theme cards'
// selection; and a screenshot of every view at the window's two sizes, kept
// in the test's output folder.

import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, test } from "node:test";
import { startPlatform } from "./fake_platform.mjs";
import { OUTPUT_DIR, installColourHelpers, openPage, startHarness, usePageAndBrowser } from "./support.mjs";

const shared = usePageAndBrowser();

// The window's size, and the least it can be made.
const SIZES = [
  [940, 720],
  [820, 640],
];
const VIEWS = ["overview", "setup", "invite", "platform", "account", "appearance", "diagnostics"];
const SHOTS = path.join(OUTPUT_DIR, "screenshots");

// The gallery's list: two themes.
async function startGallery() {
  const items = [
    {
      id: "ver_aaaaaaaaaaaa1",
      name: "Harbour",
      authorDisplayName: "Ann",
      license: "CC-BY-4.0",
      downloadCount: 42,
      packageBytes: 1572864,
      displayMeta: { appearance: "dark", colors: { accent: "#40a0c0", background: "#102030" } },
    },
    {
      id: "ver_bbbbbbbbbbbb2",
      name: "Paper",
      authorDisplayName: "Bo",
      license: "MIT",
      downloadCount: 7,
      packageBytes: 0,
      displayMeta: { appearance: "light", colors: { accent: "#c08040" } },
    },
  ];
  const server = http.createServer((request, response) => {
    request.resume();
    const listing = request.url.startsWith("/v1/themes?");
    response.writeHead(listing ? 200 : 404, { "Content-Type": "application/json" });
    response.end(listing ? JSON.stringify({ items }) : "{}");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

// One page for every test of this file, signed in from the setup view:
// opened by the first test that asks for it.
const run = {};
let opened = null;
const ready = () => (opened ??= signIn());
async function signIn() {
  run.platform = await startPlatform();
  run.gallery = await startGallery();
  run.harness = startHarness({
    env: () => ({ HELMWISE_PLATFORM_API_BASE: run.platform.origin }),
    args: ["--theme-gallery-base", run.gallery.url],
  });
  run.handle = await openPage(shared.browser.context, shared.server.url, {
    answer: (name, args) => run.harness.call(name, args),
  });
  const { page } = run.handle;
  await page.click('.sidebar [data-view="setup"]');
  await page.fill("#platformLoginEmail", "new@x.io");
  await page.fill("#platformLoginPassword", "password1");
  await page.click("#platformLoginButton");
  await page.locator("#platformConnectPanel:not(.hidden)").waitFor();
  await installColourHelpers(page);
  return run.handle;
}

// The page goes with the browser.
after(async () => {
  await run.harness?.close();
  await run.platform?.close();
  await run.gallery?.close();
});

// The view shown, its reads answered and its icons drawn.
async function show(view, [width, height]) {
  const { page } = await ready();
  await page.setViewportSize({ width, height });
  await page.evaluate((v) => window.__frame.navigate(v), view);
  await page.locator(`[data-view-panel="${view}"].active`).waitFor();
  if (view === "platform") {
    await page.locator("#planCards .plan-card").first().waitFor();
    if (await page.locator("#platformRechargePanel.hidden").count()) await page.click("#platformRechargeButton");
    await page.waitForFunction(() => document.querySelectorAll("#rechargeTiers .tier-button").length === 2);
  }
  if (view === "invite") await page.locator("#inviteRecordList > li").first().waitFor();
  if (view === "appearance") await page.locator("#galleryThemeGrid .art-card").first().waitFor();
  if (view === "diagnostics") await page.locator("#lifecycleState", { hasText: "边界已分离" }).waitFor();
  await page.mouse.move(0, 0);
  await page.evaluate(() => {
    document.querySelector(".workspace").scrollTop = 0;
    document.activeElement?.blur();
  });
}

// The distances between the shown children of each box, top to bottom.
const gaps = (selectors) =>
  run.handle.page.evaluate(
    (list) =>
      Object.fromEntries(
        list.map((selector) => {
          const shown = [...document.querySelector(selector).children].filter(
            (c) => getComputedStyle(c).display !== "none",
          );
          const distance = (upper, lower) => lower.getBoundingClientRect().top - upper.getBoundingClientRect().bottom;
          return [selector, shown.slice(1).map((c, i) => Math.round(distance(shown[i], c) * 10) / 10)];
        }),
      ),
    selectors,
  );

test("the platform and invitation views keep their blocks 16 px apart, as the other views keep their panels", async () => {
  for (const size of SIZES) {
    await show("overview", size);
    const [reference] = Object.values(await gaps(["#overviewView"]));
    assert.ok(reference.length >= 1 && reference.every((gap) => gap === 16), `overview ${reference}`);

    await show("platform", size);
    const platform = await gaps(["#platformProfilePanel", "#platformRechargePanel", "#platformUsagePanel"]);
    for (const [box, list] of Object.entries(platform)) {
      assert.ok(list.length >= 2, `${box} shows its blocks`);
      assert.deepEqual(
        list,
        list.map(() => 16),
        `${box} at ${size}`,
      );
    }
    // The custom amount's field holds its whole placeholder, the number
    // field's own arrows beside it.
    const field = await run.handle.page.$eval("#rechargeCustomAmount", (input) => {
      const style = getComputedStyle(input);
      const context = document.createElement("canvas").getContext("2d");
      context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      return { text: context.measureText(input.placeholder).width, room: input.clientWidth };
    });
    assert.ok(field.text + 20 <= field.room, `placeholder ${field.text.toFixed(1)} px in a ${field.room} px field`);

    await show("invite", size);
    const invite = await gaps(["#inviteContent"]);
    assert.deepEqual(invite["#inviteContent"], [16, 16], `the invitation cards at ${size}`);
  }
});

test("the top bar is opaque, and Shift+Tab never leaves a control under it", async () => {
  const { page } = await ready();
  for (const size of SIZES) {
    for (const view of ["diagnostics", "platform"]) {
      await show(view, size);
      const bar = await page.evaluate(() => {
        const topbar = document.querySelector(".topbar");
        return {
          alpha: window.__colour.parse(getComputedStyle(topbar).backgroundColor).a,
          height: topbar.getBoundingClientRect().height,
          padding: Number.parseFloat(getComputedStyle(document.querySelector(".workspace")).scrollPaddingTop),
        };
      });
      assert.equal(bar.alpha, 1, "no content shows through the top bar");
      assert.ok(bar.padding >= bar.height, `scroll padding ${bar.padding} px under a ${bar.height} px bar`);

      // From the view's last control up to its first, as the keyboard goes.
      await page.evaluate((v) => {
        const workspace = document.querySelector(".workspace");
        workspace.scrollTop = workspace.scrollHeight;
        const controls = [
          ...document.querySelectorAll(
            `[data-view-panel="${v}"] button:not(:disabled), ` + `[data-view-panel="${v}"] input:not(:disabled)`,
          ),
        ].filter((e) => e.getClientRects().length);
        controls.at(-1).focus({ preventScroll: true });
      }, view);
      const under = [];
      for (let presses = 0; presses < 80; presses += 1) {
        await page.keyboard.press("Shift+Tab");
        const seen = await page.evaluate((v) => {
          const focused = document.activeElement;
          if (!focused?.closest(`[data-view-panel="${v}"]`)) return null;
          const box = focused.getBoundingClientRect();
          return {
            name: focused.id || focused.textContent.trim().slice(0, 20),
            top: box.top,
            bar: document.querySelector(".topbar").getBoundingClientRect().bottom,
          };
        }, view);
        if (!seen) break;
        if (seen.top < seen.bar) under.push(`${seen.name} at ${seen.top.toFixed(0)} under ${seen.bar}`);
      }
      assert.deepEqual(under, [], `${view} at ${size}`);
    }
  }
});

test("muted text reads at 4.5:1 or more wherever it stands, placeholders too", async () => {
  const { page } = await ready();
  // Every stage state as a setup run shows it.
  await page.evaluate(() => {
    Object.assign(window.__setup.setupState.tasks, {
      preflight: "complete",
      install_chatgpt: "skipped",
      validate_router: "failed",
      validate_router_response: "running",
    });
    window.__setup.renderTasks();
  });
  // What the muted token colours: the version, the account card, notes,
  // footnotes, stage states, the chat-group text, list times.
  const named = [
    ".version-label",
    ".sidebar-account-line",
    ".field-note",
    ".view-footnote",
    ".result-footnote",
    ".task-state",
    ".invite-record-time",
    ".update-note",
    ".qr-copy p",
  ];
  const found = new Set();
  for (const view of VIEWS) {
    await show(view, SIZES[0]);
    const report = await page.evaluate((selectors) => {
      const muted = getComputedStyle(document.documentElement).getPropertyValue("--text-muted").trim();
      const probe = document.createElement("span");
      probe.style.color = muted;
      document.body.append(probe);
      const mutedColour = getComputedStyle(probe).color;
      probe.remove();
      const failures = [];
      const kinds = [];
      // Hidden panels count too: their colours and backgrounds are computed all the same.
      for (const element of document.querySelectorAll("body *")) {
        const ownText = [...element.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
        const style = getComputedStyle(element);
        if (!ownText || style.color !== mutedColour) continue;
        kinds.push(...selectors.filter((selector) => element.matches(selector)));
        const ratio = window.__colour.contrast(
          window.__colour.parse(style.color),
          window.__colour.backgroundOf(element),
        );
        if (ratio < 4.5)
          failures.push(
            `${element.className || element.tagName} "${element.textContent.trim().slice(0, 20)}" ${ratio.toFixed(2)}:1`,
          );
      }
      // The engine's own grey differs from one engine to the next (WebKit's
      // is 2.35:1 on white): placeholders take the muted token.
      for (const input of document.querySelectorAll("input[placeholder]")) {
        const shown = getComputedStyle(input, "::placeholder").color;
        if (shown !== mutedColour) failures.push(`placeholder of ${input.id} in ${shown}`);
        const colour = window.__colour.parse(shown);
        const ratio = window.__colour.contrast(
          window.__colour.over(colour, window.__colour.backgroundOf(input)),
          window.__colour.backgroundOf(input),
        );
        if (ratio < 4.5) failures.push(`placeholder of ${input.id} ${ratio.toFixed(2)}:1`);
      }
      return { failures, kinds };
    }, named);
    assert.deepEqual(report.failures, [], view);
    for (const kind of report.kinds) found.add(kind);
  }
  assert.deepEqual(
    named.filter((selector) => !found.has(selector)),
    [],
    "each kind was measured",
  );
});

test("the font tokens name a family that carries Latin and Chinese before the generic one", async () => {
  const { page } = await ready();
  const fonts = await page.evaluate(() =>
    ["--font-ui", "--font-mono"].map((token) =>
      getComputedStyle(document.documentElement).getPropertyValue(token).trim(),
    ),
  );
  assert.match(fonts[0], /"Noto Sans CJK SC",\s*sans-serif$/);
  assert.match(fonts[1], /"Noto Sans Mono CJK SC",\s*monospace$/);
  // At both sizes no sidebar entry is cut, the active one included.
  for (const size of SIZES) {
    for (const view of VIEWS) {
      await show(view, size);
      const cut = await page.$$eval(".sidebar .nav-label", (labels) =>
        labels
          .filter((label) => label.getClientRects().length && label.scrollWidth > label.clientWidth)
          .map((label) => label.textContent),
      );
      assert.deepEqual(cut, [], `${view} at ${size}`);
    }
  }
});

test("a selected theme card looks selected, not focused, and says so", async () => {
  const { page } = await ready();
  await show("appearance", SIZES[0]);
  await page.click('#appearanceView .theme-grid [data-theme="focus"]');
  // The keyboard on the card beside the selected one.
  await page.focus('#appearanceView .theme-grid [data-theme="focus"]');
  await page.keyboard.press("Shift+Tab");
  const look = await page.evaluate(async () => {
    const of = (theme) => {
      const card = document.querySelector(`#appearanceView .theme-grid [data-theme="${theme}"]`);
      const style = getComputedStyle(card);
      return {
        focused: card === document.activeElement,
        shadow: style.boxShadow,
        border: style.borderTopColor,
        background: style.backgroundColor,
        tick: getComputedStyle(card.querySelector(".theme-check")).display,
      };
    };
    await Promise.all(document.getAnimations().map((animation) => animation.finished));
    return {
      selected: of("focus"),
      focused: of("official"),
      plain: of("custom"),
      pressed: [...document.querySelectorAll("#appearanceView [data-theme]")].map((card) => [
        card.dataset.theme,
        card.getAttribute("aria-pressed"),
      ]),
    };
  });
  assert.equal(look.focused.focused, true);
  assert.notEqual(look.selected.shadow, look.focused.shadow, "selection wears no focus ring");
  assert.notEqual(look.selected.background, look.plain.background, "selection tints the card");
  assert.notEqual(look.selected.border, look.plain.border);
  assert.deepEqual([look.selected.tick, look.focused.tick], ["grid", "none"]);
  // Every card, the art cards included, tells whether it is the chosen one.
  assert.ok(look.pressed.length >= 5);
  assert.deepEqual(
    look.pressed,
    look.pressed.map(([theme]) => [theme, String(theme === "focus")]),
  );
});

test("a screenshot of every view at both window sizes", async () => {
  const { page, problems } = await ready();
  fs.mkdirSync(SHOTS, { recursive: true });
  for (const [width, height] of SIZES) {
    for (const view of VIEWS) {
      await show(view, [width, height]);
      await page.screenshot({ path: path.join(SHOTS, `chromium-${view}-${width}x${height}.png`) });
    }
    // The platform view's lower half: the top-up and the usage.
    await show("platform", [width, height]);
    await page.evaluate(() => document.querySelector("#platformRechargePanel").scrollIntoView());
    await page.screenshot({ path: path.join(SHOTS, `chromium-platform-topup-${width}x${height}.png`) });
  }
  assert.deepEqual(await problems(), []);
});
