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

// Where the setup run's events arrive; its progress rows, technical log and
// result panel are not drawn yet.
function applyStage(_stage) {}
function appendLog(_line) {}
function finishRun(_payload) {}

// Submitting the setup form starts the setup run; until the run exists the
// submission is only kept from reloading the page.
function applyConfiguration(event) {
  event.preventDefault();
}

// ---------------------------------------------------------------------------
// System status and the readiness summary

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
  panel.className = kind === "loading" || kind === "attention" ? `readiness-panel ${kind}` : "readiness-panel";
  const icon = panel.querySelector(".readiness-icon > [data-icon]");
  setIcon(icon, kind === "loading" ? "loader" : kind === "attention" ? "alert" : "check");
  icon.classList.toggle("spin", kind === "loading");
  $("#readinessTitle").textContent = title;
  $("#readinessText").textContent = detail;
  $("#overviewAction").textContent = action;
}

function recommendedAction(status) {
  if (status?.recommendedAction) return status.recommendedAction;
  return status?.ready
    ? { id: "open_chatgpt", label: "打开 Codex" }
    : { id: "configure_router", label: "开始设置" };
}

function renderSystemStatus(status) {
  const action = recommendedAction(status);
  if (status.ready) {
    setReadiness("ready", "一切就绪", `${status.configuredModel ?? ""} 已连接，可以打开 Codex 开始使用。`, action.label);
  } else {
    const needsRepair = status.appState === "needs_repair";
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
  renderSetupGate(status);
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
  } catch (error) {
    statusReadFailed = true;
    setReadiness("attention", "状态检查失败", friendlyError(error), "重新检查");
    $("#overviewAction").disabled = false;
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
  let installed = false;
  try {
    const status = await bridge.invoke("install_chatgpt_app");
    state.status = normalizeSystemStatus(status);
    statusReadFailed = false;
    renderSystemStatus(state.status);
    showToast("Codex 已通过官方渠道安装");
    installed = true;
  } catch (error) {
    if (continueToSetup) {
      setReadiness("attention", "还需要完成设置", "Codex 安装未完成，可点击重试安装。", "安装并设置");
    }
    showToast(friendlyError(error), true);
  } finally {
    state.installingApp = false;
    $("#overviewAction").disabled = false;
  }
  if (installed && continueToSetup) navigate("setup");
}

function renderSetupGate(status) {
  $("#setupAppNotice").classList.toggle("hidden", !(status && !status.appInstalled));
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

function bindUi() {
  for (const entry of $$(".sidebar [data-view]")) {
    entry.addEventListener("click", () => navigate(entry.dataset.view));
  }
  $("#accountNavToggle").addEventListener("click", toggleAccountNav);
  $("#sidebarAccount").addEventListener("click", () => navigate("platform"));

  $("#overviewAction").addEventListener("click", onOverviewAction);
  $("#routerForm").addEventListener("submit", applyConfiguration);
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
};
