// The themes view in Chromium against the program's own dispatcher, with a
// fake theme gallery service on loopback.

import assert from "node:assert/strict";
import http from "node:http";
import path from "node:path";
import { test } from "node:test";
import { prepareHome, STANDIN_BIN } from "./road.mjs";
import { GALLERY_DOMAIN, fail, ok, openPage, png, startHarness, usePageAndBrowser } from "./support.mjs";

const shared = usePageAndBrowser();

// An outside text that must stay text on the page.
const MARKUP_NAME = "<img src=x onerror=window.__pwned=1>";

const ITEMS = [
  {
    id: "ver_aaaaaaaaaaaa1",
    themeId: "th-1",
    name: MARKUP_NAME,
    authorDisplayName: "<b>Ann</b>",
    license: "CC-BY-4.0",
    downloadCount: 42,
    packageBytes: 1572864,
    displayMeta: { appearance: "light", colors: { accent: "red", background: "url(x)" } },
  },
  {
    id: "ver_bbbbbbbbbbbb2",
    name: "Night",
    authorDisplayName: "Bo",
    license: "MIT",
    downloadCount: 7,
    packageBytes: 0,
    displayMeta: { appearance: "dark", colors: { accent: "#123abc", background: "rgb(1, 2, 3)" } },
  },
];

// The list the gallery reads; each answer is what the test set last.
async function startThemeService() {
  const reply = { status: 200, body: { items: ITEMS } };
  const paths = [];
  const server = http.createServer((request, response) => {
    request.resume();
    paths.push(request.url);
    const listing = request.url.startsWith("/v1/themes?");
    response.writeHead(listing ? reply.status : 404, { "Content-Type": "application/json" });
    response.end(listing ? JSON.stringify(reply.body) : "{}");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  return { url, reply, paths, close: () => new Promise((resolve) => server.close(resolve)) };
}

async function until(page, predicate, arg) {
  const deadline = Date.now() + 15000;
  while (!(await page.evaluate(predicate, arg))) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${predicate}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

const text = (page, selector) => page.locator(selector).textContent();
const badge = (page, selector) =>
  page.$eval(selector, (e) => [e.textContent, e.className.replace("status-badge ", "")]);
const selected = (page) =>
  page.$$eval("#appearanceView [data-theme].selected", (cards) => cards.map((c) => c.dataset.theme));

test("the themes view: presets, the gallery, a custom background and the apply question", async () => {
  const service = await startThemeService();
  // The Store's road, with a trusted Codex app: every theme can be chosen.
  const harness = startHarness({
    args: ["--theme-gallery-base", service.url],
    env: (home) => ({ PATH: `${STANDIN_BIN}:${process.env.PATH}`, HELMWISE_STANDIN_DIR: path.join(home, "standins") }),
  });
  prepareHome(harness.home);
  const { page, problems, invoked } = await openPage(shared.browser.context, shared.server.url, {
    answer: (name, args) => harness.call(name, args),
  });
  try {
    await page.evaluate(() => window.__frame.navigate("appearance"));
    await until(page, () => document.querySelectorAll("#galleryThemeGrid .art-card").length === 2);
    await until(page, () => document.querySelectorAll("#presetThemeGrid .art-card").length === 3);
    assert.deepEqual(await badge(page, "#appearanceStatus"), ["官方外观", "success"]);
    assert.deepEqual(await selected(page), ["official"]);

    // Presets: their own ids, a preview picture, author and licence as the small line.
    const presets = await page.$$eval("#presetThemeGrid .art-card", (cards) =>
      cards.map((c) => ({
        id: c.dataset.theme,
        image: c.querySelector(".art-preview").style.backgroundImage.slice(0, 16),
        meta: c.querySelector(".theme-meta").textContent,
      })),
    );
    for (const preset of presets) {
      assert.match(preset.id, /^preset:/);
      assert.equal(preset.image, 'url("data:image/');
      assert.match(preset.meta, /^.+ · .+$/);
    }

    // The gallery: names and authors as text, the colour fallbacks, size only when known.
    const cards = await page.$$eval("#galleryThemeGrid .art-card", (list) =>
      list.map((c) => ({
        id: c.dataset.theme,
        name: c.querySelector(".theme-name").textContent,
        meta: c.querySelector(".theme-meta").textContent,
        gradient: c.querySelector(".art-preview").style.backgroundImage,
      })),
    );
    assert.deepEqual(
      cards.map((c) => c.id),
      ["gallery:ver_aaaaaaaaaaaa1", "gallery:ver_bbbbbbbbbbbb2"],
    );
    assert.equal(cards[0].name, MARKUP_NAME);
    assert.equal(cards[0].meta, "<b>Ann</b> · CC-BY-4.0 · 42 次下载 · 1.5 MB");
    assert.equal(cards[1].meta, "Bo · MIT · 7 次下载");
    assert.equal(cards[0].gradient, "linear-gradient(135deg, rgb(128, 149, 165), rgb(242, 242, 240))");
    assert.equal(cards[1].gradient, "linear-gradient(135deg, rgb(18, 58, 188), rgb(1, 2, 3))");
    assert.equal(await page.locator("#galleryThemeGrid img, #galleryThemeGrid b").count(), 0);
    assert.equal(await page.locator("#galleryThemeGrid .art-badge").count(), 0);

    // A failed load says so; the refresh button loads again.
    service.reply.status = 503;
    await page.click("#galleryRefreshButton");
    await until(page, () =>
      document.querySelector("#galleryThemeGrid .art-grid-note")?.textContent.endsWith("，可点击右上角“刷新”重试。"),
    );
    // The failure's own full stop gives way to the hint: one sentence, no "。，".
    assert.equal(
      await text(page, "#galleryThemeGrid"),
      "在线主题库暂时不可用：请检查网络或代理设置，稍后重新加载主题库，可点击右上角“刷新”重试。",
    );
    service.reply.status = 200;
    await page.click("#galleryRefreshButton");
    await until(page, () => document.querySelectorAll("#galleryThemeGrid .art-card").length === 2);

    // The custom card without a stored image opens the picker and keeps the selection.
    const chooser = page.waitForEvent("filechooser");
    await page.click("#customThemeCard");
    await chooser;
    assert.deepEqual(await selected(page), ["official"]);

    // One byte over 8 MiB is refused before any call; the field is reset.
    const before = (await invoked()).length;
    await page.setInputFiles("#backgroundFileInput", {
      name: "big.png",
      mimeType: "image/png",
      buffer: Buffer.alloc(8 * 1024 * 1024 + 1),
    });
    await until(page, () => document.querySelector("#appearanceMessage").textContent === "图片不能超过 8 MB");
    assert.equal((await invoked()).length, before);
    assert.equal(await page.$eval("#backgroundFileInput", (e) => e.value), "");
    assert.equal(await text(page, "#chooseBackgroundButton"), "选择背景图片");
    assert.equal(await page.isDisabled("#chooseBackgroundButton"), false);

    // A picture through the picker is stored natively and selected.
    await page.setInputFiles("#backgroundFileInput", { name: "sea.png", mimeType: "image/png", buffer: png(64, 36) });
    await until(page, () => document.querySelector("#appearanceMessage").textContent.startsWith("背景已安全保存"));
    assert.deepEqual(await selected(page), ["custom"]);
    assert.equal(await page.$eval("#customThemePreview", (e) => e.classList.contains("has-image")), true);
    assert.equal(await page.isDisabled("#applyAppearanceButton"), false);
    // A JPEG sent as PNG is refused with the native text; the stored picture stays.
    await page.setInputFiles("#backgroundFileInput", {
      name: "fake.png",
      mimeType: "image/png",
      buffer: Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 16]),
    });
    await until(page, () => !document.querySelector("#appearanceMessage").textContent.startsWith("背景已安全保存"));
    assert.equal(await page.$eval("#actionToast", (e) => e.className), "action-toast error");
    const status = await harness.call("get_appearance_status", {});
    assert.equal(status.value.customThemeReady, true);

    // The apply question: a gallery theme not yet on disk names its size and licence.
    await page.click('#galleryThemeGrid [data-theme="gallery:ver_aaaaaaaaaaaa1"]');
    assert.deepEqual(await selected(page), ["gallery:ver_aaaaaaaaaaaa1"]);
    await page.click("#applyAppearanceButton");
    await until(page, () => !document.querySelector("#confirmOverlay").classList.contains("hidden"));
    assert.equal(await text(page, "#confirmTitle"), `应用主题「${MARKUP_NAME}」？`);
    assert.equal(
      await text(page, "#confirmMessage"),
      "将先从 kestrove.com 下载该主题（约 1.5 MB，许可：CC-BY-4.0），然后重启 Codex 应用。请先保存尚未发送的内容。",
    );
    await page.click("#confirmCancelButton");
    assert.ok(!(await invoked()).includes("apply_appearance"), "a refusal applies nothing");

    // Leaving without applying: the stored selection comes back.
    await page.evaluate(() => window.__frame.navigate("overview"));
    await page.evaluate(() => window.__frame.navigate("appearance"));
    await until(
      page,
      () => document.querySelector("#appearanceView [data-theme].selected")?.dataset.theme === "official",
    );

    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(await problems(), []);
  } finally {
    await page.close();
    await harness.close();
    await service.close();
  }
});

test("while an apply runs its button stays off, whatever card is clicked meanwhile", async () => {
  // The Store's road, where every theme may be applied.
  const harness = startHarness({
    env: (home) => ({ PATH: `${STANDIN_BIN}:${process.env.PATH}`, HELMWISE_STANDIN_DIR: path.join(home, "standins") }),
  });
  prepareHome(harness.home);
  let release;
  const applied = new Promise((resolve) => {
    release = resolve;
  });
  const scripted = {
    get_appearance_status: {
      ok: true,
      value: {
        selectedTheme: "official",
        active: false,
        supported: true,
        customThemeReady: false,
        customThemeName: null,
        message: "",
      },
    },
    list_preset_themes: { ok: true, value: [] },
    list_gallery_themes: { ok: true, value: [] },
    apply_appearance: applied,
  };
  const { page, problems, invoked } = await openPage(shared.browser.context, shared.server.url, {
    answer: (name, args) => scripted[name] ?? harness.call(name, args),
  });
  try {
    await page.evaluate(() => window.__frame.navigate("appearance"));
    await until(page, () => document.querySelector("#appearanceStatus").textContent === "官方外观");
    await page.click('#appearanceView .theme-grid [data-theme="focus"]');
    await page.click("#applyAppearanceButton");
    await page.click("#confirmAcceptButton");
    await until(page, () => window.__e2e.log.some((e) => e[1] === "apply_appearance"));
    assert.equal(await text(page, "#applyAppearanceButton"), "正在重启并应用…");

    await page.click('#appearanceView .theme-grid [data-theme="official"]');
    assert.deepEqual(await selected(page), ["official"]);
    assert.equal(await page.isDisabled("#applyAppearanceButton"), true, "a second apply could start");

    release({ ok: true, value: { selectedTheme: "focus", active: false, supported: true, message: "x" } });
    await until(page, () => !document.querySelector("#applyAppearanceButton").disabled);
    assert.equal(await text(page, "#applyAppearanceButton"), "应用并重启 Codex");
    assert.deepEqual(
      (await invoked()).filter((name) => name === "apply_appearance"),
      ["apply_appearance"],
    );
    assert.deepEqual(await problems(), []);
  } finally {
    await page.close();
    await harness.close();
  }
});

test("the gallery's name from the build, a cut line whole in its tooltip, a failure without an error object", async () => {
  let listGallery;
  const galleryAnswer = new Promise((resolve) => {
    listGallery = resolve;
  });
  const LONG_AUTHOR = "一位名字很长很长的作者，名字长到卡片的一行放不下".repeat(3);
  const LAST_ERROR = { schemaVersion: 1, code: "APPEARANCE_APPLY_FAILED", message: "上一次" };
  const scripted = {
    get_system_status: ok({
      schemaVersion: 1,
      overall: "ready",
      app: { installed: true, state: "installed", source: "microsoft-store", detail: "x" },
      config: { present: true, path: "C:\\Users\\amy\\.codex\\config.toml" },
      router: { reachable: true, model: "m" },
    }),
    get_appearance_status: ok({ selectedTheme: "official", active: false, supported: true, message: "" }),
    list_preset_themes: ok([{ id: "preset:long", name: "Long", author: LONG_AUTHOR, license: "MIT" }]),
    list_gallery_themes: galleryAnswer,
    apply_appearance: fail("apply went wrong"),
  };
  const { page, problems } = await openPage(shared.browser.context, shared.server.url, {
    answer: (name) => scripted[name] ?? fail(`command ${name} not found`),
  });
  try {
    await page.evaluate(() => window.__frame.navigate("appearance"));
    await until(page, () => document.querySelector("#appearanceStatus").textContent === "官方外观");
    assert.equal(
      await text(page, "#galleryTip"),
      `来自 ${GALLERY_DOMAIN} 社区画廊的热门主题，按各自许可使用；首次应用需联网下载，之后离线可用。`,
    );
    assert.equal(await text(page, "#galleryThemeGrid"), `正在从 ${GALLERY_DOMAIN} 加载热门主题…`);
    listGallery(ok([]));

    // Nothing set a tooltip on the preset's line; cut by the layout, it gets one when pointed at.
    await page.setViewportSize({ width: 820, height: 640 });
    const meta = page.locator('#presetThemeGrid [data-theme="preset:long"] .theme-meta');
    await meta.waitFor();
    assert.ok(await meta.evaluate((e) => e.scrollWidth > e.clientWidth), "the line is cut");
    await meta.hover();
    assert.equal(await meta.getAttribute("title"), `${LONG_AUTHOR} · MIT`);
    // A line that fits is left without one.
    const fixed = page.locator('#appearanceView .theme-grid [data-theme="focus"] .theme-meta');
    await fixed.hover();
    assert.equal(await fixed.getAttribute("title"), null);
    await page.setViewportSize({ width: 940, height: 720 });

    // A failure with no error object leaves the last one for the repair plan.
    await page.evaluate((e) => (window.__state.lastErrorEnvelope = e), LAST_ERROR);
    await page.click('#appearanceView .theme-grid [data-theme="focus"]');
    await page.click("#applyAppearanceButton");
    await page.click("#confirmAcceptButton");
    await page.locator("#actionToast.error", { hasText: "apply went wrong" }).waitFor();
    assert.deepEqual(await page.evaluate(() => window.__state.lastErrorEnvelope), LAST_ERROR);
    assert.deepEqual(await problems(), []);
  } finally {
    await page.close();
  }
});
