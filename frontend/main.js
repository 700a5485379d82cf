// The page's frame: navigation, top bar, toast, confirmation dialog, failure
// texts and formatting shared by every view, the start-up sequence, and the
// first reads of each view.
//
// Everything that comes from the native side or the outside world is put into
// the page as text (textContent, or escapeHtml where markup is built); only the
// page's own constant drawings are inserted as markup.

// Taken once: the framework defines it before this script runs.
const bridge = window.__HELMWISE__;
const hasBridge = Boolean(
  bridge && typeof bridge.invoke === "function" && typeof bridge.listen === "function",
);

const state = {
  status: null,
  running: false,
  installingApp: false,
  lifecycleRunning: "",
  lifecycleStatus: null,
  currentView: "overview",
  tasks: {},
  messages: {},
  models: [],
  modelModalities: {},
  modelPrices: {},
  rechargeTiers: { tiersCents: [1000, 5000, 10000, 50000], minCents: 1000, creditsPerYuan: 100 },
  testedGateway: "",
  testedWithKeyState: "",
  formDirty: false,
  keyVisible: false,
  lineCount: 0,
  finishedHandled: false,
  currentOperationId: "",
  finishedOperationId: "",
  selectedAppearance: "official",
  customThemeReady: false,
  appearanceSupported: true,
  appearanceRequestId: 0,
  presets: [],
  presetsLoading: false,
  gallery: [],
  galleryState: "idle",
  galleryError: "",
  confirmResolver: null,
  confirmReturnFocus: null,
  platformAccount: null,
  platformBusy: false,
  lastAutoRefresh: 0,
  lastResultPayload: null,
  lastErrorEnvelope: null,
  repairPlan: null,
  repairRequestId: 0,
  repairing: false,
  account: null,
  accountBusy: false,
  helmwiseUpdate: null,
  helmwiseUpdateBusy: false,
  helmwiseUpdateHealthConfirmed: false,
  helmwiseUpdateAutoTimer: 0,
};

const VIEW_COPY = {
  overview: { title: "开始使用", subtitle: "接入模型服务，或查看当前状态" },
  setup: { title: "模型接入", subtitle: "用Helmwise账号或自己的模型服务接入 Codex" },
  invite: { title: "邀请有礼", subtitle: "邀请好友注册，好友充值你获得佣金返利" },
  platform: { title: "Helmwise账号", subtitle: "管理 Kestrove 账号资料与套餐" },
  account: { title: "本机 Codex", subtitle: "Codex 账号配额与本地数据一览" },
  appearance: { title: "主题换肤", subtitle: "切换 Codex 工作界面与自定义背景" },
  diagnostics: { title: "帮助与诊断", subtitle: "检查环境，或导出已隐去隐私信息的诊断结果" },
};

const ACCOUNT_VIEWS = ["platform", "account"];

const FOCUS_REFRESH_INTERVAL_MS = 10000;
const TOAST_DURATION_MS = 3000;
const UPDATE_AUTO_CHECK_DELAY_MS = 2500;

// Outline drawings in a 24 x 24 box, stroked in the current text colour.
function outline(body, strokeWidth = 2) {
  return (
    `<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="${strokeWidth}" ` +
    `stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">${body}</svg>`
  );
}

const ICONS = {
  activity: outline('<polyline points="3 12 7 12 10 5 14 19 17 12 21 12"/>'),
  alert: outline(
    '<path d="M10.3 4.6 2.9 17.5A2 2 0 0 0 4.6 20.5h14.8a2 2 0 0 0 1.7-3L13.7 4.6a2 2 0 0 0-3.4 0z"/>' +
      '<line x1="12" y1="9.5" x2="12" y2="13.5"/><line x1="12" y1="17" x2="12.01" y2="17"/>',
  ),
  arrowLeft: outline('<line x1="19" y1="12" x2="5" y2="12"/><polyline points="11 6 5 12 11 18"/>'),
  appWindow: outline(
    '<rect x="3" y="4" width="18" height="16" rx="2.5"/><line x1="3" y1="9" x2="21" y2="9"/>' +
      '<line x1="6.5" y1="6.5" x2="6.51" y2="6.5"/><line x1="9.5" y1="6.5" x2="9.51" y2="6.5"/>',
  ),
  arrowRight: outline('<line x1="5" y1="12" x2="19" y2="12"/><polyline points="13 6 19 12 13 18"/>'),
  check: outline('<polyline points="5 12.5 10 17.5 19 7"/>', 2.3),
  chevronDown: outline('<polyline points="6 9 12 15 18 9"/>'),
  circle: outline('<circle cx="12" cy="12" r="8.5"/>'),
  copy: outline(
    '<rect x="8.5" y="8.5" width="12" height="12" rx="2"/>' +
      '<path d="M15.5 8.5V5.5a2 2 0 0 0-2-2h-8a2 2 0 0 0-2 2v8a2 2 0 0 0 2 2h3"/>',
  ),
  cpu: outline(
    '<rect x="6" y="6" width="12" height="12" rx="2"/><rect x="9.5" y="9.5" width="5" height="5" rx="0.5"/>' +
      '<path d="M9.5 2.5V6M14.5 2.5V6M9.5 18v3.5M14.5 18v3.5M2.5 9.5H6M2.5 14.5H6M18 9.5h3.5M18 14.5h3.5"/>',
  ),
  download: outline(
    '<path d="M4 15v3a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-3"/><polyline points="7.5 10.5 12 15 16.5 10.5"/>' +
      '<line x1="12" y1="4" x2="12" y2="15"/>',
  ),
  externalLink: outline(
    '<path d="M18 13.5V18a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h4.5"/>' +
      '<polyline points="14.5 3.5 20.5 3.5 20.5 9.5"/><line x1="11" y1="13" x2="20.5" y2="3.5"/>',
  ),
  eye: outline(
    '<path d="M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z"/><circle cx="12" cy="12" r="3"/>',
  ),
  eyeOff: outline(
    '<path d="M9.8 5.8A9.4 9.4 0 0 1 12 5.5c6 0 9.5 6.5 9.5 6.5a16.4 16.4 0 0 1-2.7 3.5"/>' +
      '<path d="M6.6 6.8C4 8.6 2.5 12 2.5 12S6 18.5 12 18.5a9 9 0 0 0 4.6-1.3"/>' +
      '<path d="M9.9 9.9a3 3 0 0 0 4.2 4.2"/><line x1="3" y1="3" x2="21" y2="21"/>',
  ),
  fileCheck: outline(
    '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><polyline points="14 3 14 8 19 8"/>' +
      '<polyline points="9 14.5 11 16.5 15 12.5"/>',
  ),
  home: outline('<path d="M4 10.5 12 4l8 6.5V19a1 1 0 0 1-1 1h-4.5v-6h-5v6H5a1 1 0 0 1-1-1z"/>'),
  image: outline(
    '<rect x="3" y="4" width="18" height="16" rx="2.5"/><circle cx="8.5" cy="9.5" r="1.6"/>' +
      '<polyline points="21 15.5 16 10.5 5.5 20"/>',
  ),
  info: outline(
    '<circle cx="12" cy="12" r="9"/><line x1="12" y1="11" x2="12" y2="16.5"/><line x1="12" y1="7.5" x2="12.01" y2="7.5"/>',
  ),
  key: outline(
    '<circle cx="7.5" cy="15.5" r="4"/><line x1="10.4" y1="12.6" x2="20" y2="3"/>' +
      '<line x1="15.5" y1="7.5" x2="18.5" y2="10.5"/><line x1="18" y1="5" x2="20.5" y2="7.5"/>',
  ),
  link: outline(
    '<path d="M10 14a4 4 0 0 0 5.7 0l3.1-3.1a4 4 0 0 0-5.7-5.7l-1.4 1.4"/>' +
      '<path d="M14 10a4 4 0 0 0-5.7 0l-3.1 3.1a4 4 0 0 0 5.7 5.7l1.4-1.4"/>',
  ),
  loader: outline('<path d="M12 3a9 9 0 1 0 9 9"/>'),
  palette: outline(
    '<path d="M12 3a9 9 0 0 0 0 18c1.1 0 1.8-.8 1.8-1.7 0-.5-.2-.9-.5-1.2s-.5-.7-.5-1.2c0-.9.8-1.7 1.7-1.7H16a5 5 0 0 0 5-5c0-3.9-4-7.2-9-7.2z"/>' +
      '<circle cx="7.5" cy="11.5" r="0.6"/><circle cx="10" cy="7.5" r="0.6"/><circle cx="15" cy="7.8" r="0.6"/>',
  ),
  plug: outline(
    '<line x1="9" y1="3" x2="9" y2="7.5"/><line x1="15" y1="3" x2="15" y2="7.5"/>' +
      '<path d="M6 7.5h12v3.5a6 6 0 0 1-12 0z"/><line x1="12" y1="17" x2="12" y2="21"/>',
  ),
  refresh: outline(
    '<path d="M20 11a8 8 0 0 0-14.4-4.6L4 8.5"/><polyline points="4 3.5 4 8.5 9 8.5"/>' +
      '<path d="M4 13a8 8 0 0 0 14.4 4.6l1.6-2.1"/><polyline points="20 20.5 20 15.5 15 15.5"/>',
  ),
  rotateCcw: outline('<path d="M4 12a8 8 0 1 0 2.4-5.7L4 8.5"/><polyline points="4 3.5 4 8.5 9 8.5"/>'),
  route: outline(
    '<circle cx="5.5" cy="18.5" r="2.5"/><circle cx="18.5" cy="5.5" r="2.5"/>' +
      '<path d="M8 18.5h8a3.25 3.25 0 0 0 0-6.5H8a3.25 3.25 0 0 1 0-6.5h8"/>',
  ),
  shield: outline('<path d="M12 3 5 6v5.5c0 4.3 2.9 7.9 7 9.5 4.1-1.6 7-5.2 7-9.5V6z"/>'),
  shieldCheck: outline(
    '<path d="M12 3 5 6v5.5c0 4.3 2.9 7.9 7 9.5 4.1-1.6 7-5.2 7-9.5V6z"/><polyline points="9 12 11.2 14.2 15.5 9.8"/>',
  ),
  terminal: outline('<polyline points="5 7 10 12 5 17"/><line x1="12.5" y1="17" x2="19" y2="17"/>'),
  unplug: outline(
    '<path d="M6.3 11.3 12.7 17.7l-1.6 1.6a4.5 4.5 0 0 1-6.4-6.4z"/><line x1="2.5" y1="21.5" x2="4.7" y2="19.3"/>' +
      '<path d="M17.7 12.7 11.3 6.3l1.6-1.6a4.5 4.5 0 0 1 6.4 6.4z"/><line x1="21.5" y1="2.5" x2="19.3" y2="4.7"/>' +
      '<line x1="8.5" y1="3" x2="9.2" y2="5"/><line x1="3" y1="8.5" x2="5" y2="9.2"/>',
  ),
  user: outline('<circle cx="12" cy="8" r="4"/><path d="M4.5 20.5a7.5 7.5 0 0 1 15 0"/>'),
  users: outline(
    '<circle cx="9" cy="8" r="3.5"/><path d="M2.5 20a6.5 6.5 0 0 1 13 0"/>' +
      '<path d="M16 4.7a3.5 3.5 0 0 1 0 6.6"/><path d="M18 14.2a6.5 6.5 0 0 1 3.5 5.8"/>',
  ),
  cloud: outline('<path d="M7 19h10.5a4.5 4.5 0 0 0 .7-8.9A6.5 6.5 0 0 0 5.7 11 4 4 0 0 0 7 19z"/>'),
  gift: outline(
    '<rect x="3.5" y="8" width="17" height="4" rx="1"/><path d="M5 12v7a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1v-7"/>' +
      '<line x1="12" y1="8" x2="12" y2="20"/>' +
      '<path d="M12 8c-1.6-3.6-5.4-3.8-5-1.3.2 1 1.8 1.3 5 1.3zM12 8c1.6-3.6 5.4-3.8 5-1.3-.2 1-1.8 1.3-5 1.3z"/>',
  ),
  trash: outline(
    '<line x1="4" y1="7" x2="20" y2="7"/><path d="M9 7V4.5h6V7"/><path d="M6 7l1 13h10l1-13"/>' +
      '<line x1="10" y1="11" x2="10" y2="16"/><line x1="14" y1="11" x2="14" y2="16"/>',
  ),
};

const TASKS = [
  { id: "preflight", label: "检查本机环境", waiting: "检查系统环境和安装条件" },
  { id: "install_chatgpt", label: "准备 Codex", waiting: "检测官方应用，缺失时通过 Microsoft Store 安装" },
  { id: "validate_router", label: "读取可用模型", waiting: "连接服务并获取模型列表" },
  { id: "validate_router_response", label: "验证模型可用", waiting: "发送一次测试请求，确认模型能正常回复" },
  { id: "configure_codex", label: "保存 Codex 设置", waiting: "加密保存密钥，并更新 Codex 配置文件" },
  { id: "verify", label: "最终检查", waiting: "再次检查应用、设置和模型服务" },
];

const PLATFORM_PLAN_LABELS = { free: "免费版", plus: "Plus", pro: "Pro" };

const ACCOUNT_LOGIN_LABELS = {
  chatgpt: { label: "已登录", kind: "success" },
  api_key: { label: "API Key 登录", kind: "neutral" },
  not_logged_in: { label: "未登录", kind: "warning" },
};

const REPAIR_STATES = {
  action_available: { label: "可自动修复", kind: "warning" },
  manual_required: { label: "需人工处理", kind: "warning" },
  not_needed: { label: "无需修复", kind: "success" },
};

const UPDATE_PHASES = {
  not_configured: { badge: "未启用", kind: "neutral", detail: (s) => `当前版本 ${s.currentVersion ?? ""}；此构建没有受信任的更新服务。` },
  idle: { badge: "未检查", kind: "neutral", detail: (s) => `当前版本 ${s.currentVersion ?? ""}，可检查是否有新版本。` },
  checking: { badge: "检查中", kind: "pending", detail: () => "正在连接受信任的更新服务。" },
  up_to_date: { badge: "已是最新", kind: "success", detail: (s) => `当前版本 ${s.currentVersion ?? ""} 已是此通道的最新版本。` },
  available: { badge: "有新版本", kind: "warning", detail: (s) => `可更新到 ${s.availableVersion || "新版本"}，下载后会验证更新签名。` },
  downloading: { badge: "下载中", kind: "pending", detail: (s) => `正在下载 ${s.availableVersion || "Helmwise更新"}。` },
  ready_to_install: { badge: "已验证", kind: "success", detail: (s) => `${s.availableVersion || "Helmwise更新"} 已下载并通过签名验证。` },
  installing: { badge: "安装中", kind: "pending", detail: () => "正在启动系统安装程序，Helmwise即将关闭。" },
  restart_required: { badge: "等待重启", kind: "warning", detail: () => "更新已安装，正在重新启动Helmwise。" },
  failed: { badge: "未完成", kind: "error", detail: (s) => s.blockerMessage || "更新操作未能完成，当前版本保持不变。" },
};
const UPDATE_PHASE_UNKNOWN = { badge: "未知", kind: "neutral", detail: () => "更新状态无法识别。" };

// ---------------------------------------------------------------------------
// Elements

const $ = (selector) => document.querySelector(selector);
const $$ = (selector) => Array.from(document.querySelectorAll(selector));

function iconMarkup(name) {
  return Object.hasOwn(ICONS, name) ? ICONS[name] : "";
}

function hydrateIcons() {
  for (const element of $$("[data-icon]")) element.innerHTML = iconMarkup(element.dataset.icon);
}

function setIcon(element, name) {
  element.dataset.icon = name;
  element.innerHTML = iconMarkup(name);
}

function setBadge(element, label, kind) {
  element.textContent = label;
  element.className = `status-badge ${kind}`;
}

function escapeHtml(value) {
  if (value === null || value === undefined) return "";
  return String(value).replace(/[&<>"']/g, (character) => `&#${character.charCodeAt(0)};`);
}

// ---------------------------------------------------------------------------
// Formatting

function isEmpty(value) {
  return value === null || value === undefined || value === "";
}

function formatBytes(value) {
  const bytes = Number(value ?? 0) || 0;
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
}

function formatTokenCount(value) {
  const count = typeof value === "number" && Number.isFinite(value) ? value : 0;
  if (count >= 1000000) return `${(count / 1000000).toFixed(2)}M`;
  if (count >= 1000) return `${(count / 1000).toFixed(1)}K`;
  return String(count);
}

function formatPlatformAmount(cents) {
  const amount = typeof cents === "number" && Number.isFinite(cents) ? cents : 0;
  return `¥${(amount / 100).toFixed(2)}`;
}

function parseDate(value) {
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? null : date;
}

function formatTimestamp(value) {
  if (isEmpty(value)) return "";
  const date = parseDate(value);
  if (!date) return String(value);
  return date.toLocaleString("zh-CN", {
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
    hourCycle: "h23",
  });
}

function formatAccountTime(iso) {
  if (isEmpty(iso)) return "未知";
  const date = parseDate(iso);
  if (!date) return String(iso);
  return date.toLocaleString("zh-CN", { hourCycle: "h23" });
}

function formatArchitecture(architecture) {
  const text = isEmpty(architecture) ? "" : String(architecture);
  if (text === "aarch64" || text === "arm64") return "ARM64";
  if (text === "x86_64" || text === "x64") return "x64";
  return text || "未知架构";
}

// ---------------------------------------------------------------------------
// Failure texts

function isErrorObject(value) {
  return (
    value !== null &&
    typeof value === "object" &&
    !isEmpty(value.code) &&
    !isEmpty(value.schemaVersion)
  );
}

function errorEnvelope(error) {
  if (isErrorObject(error)) return error;
  const message = error !== null && typeof error === "object" ? error.message : undefined;
  if (isErrorObject(message)) return message;
  const text = typeof error === "string" ? error : typeof message === "string" ? message : null;
  if (text === null) return null;
  try {
    const parsed = JSON.parse(text);
    return isErrorObject(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

function errorCode(error) {
  return errorEnvelope(error)?.code || "LEGACY_UNCLASSIFIED";
}

function friendlyError(error) {
  const envelope = errorEnvelope(error);
  if (envelope) {
    const title = isEmpty(envelope.title) ? "" : String(envelope.title);
    const message = isEmpty(envelope.message) ? "" : String(envelope.message);
    if (title && message && title !== message) return `${title}：${message}`;
    return message || title || `操作未完成（${envelope.code}）`;
  }
  let text;
  const message = error !== null && typeof error === "object" ? error.message : undefined;
  if (!isEmpty(message)) text = String(message);
  else if (!isEmpty(error)) text = String(error);
  else text = "未知错误";
  return text
    .replace(/^error:\s*/i, "")
    .replace(/Transport\([^)]*\)/g, "连接失败")
    .replace(/bearer \S+/gi, "Bearer [redacted]");
}

// ---------------------------------------------------------------------------
// Toast and confirmation

let toastTimer = 0;

function showToast(message, error = false) {
  const toast = $("#actionToast");
  toast.textContent = isEmpty(message) ? "" : String(message);
  toast.className = error ? "action-toast error" : "action-toast";
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toast.textContent = "";
  }, TOAST_DURATION_MS);
}

function requestConfirmation({ title, message, confirmLabel = "确认", danger = false } = {}) {
  // A confirmation that replaces an open one hands the focus back to where the
  // first one was opened from, not to the dialog's own button.
  const returnFocus = state.confirmResolver ? state.confirmReturnFocus : document.activeElement;
  if (state.confirmResolver) closeConfirmation(false);
  state.confirmReturnFocus = returnFocus;

  $("#confirmTitle").textContent = isEmpty(title) ? "确认操作" : String(title);
  $("#confirmMessage").textContent = isEmpty(message) ? "" : String(message);
  const accept = $("#confirmAcceptButton");
  accept.textContent = confirmLabel;
  accept.classList.toggle("danger", Boolean(danger));
  $("#confirmIcon").classList.toggle("danger", Boolean(danger));
  const overlay = $("#confirmOverlay");
  overlay.classList.remove("hidden");
  setTimeout(() => {
    if (!overlay.classList.contains("hidden")) accept.focus();
  }, 0);
  return new Promise((resolve) => {
    state.confirmResolver = resolve;
  });
}

function closeConfirmation(accepted) {
  const resolve = state.confirmResolver;
  const returnFocus = state.confirmReturnFocus;
  state.confirmResolver = null;
  state.confirmReturnFocus = null;
  $("#confirmOverlay").classList.add("hidden");
  if (resolve) resolve(Boolean(accepted));
  setTimeout(() => {
    if (returnFocus && returnFocus.isConnected && typeof returnFocus.focus === "function") {
      returnFocus.focus();
    }
  }, 0);
}

// ---------------------------------------------------------------------------
// Navigation, top bar, busy state

function isAccountView(view) {
  return ACCOUNT_VIEWS.includes(view);
}

function setAccountNavOpen(open) {
  $("#accountNavGroup").classList.toggle("open", open);
  $("#accountNavToggle").setAttribute("aria-expanded", open ? "true" : "false");
}

function toggleAccountNav() {
  const opening = !$("#accountNavGroup").classList.contains("open");
  setAccountNavOpen(opening);
  if (opening && !isAccountView(state.currentView)) navigate("platform");
}

function navigate(view) {
  if (state.running && view !== "setup") return;
  if (!Object.hasOwn(VIEW_COPY, view)) return;
  state.currentView = view;
  for (const entry of $$(".sidebar [data-view]")) {
    entry.classList.toggle("active", entry.dataset.view === view);
  }
  for (const panel of $$("[data-view-panel]")) {
    panel.classList.toggle("active", panel.dataset.viewPanel === view);
  }
  const inAccountGroup = isAccountView(view);
  $("#accountNavGroup").classList.toggle("has-active", inAccountGroup);
  if (inAccountGroup) setAccountNavOpen(true);
  $("#pageTitle").textContent = VIEW_COPY[view].title;
  $("#pageSubtitle").textContent = VIEW_COPY[view].subtitle;
  updateTopbarActions();
  startViewReads(view);
}

// What entering a view reads; navigation never waits for these.
function startViewReads(view) {
  switch (view) {
    case "setup":
      renderSetupGate(state.status);
      refreshPlatformAccountStatus();
      break;
    case "invite":
    case "platform":
      refreshPlatformAccountStatus();
      break;
    case "account":
      refreshAccountStatus();
      refreshCodexConnectivity();
      break;
    case "appearance":
      refreshAppearanceStatus();
      loadPresetThemes();
      loadGalleryThemes();
      break;
    case "diagnostics":
      if (state.status) {
        refreshRepairPlan();
        refreshLifecycleStatus();
        refreshHelmwiseUpdateStatus();
      }
      break;
    default:
      break;
  }
}

function updateTopbarActions() {
  const view = state.currentView;
  $("#applyAppearanceButton").classList.toggle("hidden", view !== "appearance");
  const showApply =
    view === "setup" &&
    !state.running &&
    $("#progressPanel").classList.contains("hidden") &&
    $("#resultPanel").classList.contains("hidden");
  $("#applyButton").classList.toggle("hidden", !showApply);
}

function setUiRunning(running) {
  for (const button of $$(".sidebar button")) {
    if (button.dataset.view !== "setup") button.disabled = running;
  }
  updateTopbarActions();
  // Without a status the panel shows its loading or failure form, which a
  // redraw would replace by "checking" again.
  if (state.helmwiseUpdate) renderHelmwiseUpdateStatus();
}

function isApplicationBusy() {
  return Boolean(
    state.running ||
      state.installingApp ||
      state.lifecycleRunning ||
      state.repairing ||
      state.helmwiseUpdateBusy,
  );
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
    { running: "进行中", complete: "已完成", skipped: "已确认", restored: "已恢复", failed: "失败" }[status] ||
    "等待"
  );
}

function renderTasks() {
  const rows = TASKS.map((task) => {
    const status = normalizedStatus(state.tasks[task.id]);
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
    detail.textContent = state.messages[task.id] || task.waiting;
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
// Setup view: the form, the connection test, the model picker, the two steps

const GUIDED_STEPS = ["service", "verify"];

const MODALITY_LABELS = { text: "文本", image: "图片", video: "视频", audio: "音频", file: "文件" };

// The platform's access keys start with this; such a key finds its gateway by itself.
const PLATFORM_KEY_PREFIX = "ck-";

// Model ids come from the gateway, so lookups by id must not reach Object's own members.
function ownEntry(map, key) {
  return map && typeof map === "object" && Object.hasOwn(map, key) ? map[key] : undefined;
}

function renderSetupGate(status) {
  $("#setupAppNoticeText").textContent =
    "尚未安装 Codex 官方应用。可以先配置模型服务，点击“保存并验证”时会通过 Microsoft Store 自动安装；也可以返回首页手动安装。";
  $("#setupAppNotice").classList.toggle("hidden", !(status && !status.appInstalled));
  if (!state.running && $("#resultPanel").classList.contains("hidden")) setGuidedStep("service");
}

function authFingerprint() {
  if ($("#keyInput").value.trim()) return "new-key";
  if (state.status?.keyConfigured) return "saved-key";
  return "no-auth";
}

function testStands() {
  return (
    state.testedGateway !== "" &&
    $("#gatewayInput").value.trim() === state.testedGateway &&
    authFingerprint() === state.testedWithKeyState
  );
}

function hydrateRouterForm(status) {
  $("#gatewayInput").value = status?.configuredGateway || "";
  $("#keyInput").value = "";
  updateAuthFields();
  state.modelModalities = {};
  const model = status?.configuredModel || "";
  populateModels(model ? [model] : [], model);
  if (status?.routerReachable) {
    state.testedGateway = status.configuredGateway || "";
    state.testedWithKeyState = authFingerprint();
    setConnectionResult("success", status.routerDetail);
    setModelReady(true, model ? 1 : 0);
  } else {
    state.testedGateway = "";
    state.testedWithKeyState = "";
    setConnectionResult("neutral", "");
    setModelReady(false);
  }
  state.formDirty = false;
}

function updateAuthFields() {
  $("#keyInput").placeholder = state.status?.keyConfigured ? "已加密保存；留空保持不变" : "服务没有密钥可留空";
  markFormChanged();
}

function markFormChanged() {
  state.formDirty = true;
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
  const line = $("#connectionResult");
  line.className = kind === "neutral" ? "connection-result neutral hidden" : `connection-result ${kind}`;
  const icon = { success: "check", error: "alert", testing: "loader" }[kind] || "info";
  setIcon(line.querySelector("[data-icon]"), icon);
  $("#connectionResultText").textContent = isEmpty(message) ? "" : String(message);
}

function setTestButtonBusy(busy) {
  const button = $("#testRouterButton");
  button.disabled = busy;
  const icon = button.querySelector("[data-icon]");
  setIcon(icon, busy ? "loader" : "plug");
  icon.classList.toggle("spin", busy);
}

const FIELD_FOR_ERROR = {
  ROUTER_AUTH_FAILED: "#keyInput",
  ROUTER_DNS_FAILED: "#gatewayInput",
  ROUTER_CONNECTION_REFUSED: "#gatewayInput",
  ROUTER_TIMEOUT: "#gatewayInput",
  ROUTER_TLS_FAILED: "#gatewayInput",
};

async function testRouter({ announce = false } = {}) {
  if (!hasBridge || state.running) return false;
  const gateway = $("#gatewayInput").value.trim();
  const key = $("#keyInput").value.trim();
  const useSavedKey = !key && Boolean(state.status?.keyConfigured) && gateway === state.status?.configuredGateway;
  if (!gateway && !key.startsWith(PLATFORM_KEY_PREFIX)) {
    setConnectionResult("error", "请填写服务地址。");
    $("#gatewayInput").focus();
    return false;
  }
  // What this test proves is the key as it stands now.
  const fingerprint = authFingerprint();
  setTestButtonBusy(true);
  setConnectionResult("testing", "正在连接服务并读取模型列表…");
  setFormStep("connect");
  try {
    const result = await bridge.invoke("discover_models", { request: { gateway, key, useSavedKey } });
    const models = Array.isArray(result?.models) ? result.models.map(String) : [];
    state.models = models;
    state.modelModalities = result?.modelInputModalities && typeof result.modelInputModalities === "object"
      ? result.modelInputModalities
      : {};
    state.modelPrices = result?.modelPrices && typeof result.modelPrices === "object" ? result.modelPrices : {};
    const tested = isEmpty(result?.gateway) ? gateway : String(result.gateway);
    state.testedGateway = tested;
    state.testedWithKeyState = fingerprint;
    $("#gatewayInput").value = tested;
    const configured = state.status?.configuredModel;
    const keepConfigured = state.status?.configuredGateway === tested && models.includes(configured);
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
    if (field) $(field).focus();
    return false;
  } finally {
    setTestButtonBusy(false);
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
  const select = $("#modelInput");
  select.replaceChildren();
  $("#modelPriceHint").classList.toggle("hidden", Object.keys(state.modelPrices || {}).length === 0);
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
  state.keyVisible = !state.keyVisible;
  $("#keyInput").type = state.keyVisible ? "text" : "password";
  const button = $("#toggleKeyButton");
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

function setGuidedStep(step, { failed = false, completed = false } = {}) {
  const found = GUIDED_STEPS.indexOf(step);
  const current = found < 0 ? 0 : found;
  for (const item of $$("#setupStepper [data-guided-step]")) {
    const index = GUIDED_STEPS.indexOf(item.dataset.guidedStep);
    const isCurrent = index === current;
    const complete = completed
      ? index <= current
      : index < current && guidedStepCompleted(item.dataset.guidedStep);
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
    setConfigValue("#verifySummaryGateway", gateway);
    setConfigValue("#verifySummaryModel", model ? modelOptionLabel(model) : "未选择");
  }
}

function selectGuidedStep(step) {
  if (state.running || state.installingApp) return;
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

function applyPlatformGateway() {
  const account = state.platformAccount;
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
  if (state.running || !hasBridge) return;
  if (!testStands() || !$("#modelInput").value) {
    if (!(await testRouter())) return;
    // A second press during the test must not start a second run.
    if (state.running) return;
  }

  state.running = true;
  state.finishedHandled = false;
  state.currentOperationId = "";
  state.finishedOperationId = "";
  state.tasks = {};
  state.messages = {};
  state.lineCount = 0;
  $("#logOutput").textContent = "";
  $("#logCount").textContent = "0 行";
  renderTasks();
  setGuidedStep("service");
  showProgressPanel();
  setUiRunning(true);
  appendLog("Helmwise setup started");

  const gateway = $("#gatewayInput").value.trim();
  const key = $("#keyInput").value.trim();
  const useSavedKey = !key && Boolean(state.status?.keyConfigured) && gateway === state.status?.configuredGateway;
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
  if (!state.finishedHandled) await finishRun(result ?? {});
}

function applyStage(stage) {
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
  $("#progressBar").style.width = `${percent}%`;
  $("#progressPercent").textContent = `${percent}%`;
  $("#progressTitle").textContent = `${stage.label ?? ""}${status === "failed" ? "未完成" : ""}`;
  setGuidedStep(ownEntry(STAGE_GUIDED_STEP, stage.stage) || "service", { failed: status === "failed" });
}

// Lines arrive redacted by the native side; bearer tokens and key or token
// query values are masked once more before they are shown or exported.
function maskLogLine(text) {
  return text
    .replace(/bearer\s+\S+/gi, "Bearer [redacted]")
    .replace(/([?&](?:token|key)=)[^&\s]*/gi, "$1[redacted]");
}

function appendLog(line) {
  let text = maskLogLine(isEmpty(line) ? "" : String(line));
  if (!text.endsWith("\n")) text += "\n";
  const output = $("#logOutput");
  output.append(text);
  state.lineCount += 1;
  $("#logCount").textContent = `${state.lineCount} 行`;
  output.scrollTop = output.scrollHeight;
}

function stageList(payload) {
  return Array.isArray(payload?.stages) ? payload.stages.filter((s) => s && typeof s === "object") : [];
}

function failedStageOf(payload) {
  const stages = stageList(payload);
  return (
    stages.find((s) => s.stage === "rollback" && s.status === "failed") ||
    stages.find((s) => s.status === "failed") ||
    null
  );
}

async function finishRun(payload) {
  const result = payload !== null && typeof payload === "object" ? payload : {};
  if (!isEmpty(result.operationId)) {
    if (state.currentOperationId && state.currentOperationId !== result.operationId) return;
    if (state.finishedOperationId === result.operationId) return;
    state.currentOperationId = result.operationId;
    state.finishedOperationId = result.operationId;
  }
  if (state.finishedHandled) return;
  state.finishedHandled = true;
  state.running = false;
  state.lastResultPayload = result;
  state.lastErrorEnvelope = result.error ?? null;
  for (const stage of stageList(result)) {
    if (isEmpty(stage.stage)) continue;
    state.tasks[stage.stage] = normalizedStatus(stage.status);
    state.messages[stage.stage] = isEmpty(stage.message) ? "" : String(stage.message);
  }
  renderTasks();
  setUiRunning(false);
  await refreshStatus();
  showResult(result);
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
  $("#resultText").textContent = success
    ? "设置已保存并通过验证。重启 Codex 后，新的模型服务就会生效。"
    : `${isEmpty(payload.summary) ? "请根据失败步骤修正后重试。" : payload.summary}，日志中没有保存密钥明文。`;

  $("#launchButton").classList.toggle("hidden", !success);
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
    const status = state.status;
    addSummaryRow(container, "Codex 应用", status?.appInstalled ? "官方应用已确认" : "安装状态待检查", "app");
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
      status?.backupAvailable ? "可恢复到上次设置" : "已记录本次设置备份",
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
  addSummaryRow(container, "建议操作", "修改连接信息后重新验证", "recommended-action");
}

function showProgressPanel() {
  navigate("setup");
  $("#setupFormPanel").classList.add("hidden");
  $("#resultPanel").classList.add("hidden");
  $("#progressPanel").classList.remove("hidden");
  updateTopbarActions();
}

function showSetupForm() {
  $("#progressPanel").classList.add("hidden");
  $("#resultPanel").classList.add("hidden");
  $("#setupFormPanel").classList.remove("hidden");
  renderSetupGate(state.status);
  navigate("setup");
  updateTopbarActions();
}

function showLog() {
  $("#progressLog").open = true;
  showProgressPanel();
}

async function restartChatGPT() {
  if (!hasBridge) return;
  const accepted = await requestConfirmation({
    title: "重启 Codex？",
    message: "Codex 将关闭后重新打开，以应用新的设置。请先保存尚未发送的内容。",
    confirmLabel: "重启并打开",
  });
  if (!accepted) return;
  const button = $("#launchButton");
  const label = button.querySelector(".button-label");
  button.disabled = true;
  label.textContent = "正在重启…";
  try {
    await bridge.invoke("restart_chatgpt");
    showToast("Codex 已重新打开");
  } catch (error) {
    showToast(friendlyError(error), true);
  } finally {
    button.disabled = false;
    label.textContent = "重启并打开 Codex";
  }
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
// System status and the get-started view

let statusReadFailed = false;

function normalizeSystemStatus(status) {
  const record = status !== null && typeof status === "object" ? { ...status } : {};
  const app = record.app || {};
  const config = record.config || {};
  const router = record.router || {};
  record.appInstalled = Boolean(app.installed);
  record.appState = app.state || (record.appInstalled ? "installed" : "not_installed");
  record.appTrusted = Boolean(app.trusted);
  record.appSource = app.source || "unknown";
  record.appDetail = app.detail || "";
  record.configPresent = Boolean(config.present);
  record.configPath = config.path || "";
  record.routerReachable = Boolean(router.reachable);
  record.routerDetail = router.detail || "";
  record.configuredGateway = router.gateway || null;
  record.configuredModel = router.model || null;
  record.keyConfigured = Boolean(router.keyConfigured);
  record.backupAvailable = Boolean(config.backupAvailable);
  record.ready = record.overall === "ready";
  return record;
}

function setReadiness(kind, title, detail, action) {
  const panel = $("#readinessPanel");
  const hidden = panel.classList.contains("hidden");
  panel.className = kind === "loading" || kind === "attention" ? `readiness-panel ${kind}` : "readiness-panel";
  panel.classList.toggle("hidden", hidden);
  const icon = panel.querySelector(".readiness-icon > [data-icon]");
  setIcon(icon, kind === "loading" ? "loader" : kind === "attention" ? "alert" : "check");
  icon.classList.toggle("spin", kind === "loading");
  $("#readinessTitle").textContent = title;
  $("#readinessText").textContent = detail;
  $("#overviewAction").textContent = action;
}

function setStatusCard(prefix, ok, title, detail, failureKind = "warning") {
  $(`#${prefix}StatusTitle`).textContent = title;
  $(`#${prefix}StatusDetail`).textContent = isEmpty(detail) ? "" : String(detail);
  setBadge($(`#${prefix}StatusBadge`), ok ? "正常" : "待处理", ok ? "success" : failureKind);
}

function recommendedAction(status) {
  if (status?.recommendedAction) return status.recommendedAction;
  return status?.ready
    ? { id: "open_chatgpt", label: "打开 Codex" }
    : { id: "configure_router", label: "开始设置" };
}

// The install button belongs to an app that is missing, not to one that is
// there but broken; while installing it turns and says so.
function renderAppInstallState() {
  const button = $("#appInstallButton");
  const status = state.status;
  const offered =
    !statusReadFailed && Boolean(status) && !status.appInstalled && status.appState !== "needs_repair";
  button.classList.toggle("hidden", !offered && !state.installingApp);
  button.disabled = state.installingApp;
  const icon = button.querySelector("[data-icon]");
  setIcon(icon, state.installingApp ? "loader" : "download");
  icon.classList.toggle("spin", state.installingApp);
  button.querySelector(".button-label").textContent = state.installingApp ? "正在安装…" : "下载安装";
}

function renderSystemStatus(status) {
  $("#overviewGuide").classList.toggle("hidden", status.configPresent);
  $("#readinessPanel").classList.toggle("hidden", !status.configPresent);
  $("#overviewCurrentConfig").classList.toggle("hidden", !status.configPresent);

  const action = recommendedAction(status);
  const needsRepair = status.appState === "needs_repair";
  if (status.ready) {
    setReadiness("ready", "一切就绪", `${status.configuredModel ?? ""} 已连接，可以打开 Codex 开始使用。`, action.label);
  } else {
    const missing = [];
    if (needsRepair) missing.push("Codex 安装需要修复");
    else if (!status.appInstalled) missing.push("Codex 应用");
    if (!status.configPresent) missing.push("Codex 设置");
    if (!status.routerReachable) missing.push("模型服务连接");
    const title = needsRepair
      ? "Codex 安装需要修复"
      : status.overall === "blocked"
        ? "模型服务当前不可用"
        : "还需要完成设置";
    setReadiness("attention", title, `待处理：${missing.length ? missing.join("、") : "重新检查状态"}`, action.label);
  }
  $("#overviewAction").disabled = false;
  setBadge($("#overallStatusBadge"), status.ready ? "全部正常" : "需要处理", status.ready ? "success" : "warning");

  setStatusCard(
    "app",
    status.appInstalled,
    status.appInstalled ? "Codex 已安装" : needsRepair ? "Codex 安装异常" : "未检测到 Codex",
    status.appDetail,
    needsRepair ? "error" : "warning",
  );
  renderAppInstallState();
  setStatusCard(
    "router",
    status.routerReachable,
    status.routerReachable ? "模型服务正常" : status.configuredGateway ? "模型服务不可用" : "尚未设置",
    status.routerDetail,
  );
  setStatusCard(
    "config",
    status.configPresent,
    status.configPresent ? "设置有效" : "设置未完成",
    status.configPresent ? status.configPath : "还没有设置模型服务",
  );

  setConfigValue("#currentGateway", status.configuredGateway || "未设置");
  setConfigValue("#currentModel", status.configuredModel || "未设置");
  setConfigValue(
    "#currentKeyState",
    status.keyConfigured ? "已加密保存" : status.configPresent ? "无需密钥" : "未设置",
  );
  $("#restoreConfigButton").classList.toggle("hidden", !status.backupAvailable);
  $("#disconnectRouterButton").classList.toggle("hidden", !status.configPresent);

  renderSetupGate(status);
}

// Long addresses and model names are cut on one line; the tooltip keeps them whole.
function setConfigValue(selector, value) {
  const element = $(selector);
  element.textContent = value;
  element.title = value;
}

function renderStatusError(error) {
  const message = friendlyError(error);
  // The re-check button lives in the readiness panel, so the failure shows
  // there even when the guide had taken its place.
  $("#readinessPanel").classList.remove("hidden");
  setReadiness("attention", "状态检查失败", message, "重新检查");
  $("#overviewAction").disabled = false;
  for (const prefix of ["app", "router", "config"]) setStatusCard(prefix, false, "检查失败", message);
  $("#appInstallButton").classList.add("hidden");
  setBadge($("#overallStatusBadge"), "检查失败", "error");
}

async function refreshStatus() {
  if (!hasBridge || state.running || state.installingApp || state.lifecycleRunning) return;
  if (!state.status) {
    setReadiness("loading", "正在检查本机状态", "正在检查 Codex 应用、Codex 设置和模型服务。", "请稍候");
  }
  try {
    const status = await bridge.invoke("get_system_status");
    state.status = normalizeSystemStatus(status);
    statusReadFailed = false;
    renderSystemStatus(state.status);
    if (!state.formDirty) hydrateRouterForm(state.status);
  } catch (error) {
    statusReadFailed = true;
    renderStatusError(error);
    renderRepairPlanError(error);
    return;
  }
  await refreshRepairPlan();
  confirmHelmwiseUpdateHealth();
}

function onOverviewAction() {
  if (statusReadFailed || !state.status) {
    refreshStatus();
    return;
  }
  switch (recommendedAction(state.status).id) {
    case "open_chatgpt":
      openChatGPT();
      break;
    case "install_chatgpt":
      installChatGPT({ continueToSetup: true });
      break;
    case "open_install_guide":
    case "open_diagnostics":
      navigate("diagnostics");
      break;
    default:
      navigate("setup");
  }
}

async function openChatGPT() {
  const button = $("#overviewAction");
  button.disabled = true;
  try {
    await bridge.invoke("launch_chatgpt");
    showToast("正在打开 Codex");
  } catch (error) {
    showToast(friendlyError(error), true);
  } finally {
    button.disabled = false;
  }
}

async function installChatGPT({ continueToSetup = false } = {}) {
  if (!hasBridge || state.running || state.installingApp) return;
  const accepted = await requestConfirmation({
    title: "下载并安装 Codex？",
    message: continueToSetup
      ? "Helmwise将先通过 Microsoft Store 官方渠道下载并安装 Codex（可能需要几分钟，期间可能出现系统确认窗口），完成后继续设置模型服务。"
      : "Helmwise将调用 Microsoft Store 官方安装渠道下载并安装 Codex，过程可能需要几分钟，期间可能出现系统确认窗口。",
    confirmLabel: continueToSetup ? "安装并设置" : "开始安装",
  });
  if (!accepted) return;
  state.installingApp = true;
  $("#overviewAction").disabled = true;
  if (continueToSetup) {
    setReadiness("loading", "正在下载并安装 Codex", "正在调用 Microsoft Store 官方渠道，请留意系统确认窗口。", "请稍候");
  }
  renderAppInstallState();
  $("#appStatusTitle").textContent = "正在下载并安装 Codex";
  $("#appStatusDetail").textContent = "正在调用 Microsoft Store 官方渠道，请留意系统确认窗口。";
  setBadge($("#appStatusBadge"), "安装中", "pending");
  let installed = false;
  try {
    const status = await bridge.invoke("install_chatgpt_app");
    state.status = normalizeSystemStatus(status);
    statusReadFailed = false;
    renderSystemStatus(state.status);
    showToast("Codex 已通过官方渠道安装");
    installed = true;
  } catch (error) {
    const message = friendlyError(error);
    setStatusCard("app", false, "Codex 安装未完成", message);
    if (continueToSetup) {
      setReadiness("attention", "还需要完成设置", "Codex 安装未完成，可点击重试安装。", "安装并设置");
    }
    showToast(message, true);
  } finally {
    state.installingApp = false;
    renderAppInstallState();
    if (installed) renderSetupGate(state.status);
    $("#overviewAction").disabled = false;
  }
  if (installed && continueToSetup) navigate("setup");
}

async function restoreConfiguration() {
  if (!hasBridge || !state.status?.backupAvailable) return;
  const accepted = await requestConfirmation({
    title: "恢复上次的设置？",
    message: "Helmwise会先备份当前设置，再恢复最近一次备份并重启 Codex。请先保存尚未发送的内容。",
    confirmLabel: "恢复并重启",
  });
  if (!accepted) return;
  const button = $("#restoreConfigButton");
  button.disabled = true;
  try {
    const result = await bridge.invoke("restore_codex_config");
    try {
      await bridge.invoke("restart_chatgpt");
      showToast("已恢复上次的设置，Codex 已重新打开");
    } catch (error) {
      showToast(`${result?.message ?? ""}；${friendlyError(error)}`, true);
    }
    state.formDirty = false;
    await refreshStatus();
  } catch (error) {
    showToast(friendlyError(error), true);
  } finally {
    button.disabled = false;
  }
}

async function disconnectRouter() {
  if (!hasBridge || !state.status?.configPresent || state.running || state.lifecycleRunning) return;
  const accepted = await requestConfirmation({
    title: "断开模型服务？",
    message:
      "将从 Codex 设置中移除Helmwise添加的模型服务并重启 Codex 应用，恢复官方默认。已保存的服务地址、密钥和设置备份都会保留，可随时重新设置或恢复。",
    confirmLabel: "断开并重启",
  });
  if (!accepted) return;
  const button = $("#disconnectRouterButton");
  button.disabled = true;
  try {
    const result = await bridge.invoke("disconnect_router");
    if (result?.changed) {
      try {
        await bridge.invoke("restart_chatgpt");
        showToast("已断开模型服务，Codex 已恢复官方设置并重新打开");
      } catch (error) {
        showToast(`${result?.message ?? ""}；${friendlyError(error)}`, true);
      }
    } else {
      showToast(result?.message ?? "");
    }
    state.formDirty = false;
    await refreshStatus();
  } catch (error) {
    showToast(friendlyError(error), true);
  } finally {
    button.disabled = false;
  }
}

// ---------------------------------------------------------------------------
// Platform account: the sidebar card and the message line

function setPlatformAuthMessage(message, isError) {
  const line = $("#platformAuthMessage");
  line.textContent = isEmpty(message) ? "" : String(message);
  line.classList.toggle("error", Boolean(isError));
  line.classList.toggle("hidden", isEmpty(message));
}

function renderSidebarAccount(status) {
  const plan = $("#sidebarAccountPlan");
  const usageLine = $("#sidebarAccountUsage");
  const balanceLine = $("#sidebarAccountBalance");
  if (!status?.loggedIn) {
    plan.textContent = "平台账号";
    usageLine.textContent = "未登录";
    balanceLine.textContent = "点击查看";
    return;
  }
  const planId = status.profile?.plan;
  plan.textContent = (planId && PLATFORM_PLAN_LABELS[planId]) || planId || "免费版";
  const usage = status.usage || {};
  const limit =
    typeof usage.tokensLimit === "number" && usage.tokensLimit < 0 ? "不限" : formatTokenCount(usage.tokensLimit);
  usageLine.textContent = `今日 ${formatTokenCount(usage.tokensUsed)}/${limit}`;
  balanceLine.textContent = `积分 ${formatTokenCount(usage.balance)}`;
}

async function refreshPlatformAccountStatus() {
  if (!hasBridge) {
    setPlatformAuthMessage("请从 Helmwise桌面程序打开以使用Helmwise账号。", true);
    return;
  }
  try {
    const status = await bridge.invoke("get_platform_account_status");
    state.platformAccount = status;
    renderSidebarAccount(status);
    setPlatformAuthMessage(status?.message, false);
  } catch (error) {
    setPlatformAuthMessage(friendlyError(error), true);
  }
}

// ---------------------------------------------------------------------------
// Local Codex account: the status panel and the connectivity check

function setAccountPanel(kind, title, detail) {
  const panel = $("#accountStatusPanel");
  panel.className = kind === "loading" || kind === "attention" ? `readiness-panel ${kind}` : "readiness-panel";
  const icon = panel.querySelector(".readiness-icon > [data-icon]");
  const name = { ready: "check", attention: "alert", loading: "loader" }[kind] || "user";
  setIcon(icon, name);
  icon.classList.toggle("spin", kind === "loading");
  $("#accountStatusTitle").textContent = title;
  $("#accountStatusDetail").textContent = detail;
}

async function refreshAccountStatus() {
  if (!hasBridge) {
    setAccountPanel("attention", "界面预览模式", "请从 Helmwise桌面程序打开以读取登录状态。");
    return;
  }
  if (!state.account) setAccountPanel("loading", "正在读取 Codex 登录状态", "请稍候");
  try {
    const status = await bridge.invoke("get_codex_account_status");
    state.account = status;
    const login = ACCOUNT_LOGIN_LABELS[status?.loginState] || { label: "未知", kind: "neutral" };
    if (status?.loginState === "chatgpt") {
      const email = status.profile?.email || status.snapshot?.email;
      setAccountPanel("ready", email ? `当前 Codex 账号：${email}` : "已登录 Codex 账号", status.message ?? "");
    } else {
      setAccountPanel("attention", login.label, status?.message ?? "");
    }
  } catch (error) {
    setAccountPanel("attention", "读取登录状态失败", friendlyError(error));
    $("#importAccountButton").disabled = true;
  }
}

function renderEndpointCheck(selector, endpoint) {
  const element = $(selector);
  if (!endpoint) {
    element.textContent = "--";
    element.removeAttribute("title");
    return;
  }
  const label =
    { ok: "正常", geo_blocked: "地区限制", unreachable: "无法连接" }[endpoint.state] || endpoint.state || "未知";
  const latency = Number.isFinite(endpoint.latencyMs) ? ` · ${endpoint.latencyMs}ms` : "";
  element.textContent = `${label}（${endpoint.host || "--"}）${latency}`;
  element.title = isEmpty(endpoint.detail) ? "" : String(endpoint.detail);
}

function renderCodexConnectivity(result) {
  const badge = { ok: ["正常", "success"], partial: ["部分异常", "pending"], blocked: ["异常", "error"] }[
    result?.overall
  ] || ["未知", "neutral"];
  setBadge($("#accountConnectivityBadge"), badge[0], badge[1]);
  $("#accountConnectivityHint").textContent = result?.message ?? "";
  renderEndpointCheck("#accountUsageEndpointState", result?.usageEndpoint);
  renderEndpointCheck("#accountAuthEndpointState", result?.authEndpoint);
}

async function refreshCodexConnectivity() {
  if (!hasBridge || state.connectivityBusy) return;
  const button = $("#checkConnectivityButton");
  state.connectivityBusy = true;
  button.disabled = true;
  setBadge($("#accountConnectivityBadge"), "检测中", "pending");
  try {
    renderCodexConnectivity(await bridge.invoke("check_codex_connectivity"));
  } catch (error) {
    setBadge($("#accountConnectivityBadge"), "检测失败", "error");
    $("#accountConnectivityHint").textContent = friendlyError(error);
  } finally {
    state.connectivityBusy = false;
    button.disabled = false;
  }
}

// ---------------------------------------------------------------------------
// Themes: the status, the preset list and the gallery

async function refreshAppearanceStatus() {
  const apply = $("#applyAppearanceButton");
  if (!hasBridge) {
    apply.disabled = true;
    return;
  }
  const requestId = ++state.appearanceRequestId;
  const badge = $("#appearanceStatus");
  setBadge(badge, "检查中", "neutral");
  try {
    const status = await bridge.invoke("get_appearance_status");
    if (requestId !== state.appearanceRequestId) return;
    state.selectedAppearance = status?.selectedTheme || "official";
    state.customThemeReady = Boolean(status?.customThemeReady);
    state.appearanceSupported = Boolean(status?.supported);
    const official = state.selectedAppearance === "official";
    setBadge(
      badge,
      status?.active ? "已生效" : official ? "官方外观" : "等待启动",
      status?.active || official ? "success" : "warning",
    );
    $("#appearanceMessage").textContent = status?.message ?? "";
    apply.disabled =
      !state.appearanceSupported || (state.selectedAppearance === "custom" && !state.customThemeReady);
  } catch (error) {
    if (requestId !== state.appearanceRequestId) return;
    state.appearanceSupported = false;
    setBadge(badge, "不可用", "error");
    $("#appearanceMessage").textContent = friendlyError(error);
    apply.disabled = true;
  }
}

async function loadPresetThemes() {
  if (!hasBridge || state.presetsLoading || state.presets.length) return;
  state.presetsLoading = true;
  try {
    const presets = await bridge.invoke("list_preset_themes");
    state.presets = Array.isArray(presets) ? presets : [];
    // The cards are the themes view's to draw; an earlier failure note goes.
    $("#presetThemeGrid").replaceChildren();
  } catch (error) {
    $("#presetThemeGrid").innerHTML = `<p class="art-grid-note">${escapeHtml(friendlyError(error))}</p>`;
  } finally {
    state.presetsLoading = false;
  }
}

function renderGalleryThemes() {
  const grid = $("#galleryThemeGrid");
  if (state.galleryState === "error") {
    grid.innerHTML = `<p class="art-grid-note">${escapeHtml(state.galleryError || "加载失败")}，可点击右上角“刷新”重试。</p>`;
  } else if (state.galleryState === "ready" && !state.gallery.length) {
    grid.innerHTML = '<p class="art-grid-note">进入本页后自动加载热门主题。</p>';
  } else {
    // The cards are the themes view's to draw; an earlier note goes.
    grid.replaceChildren();
  }
}

async function loadGalleryThemes({ force = false } = {}) {
  if (!hasBridge || state.galleryState === "loading") return;
  if (!force && state.galleryState === "ready") return;
  const refresh = $("#galleryRefreshButton");
  state.galleryState = "loading";
  refresh.disabled = true;
  try {
    const themes = await bridge.invoke("list_gallery_themes");
    state.gallery = Array.isArray(themes) ? themes : [];
    state.galleryState = "ready";
    state.galleryError = "";
  } catch (error) {
    state.galleryState = "error";
    state.galleryError = friendlyError(error);
  } finally {
    refresh.disabled = false;
  }
  renderGalleryThemes();
}

// ---------------------------------------------------------------------------
// Help view: the repair plan, the update panel, the apps-and-data panel

function renderRepairPlanLoading() {
  $("#repairPanel").className = "repair-panel";
  setBadge($("#repairState"), "检查中", "pending");
  $("#repairTitle").textContent = "正在生成修复方案";
  $("#repairDetail").textContent = "Helmwise会根据当前系统状态选择一个安全的处理动作。";
  $("#repairErrorCode").classList.add("hidden");
  $("#repairActionButton").classList.add("hidden");
}

// The plan's action button stays hidden until the repair run is wired to it.
function renderRepairPlan(plan) {
  const known = REPAIR_STATES[plan?.state];
  $("#repairPanel").className = known
    ? `repair-panel ${String(plan.state).replaceAll("_", "-")}`
    : "repair-panel";
  setBadge($("#repairState"), known ? known.label : "已检查", known ? known.kind : "neutral");
  $("#repairTitle").textContent = plan?.title || "修复方案";
  $("#repairDetail").textContent = plan?.detail || "暂无可执行动作。";
  const code = $("#repairErrorCode");
  code.textContent = plan?.errorCode || "";
  code.classList.toggle("hidden", !plan?.errorCode);
}

function renderRepairPlanError(error) {
  $("#repairPanel").className = "repair-panel manual-required";
  setBadge($("#repairState"), "检查失败", "error");
  $("#repairTitle").textContent = "暂时无法生成修复方案";
  $("#repairDetail").textContent = friendlyError(error);
  $("#repairErrorCode").classList.add("hidden");
  $("#repairActionButton").classList.add("hidden");
}

async function refreshRepairPlan() {
  if (!hasBridge || !state.status) return;
  const requestId = ++state.repairRequestId;
  const errorCodeText = state.lastErrorEnvelope?.code || state.lastResultPayload?.error?.code || "";
  renderRepairPlanLoading();
  try {
    const plan = await bridge.invoke("get_repair_plan", { request: { errorCode: errorCodeText } });
    if (requestId !== state.repairRequestId) return;
    state.repairPlan = plan;
    renderRepairPlan(plan);
  } catch (error) {
    if (requestId !== state.repairRequestId) return;
    state.repairPlan = null;
    renderRepairPlanError(error);
  }
}

// Masks personal paths and secrets in texts that leave the machine with a copy.
function redactDiagnosticText(value) {
  if (isEmpty(value)) return "";
  return String(value)
    .replace(/[a-z]:\\users\\[^\\\s)]+/gi, "%USERPROFILE%")
    .replace(/\/Users\/[^/\s)]+/g, "~")
    .replace(/\/home\/[^/\s)]+/g, "~")
    .replace(/((?:api[_-]?key|access[_-]?token|token|key)=)[^&\s]*/gi, "$1<redacted>")
    .replace(/(bearer )\S+/gi, "$1<redacted>");
}

const SECRET_QUERY_PARAMETERS = ["key", "token", "api_key", "apikey", "access_token"];

function safeGateway(gateway) {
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

function diagnosticLines() {
  const status = state.status;
  const config = status.config || {};
  const router = status.router || {};
  const lines = [
    `Helmwise: ${state.helmwiseUpdate?.currentVersion || "0.9.16"}`,
    `Status schema: ${status.schemaVersion ?? "legacy"}`,
    `Platform: ${status.platform ?? ""} ${formatArchitecture(status.architecture)}`,
    `Overall: ${status.overall || (status.ready ? "ready" : "action_required")}`,
    `Codex app: state=${status.appState} trusted=${status.appTrusted} source=${status.appSource || "unknown"} (${redactDiagnosticText(status.appDetail)})`,
    `Codex config: ${config.state || (status.configPresent ? "valid" : "missing")}`,
    `Config source: ${config.effectiveSource || "unknown"}`,
    `Router: ${router.state || (status.routerReachable ? "reachable" : "unreachable")} (${redactDiagnosticText(status.routerDetail)})`,
    `Gateway: ${status.configuredGateway ? safeGateway(status.configuredGateway) : "not configured"}`,
    `Model: ${status.configuredModel ? redactDiagnosticText(status.configuredModel) : "not configured"}`,
    `Last verified: ${router.lastVerifiedAt || "not verified"}`,
    `Config path: ${redactDiagnosticText(status.configPath)}`,
    `Config backup: ${status.backupAvailable ? "available" : "missing"}`,
    `Last transaction: ${config.lastTransactionId || "none"}`,
    `Recommended action: ${status.recommendedAction?.id || "none"}`,
    "Appearance: light",
  ];
  const failed = failedStageOf(state.lastResultPayload);
  if (failed) {
    lines.push(`Last failed stage: ${failed.stage}`);
    lines.push(
      `Last failure: ${redactDiagnosticText(failed.message || state.lastResultPayload.summary || "unknown")}`,
    );
  }
  return lines;
}

async function copyDiagnostics() {
  if (!state.status) {
    showToast("请先运行诊断", true);
    return;
  }
  try {
    await navigator.clipboard.writeText(diagnosticLines().join("\n"));
    showToast("诊断信息已复制");
  } catch {
    showToast("复制失败", true);
  }
}

function renderHelmwiseUpdateStatus() {
  const badge = $("#helmwiseUpdateState");
  const detail = $("#helmwiseUpdateDetail");
  const status = state.helmwiseUpdate;
  if (!status) {
    badge.dataset.phase = "";
    badge.dataset.verification = "";
    setBadge(badge, "检查中", "pending");
    detail.textContent = "正在读取当前版本和更新能力。";
    return;
  }
  $("#versionLabel").textContent = `Helmwise ${status.currentVersion ?? ""}`;
  const phase = Object.hasOwn(UPDATE_PHASES, status.phase) ? UPDATE_PHASES[status.phase] : UPDATE_PHASE_UNKNOWN;
  setBadge(badge, phase.badge, phase.kind);
  detail.textContent = phase.detail(status);
  badge.dataset.phase = status.phase ?? "";
  badge.dataset.verification = status.verification ?? "";
}

function renderHelmwiseUpdateError(error) {
  const message = friendlyError(error);
  if (state.helmwiseUpdate) {
    state.helmwiseUpdate = {
      ...state.helmwiseUpdate,
      phase: "failed",
      blockerCode: errorEnvelope(error)?.code || "UPDATE_STATE_UNAVAILABLE",
      blockerMessage: message,
    };
    renderHelmwiseUpdateStatus();
    return;
  }
  const badge = $("#helmwiseUpdateState");
  badge.dataset.phase = "failed";
  badge.dataset.verification = "failed";
  setBadge(badge, "检查失败", "error");
  $("#helmwiseUpdateDetail").textContent = message;
}

async function refreshHelmwiseUpdateStatus({ scheduleAutoCheck = false } = {}) {
  if (!hasBridge || state.helmwiseUpdateBusy) return;
  try {
    state.helmwiseUpdate = await bridge.invoke("get_helmwise_update_status");
    renderHelmwiseUpdateStatus();
    if (scheduleAutoCheck) scheduleHelmwiseUpdateCheck();
  } catch (error) {
    renderHelmwiseUpdateError(error);
  }
}

function scheduleHelmwiseUpdateCheck() {
  clearTimeout(state.helmwiseUpdateAutoTimer);
  state.helmwiseUpdateAutoTimer = 0;
  const status = state.helmwiseUpdate;
  if (!status?.configured || !["idle", "failed"].includes(status.phase)) return;
  state.helmwiseUpdateAutoTimer = setTimeout(() => {
    state.helmwiseUpdateAutoTimer = 0;
    // A busy page skips the automatic check rather than postponing it.
    if (!isApplicationBusy()) checkHelmwiseUpdate({ silent: true });
  }, UPDATE_AUTO_CHECK_DELAY_MS);
}

async function checkHelmwiseUpdate({ silent = false } = {}) {
  if (!hasBridge || isApplicationBusy()) return;
  state.helmwiseUpdateBusy = true;
  try {
    state.helmwiseUpdate = await bridge.invoke("check_for_helmwise_update");
    renderHelmwiseUpdateStatus();
    if (!silent) {
      showToast(
        state.helmwiseUpdate?.phase === "available"
          ? `发现 Helmwise ${state.helmwiseUpdate.availableVersion}`
          : "Helmwise已是最新版本",
      );
    }
  } catch (error) {
    renderHelmwiseUpdateError(error);
    if (!silent) showToast(friendlyError(error), true);
  } finally {
    state.helmwiseUpdateBusy = false;
    if (state.helmwiseUpdate) renderHelmwiseUpdateStatus();
  }
}

async function confirmHelmwiseUpdateHealth() {
  if (!hasBridge || state.helmwiseUpdateHealthConfirmed) return;
  // Set before the call: a failed confirmation is not sent again.
  state.helmwiseUpdateHealthConfirmed = true;
  try {
    state.helmwiseUpdate = await bridge.invoke("confirm_helmwise_update_health");
    renderHelmwiseUpdateStatus();
  } catch (error) {
    renderHelmwiseUpdateError(error);
  }
}

async function refreshLifecycleStatus() {
  if (!hasBridge || state.lifecycleRunning) return;
  const badge = $("#lifecycleState");
  state.lifecycleStatus = null;
  setBadge(badge, "检查中", "pending");
  badge.removeAttribute("title");
  try {
    state.lifecycleStatus = await bridge.invoke("get_lifecycle_status");
    setBadge(badge, "边界已分离", "success");
  } catch (error) {
    state.lifecycleStatus = null;
    setBadge(badge, "检查失败", "error");
    badge.title = friendlyError(error);
  }
}

// ---------------------------------------------------------------------------
// Start-up

async function wireBackendEvents() {
  if (!hasBridge) return;
  const subscriptions = [
    ["installer-stage", (event) => applyStage(event?.payload)],
    ["installer-log", (event) => appendLog(event?.payload)],
    ["installer-finished", (event) => finishRun(event?.payload ?? {})],
    [
      "helmwise-update-status",
      (event) => {
        state.helmwiseUpdate = event?.payload ?? null;
        renderHelmwiseUpdateStatus();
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

function openCustomGatewayForm() {
  navigate("setup");
  $("#routerForm").scrollIntoView({ behavior: "smooth", block: "start" });
  $("#gatewayInput").focus({ preventScroll: true });
}

function bindUi() {
  for (const entry of $$(".sidebar [data-view]")) {
    entry.addEventListener("click", () => navigate(entry.dataset.view));
  }
  $("#accountNavToggle").addEventListener("click", toggleAccountNav);
  $("#sidebarAccount").addEventListener("click", () => navigate("platform"));

  $("#overviewAction").addEventListener("click", onOverviewAction);
  $("#guidePlatformButton").addEventListener("click", () => navigate("setup"));
  $("#guideCustomButton").addEventListener("click", openCustomGatewayForm);
  $("#editConfigButton").addEventListener("click", () => navigate("setup"));
  $("#appInstallButton").addEventListener("click", () => installChatGPT());
  $("#restoreConfigButton").addEventListener("click", restoreConfiguration);
  $("#disconnectRouterButton").addEventListener("click", disconnectRouter);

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
  // The sign-in forms are driven elsewhere; a submission never reloads the page.
  for (const form of ["#platformLoginForm", "#platformRegisterForm"]) {
    $(form).addEventListener("submit", (event) => event.preventDefault());
  }

  $("#launchButton").addEventListener("click", restartChatGPT);
  $("#resultBackButton").addEventListener("click", showSetupForm);
  $("#resultDiagnosticButton").addEventListener("click", copyDiagnostics);
  $("#resultLogButton").addEventListener("click", showLog);
  $("#copyLogButton").addEventListener("click", copyLog);
  $("#exportLogButton").addEventListener("click", exportLog);
  $("#checkConnectivityButton").addEventListener("click", () => refreshCodexConnectivity());
  $("#galleryRefreshButton").addEventListener("click", () => loadGalleryThemes({ force: true }));
  $("#runDiagnosticsButton").addEventListener("click", () => refreshStatus());

  const overlay = $("#confirmOverlay");
  $("#confirmAcceptButton").addEventListener("click", () => closeConfirmation(true));
  $("#confirmCancelButton").addEventListener("click", () => closeConfirmation(false));
  overlay.addEventListener("click", (event) => {
    if (event.target === overlay) closeConfirmation(false);
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !overlay.classList.contains("hidden")) {
      event.preventDefault();
      closeConfirmation(false);
    }
  });

  window.addEventListener("focus", onWindowFocus);
}

function init() {
  hydrateIcons();
  renderTasks();
  bindUi();
  wireBackendEvents();
  if (!hasBridge) {
    enterPreviewMode();
    return;
  }
  refreshStatus();
  refreshAppearanceStatus();
  refreshHelmwiseUpdateStatus({ scheduleAutoCheck: true });
  refreshPlatformAccountStatus();
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", init, { once: true });
} else {
  init();
}

export {
  state,
  VIEW_COPY,
  ACCOUNT_VIEWS,
  ICONS,
  TASKS,
  $,
  $$,
  hydrateIcons,
  navigate,
  toggleAccountNav,
  setAccountNavOpen,
  isAccountView,
  updateTopbarActions,
  setUiRunning,
  isApplicationBusy,
  friendlyError,
  errorEnvelope,
  errorCode,
  showToast,
  requestConfirmation,
  closeConfirmation,
  setBadge,
  escapeHtml,
  formatBytes,
  formatTokenCount,
  formatPlatformAmount,
  formatTimestamp,
  formatAccountTime,
  formatArchitecture,
  refreshStatus,
  renderSystemStatus,
  hydrateRouterForm,
  testRouter,
  populateModels,
  modelOptionLabel,
  formatPrice,
  setGuidedStep,
  selectGuidedStep,
  applyConfiguration,
  applyStage,
  appendLog,
  finishRun,
  showSetupForm,
  copyLog,
  exportLog,
  copyDiagnostics,
  safeGateway,
  redactDiagnosticText,
};
