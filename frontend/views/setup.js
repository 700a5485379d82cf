// The model setup view ("模型接入"), composed of its panels in views/setup/:
// the sign-in panel, the form (the gateway form, the connection test, the
// model picker, the two guided steps), the run with its stage rows and
// technical log, and the run's result.

import { refreshPlatformAccount } from "../platform_account.js";
import { elementsById } from "../shared.js";
import {
  bindForm,
  closeResult,
  focusGatewayField,
  hydrateRouterForm,
  renderSetupGate,
  setGuidedStep,
} from "./setup/form.js";
import { appendLog, applyStage, bindRun, finishRun, renderTasks } from "./setup/run.js";
import { bindResult } from "./setup/result.js";
import { bindSignInPanel, focusSignIn } from "./setup/signin.js";

export { appendLog, renderTasks } from "./setup/run.js";
export { showSetupForm } from "./setup/form.js";

let context = null;
let store = null;

// The run and result panels, found inside the view's root when it is bound:
// which of them shows decides the top bar.
let el = null;

// The view's own state: the run's stage rows and messages, its log line
// count and operation ids; the models of the last connection test and what
// that test proved; the key field's visibility.
export const setupState = {
  tasks: {},
  messages: {},
  lineCount: 0,
  finishedHandled: false,
  currentOperationId: "",
  finishedOperationId: "",
  models: [],
  modelModalities: {},
  modelPrices: {},
  testedGateway: "",
  testedWithKeyState: "",
  keyVisible: false,
};

const updateTopbarActions = () => context.events.emit("topbar");

// A restore or a disconnection elsewhere makes an earlier run's result
// untrue: the view goes back to its form, wherever the user is.
function onSettingsChanged() {
  if (store.running) return;
  if (!el.resultPanel.classList.contains("hidden") || !el.progressPanel.classList.contains("hidden")) {
    closeResult();
    updateTopbarActions();
  }
}

// The sign-in form stands in the form's first step: an earlier run's result
// or log gives way to it (a run in progress keeps its panel).
function openSignIn() {
  if (store.running) return;
  closeResult();
  setGuidedStep("service");
  updateTopbarActions();
  focusSignIn();
}

export default {
  id: "setup",
  copy: { title: "模型接入", subtitle: "用Helmwise账号或自己的模型服务接入 Codex" },
  bind(ctx) {
    context = ctx;
    ({ store } = ctx);
    el = elementsById(ctx.root, ["progressPanel", "resultPanel"]);
    // The panels share the view's state and its way to redraw the top bar.
    const panels = { ...ctx, state: setupState, updateTopbarActions };
    bindRun(panels);
    renderTasks();
    bindForm(panels);
    bindResult(panels);
    bindSignInPanel(ctx);
    store.on("status", (status) => {
      renderSetupGate(status);
      if (!store.running) renderTasks();
    });
    if (store.status) renderSetupGate(store.status);
    ctx.events.on("settings-changed", onSettingsChanged);
    // A status read refills the form unless it holds edits.
    ctx.events.on("status-read", (status) => {
      if (!store.formDirty) hydrateRouterForm(status);
    });
    ctx.events.on("installer-stage", applyStage);
    ctx.events.on("installer-log", appendLog);
    ctx.events.on("installer-finished", (payload) => finishRun(payload ?? {}));
  },
  // The top bar's apply button belongs to the form, not to a run or its result.
  topbar: () =>
    !store.running && el.progressPanel.classList.contains("hidden") && el.resultPanel.classList.contains("hidden")
      ? ["#applyButton"]
      : [],
  enter() {
    renderSetupGate(store.status);
    refreshPlatformAccount(context);
  },
  focus(field) {
    if (field === "gateway") focusGatewayField();
    if (field === "signin") openSignIn();
  },
  busy: () => Boolean(store?.running),
};
