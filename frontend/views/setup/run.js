// The setup view's run: starting it from the form, its stage rows, its
// progress and technical log as the native side reports them, and its end,
// which hands over to the result.

import { stageList } from "../../diagnosis.js";
import { setIcon } from "../../icons.js";
import { elementsById, errorEnvelope, friendlyError, isEmpty, onCodexCliRoad, showToast } from "../../shared.js";
import { SETUP_STAGES } from "./stages.js";
import {
  chosenService,
  forgetConnectionTest,
  setGuidedStep,
  stepOfStage,
  testRouter,
  testStands,
  usesSavedKey,
} from "./form.js";
import { showResult } from "./result.js";

let bridge = null;
let store = null;
let navigate = () => {};
let events = null;
let state = null;
let updateTopbarActions = () => {};

// The run's elements, found inside the view's root when it is bound.
let el = null;

// The rows the run shows from the start.
const TASKS = SETUP_STAGES.filter((stage) => stage.id !== "rollback");

// The Codex CLI is never installed by the run; the stage only checks for it.
// Until the status says which Codex this is, the row names neither road.
const CLI_PREPARE_WAITING = "检测 Codex CLI，未安装时需先自行安装";

const UNKNOWN_PREPARE_WAITING = "检测 Codex 是否已安装";

function waitingText(task) {
  if (task.id !== "install_chatgpt") return task.waiting;
  if (!store.status) return UNKNOWN_PREPARE_WAITING;
  return onCodexCliRoad(store.status) ? CLI_PREPARE_WAITING : task.waiting;
}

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

// Each row is made once and then only changed: a row redrawn on every event
// would lose its turning icon for a frame each time.
export function renderTasks() {
  if (el.taskList.children.length !== TASKS.length) el.taskList.replaceChildren(...TASKS.map(makeTaskRow));
  TASKS.forEach((task, index) => updateTaskRow(el.taskList.children[index], task));
}

function makeTaskRow(task) {
  const row = document.createElement("li");
  row.dataset.taskId = task.id;
  const icon = document.createElement("span");
  icon.className = "task-icon";
  const copy = document.createElement("div");
  copy.className = "task-copy";
  const label = document.createElement("strong");
  label.className = "task-label";
  label.textContent = task.label;
  const detail = document.createElement("span");
  detail.className = "task-detail";
  copy.append(label, detail);
  const stateLabel = document.createElement("span");
  stateLabel.className = "task-state";
  row.append(icon, copy, stateLabel);
  return row;
}

function updateTaskRow(row, task) {
  const status = normalizedStatus(state.tasks[task.id]);
  row.className = `task-item ${status}`;
  const icon = row.querySelector(".task-icon");
  const iconName = taskIcon(status);
  if (icon.dataset.icon !== iconName) setIcon(icon, iconName);
  icon.classList.toggle("spin", status === "running");
  row.querySelector(".task-detail").textContent = state.messages[task.id] || waitingText(task);
  row.querySelector(".task-state").textContent = taskStatusLabel(status);
}

async function startRun(event) {
  event?.preventDefault();
  if (store.running || !bridge) return;
  if (!testStands() || !chosenService().model) {
    if (!(await testRouter())) return;
    // A second press during the test must not start a second run.
    if (store.running) return;
  }

  store.running = true;
  state.finishedHandled = false;
  state.currentOperationId = "";
  state.finishedOperationId = "";
  state.tasks = {};
  state.messages = {};
  state.lineCount = 0;
  el.logOutput.textContent = "";
  el.logCount.textContent = "0 行";
  renderTasks();
  setGuidedStep("service");
  setProgressHeading(false);
  // No stage has started yet: the header names none, and no earlier run's.
  el.progressTitle.textContent = "正在开始设置…";
  el.progressBar.style.width = "0%";
  el.progressPercent.textContent = "0%";
  showProgressPanel();
  appendLog("Helmwise setup started");

  const { gateway, key, model } = chosenService();
  const useSavedKey = usesSavedKey(gateway, key);
  const options = {
    gateway,
    model,
    key,
    noAuth: !key && !useSavedKey,
    installChatgpt: true,
  };
  let result;
  try {
    result = await bridge.invoke("start_setup", { options });
  } catch (error) {
    // The gate's refusal and the options' check come before the run.
    const stage = errorEnvelope(error)?.stage;
    const untouched = stage === "setup" || stage === "preflight";
    await finishRun({ success: false, summary: friendlyError(error), stages: [] }, { untouched });
    return;
  }
  if (!state.finishedHandled) await finishRun(result ?? {});
}

export function applyStage(stage) {
  if (!stage || isEmpty(stage.stage)) return;
  if (!isEmpty(stage.operationId)) {
    if (state.currentOperationId && state.currentOperationId !== stage.operationId) return;
    state.currentOperationId = stage.operationId;
  }
  const status = normalizedStatus(stage.status);
  state.tasks[stage.stage] = status;
  state.messages[stage.stage] = isEmpty(stage.message) ? "" : String(stage.message);
  renderTasks();

  const current = Number(stage.current) || 0;
  const total = Number(stage.total) || 0;
  const percent = total > 0 ? Math.round((current / total) * 100) : 0;
  el.progressBar.style.width = `${percent}%`;
  el.progressPercent.textContent = `${percent}%`;
  el.progressTitle.textContent = `${stage.label ?? ""}${status === "failed" ? "未完成" : ""}`;
  setGuidedStep(stepOfStage(stage.stage), { failed: status === "failed" });
}

// Lines arrive redacted by the native side; bearer tokens and key or token
// query values are masked once more before they are shown or exported.
function maskLogLine(text) {
  return text.replace(/bearer\s+\S+/gi, "Bearer [redacted]").replace(/([?&](?:token|key)=)[^&\s]*/gi, "$1[redacted]");
}

export function appendLog(line) {
  let text = maskLogLine(isEmpty(line) ? "" : String(line));
  if (!text.endsWith("\n")) text += "\n";
  const output = el.logOutput;
  output.append(text);
  state.lineCount += 1;
  el.logCount.textContent = `${state.lineCount} 行`;
  output.scrollTop = output.scrollHeight;
}

export async function finishRun(payload, { untouched = false } = {}) {
  const result = payload !== null && typeof payload === "object" ? payload : {};
  if (!isEmpty(result.operationId)) {
    if (state.currentOperationId && state.currentOperationId !== result.operationId) return;
    if (state.finishedOperationId === result.operationId) return;
    state.currentOperationId = result.operationId;
    state.finishedOperationId = result.operationId;
  }
  if (state.finishedHandled) return;
  state.finishedHandled = true;
  store.running = false;
  store.lastResultPayload = result;
  store.lastErrorEnvelope = result.error ?? null;
  for (const stage of stageList(result)) {
    if (isEmpty(stage.stage)) continue;
    state.tasks[stage.stage] = normalizedStatus(stage.status);
    state.messages[stage.stage] = isEmpty(stage.message) ? "" : String(stage.message);
  }
  renderTasks();
  if (!result.success) forgetConnectionTest(result);
  // The run has ended; until the status after it is read, the header says so.
  el.progressKicker.textContent = "设置已结束";
  el.progressTitle.textContent = "正在读取最新状态…";
  await events.emit("refresh-status");
  showResult(result, { untouched });
}

function showProgressPanel() {
  navigate("setup");
  el.setupFormPanel.classList.add("hidden");
  el.resultPanel.classList.add("hidden");
  el.progressPanel.classList.remove("hidden");
  updateTopbarActions();
}

// The progress panel's heading: the run's while it goes on; once it has
// ended, the outcome, with the way back to the result.
function setProgressHeading(finished) {
  el.progressKicker.textContent = finished ? el.resultTitle.textContent : "正在设置";
  el.progressSubtitle.textContent = finished
    ? "本次设置已结束，可在此查看各步骤和技术日志。"
    : "请保持窗口打开，完成前不会打开 Codex。";
  el.progressResultActions.classList.toggle("hidden", !finished);
}

function showLog() {
  el.progressLog.open = true;
  setProgressHeading(!store.running && state.finishedHandled);
  showProgressPanel();
}

function returnToResult() {
  el.progressPanel.classList.add("hidden");
  const panel = el.resultPanel;
  panel.classList.remove("hidden");
  updateTopbarActions();
  setTimeout(() => panel.focus(), 0);
}

function logText() {
  return el.logOutput.textContent;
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

// The form's submission starts the run; the result's log button and the
// progress panel's way back move between the two.
export function bindRun(context) {
  el = elementsById(context.root, [
    "taskList",
    "logOutput",
    "logCount",
    "progressBar",
    "progressPercent",
    "progressTitle",
    "setupFormPanel",
    "resultPanel",
    "progressPanel",
    "progressKicker",
    "resultTitle",
    "progressSubtitle",
    "progressResultActions",
    "progressLog",
    "routerForm",
    "resultLogButton",
    "progressBackButton",
    "copyLogButton",
    "exportLogButton",
  ]);
  ({ bridge, store, navigate, events, state, updateTopbarActions } = context);
  el.routerForm.addEventListener("submit", startRun);
  el.resultLogButton.addEventListener("click", showLog);
  el.progressBackButton.addEventListener("click", returnToResult);
  el.copyLogButton.addEventListener("click", copyLog);
  el.exportLogButton.addEventListener("click", exportLog);
}
