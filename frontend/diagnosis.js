// The diagnosis text: what a copy of the diagnosis carries, with personal
// paths and secrets masked, and the failed stage of a setup run's result.

import { formatArchitecture, isEmpty, showToast } from "./shared.js";

export function stageList(payload) {
  return Array.isArray(payload?.stages) ? payload.stages.filter((s) => s && typeof s === "object") : [];
}

export function failedStageOf(payload) {
  const stages = stageList(payload);
  return (
    stages.find((s) => s.stage === "rollback" && s.status === "failed") ||
    stages.find((s) => s.status === "failed") ||
    null
  );
}

// Masks personal paths and secrets in texts that leave the machine with a copy.
export function redactDiagnosticText(value) {
  if (isEmpty(value)) return "";
  return String(value)
    .replace(/[a-z]:\\users\\[^\\\s)]+/gi, "%USERPROFILE%")
    .replace(/\/Users\/[^/\s)]+/g, "~")
    .replace(/\/home\/[^/\s)]+/g, "~")
    .replace(/((?:api[_-]?key|access[_-]?token|token|key)=)[^&\s]*/gi, "$1<redacted>")
    .replace(/(bearer )\S+/gi, "$1<redacted>");
}

const SECRET_QUERY_PARAMETERS = ["key", "token", "api_key", "apikey", "access_token"];

export function safeGateway(gateway) {
  if (isEmpty(gateway)) return "";
  const text = String(gateway);
  let url;
  try {
    url = new URL(text);
  } catch {
    return redactDiagnosticText(text);
  }
  url.username = "";
  url.password = "";
  for (const name of SECRET_QUERY_PARAMETERS) {
    if (url.searchParams.has(name)) url.searchParams.set(name, "REDACTED");
  }
  let written = url.toString();
  if (written.endsWith("/") && !text.endsWith("/")) written = written.slice(0, -1);
  return written;
}

// The home folder wherever it lives: the settings path is always
// <home>/.codex/config.toml, so the text before that tail is the home. It is
// masked where it stands as a whole path (not inside a longer name).
const SETTINGS_TAIL = /[\\/]\.codex[\\/]config\.toml$/;

function homeMask(configPath) {
  const path = isEmpty(configPath) ? "" : String(configPath);
  const tail = SETTINGS_TAIL.exec(path);
  const home = tail ? path.slice(0, tail.index) : "";
  if (home.length < 2) return (text) => text;
  const placeholder = /^[a-z]:\\/i.test(home) ? "%USERPROFILE%" : "~";
  const escaped = home.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const pattern = new RegExp(`(?<![\\w.~/\\\\-])${escaped}(?![\\w.-])`, "g");
  return (text) => text.replace(pattern, placeholder);
}

// The build's version (filled in when the page is built in), the one the
// sidebar shows at load.
const BUILD_VERSION = "@HELMWISE_VERSION@";

function diagnosticLines(store) {
  const status = store.status;
  const { app, config, router } = status;
  const mask = homeMask(config.path);
  const redact = (value) => redactDiagnosticText(mask(isEmpty(value) ? "" : String(value)));
  const lines = [
    `Helmwise: ${store.helmwiseUpdate?.currentVersion || BUILD_VERSION}`,
    `Status schema: ${status.schemaVersion ?? "legacy"}`,
    `Platform: ${status.platform ?? ""} ${formatArchitecture(status.architecture)}`,
    `Overall: ${status.overall || "action_required"}`,
    `Codex app: state=${app.state} trusted=${app.trusted} source=${app.source || "unknown"} (${redact(app.detail)})`,
    `Codex config: ${config.state || (config.present ? "valid" : "missing")}`,
    `Config source: ${config.effectiveSource || "unknown"}`,
    `Router: ${router.state || (router.reachable ? "reachable" : "unreachable")} (${redact(router.detail)})`,
    `Gateway: ${router.gateway ? safeGateway(router.gateway) : "not configured"}`,
    `Model: ${router.model ? redact(router.model) : "not configured"}`,
    `Last verified: ${router.lastVerifiedAt || "not verified"}`,
    `Config path: ${redact(config.path)}`,
    `Config backup: ${config.backupAvailable ? "available" : "missing"}`,
    `Last transaction: ${config.lastTransactionId || "none"}`,
    `Recommended action: ${status.recommendedAction?.id || "none"}`,
    "Appearance: light",
  ];
  const failed = failedStageOf(store.lastResultPayload);
  if (failed) {
    lines.push(`Last failed stage: ${failed.stage}`);
    lines.push(`Last failure: ${redact(failed.message || store.lastResultPayload.summary || "unknown")}`);
  }
  return lines.map(mask);
}

// The diagnosis copy of the help view and of a setup run's result.
export async function copyDiagnostics(store) {
  if (!store.status) {
    showToast("请先运行诊断", true);
    return;
  }
  try {
    await navigator.clipboard.writeText(diagnosticLines(store).join("\n"));
    showToast("诊断信息已复制");
  } catch {
    showToast("复制失败", true);
  }
}
