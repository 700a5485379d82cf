// The setup view's form: the gateway form, the connection test, the model
// picker and the two guided steps above it, and the way back to the form
// from a run or its result.

import { failedStageOf } from "../../diagnosis.js";
import { setIcon } from "../../icons.js";
import {
  elementsById,
  errorCode,
  friendlyError,
  isEmpty,
  onCodexCliRoad,
  runAction,
  setBadge,
  setConfigValue,
  showToast,
} from "../../shared.js";
import { ERROR_CODES } from "../../error_codes.js";
import { SETUP_STAGES } from "./stages.js";

let bridge = null;
let store = null;
let navigate = () => {};
let state = null;
let updateTopbarActions = () => {};

// The form's elements, found inside the view's root when it is bound, and
// the top-bar apply button, which it enables.
let el = null;
let applyButton = null;

const GUIDED_STEPS = ["service", "verify"];

const MODALITY_LABELS = { text: "文本", image: "图片", video: "视频", audio: "音频", file: "文件" };

// The platform's access keys start with this; such a key finds its gateway by
// itself. Filled from the build settings when the page is built in.
const PLATFORM_KEY_PREFIX = "@HELMWISE_PLATFORM_KEY_PREFIX@";

const STAGE_GUIDED_STEP = Object.fromEntries(SETUP_STAGES.map((stage) => [stage.id, stage.step]));

// The guided step a stage of the run belongs to.
export function stepOfStage(stage) {
  return ownEntry(STAGE_GUIDED_STEP, stage) || "service";
}

// Model ids come from the gateway, so lookups by id must not reach Object's own members.
function ownEntry(map, key) {
  return map && typeof map === "object" && Object.hasOwn(map, key) ? map[key] : undefined;
}

export function renderSetupGate(status) {
  // Nothing is said before the status tells which Codex this is.
  let notice = "";
  if (onCodexCliRoad(status)) notice = `可以先配置模型服务；“保存并验证”需要已安装的 Codex CLI。${status.app.detail}`;
  else if (status) {
    notice =
      "尚未安装 Codex 官方应用。可以先配置模型服务，点击“保存并验证”时会通过 Microsoft Store 自动安装；也可以返回首页手动安装。";
  }
  el.setupAppNoticeText.textContent = notice;
  el.setupAppNotice.classList.toggle("hidden", !(status && !status.app.installed));
  if (!store.running && el.resultPanel.classList.contains("hidden")) setGuidedStep("service");
}

function authFingerprint() {
  if (el.keyInput.value.trim()) return "new-key";
  if (store.status?.router.keyConfigured) return "saved-key";
  return "no-auth";
}

// What the form holds: the address and key as typed, trimmed, and the chosen model.
export function chosenService() {
  return { gateway: el.gatewayInput.value.trim(), key: el.keyInput.value.trim(), model: el.modelInput.value };
}

// The address left empty means a local model server on this machine.
const DEFAULT_GATEWAY = "http://127.0.0.1:11434/v1";

// The typed address in the one form the native side saves and compares it
// in: trimmed, trailing "/" removed, empty as the default, the URL's own
// spelling of scheme and host, the path ending in "/v1"; null for what the
// native side refuses.
export function normalizedGateway(typed) {
  const text = String(typed ?? "")
    .trim()
    .replace(/\/+$/, "");
  if (!text) return DEFAULT_GATEWAY;
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  if (!url.hostname) return null;
  if (url.search || url.hash || text.includes("?") || text.includes("#")) return null;
  const path = url.pathname.replace(/\/+$/, "");
  url.pathname = !path ? "/v1" : path.endsWith("/v1") ? path : `${path}/v1`;
  return url.href.replace(/\/+$/, "");
}

// With no key typed, the saved one serves the gateway it was saved for,
// however that address is typed.
export function usesSavedKey(gateway, key) {
  const saved = store.status?.router.gateway;
  return !key && Boolean(store.status?.router.keyConfigured) && !isEmpty(saved) && normalizedGateway(gateway) === saved;
}

export function testStands() {
  return (
    state.testedGateway !== "" &&
    el.gatewayInput.value.trim() === state.testedGateway &&
    authFingerprint() === state.testedWithKeyState
  );
}

export function hydrateRouterForm(status) {
  el.gatewayInput.value = status?.router.gateway || "";
  el.keyInput.value = "";
  updateAuthFields();
  state.modelModalities = {};
  const model = status?.router.model || "";
  populateModels(model ? [model] : [], model);
  if (status?.router.reachable) {
    state.testedGateway = status.router.gateway || "";
    state.testedWithKeyState = authFingerprint();
    setConnectionResult("success", status.router.detail);
    // The list holds only the saved model; the count the gateway gave is in
    // the line beside, so the badge claims none of its own.
    setModelReady(true, model ? 1 : 0, "已连接");
  } else {
    state.testedGateway = "";
    state.testedWithKeyState = "";
    setConnectionResult("neutral", "");
    setModelReady(false);
  }
  store.formDirty = false;
}

function updateAuthFields() {
  el.keyInput.placeholder = store.status?.router.keyConfigured ? "已加密保存；留空保持不变" : "服务没有密钥可留空";
  markFormChanged();
}

function markFormChanged() {
  store.formDirty = true;
  invalidateConnectionTest();
}

function invalidateConnectionTest() {
  if (state.testedGateway === "" || testStands()) return;
  state.testedGateway = "";
  state.testedWithKeyState = "";
  setModelReady(false);
  setConnectionResult("neutral", "");
}

function setConnectionResult(kind, message) {
  const line = el.connectionResult;
  line.className = kind === "neutral" ? "connection-result neutral hidden" : `connection-result ${kind}`;
  const icon = { success: "check", error: "alert", testing: "loader" }[kind] || "info";
  setIcon(line.querySelector("[data-icon]"), icon);
  el.connectionResultText.textContent = isEmpty(message) ? "" : String(message);
}

const FIELD_FOR_ERROR = {
  [ERROR_CODES.ROUTER_AUTH_FAILED]: "keyInput",
  [ERROR_CODES.ROUTER_DNS_FAILED]: "gatewayInput",
  [ERROR_CODES.ROUTER_CONNECTION_REFUSED]: "gatewayInput",
  [ERROR_CODES.ROUTER_TIMEOUT]: "gatewayInput",
  [ERROR_CODES.ROUTER_TLS_FAILED]: "gatewayInput",
};

export async function testRouter({ announce = false } = {}) {
  if (!bridge || store.running) return false;
  const { gateway, key } = chosenService();
  const useSavedKey = usesSavedKey(gateway, key);
  if (!gateway && !key.startsWith(PLATFORM_KEY_PREFIX)) {
    setConnectionResult("error", "请填写服务地址。");
    el.gatewayInput.focus();
    return false;
  }
  // What this test proves is the key as it stands now.
  const fingerprint = authFingerprint();
  return runAction(el.testRouterButton, () => discoverModels({ gateway, key, useSavedKey, fingerprint, announce }), {
    idleIcon: "plug",
  });
}

// The connection test itself, with its button held.
async function discoverModels({ gateway, key, useSavedKey, fingerprint, announce }) {
  setConnectionResult("testing", "正在连接服务并读取模型列表…");
  setFormStep("connect");
  try {
    const result = await bridge.invoke("discover_models", { request: { gateway, key, useSavedKey } });
    const models = Array.isArray(result?.models) ? result.models.map(String) : [];
    state.models = models;
    state.modelModalities =
      result?.modelInputModalities && typeof result.modelInputModalities === "object"
        ? result.modelInputModalities
        : {};
    state.modelPrices = result?.modelPrices && typeof result.modelPrices === "object" ? result.modelPrices : {};
    const tested = isEmpty(result?.gateway) ? gateway : String(result.gateway);
    state.testedGateway = tested;
    state.testedWithKeyState = fingerprint;
    el.gatewayInput.value = tested;
    const configured = store.status?.router.model;
    const keepConfigured = store.status?.router.gateway === tested && models.includes(configured);
    populateModels(models, keepConfigured ? configured : models[0]);
    setModelReady(true, models.length);
    setConnectionResult("success", result?.message);
    if (announce) showToast("连接成功");
    return true;
  } catch (error) {
    state.models = [];
    state.modelModalities = {};
    state.modelPrices = {};
    state.testedGateway = "";
    state.testedWithKeyState = "";
    populateModels([], "");
    setModelReady(false);
    setConnectionResult("error", friendlyError(error));
    const field = FIELD_FOR_ERROR[errorCode(error)];
    if (field) el[field].focus();
    return false;
  }
}

function modalityKinds(model) {
  const kinds = ownEntry(state.modelModalities, model);
  return Array.isArray(kinds) ? kinds.map(String) : [];
}

function modalityLabels(model) {
  return modalityKinds(model).map((kind) => (Object.hasOwn(MODALITY_LABELS, kind) ? MODALITY_LABELS[kind] : kind));
}

function formatPrice(value) {
  const number = typeof value === "number" && Number.isFinite(value) ? value : 0;
  return Number.isInteger(number) ? String(number) : number.toFixed(1);
}

function modelOptionLabel(model) {
  const extra = modalityLabels(model).filter((label) => label !== "文本");
  let label = extra.length ? `${model}（支持${extra.join("、")}）` : String(model);
  const price = ownEntry(state.modelPrices, model);
  if (price && typeof price === "object") {
    label += ` · ${formatPrice(price.inputPerK)}/${formatPrice(price.outputPerK)} 积分/K`;
  }
  return label;
}

function populateModels(models, selected) {
  const select = el.modelInput;
  select.replaceChildren();
  el.modelPriceHint.classList.toggle("hidden", Object.keys(state.modelPrices || {}).length === 0);
  if (!models.length) {
    const option = document.createElement("option");
    option.value = "";
    option.textContent = "测试连接后可选";
    select.append(option);
    select.disabled = true;
  } else {
    for (const model of models) {
      const option = document.createElement("option");
      option.value = model;
      option.textContent = modelOptionLabel(model);
      select.append(option);
    }
    select.value = models.includes(selected) ? selected : models[0];
    select.disabled = false;
  }
  updateModelModalityHint();
}

function updateModelModalityHint() {
  const hint = el.modelModalityHint;
  const model = el.modelInput.value;
  const kinds = model ? modalityKinds(model) : [];
  if (!kinds.length) {
    hint.textContent = "";
    hint.className = "model-hint hidden";
    return;
  }
  const labels = modalityLabels(model).join("、");
  if (kinds.includes("image")) {
    hint.textContent = `该模型支持输入：${labels}。`;
    hint.className = "model-hint";
  } else {
    hint.textContent = `该模型仅支持输入：${labels}，无法识别图片。`;
    hint.className = "model-hint warning-text";
  }
}

function setModelReady(ready, count = 0, badge = `${count} 个模型`) {
  const select = el.modelInput;
  el.modelSection.classList.toggle("locked", !ready);
  if (!ready) select.disabled = true;
  applyButton.disabled = !(ready && select.value);
  setBadge(el.modelCountBadge, ready ? badge : "尚未连接", ready ? "success" : "neutral");
  el.modelSectionHelp.textContent = ready
    ? "连接成功，请选择一个默认模型。"
    : "连接成功后，这里会列出服务中可用的模型。";
  setFormStep("model");
}

function onModelChanged() {
  markFormChanged();
  applyButton.disabled = !el.modelInput.value;
  updateModelModalityHint();
  setFormStep("model");
}

function toggleKeyVisibility() {
  state.keyVisible = !state.keyVisible;
  el.keyInput.type = state.keyVisible ? "text" : "password";
  const button = el.toggleKeyButton;
  const label = state.keyVisible ? "隐藏访问密钥" : "显示访问密钥";
  button.title = label;
  button.setAttribute("aria-label", label);
  setIcon(button.querySelector("[data-icon]"), state.keyVisible ? "eyeOff" : "eye");
}

function guidedStepCompleted(step) {
  if (step !== "service") return false;
  return ["validate_router", "validate_router_response", "configure_codex"].every((id) =>
    ["complete", "skipped", "restored"].includes(ownEntry(state.tasks, id)),
  );
}

export function setGuidedStep(step, { failed = false, completed = false } = {}) {
  const found = GUIDED_STEPS.indexOf(step);
  const current = found < 0 ? 0 : found;
  for (const item of el.setupStepper.querySelectorAll("[data-guided-step]")) {
    const index = GUIDED_STEPS.indexOf(item.dataset.guidedStep);
    const isCurrent = index === current;
    const complete = completed ? index <= current : index < current && guidedStepCompleted(item.dataset.guidedStep);
    const active = isCurrent && !completed;
    item.classList.toggle("active", active);
    item.classList.toggle("complete", complete);
    item.classList.toggle("failed", isCurrent && failed);
    if (active) item.setAttribute("aria-current", "step");
    else item.removeAttribute("aria-current");
  }
  showStepPane(GUIDED_STEPS[current]);
}

function showStepPane(step) {
  for (const pane of el.setupFormPanel.querySelectorAll("[data-step-pane]")) {
    pane.classList.toggle("hidden", pane.dataset.stepPane !== step);
  }
  if (step === "verify") {
    const gateway = el.gatewayInput.value.trim() || "未设置";
    const model = el.modelInput.value;
    setConfigValue(el.verifySummaryGateway, gateway);
    setConfigValue(el.verifySummaryModel, model ? modelOptionLabel(model) : "未选择");
  }
}

function selectGuidedStep(step) {
  if (store.running || store.installingApp) return;
  if (!el.resultPanel.classList.contains("hidden")) {
    if (step === "verify") return;
    showSetupForm();
  } else {
    el.progressPanel.classList.add("hidden");
    el.setupFormPanel.classList.remove("hidden");
    updateTopbarActions();
  }
  setGuidedStep(step);
}

// The form's sub-steps (connect, model, apply) all belong to the first guided step.
function setFormStep(step) {
  setGuidedStep(["connect", "model", "apply"].includes(step) ? "service" : step);
}

// The start view's way to one's own service: the form, at its address field.
export function focusGatewayField() {
  el.routerForm.scrollIntoView({ behavior: "smooth", block: "start" });
  el.gatewayInput.focus({ preventScroll: true });
}

function applyPlatformGateway() {
  const account = store.platformAccount;
  if (!account?.loggedIn || !account.token) return;
  el.gatewayInput.value = account.gatewayBase || "";
  el.keyInput.value = account.token;
  markFormChanged();
  showToast("已填入平台服务地址与密钥，正在测试连接…");
  testRouter({ announce: true });
}

// A failed run proves the connection no more: the form it returns to says
// what failed, and the next save tests the connection again.
export function forgetConnectionTest(payload) {
  state.testedGateway = "";
  state.testedWithKeyState = "";
  const failed = failedStageOf(payload);
  const summary = isEmpty(payload.summary) ? "" : String(payload.summary);
  setConnectionResult("error", failed?.message || summary || "设置未完成");
}

export function closeResult() {
  el.progressPanel.classList.add("hidden");
  el.resultPanel.classList.add("hidden");
  el.setupFormPanel.classList.remove("hidden");
  renderSetupGate(store.status);
}

export function showSetupForm() {
  closeResult();
  navigate("setup");
  updateTopbarActions();
}

export function bindForm(context) {
  el = elementsById(context.root, [
    "setupAppNoticeText",
    "setupAppNotice",
    "resultPanel",
    "keyInput",
    "gatewayInput",
    "modelInput",
    "connectionResult",
    "connectionResultText",
    "testRouterButton",
    "modelPriceHint",
    "modelModalityHint",
    "modelSection",
    "modelCountBadge",
    "modelSectionHelp",
    "toggleKeyButton",
    "setupStepper",
    "setupFormPanel",
    "verifySummaryGateway",
    "verifySummaryModel",
    "progressPanel",
    "routerForm",
    "gotoServiceStepButton",
    "platformApplyButton",
  ]);
  applyButton = context.frameElements.applyButton;
  ({ bridge, store, navigate, state, updateTopbarActions } = context);
  el.gatewayInput.addEventListener("input", markFormChanged);
  el.keyInput.addEventListener("input", markFormChanged);
  el.modelInput.addEventListener("change", onModelChanged);
  el.testRouterButton.addEventListener("click", () => testRouter({ announce: true }));
  el.toggleKeyButton.addEventListener("click", toggleKeyVisibility);
  for (const item of el.setupStepper.querySelectorAll("[data-guided-step]")) {
    item.addEventListener("click", () => selectGuidedStep(item.dataset.guidedStep));
    item.addEventListener("keydown", (event) => {
      if (event.key !== "Enter" && event.key !== " ") return;
      event.preventDefault();
      selectGuidedStep(item.dataset.guidedStep);
    });
  }
  el.gotoServiceStepButton.addEventListener("click", () => setGuidedStep("service"));
  el.platformApplyButton.addEventListener("click", applyPlatformGateway);
  // In preview mode there is nothing to test or save against.
  if (!bridge) {
    applyButton.disabled = true;
    el.testRouterButton.disabled = true;
  }
}
