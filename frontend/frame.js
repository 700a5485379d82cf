// The page's frame: the view registry, navigation, the top bar, the busy
// state, the native side's events and the start-up sequence.
//
// The start view comes with the frame; the other views are loaded once the
// first status read has gone out, so nothing of theirs delays it.

import { hydrateIcons, installIconSprite } from "./icons.js";
import { $, $$, bridge, closeConfirmation, hasBridge } from "./shared.js";
import { state } from "./state.js";
import overview, { refreshStatus, setReadiness } from "./views/overview.js";

// The views in the order of the navigation; each module's default export is
// its view object: { id, copy, bind(), enter(), busy() }.
export const VIEW_IDS = ["overview", "setup", "invite", "platform", "account", "appearance", "diagnostics"];

const LATER_VIEWS = {
  setup: () => import("./views/setup.js"),
  invite: () => import("./views/invite.js"),
  platform: () => import("./views/platform.js"),
  account: () => import("./views/account.js"),
  appearance: () => import("./views/appearance.js"),
  diagnostics: () => import("./views/diagnostics.js"),
};

export const ACCOUNT_VIEWS = ["platform", "account"];

const FOCUS_REFRESH_INTERVAL_MS = 10000;

// Loaded views by id, and their modules.
const views = { overview };
const modules = {};
let viewsLoading = null;
let requestedView = "";

// Loads and binds every view that is not loaded yet, once; resolves to the
// views' modules by id.
export function loadViews() {
  viewsLoading ||= Promise.all(
    Object.entries(LATER_VIEWS).map(async ([id, load]) => [id, await load()]),
  ).then((loaded) => {
    for (const [id, module] of loaded) {
      modules[id] = module;
      views[id] = module.default;
      module.default.bind();
    }
    return modules;
  });
  return viewsLoading;
}

// A view's module once it is loaded, else undefined.
export function loadedView(id) {
  return modules[id];
}

// ---------------------------------------------------------------------------
// Navigation, top bar, busy state

export function isAccountView(view) {
  return ACCOUNT_VIEWS.includes(view);
}

export function setAccountNavOpen(open) {
  $("#accountNavGroup").classList.toggle("open", open);
  $("#accountNavToggle").setAttribute("aria-expanded", open ? "true" : "false");
}

export function toggleAccountNav() {
  const opening = !$("#accountNavGroup").classList.contains("open");
  setAccountNavOpen(opening);
  if (opening && !isAccountView(state.currentView)) navigate("platform");
}

export function navigate(id) {
  if (state.running && id !== "setup") return;
  if (!VIEW_IDS.includes(id)) return;
  const view = views[id];
  if (!view) {
    // Only right after start-up: the view follows as soon as it is loaded,
    // unless another one was asked for meanwhile.
    requestedView = id;
    loadViews().then(() => {
      if (requestedView !== id) return;
      requestedView = "";
      navigate(id);
    });
    return;
  }
  requestedView = "";
  state.currentView = id;
  for (const entry of $$(".sidebar [data-view]")) {
    entry.classList.toggle("active", entry.dataset.view === id);
  }
  for (const panel of $$("[data-view-panel]")) {
    panel.classList.toggle("active", panel.dataset.viewPanel === id);
  }
  const inAccountGroup = isAccountView(id);
  $("#accountNavGroup").classList.toggle("has-active", inAccountGroup);
  if (inAccountGroup) setAccountNavOpen(true);
  $("#pageTitle").textContent = view.copy.title;
  $("#pageSubtitle").textContent = view.copy.subtitle;
  updateTopbarActions();
  // What entering a view reads; navigation never waits for these.
  view.enter();
}

export function updateTopbarActions() {
  const view = state.currentView;
  $("#applyAppearanceButton").classList.toggle("hidden", view !== "appearance");
  const showApply =
    view === "setup" &&
    !state.running &&
    $("#progressPanel").classList.contains("hidden") &&
    $("#resultPanel").classList.contains("hidden");
  $("#applyButton").classList.toggle("hidden", !showApply);
}

export function setUiRunning(running) {
  for (const button of $$(".sidebar button")) {
    if (button.dataset.view !== "setup") button.disabled = running;
  }
  updateTopbarActions();
  // Without a status the panel shows its loading or failure form, which a
  // redraw would replace by "checking" again.
  if (state.helmwiseUpdate) loadedView("diagnostics")?.renderHelmwiseUpdateStatus();
}

// A view that is not loaded yet has started nothing.
export function isApplicationBusy() {
  return Object.values(views).some((view) => view.busy());
}

// ---------------------------------------------------------------------------
// Start-up

async function wireBackendEvents({ setup, diagnostics }) {
  if (!hasBridge) return;
  const subscriptions = [
    ["installer-stage", (event) => setup.applyStage(event?.payload)],
    ["installer-log", (event) => setup.appendLog(event?.payload)],
    ["installer-finished", (event) => setup.finishRun(event?.payload ?? {})],
    [
      "helmwise-update-status",
      (event) => {
        state.helmwiseUpdate = event?.payload ?? null;
        diagnostics.renderHelmwiseUpdateStatus();
      },
    ],
  ];
  for (const [name, handler] of subscriptions) {
    try {
      await bridge.listen(name, handler);
    } catch {
      // A refused subscription leaves only that event unheard.
    }
  }
}

function enterPreviewMode() {
  $("#offlineBanner").classList.remove("hidden");
  $("#overviewAction").disabled = true;
  $("#applyButton").disabled = true;
  $("#testRouterButton").disabled = true;
  setReadiness("attention", "请从桌面程序打开", "当前页面只显示界面预览，无法读取系统状态。", "不可用");
}

function onWindowFocus() {
  const now = Date.now();
  if (state.lastAutoRefresh !== 0 && now - state.lastAutoRefresh < FOCUS_REFRESH_INTERVAL_MS) return;
  state.lastAutoRefresh = now;
  refreshStatus();
}

const FOCUSABLE = "button, input, select, textarea, a[href], summary, [tabindex]";

// While the dialog is open Tab and Shift+Tab go round its own controls; from
// anywhere else (a click on its text leaves the focus on the body) they enter it.
function keepTabInDialog(event, overlay) {
  const stops = [...overlay.querySelectorAll(FOCUSABLE)].filter(
    (element) => !element.disabled && element.tabIndex >= 0 && element.getClientRects().length > 0,
  );
  if (stops.length === 0) return;
  const first = stops[0];
  const last = stops[stops.length - 1];
  const current = document.activeElement;
  const inside = overlay.contains(current);
  if (event.shiftKey ? !inside || current === first : !inside || current === last) {
    event.preventDefault();
    // Moved by the keyboard, so the ring shows (WebKit shows none for a
    // script's focus after a click unless asked to).
    (event.shiftKey ? last : first).focus({ focusVisible: true });
  }
}

function bindFrame() {
  for (const entry of $$(".sidebar [data-view]")) {
    entry.addEventListener("click", () => navigate(entry.dataset.view));
  }
  $("#accountNavToggle").addEventListener("click", toggleAccountNav);
  $("#sidebarAccount").addEventListener("click", () => navigate("platform"));

  const overlay = $("#confirmOverlay");
  $("#confirmAcceptButton").addEventListener("click", () => closeConfirmation(true));
  $("#confirmCancelButton").addEventListener("click", () => closeConfirmation(false));
  overlay.addEventListener("click", (event) => {
    if (event.target === overlay) closeConfirmation(false);
  });
  document.addEventListener("keydown", (event) => {
    if (overlay.classList.contains("hidden")) return;
    if (event.key === "Escape") {
      event.preventDefault();
      closeConfirmation(false);
    } else if (event.key === "Tab") {
      keepTabInDialog(event, overlay);
    }
  });

  window.addEventListener("focus", onWindowFocus);
}

// `firstStatus`: the first status read, already sent by main.js, or null.
export async function start(firstStatus = null) {
  installIconSprite();
  hydrateIcons();
  bindFrame();
  overview.bind();
  if (!hasBridge) {
    enterPreviewMode();
    await loadViews();
    return;
  }
  // The first read went out before anything was loaded; its answer is drawn here.
  refreshStatus(firstStatus);
  const loaded = await loadViews();
  wireBackendEvents(loaded);
  loaded.appearance.refreshAppearanceStatus();
  loaded.diagnostics.refreshHelmwiseUpdateStatus({ scheduleAutoCheck: true });
  loaded.platform.refreshPlatformAccountStatus();
}
