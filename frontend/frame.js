// The page's frame: the view registry, navigation, the top bar, the busy
// state, the native side's events, the context every view is bound with, and
// the start-up sequence.
//
// The start view comes with the frame; the other views are loaded once the
// first status read has gone out, so nothing of theirs delays it.

import { hydrateIcons, installIconSprite } from "./icons.js";
import { $, $$, bridge, closeConfirmation, closeNotice, copyNoticeCommand, elementsById, hasBridge } from "./shared.js";
import { store } from "./store.js";
import overview from "./views/overview.js";

// The views in the order of the navigation; each module's default export is
// its view object: { id, copy, bind(ctx), enter(), busy() }, and optionally
// start() (its start-up read), topbar() (the top-bar actions it shows) and
// focus(field) (a field of its own another view opens it at).
export const VIEW_IDS = ["overview", "setup", "invite", "platform", "account", "appearance", "diagnostics"];

const LATER_VIEWS = {
  setup: () => import("./views/setup.js"),
  invite: () => import("./views/invite.js"),
  platform: () => import("./views/platform.js"),
  account: () => import("./views/account.js"),
  appearance: () => import("./views/appearance.js"),
  diagnostics: () => import("./views/diagnostics.js"),
};

// After the status read, the other start-up reads go out in this order.
const START_READS = ["appearance", "diagnostics", "platform"];

// The native side's events, subscribed in this order, each after the one
// before stands.
const NATIVE_EVENTS = ["installer-stage", "installer-log", "installer-finished", "helmwise-update-status"];

const TOPBAR_ACTIONS = ["#applyAppearanceButton", "#applyButton"];

// What a view draws outside its own section, by id: the top-bar action it
// shows, the sidebar's account card, the sidebar's version line.
const FRAME_ELEMENTS = {
  setup: ["applyButton"],
  platform: ["sidebarAccountPlan", "sidebarAccountUsage", "sidebarAccountBalance"],
  appearance: ["applyAppearanceButton"],
  diagnostics: ["versionLabel"],
};

export const ACCOUNT_VIEWS = ["platform", "account"];

const FOCUS_REFRESH_INTERVAL_MS = 10000;

// Loaded views by id, and the stand-ins of views that failed to load.
const views = { overview };
const failedViews = {};
let viewsLoading = null;
let viewsBound = false;
let requestedView = "";
let currentView = "overview";
let lastAutoRefresh = 0;

// ---------------------------------------------------------------------------
// Events: the native side's four and the page's own, by name

const handlers = new Map();

const events = {
  on(name, handler) {
    if (!handlers.has(name)) handlers.set(name, []);
    handlers.get(name).push(handler);
  },
  // The page's own events reach every view: before all are bound, the call
  // waits for them. Handlers run one after another, each awaited.
  async emit(name, payload) {
    if (!viewsBound) await loadViews();
    for (const handler of handlers.get(name) ?? []) await handler(payload);
  },
};

function dispatchNative(name, payload) {
  for (const handler of handlers.get(name) ?? []) handler(payload);
}

// What every view is bound with.
const context = {
  bridge: hasBridge ? bridge : null,
  store,
  navigate,
  busy: isApplicationBusy,
  events,
};

// A view is bound with its own section of the page, its root, in which it
// finds its elements, and the few elements of the frame it draws.
function bindView(id, view) {
  view.bind({
    ...context,
    root: $(`[data-view-panel="${id}"]`),
    frameElements: elementsById(document, FRAME_ELEMENTS[id] ?? []),
  });
}

// Loads and binds every view that is not loaded yet, once. Each view loads
// and binds on its own: one that fails says so in its own section, and the
// others work as ever.
function loadViews() {
  viewsLoading ||= Promise.all(
    Object.entries(LATER_VIEWS).map(async ([id, load]) => {
      try {
        const view = (await load()).default;
        bindView(id, view);
        views[id] = view;
      } catch (error) {
        console.error(`view ${id} failed to load`, error);
        showViewFailure(id);
      }
    }),
  ).then(() => {
    viewsBound = true;
  });
  return viewsLoading;
}

// What a view that could not be loaded shows: its section says so, in place
// of controls that nothing would answer; the navigation still reaches it.
const VIEW_FAILURE_TEXT =
  "此页面未能加载，其他页面不受影响。请重新打开Helmwise；如仍失败，请在「帮助与诊断」导出诊断。";

function showViewFailure(id) {
  const panel = $(`[data-view-panel="${id}"]`);
  const entry = $(`.sidebar [data-view="${id}"]`);
  failedViews[id] = {
    copy: { title: entry?.textContent.trim() || "", subtitle: "" },
    enter() {},
    busy: () => false,
  };
  if (!panel) return;
  for (const child of panel.children) child.classList.add("hidden");
  const notice = document.createElement("div");
  notice.className = "banner error view-failure";
  notice.setAttribute("role", "alert");
  notice.dataset.viewFailure = id;
  const icon = document.createElement("span");
  icon.dataset.icon = "alert";
  const message = document.createElement("span");
  message.textContent = VIEW_FAILURE_TEXT;
  notice.append(icon, message);
  panel.prepend(notice);
  hydrateIcons(notice);
}

// ---------------------------------------------------------------------------
// Navigation, top bar, busy state

export function currentViewId() {
  return currentView;
}

export function isAccountView(view) {
  return ACCOUNT_VIEWS.includes(view);
}

export function setAccountNavOpen(open) {
  $("#accountNavGroup").classList.toggle("open", open);
  $("#accountNavToggle").setAttribute("aria-expanded", open ? "true" : "false");
}

function toggleAccountNav() {
  const opening = !$("#accountNavGroup").classList.contains("open");
  setAccountNavOpen(opening);
  if (opening && !isAccountView(currentView)) navigate("platform");
}

// `focus`: the name of a field the view focuses inside its own section once
// it shows, for a view that sends the user to it.
export function navigate(id, { focus = "" } = {}) {
  if (store.running && id !== "setup") return;
  if (!VIEW_IDS.includes(id)) return;
  const view = views[id] ?? failedViews[id];
  if (!view) {
    // Only right after start-up: the view follows as soon as it is loaded,
    // unless another one was asked for meanwhile.
    requestedView = id;
    loadViews().then(() => {
      if (requestedView !== id) return;
      requestedView = "";
      navigate(id, { focus });
    });
    return;
  }
  requestedView = "";
  currentView = id;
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
  if (focus) view.focus?.(focus);
}

// The top bar shows the actions the current view asks for.
function updateTopbarActions() {
  const shown = views[currentView]?.topbar?.() ?? [];
  for (const selector of TOPBAR_ACTIONS) $(selector).classList.toggle("hidden", !shown.includes(selector));
}

// While a setup run is in progress only the setup entry stays usable.
export function setUiRunning(running) {
  for (const button of $$(".sidebar button")) {
    if (button.dataset.view !== "setup") button.disabled = running;
  }
  updateTopbarActions();
}

// A view that is not loaded yet has started nothing.
function isApplicationBusy() {
  return Object.values(views).some((view) => view.busy());
}

// ---------------------------------------------------------------------------
// Start-up

async function wireBackendEvents() {
  for (const name of NATIVE_EVENTS) {
    try {
      await bridge.listen(name, (event) => dispatchNative(name, event?.payload));
    } catch {
      // A refused subscription leaves only that event unheard.
    }
  }
}

function onWindowFocus() {
  const now = Date.now();
  if (lastAutoRefresh !== 0 && now - lastAutoRefresh < FOCUS_REFRESH_INTERVAL_MS) return;
  lastAutoRefresh = now;
  events.emit("refresh-status");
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

// A value the layout cuts with an ellipsis shows whole in its tooltip,
// whichever view set its text: given when the pointer comes to it.
function titleCutValue(event) {
  for (let element = event.target; element instanceof HTMLElement; element = element.parentElement) {
    if (getComputedStyle(element).textOverflow !== "ellipsis") continue;
    if (element.scrollWidth > element.clientWidth && element.title !== element.textContent) {
      element.title = element.textContent;
    }
    return;
  }
}

function bindFrame() {
  for (const entry of $$(".sidebar [data-view]")) {
    entry.addEventListener("click", () => navigate(entry.dataset.view));
  }
  $("#accountNavToggle").addEventListener("click", toggleAccountNav);
  $("#actionNoticeCloseButton").addEventListener("click", closeNotice);
  $("#actionNoticeCopyButton").addEventListener("click", copyNoticeCommand);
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

  store.on("running", setUiRunning);
  events.on("topbar", updateTopbarActions);
  window.addEventListener("focus", onWindowFocus);
  document.addEventListener("mouseover", titleCutValue);
}

// `firstStatus`: the first status read, already sent by main.js, or null.
export async function start(firstStatus = null) {
  installIconSprite();
  hydrateIcons();
  bindFrame();
  bindView("overview", overview);
  if (!hasBridge) {
    // Each view takes its preview form when bound; the banner says so once all are.
    await loadViews();
    $("#offlineBanner").classList.remove("hidden");
    return;
  }
  // The first read went out before anything was loaded; its answer is drawn here.
  overview.start(firstStatus);
  await loadViews();
  wireBackendEvents();
  for (const id of START_READS) views[id]?.start();
}
