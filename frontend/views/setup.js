// The model setup view ("模型接入"): the gateway form, the connection test,
// the model picker, the two guided steps, and the setup run with its stage
// rows, technical log and result; the sign-in panel is in views/setup/.

import { copyDiagnostics, failedStageOf, safeGateway, stageList } from "../diagnosis.js";
import { refreshPlatformAccount } from "../platform_account.js";
import {
  $,
  $$,
  errorCode,
  formatTimestamp,
  friendlyError,
  openCodexFrom,
  isEmpty,
  onCodexCliRoad,
  requestConfirmation,
  runAction,
  setBadge,
  setConfigValue,
  showToast,
} from "../shared.js";
import { setIcon } from "../icons.js";
import { bindSignInPanel } from "./setup/signin.js";

let context = null;
let bridge = null;
let store = null;
let navigate = () => {};
let events = null;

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

const updateTopbarActions = () => events.emit("topbar");

const TASKS = [
  { id: "preflight", label: "检查本机环境", waiting: "检查系统环境和安装条件" },
  { id: "install_chatgpt", label: "准备 Codex", waiting: "检测官方应用，缺失时通过 Microsoft Store 安装" },
  { id: "validate_router", label: "读取可用模型", waiting: "连接服务并获取模型列表" },
  { id: "validate_router_response", label: "验证模型可用", waiting: "发送一次测试请求，确认模型能正常回复" },
  { id: "configure_codex", label: "保存 Codex 设置", waiting: "加密保存密钥，并更新 Codex 配置文件" },
  { id: "verify", label: "最终检查", waiting: "再次检查应用、设置和模型服务" },
];

// The Codex CLI is never installed by the run; the stage only checks for it.
// Until the status says which Codex this is, the row names neither road.
const CLI_PREPARE_WAITING = "检测 Codex CLI，未安装时需先自行安装";
const UNKNOWN_PREPARE_WAITING = "检测 Codex 是否已安装";

function waitingText(task) {
  if (task.id !== "install_chatgpt") return task.waiting;
  if (!store.status) return UNKNOWN_PREPARE_WAITING;
  return onCodexCliRoad(store.status) ? CLI_PREPARE_WAITING : task.waiting;
}

// ---------------------------------------------------------------------------
// Setup run rows

function normalizedStatus(status) {
  return ["complete", "skipped", "failed", "restored", "running"].includes(status) ? status : "waiting";
}

function taskIcon(status) {
  if (status === "running") return "loader";
  if (status === "complete" || status === "skipped" || status === "restored") return "check";
  if (status === "failed") return "alert";
  return "circle";
}

function taskStatusLabel(status) {
  return (
    { running: "进行中", complete: "已完成", skipped: "已确认", restored: "已恢复", failed: "失败" }[status] || "等待"
  );
}

export function renderTasks() {
  const rows = TASKS.map((task) => {
    const status = normalizedStatus(setupState.tasks[task.id]);
    const row = document.createElement("li");
    row.className = `task-item ${status}`;
    row.dataset.taskId = task.id;

    const icon = document.createElement("span");
    icon.className = status === "running" ? "task-icon spin" : "task-icon";
    setIcon(icon, taskIcon(status));

    const copy = document.createElement("div");
    copy.className = "task-copy";
    const label = document.createElement("strong");
    label.className = "task-label";
    label.textContent = task.label;
    const detail = document.createElement("span");
    detail.className = "task-detail";
    detail.textContent = setupState.messages[task.id] || waitingText(task);
    copy.append(label, detail);

    const stateLabel = document.createElement("span");
    stateLabel.className = "task-state";
    stateLabel.textContent = taskStatusLabel(status);

    row.append(icon, copy, stateLabel);
    return row;
  });
  $("#taskList").replaceChildren(...rows);
}

// ---------------------------------------------------------------------------
// The form, the connection test, the model picker, the two steps

const GUIDED_STEPS = ["service", "verify"];

const MODALITY_LABELS = { text: "文本", image: "图片", video: "视频", audio: "音频", file: "文件" };

// The platform's access keys start with this; such a key finds its gateway by
// itself. Filled from the build settings when the page is built in.
const PLATFORM_KEY_PREFIX = "@HELMWISE_PLATFORM_KEY_PREFIX@";

// Model ids come from the gateway, so lookups by id must not reach Object's own members.
function ownEntry(map, key) {
  return map && typeof map === "object" && Object.hasOwn(map, key) ? map[key] : undefined;
}

function renderSetupGate(status) {
  // Nothing is said before the status tells which Codex this is.
  let notice = "";
  if (onCodexCliRoad(status)) notice = `可以先配置模型服务；“保存并验证”需要已安装的 Codex CLI。${status.app.detail}`;
  else if (status) {
    notice =
      "尚未安装 Codex 官方应用。可以先配置模型服务，点击“保存并验证”时会通过 Microsoft Store 自动安装；也可以返回首页手动安装。";
  }
  $("#setupAppNoticeText").textContent = notice;
  $("#setupAppNotice").classList.toggle("hidden", !(status && !status.app.installed));
  if (!store.running && $("#resultPanel").classList.contains("hidden")) setGuidedStep("service");
}

function authFingerprint() {
  if ($("#keyInput").value.trim()) return "new-key";
  if (store.status?.router.keyConfigured) return "saved-key";
  return "no-auth";
}

function testStands() {
  return (
    setupState.testedGateway !== "" &&
    $("#gatewayInput").value.trim() === setupState.testedGateway &&
    authFingerprint() === setupState.testedWithKeyState
  );
}

function hydrateRouterForm(status) {
  $("#gatewayInput").value = status?.router.gateway || "";
  $("#keyInput").value = "";
  updateAuthFields();
  setupState.modelModalities = {};
  const model = status?.router.model || "";
  populateModels(model ? [model] : [], model);
  if (status?.router.reachable) {
    setupState.testedGateway = status.router.gateway || "";
    setupState.testedWithKeyState = authFingerprint();
    setConnectionResult("success", status.router.detail);
    setModelReady(true, model ? 1 : 0);
  } else {
    setupState.testedGateway = "";
    setupState.testedWithKeyState = "";
    setConnectionResult("neutral", "");
    setModelReady(false);
  }
  store.formDirty = false;
}

function updateAuthFields() {
  $("#keyInput").placeholder = store.status?.router.keyConfigured ? "已加密保存；留空保持不变" : "服务没有密钥可留空";
  markFormChanged();
}

function markFormChanged() {
  store.formDirty = true;
  invalidateConnectionTest();
}

function invalidateConnectionTest() {
  if (setupState.testedGateway === "" || testStands()) return;
  setupState.testedGateway = "";
  setupState.testedWithKeyState = "";
  setModelReady(false);
  setConnectionResult("neutral", "");
}

function setConnectionResult(kind, message) {
  const line = $("#connectionResult");
  line.className = kind === "neutral" ? "connection-result neutral hidden" : `connection-result ${kind}`;
  const icon = { success: "check", error: "alert", testing: "loader" }[kind] || "info";
  setIcon(line.querySelector("[data-icon]"), icon);
  $("#connectionResultText").textContent = isEmpty(message) ? "" : String(message);
}

const FIELD_FOR_ERROR = {
  ROUTER_AUTH_FAILED: "#keyInput",
  ROUTER_DNS_FAILED: "#gatewayInput",
  ROUTER_CONNECTION_REFUSED: "#gatewayInput",
  ROUTER_TIMEOUT: "#gatewayInput",
  ROUTER_TLS_FAILED: "#gatewayInput",
};

async function testRouter({ announce = false } = {}) {
  if (!bridge || store.running) return false;
  const gateway = $("#gatewayInput").value.trim();
  const key = $("#keyInput").value.trim();
  const useSavedKey = !key && Boolean(store.status?.router.keyConfigured) && gateway === store.status?.router.gateway;
  if (!gateway && !key.startsWith(PLATFORM_KEY_PREFIX)) {
    setConnectionResult("error", "请填写服务地址。");
    $("#gatewayInput").focus();
    return false;
  }
  // What this test proves is the key as it stands now.
  const fingerprint = authFingerprint();
  return runAction($("#testRouterButton"), () => discoverModels({ gateway, key, useSavedKey, fingerprint, announce }), {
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
    setupState.models = models;
    setupState.modelModalities =
      result?.modelInputModalities && typeof result.modelInputModalities === "object"
        ? result.modelInputModalities
        : {};
    setupState.modelPrices = result?.modelPrices && typeof result.modelPrices === "object" ? result.modelPrices : {};
    const tested = isEmpty(result?.gateway) ? gateway : String(result.gateway);
    setupState.testedGateway = tested;
    setupState.testedWithKeyState = fingerprint;
    $("#gatewayInput").value = tested;
    const configured = store.status?.router.model;
    const keepConfigured = store.status?.router.gateway === tested && models.includes(configured);
    populateModels(models, keepConfigured ? configured : models[0]);
    setModelReady(true, models.length);
    setConnectionResult("success", result?.message);
    if (announce) showToast("连接成功");
    return true;
  } catch (error) {
    setupState.models = [];
    setupState.modelModalities = {};
    setupState.modelPrices = {};
    setupState.testedGateway = "";
    setupState.testedWithKeyState = "";
    populateModels([], "");
    setModelReady(false);
    setConnectionResult("error", friendlyError(error));
    const field = FIELD_FOR_ERROR[errorCode(error)];
    if (field) $(field).focus();
    return false;
  }
}

function modalityKinds(model) {
  const kinds = ownEntry(setupState.modelModalities, model);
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
  const price = ownEntry(setupState.modelPrices, model);
  if (price && typeof price === "object") {
    label += ` · ${formatPrice(price.inputPerK)}/${formatPrice(price.outputPerK)} 积分/K`;
  }
  return label;
}

function populateModels(models, selected) {
  const select = $("#modelInput");
  select.replaceChildren();
  $("#modelPriceHint").classList.toggle("hidden", Object.keys(setupState.modelPrices || {}).length === 0);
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
  const hint = $("#modelModalityHint");
  const model = $("#modelInput").value;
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

function setModelReady(ready, count = 0) {
  const select = $("#modelInput");
  $("#modelSection").classList.toggle("locked", !ready);
  if (!ready) select.disabled = true;
  $("#applyButton").disabled = !(ready && select.value);
  setBadge($("#modelCountBadge"), ready ? `${count} 个模型` : "尚未连接", ready ? "success" : "neutral");
  $("#modelSectionHelp").textContent = ready
    ? "连接成功，请选择一个默认模型。"
    : "连接成功后，这里会列出服务中可用的模型。";
  setFormStep("model");
}

function onModelChanged() {
  markFormChanged();
  $("#applyButton").disabled = !$("#modelInput").value;
  updateModelModalityHint();
  setFormStep("model");
}

function toggleKeyVisibility() {
  setupState.keyVisible = !setupState.keyVisible;
  $("#keyInput").type = setupState.keyVisible ? "text" : "password";
  const button = $("#toggleKeyButton");
  const label = setupState.keyVisible ? "隐藏访问密钥" : "显示访问密钥";
  button.title = label;
  button.setAttribute("aria-label", label);
  setIcon(button.querySelector("[data-icon]"), setupState.keyVisible ? "eyeOff" : "eye");
}

function guidedStepCompleted(step) {
  if (step !== "service") return false;
  return ["validate_router", "validate_router_response", "configure_codex"].every((id) =>
    ["complete", "skipped", "restored"].includes(ownEntry(setupState.tasks, id)),
  );
}

function setGuidedStep(step, { failed = false, completed = false } = {}) {
  const found = GUIDED_STEPS.indexOf(step);
  const current = found < 0 ? 0 : found;
  for (const item of $$("#setupStepper [data-guided-step]")) {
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
  for (const pane of $$("#setupFormPanel [data-step-pane]")) {
    pane.classList.toggle("hidden", pane.dataset.stepPane !== step);
  }
  if (step === "verify") {
    const gateway = $("#gatewayInput").value.trim() || "未设置";
    const model = $("#modelInput").value;
    setConfigValue($("#verifySummaryGateway"), gateway);
    setConfigValue($("#verifySummaryModel"), model ? modelOptionLabel(model) : "未选择");
  }
}

function selectGuidedStep(step) {
  if (store.running || store.installingApp) return;
  if (!$("#resultPanel").classList.contains("hidden")) {
    if (step === "verify") return;
    showSetupForm();
  } else {
    $("#progressPanel").classList.add("hidden");
    $("#setupFormPanel").classList.remove("hidden");
    updateTopbarActions();
  }
  setGuidedStep(step);
}

// The form's sub-steps (connect, model, apply) all belong to the first guided step.
function setFormStep(step) {
  setGuidedStep(["connect", "model", "apply"].includes(step) ? "service" : step);
}

// The start view's way to one's own service: the form, at its address field.
function focusGatewayField() {
  $("#routerForm").scrollIntoView({ behavior: "smooth", block: "start" });
  $("#gatewayInput").focus({ preventScroll: true });
}

function applyPlatformGateway() {
  const account = store.platformAccount;
  if (!account?.loggedIn || !account.token) return;
  $("#gatewayInput").value = account.gatewayBase || "";
  $("#keyInput").value = account.token;
  markFormChanged();
  showToast("已填入平台服务地址与密钥，正在测试连接…");
  testRouter({ announce: true });
}

// ---------------------------------------------------------------------------
// Setup run: start, stage events, the technical log, the result

const STAGE_GUIDED_STEP = {
  preflight: "service",
  install_chatgpt: "service",
  validate_router: "service",
  validate_router_response: "service",
  configure_codex: "service",
  verify: "verify",
  rollback: "verify",
};

async function applyConfiguration(event) {
  event?.preventDefault();
  if (store.running || !bridge) return;
  if (!testStands() || !$("#modelInput").value) {
    if (!(await testRouter())) return;
    // A second press during the test must not start a second run.
    if (store.running) return;
  }

  store.running = true;
  setupState.finishedHandled = false;
  setupState.currentOperationId = "";
  setupState.finishedOperationId = "";
  setupState.tasks = {};
  setupState.messages = {};
  setupState.lineCount = 0;
  $("#logOutput").textContent = "";
  $("#logCount").textContent = "0 行";
  renderTasks();
  setGuidedStep("service");
  setProgressHeading(false);
  showProgressPanel();
  appendLog("Helmwise setup started");

  const gateway = $("#gatewayInput").value.trim();
  const key = $("#keyInput").value.trim();
  const useSavedKey = !key && Boolean(store.status?.router.keyConfigured) && gateway === store.status?.router.gateway;
  const options = {
    gateway,
    model: $("#modelInput").value,
    key,
    noAuth: !key && !useSavedKey,
    installChatgpt: true,
  };
  let result;
  try {
    result = await bridge.invoke("start_setup", { options });
  } catch (error) {
    await finishRun({ success: false, summary: friendlyError(error), stages: [] });
    return;
  }
  if (!setupState.finishedHandled) await finishRun(result ?? {});
}

function applyStage(stage) {
  if (!stage || isEmpty(stage.stage)) return;
  if (!isEmpty(stage.operationId)) {
    if (setupState.currentOperationId && setupState.currentOperationId !== stage.operationId) return;
    setupState.currentOperationId = stage.operationId;
  }
  const status = normalizedStatus(stage.status);
  setupState.tasks[stage.stage] = status;
  setupState.messages[stage.stage] = isEmpty(stage.message) ? "" : String(stage.message);
  renderTasks();

  const current = Number(stage.current) || 0;
  const total = Number(stage.total) || 0;
  const percent = total > 0 ? Math.round((current / total) * 100) : 0;
  $("#progressBar").style.width = `${percent}%`;
  $("#progressPercent").textContent = `${percent}%`;
  $("#progressTitle").textContent = `${stage.label ?? ""}${status === "failed" ? "未完成" : ""}`;
  setGuidedStep(ownEntry(STAGE_GUIDED_STEP, stage.stage) || "service", { failed: status === "failed" });
}

// Lines arrive redacted by the native side; bearer tokens and key or token
// query values are masked once more before they are shown or exported.
function maskLogLine(text) {
  return text.replace(/bearer\s+\S+/gi, "Bearer [redacted]").replace(/([?&](?:token|key)=)[^&\s]*/gi, "$1[redacted]");
}

export function appendLog(line) {
  let text = maskLogLine(isEmpty(line) ? "" : String(line));
  if (!text.endsWith("\n")) text += "\n";
  const output = $("#logOutput");
  output.append(text);
  setupState.lineCount += 1;
  $("#logCount").textContent = `${setupState.lineCount} 行`;
  output.scrollTop = output.scrollHeight;
}

async function finishRun(payload) {
  const result = payload !== null && typeof payload === "object" ? payload : {};
  if (!isEmpty(result.operationId)) {
    if (setupState.currentOperationId && setupState.currentOperationId !== result.operationId) return;
    if (setupState.finishedOperationId === result.operationId) return;
    setupState.currentOperationId = result.operationId;
    setupState.finishedOperationId = result.operationId;
  }
  if (setupState.finishedHandled) return;
  setupState.finishedHandled = true;
  store.running = false;
  store.lastResultPayload = result;
  store.lastErrorEnvelope = result.error ?? null;
  for (const stage of stageList(result)) {
    if (isEmpty(stage.stage)) continue;
    setupState.tasks[stage.stage] = normalizedStatus(stage.status);
    setupState.messages[stage.stage] = isEmpty(stage.message) ? "" : String(stage.message);
  }
  renderTasks();
  if (!result.success) forgetConnectionTest(result);
  await events.emit("refresh-status");
  showResult(result);
}

// A failed run proves the connection no more: the form it returns to says
// what failed, and the next save tests the connection again.
function forgetConnectionTest(payload) {
  setupState.testedGateway = "";
  setupState.testedWithKeyState = "";
  const failed = failedStageOf(payload);
  const summary = isEmpty(payload.summary) ? "" : String(payload.summary);
  setConnectionResult("error", failed?.message || summary || "设置未完成");
}

function showResult(payload) {
  $("#setupFormPanel").classList.add("hidden");
  $("#progressPanel").classList.add("hidden");
  const panel = $("#resultPanel");
  panel.classList.remove("hidden");
  updateTopbarActions();

  const success = Boolean(payload.success);
  const mark = $("#resultMark");
  mark.className = success ? "result-mark" : "result-mark error";
  setIcon(mark.querySelector("[data-icon]"), success ? "check" : "alert");
  $("#resultTitle").textContent = success ? "设置完成" : "设置未完成";
  const cli = onCodexCliRoad(store.status);
  let text = `${isEmpty(payload.summary) ? "请根据失败步骤修正后重试。" : payload.summary}，日志中没有保存密钥明文。`;
  if (success) {
    text = cli
      ? "设置已保存并通过验证。Codex CLI 下次启动时，新的模型服务就会生效。"
      : "设置已保存并通过验证。重启 Codex 后，新的模型服务就会生效。";
  }
  $("#resultText").textContent = text;
  $("#resultFootnote").textContent = cli
    ? "终端只在点击按钮后打开；已在运行的 Codex CLI 重新启动后才会使用新的设置。"
    : "重启只在点击按钮后执行，尚未发送的对话内容不会被自动处理。";

  $("#launchButton").classList.toggle("hidden", !success);
  $("#launchButton .button-label").textContent = launchLabel();
  const back = $("#resultBackButton");
  back.textContent = success ? "返回修改" : "修正并重试";
  back.className = success ? "secondary-button" : "primary-button";
  $("#progressLog").open = !success;

  const failedStage = failedStageOf(payload);
  if (success) setGuidedStep("verify", { completed: true });
  else setGuidedStep(ownEntry(STAGE_GUIDED_STEP, failedStage?.stage) || "service", { failed: true });

  renderRecoveryStatus(payload);
  renderResultSummary(success, payload);
  setTimeout(() => panel.focus(), 0);
}

function renderRecoveryStatus(payload) {
  const line = $("#resultRecovery");
  const rollback = stageList(payload).find((s) => s.stage === "rollback");
  const outcome = rollback?.status === "restored" || rollback?.status === "failed" ? rollback.status : "none";
  line.dataset.recoveryState = outcome;
  line.className = outcome === "failed" ? "result-recovery failed" : "result-recovery";
  line.classList.toggle("hidden", outcome === "none");
  $("#resultRecoveryText").textContent =
    outcome === "restored"
      ? "本次修改未生效，Helmwise已恢复到操作前状态。"
      : outcome === "failed"
        ? "自动恢复失败。请先复制诊断信息，不要继续修改设置。"
        : "";
}

function addSummaryRow(container, label, value, key = "") {
  const row = document.createElement("div");
  if (key) row.dataset.summaryKey = key;
  const term = document.createElement("dt");
  term.className = "summary-label";
  term.textContent = label;
  const text = isEmpty(value) ? "" : String(value);
  const detail = document.createElement("dd");
  detail.className = "summary-value";
  detail.textContent = text;
  detail.title = text;
  row.append(term, detail);
  container.append(row);
}

function renderResultSummary(success, payload) {
  const container = $("#resultSummary");
  container.replaceChildren();
  if (success) {
    const status = store.status;
    const confirmed = onCodexCliRoad(status) ? "Codex CLI 已确认" : "官方应用已确认";
    addSummaryRow(container, "Codex 应用", status?.app.installed ? confirmed : "安装状态待检查", "app");
    addSummaryRow(container, "模型服务", safeGateway($("#gatewayInput").value.trim()), "router");
    addSummaryRow(container, "模型", $("#modelInput").value, "model");
    const verifiedAt = status?.router?.lastVerifiedAt;
    addSummaryRow(
      container,
      "最近验证",
      isEmpty(verifiedAt) ? "本次验证通过" : formatTimestamp(verifiedAt),
      "last-verified",
    );
    addSummaryRow(
      container,
      "恢复能力",
      status?.config.backupAvailable ? "可恢复到上次设置" : "已记录本次设置备份",
      "recovery",
    );
    return;
  }
  const failed = failedStageOf(payload);
  const summary = isEmpty(payload.summary) ? "" : String(payload.summary);
  addSummaryRow(container, "失败步骤", failed?.label || summary || "开始设置", "failed-stage");
  addSummaryRow(container, "原因", failed?.message || summary || "未知错误", "failure-reason");
  const code = payload.error?.code;
  if (!isEmpty(code)) addSummaryRow(container, "错误代码", code, "error-code");
  // The error's own guidance says what to do; a connection problem is only
  // the case without one.
  const advice = isEmpty(payload.error?.message) ? "修改连接信息后重新验证" : String(payload.error.message);
  addSummaryRow(container, "建议操作", advice, "recommended-action");
}

function showProgressPanel() {
  navigate("setup");
  $("#setupFormPanel").classList.add("hidden");
  $("#resultPanel").classList.add("hidden");
  $("#progressPanel").classList.remove("hidden");
  updateTopbarActions();
}

function closeResult() {
  $("#progressPanel").classList.add("hidden");
  $("#resultPanel").classList.add("hidden");
  $("#setupFormPanel").classList.remove("hidden");
  renderSetupGate(store.status);
}

export function showSetupForm() {
  closeResult();
  navigate("setup");
  updateTopbarActions();
}

// A restore or a disconnection elsewhere makes an earlier run's result
// untrue: the view goes back to its form, wherever the user is.
function onSettingsChanged() {
  if (store.running) return;
  if (!$("#resultPanel").classList.contains("hidden") || !$("#progressPanel").classList.contains("hidden")) {
    closeResult();
    updateTopbarActions();
  }
}

// The progress panel's heading: the run's while it goes on; once it has
// ended, the outcome, with the way back to the result.
function setProgressHeading(finished) {
  $("#progressKicker").textContent = finished ? $("#resultTitle").textContent : "正在设置";
  $("#progressSubtitle").textContent = finished
    ? "本次设置已结束，可在此查看各步骤和技术日志。"
    : "请保持窗口打开，完成前不会打开 Codex。";
  $("#progressResultActions").classList.toggle("hidden", !finished);
}

function showLog() {
  $("#progressLog").open = true;
  setProgressHeading(!store.running && setupState.finishedHandled);
  showProgressPanel();
}

function returnToResult() {
  $("#progressPanel").classList.add("hidden");
  const panel = $("#resultPanel");
  panel.classList.remove("hidden");
  updateTopbarActions();
  setTimeout(() => panel.focus(), 0);
}

// The result's action: the Codex app is restarted to read the new settings;
// the Codex CLI reads them when it starts, so it is only opened, in a new
// terminal, and nothing running is closed.
function launchLabel() {
  return onCodexCliRoad(store.status) ? "打开 Codex" : "重启并打开 Codex";
}

function launchCodex() {
  if (onCodexCliRoad(store.status)) openCodexCli();
  else restartChatGPT();
}

async function openCodexCli() {
  if (!bridge) return;
  await openCodexFrom($("#launchButton"));
}

async function restartChatGPT() {
  if (!bridge) return;
  const accepted = await requestConfirmation({
    title: "重启 Codex？",
    message: "Codex 将关闭后重新打开，以应用新的设置。请先保存尚未发送的内容。",
    confirmLabel: "重启并打开",
  });
  if (!accepted) return;
  const button = $("#launchButton");
  const label = button.querySelector(".button-label");
  await runAction(
    button,
    async () => {
      try {
        await bridge.invoke("restart_chatgpt");
        showToast("Codex 已重新打开");
      } catch (error) {
        showToast(friendlyError(error), true);
      }
    },
    { label, busyText: "正在重启…", idleText: launchLabel },
  );
}

function logText() {
  return $("#logOutput").textContent;
}

async function copyLog() {
  const text = logText();
  if (!text.trim()) {
    showToast("暂无日志");
    return;
  }
  try {
    await navigator.clipboard.writeText(text);
    showToast("日志已复制");
  } catch {
    showToast("复制失败", true);
  }
}

function exportLog() {
  const text = logText();
  if (!text.trim()) {
    showToast("暂无日志");
    return;
  }
  const url = URL.createObjectURL(new Blob([text], { type: "text/plain;charset=utf-8" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = `helmwise-${new Date().toISOString().replace(/[:.]/g, "-")}.log`;
  document.body.append(link);
  link.click();
  link.remove();
  URL.revokeObjectURL(url);
  showToast("日志已导出");
}

// ---------------------------------------------------------------------------
// The view

function bindSetup() {
  $("#routerForm").addEventListener("submit", applyConfiguration);
  $("#gatewayInput").addEventListener("input", markFormChanged);
  $("#keyInput").addEventListener("input", markFormChanged);
  $("#modelInput").addEventListener("change", onModelChanged);
  $("#testRouterButton").addEventListener("click", () => testRouter({ announce: true }));
  $("#toggleKeyButton").addEventListener("click", toggleKeyVisibility);
  for (const item of $$("#setupStepper [data-guided-step]")) {
    item.addEventListener("click", () => selectGuidedStep(item.dataset.guidedStep));
    item.addEventListener("keydown", (event) => {
      if (event.key !== "Enter" && event.key !== " ") return;
      event.preventDefault();
      selectGuidedStep(item.dataset.guidedStep);
    });
  }
  $("#gotoServiceStepButton").addEventListener("click", () => setGuidedStep("service"));
  $("#platformApplyButton").addEventListener("click", applyPlatformGateway);

  $("#launchButton").addEventListener("click", launchCodex);
  $("#resultBackButton").addEventListener("click", showSetupForm);
  $("#resultDiagnosticButton").addEventListener("click", () => copyDiagnostics(store));
  $("#resultLogButton").addEventListener("click", showLog);
  $("#progressBackButton").addEventListener("click", returnToResult);
  $("#copyLogButton").addEventListener("click", copyLog);
  $("#exportLogButton").addEventListener("click", exportLog);
}

export default {
  id: "setup",
  copy: { title: "模型接入", subtitle: "用Helmwise账号或自己的模型服务接入 Codex" },
  bind(ctx) {
    context = ctx;
    ({ bridge, store, navigate, events } = ctx);
    renderTasks();
    bindSetup();
    bindSignInPanel(ctx);
    if (!bridge) {
      $("#applyButton").disabled = true;
      $("#testRouterButton").disabled = true;
    }
    store.on("status", (status) => {
      renderSetupGate(status);
      if (!store.running) renderTasks();
    });
    if (store.status) renderSetupGate(store.status);
    events.on("settings-changed", onSettingsChanged);
    // A status read refills the form unless it holds edits.
    events.on("status-read", (status) => {
      if (!store.formDirty) hydrateRouterForm(status);
    });
    events.on("installer-stage", applyStage);
    events.on("installer-log", appendLog);
    events.on("installer-finished", (payload) => finishRun(payload ?? {}));
  },
  // The top bar's apply button belongs to the form, not to a run or its result.
  topbar: () =>
    !store.running && $("#progressPanel").classList.contains("hidden") && $("#resultPanel").classList.contains("hidden")
      ? ["#applyButton"]
      : [],
  enter() {
    renderSetupGate(store.status);
    refreshPlatformAccount(context);
  },
  focus(field) {
    if (field === "gateway") focusGatewayField();
  },
  busy: () => Boolean(store?.running),
};
