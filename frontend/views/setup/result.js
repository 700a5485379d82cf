// The setup view's result: the outcome of a run, its recovery and summary,
// and the way on, restarting or opening Codex.

import { copyDiagnostics, failedStageOf, safeGateway, stageList } from "../../diagnosis.js";
import { setIcon } from "../../icons.js";
import {
  elementsById,
  formatTimestamp,
  friendlyError,
  isEmpty,
  onCodexCliRoad,
  openCodexFrom,
  requestConfirmation,
  runAction,
  showToast,
} from "../../shared.js";
import { chosenService, setGuidedStep, showSetupForm, stepOfStage } from "./form.js";

let bridge = null;
let store = null;
let updateTopbarActions = () => {};

// The result's elements, found inside the view's root when it is bound.
let el = null;

// `untouched`: the run was refused before it started, so it changed nothing.
export function showResult(payload, { untouched = false } = {}) {
  el.setupFormPanel.classList.add("hidden");
  el.progressPanel.classList.add("hidden");
  const panel = el.resultPanel;
  panel.classList.remove("hidden");
  updateTopbarActions();

  const success = Boolean(payload.success);
  const mark = el.resultMark;
  mark.className = success ? "result-mark" : "result-mark error";
  setIcon(mark.querySelector("[data-icon]"), success ? "check" : "alert");
  el.resultTitle.textContent = success ? "设置完成" : "设置未完成";
  const cli = onCodexCliRoad(store.status);
  let text = `${isEmpty(payload.summary) ? "请根据失败步骤修正后重试。" : payload.summary}，日志中没有保存密钥明文。`;
  if (success) {
    text = cli
      ? "设置已保存并通过验证。Codex CLI 下次启动时，新的模型服务就会生效。"
      : "设置已保存并通过验证。重启 Codex 后，新的模型服务就会生效。";
  }
  el.resultText.textContent = text;
  el.resultFootnote.textContent = cli
    ? "终端只在点击按钮后打开；已在运行的 Codex CLI 重新启动后才会使用新的设置。"
    : "重启只在点击按钮后执行，尚未发送的对话内容不会被自动处理。";
  // The CLI's footnote speaks of new settings: a failed run saved none.
  el.resultFootnote.classList.toggle("hidden", cli && !success);

  el.launchButton.classList.toggle("hidden", !success);
  el.launchButton.querySelector(".button-label").textContent = launchLabel();
  const back = el.resultBackButton;
  back.textContent = success ? "返回修改" : "修正并重试";
  back.className = success ? "secondary-button" : "primary-button";
  el.progressLog.open = !success;

  const failedStage = failedStageOf(payload);
  if (success) setGuidedStep("verify", { completed: true });
  else setGuidedStep(stepOfStage(failedStage?.stage), { failed: true });

  renderRecoveryStatus(payload, !success && (untouched || settingsKept(payload)));
  renderResultSummary(success, payload);
  setTimeout(() => panel.focus(), 0);
}

const SETTINGS_KEPT = "原来的 Codex 设置没有改动，仍然有效。";

// Codex's settings are as they were when the run never reached the stage
// that opens the transaction over them, or when its rollback restored them.
function settingsKept(payload) {
  const stages = stageList(payload);
  const rollback = stages.find((s) => s.stage === "rollback");
  if (rollback) return rollback.status === "restored";
  const saving = stages.find((s) => s.stage === "configure_codex");
  return !saving || !["running", "complete", "failed"].includes(saving.status);
}

function renderRecoveryStatus(payload, kept) {
  const line = el.resultRecovery;
  const rollback = stageList(payload).find((s) => s.stage === "rollback");
  let outcome = rollback?.status === "restored" || rollback?.status === "failed" ? rollback.status : "none";
  if (outcome === "none" && kept) outcome = "unchanged";
  line.dataset.recoveryState = outcome;
  line.className = outcome === "failed" ? "result-recovery failed" : "result-recovery";
  line.classList.toggle("hidden", outcome === "none");
  el.resultRecoveryText.textContent =
    outcome === "restored"
      ? `本次修改未生效，Helmwise已恢复到操作前状态。${SETTINGS_KEPT}`
      : outcome === "failed"
        ? "自动恢复失败。请先复制诊断信息，不要继续修改设置。"
        : outcome === "unchanged"
          ? SETTINGS_KEPT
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
  const container = el.resultSummary;
  container.replaceChildren();
  if (success) {
    const status = store.status;
    const cli = onCodexCliRoad(status);
    const confirmed = cli ? "Codex CLI 已确认" : "官方应用已确认";
    addSummaryRow(
      container,
      cli ? "Codex CLI" : "Codex 应用",
      status?.app.installed ? confirmed : "安装状态待检查",
      "app",
    );
    addSummaryRow(container, "模型服务", safeGateway(chosenService().gateway), "router");
    addSummaryRow(container, "模型", chosenService().model, "model");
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
  const reason = failed?.message || summary || "未知错误";
  addSummaryRow(container, "失败步骤", failed?.label || summary || "开始设置", "failed-stage");
  addSummaryRow(container, "原因", reason, "failure-reason");
  const code = payload.error?.code;
  if (!isEmpty(code)) addSummaryRow(container, "错误代码", code, "error-code");
  // The error's own guidance says what to do; a connection problem is only
  // the case without one. A reason that already says it is not said twice.
  const advice = isEmpty(payload.error?.message) ? "修改连接信息后重新验证" : String(payload.error.message);
  if (!String(reason).includes(advice)) addSummaryRow(container, "建议操作", advice, "recommended-action");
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
  await openCodexFrom(el.launchButton);
}

async function restartChatGPT() {
  if (!bridge) return;
  const accepted = await requestConfirmation({
    title: "重启 Codex？",
    message: "Codex 将关闭后重新打开，以应用新的设置。请先保存尚未发送的内容。",
    confirmLabel: "重启并打开",
  });
  if (!accepted) return;
  const button = el.launchButton;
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

export function bindResult(context) {
  el = elementsById(context.root, [
    "setupFormPanel",
    "progressPanel",
    "resultPanel",
    "resultMark",
    "resultTitle",
    "resultText",
    "resultFootnote",
    "launchButton",
    "resultBackButton",
    "progressLog",
    "resultRecovery",
    "resultRecoveryText",
    "resultSummary",
    "resultDiagnosticButton",
  ]);
  ({ bridge, store, updateTopbarActions } = context);
  el.launchButton.addEventListener("click", launchCodex);
  el.resultBackButton.addEventListener("click", showSetupForm);
  el.resultDiagnosticButton.addEventListener("click", () => copyDiagnostics(store));
}
