// The product tour in Chromium: the page against the program's own command
// table from a fresh home, every view entered once from the sidebar. Commands
// that need a network peer may fail with their own texts; what must not
// happen is a console error or a command the table does not know.

import assert from "node:assert/strict";
import { test } from "node:test";
import { openPage, startHarness, usePageAndBrowser } from "./support.mjs";

const shared = usePageAndBrowser();

// The sidebar entries in their order, with the title each view shows. The
// account group's toggle opens its first view.
const TOUR = [
  ['.sidebar [data-view="overview"]', "overview", "开始使用"],
  ['.sidebar [data-view="setup"]', "setup", "模型接入"],
  ['.sidebar [data-view="invite"]', "invite", "邀请有礼"],
  ["#accountNavToggle", "platform", "Helmwise账号"],
  ['.sidebar [data-view="account"]', "account", "本机 Codex"],
  ['.sidebar [data-view="appearance"]', "appearance", "主题换肤"],
  ['.sidebar [data-view="diagnostics"]', "diagnostics", "帮助与诊断"],
];

test("every view once from a fresh home: no console error, no unknown command", async () => {
  const harness = startHarness();
  const calls = { pending: 0, answers: [] };
  const { page, problems } = await openPage(shared.browser.context, shared.server.url, {
    answer: async (name, args) => {
      calls.pending += 1;
      try {
        const reply = await harness.call(name, args);
        calls.answers.push([name, reply.ok ? "" : JSON.stringify(reply.error)]);
        return reply;
      } finally {
        calls.pending -= 1;
      }
    },
  });
  harness.onEvent(() => {});
  // Until nothing has been in flight for a moment.
  const settle = async () => {
    const deadline = Date.now() + 90000;
    let quietSince = Date.now();
    while (Date.now() - quietSince < 400) {
      if (Date.now() > deadline) throw new Error(`${calls.pending} calls still open`);
      if (calls.pending > 0) quietSince = Date.now();
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  };
  const unknown = () => calls.answers.filter(([, error]) => /not found/i.test(error));
  try {
    await page.waitForFunction(() => window.__state.status !== null);
    await settle();
    assert.deepEqual(unknown(), [], "at start-up");
    const names = new Set(calls.answers.map(([name]) => name));
    for (const [entry, view, title] of TOUR) {
      await page.click(entry);
      await page.locator(`[data-view-panel="${view}"].active`).waitFor();
      assert.equal(await page.textContent("#pageTitle"), title);
      await settle();
      assert.deepEqual(unknown(), [], `entering ${view}`);
      assert.deepEqual(await problems(), [], `entering ${view}`);
    }
    for (const [name] of calls.answers) names.add(name);
    // The tour reached the native side from every view that reads something.
    for (const name of [
      "get_system_status",
      "get_platform_account_status",
      "get_codex_account_status",
      "list_gallery_themes",
      "get_repair_plan",
      "get_lifecycle_status",
      "get_helmwise_update_status",
    ]) {
      assert.ok(names.has(name), `${name} was called`);
    }
  } finally {
    await page.close();
    await harness.close();
  }
});
