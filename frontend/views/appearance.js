// The themes view ("主题换肤"): the appearance status, the fixed themes, the
// custom background, the preset list and the gallery.

import { hydrateIcons } from "../icons.js";
import {
  elementsById,
  errorEnvelope,
  escapeHtml,
  friendlyError,
  onCodexCliRoad,
  requestConfirmation,
  runAction,
  setBadge,
  showToast,
} from "../shared.js";

let bridge = null;
let store = null;

// The view's section, its elements, found inside it when it is bound, and
// its top-bar action.
let root = null;
let el = null;
let applyButton = null;

// The view's own state: the selected theme and what the native side said of
// the themes, the number of the latest status request (an older answer is
// dropped), the presets and the gallery.
const themeState = {
  selectedAppearance: "official",
  customThemeReady: false,
  appearanceSupported: true,
  appearanceRequestId: 0,
  presets: [],
  presetsLoading: false,
  gallery: [],
  galleryState: "idle",
  galleryError: "",
};

// The public name of the gallery behind the theme service the build names;
// filled from the build settings when the page is built in.
const GALLERY_DOMAIN = "@HELMWISE_THEME_GALLERY_DOMAIN@";
const MAX_IMAGE_BYTES = 8 * 1024 * 1024;
// The Codex CLI has no window to restyle, so on its road nothing here
// restarts Codex and only the official look is applied (it is only saved).
const APPLY_LABEL = "应用并重启 Codex";
const CLI_APPLY_LABEL = "应用官方外观";
const THEMES_NEED_APP = "主题需要 Codex 桌面应用，当前平台不支持";
const GALLERY_NOT_NEEDED = "主题需要 Codex 桌面应用，当前平台无需加载在线主题库。";
const CUSTOM_LABEL = "选择一张本地图片";
const FIXED_NAMES = { official: "官方外观", focus: "专注深色", custom: "自定义背景" };

const mib = (bytes) => (Number(bytes) / (1024 * 1024)).toFixed(1);

// An apply in flight keeps the button off whatever is selected meanwhile: a
// second apply would only meet the busy gate.
let applying = false;

function setApplyEnabled() {
  applyButton.disabled =
    applying ||
    !themeState.appearanceSupported ||
    (themeState.selectedAppearance === "custom" && !themeState.customThemeReady) ||
    // The Codex CLI has no window to style: only the official look applies.
    (onCodexCliRoad(store.status) && themeState.selectedAppearance !== "official");
}

const applyLabel = () => (onCodexCliRoad(store.status) ? CLI_APPLY_LABEL : APPLY_LABEL);

// Said before any choice: on the Codex CLI's road themes cannot apply.
function renderAppearanceRoad() {
  const cli = onCodexCliRoad(store.status);
  el.appearanceRoadNotice.classList.toggle("hidden", !cli);
  el.appearanceFootnote.textContent = cli
    ? `${THEMES_NEED_APP}；这里只保存官方外观的选择。`
    : "应用主题会重启 Codex，请先保存尚未发送的内容。";
  if (!applying) applyButton.textContent = applyLabel();
  // The Codex CLI shows no theme: the official look stays the one in force
  // whatever card is chosen.
  el.officialInForceBadge.classList.toggle("hidden", !cli);
  if (themeState.galleryState === "error") renderGalleryThemes();
  setApplyEnabled();
}

async function refreshAppearanceStatus() {
  const apply = applyButton;
  if (!bridge) {
    apply.disabled = true;
    return;
  }
  const requestId = ++themeState.appearanceRequestId;
  const badge = el.appearanceStatus;
  setBadge(badge, "检查中", "neutral");
  try {
    const status = await bridge.invoke("get_appearance_status");
    if (requestId !== themeState.appearanceRequestId) return;
    themeState.selectedAppearance = status?.selectedTheme || "official";
    themeState.customThemeReady = Boolean(status?.customThemeReady);
    themeState.appearanceSupported = Boolean(status?.supported);
    el.customThemeLabel.textContent = status?.customThemeName || CUSTOM_LABEL;
    renderAppearanceSelection();
    const official = themeState.selectedAppearance === "official";
    setBadge(
      badge,
      status?.active ? "已生效" : official ? "官方外观" : "等待启动",
      status?.active || official ? "success" : "warning",
    );
    el.appearanceMessage.textContent = status?.message ?? "";
    setApplyEnabled();
  } catch (error) {
    if (requestId !== themeState.appearanceRequestId) return;
    themeState.appearanceSupported = false;
    setBadge(badge, "不可用", "error");
    el.appearanceMessage.textContent = friendlyError(error);
    apply.disabled = true;
  }
}

function selectAppearance(theme) {
  if (theme === "custom" && !themeState.customThemeReady) {
    el.backgroundFileInput.click();
    return;
  }
  themeState.selectedAppearance = theme;
  renderAppearanceSelection();
}

function renderAppearanceSelection() {
  for (const card of root.querySelectorAll("[data-theme]")) {
    const selected = card.dataset.theme === themeState.selectedAppearance;
    card.classList.toggle("selected", selected);
    card.setAttribute("aria-pressed", String(selected));
  }
  setApplyEnabled();
}

function themeDisplayName(themeId) {
  if (FIXED_NAMES[themeId]) return FIXED_NAMES[themeId];
  const preset = themeState.presets.find((item) => item.id === themeId);
  if (preset) return preset.name;
  const gallery = themeState.gallery.find((item) => `gallery:${item.versionId}` === themeId);
  return gallery ? gallery.name : themeId;
}

// An art card; every outside text goes in escaped.
function artCard(themeId, nameHtml, metaText) {
  const card = document.createElement("button");
  card.type = "button";
  card.className = "theme-card art-card";
  card.dataset.theme = themeId;
  card.innerHTML =
    `<span class="theme-preview art-preview"></span><span class="theme-name">${nameHtml}</span>` +
    `<span class="theme-meta">${escapeHtml(metaText)}</span>` +
    '<span class="theme-check"><span data-icon="check"></span></span>';
  card.addEventListener("click", () => selectAppearance(themeId));
  return card;
}

async function loadPresetThemes() {
  if (!bridge || themeState.presetsLoading || themeState.presets.length) return;
  themeState.presetsLoading = true;
  try {
    const presets = await bridge.invoke("list_preset_themes");
    themeState.presets = Array.isArray(presets) ? presets : [];
    renderPresetThemes();
  } catch (error) {
    el.presetThemeGrid.innerHTML = `<p class="art-grid-note">${escapeHtml(friendlyError(error))}</p>`;
  } finally {
    themeState.presetsLoading = false;
  }
}

function renderPresetThemes() {
  const grid = el.presetThemeGrid;
  grid.replaceChildren(
    ...themeState.presets.map((preset) => {
      const card = artCard(preset.id, escapeHtml(preset.name), `${preset.author} · ${preset.license}`);
      // Set through the style object: the window's policy forbids inline style markup.
      const url = String(preset.previewDataUrl ?? "");
      if (url.startsWith("data:image/")) {
        card.querySelector(".art-preview").style.backgroundImage = `url("${url.replace(/["\\\n]/g, "")}")`;
      }
      return card;
    }),
  );
  hydrateIcons(grid);
  renderAppearanceSelection();
}

function safeCssColor(value, fallback) {
  const text = String(value ?? "").trim();
  if (/^#[0-9a-fA-F]{3,8}$/.test(text) || /^(rgb|hsl)a?\([0-9.,% ]*\)$/.test(text)) return text;
  return fallback;
}

function renderGalleryThemes() {
  const grid = el.galleryThemeGrid;
  if (themeState.galleryState === "loading") {
    grid.innerHTML = `<p class="art-grid-note">正在从 ${GALLERY_DOMAIN} 加载热门主题…</p>`;
    return;
  }
  if (themeState.galleryState === "error" && onCodexCliRoad(store.status)) {
    // Nothing here would apply a gallery theme: the user has nothing to mend.
    grid.innerHTML = `<p class="art-grid-note">${GALLERY_NOT_NEEDED}</p>`;
    return;
  }
  if (themeState.galleryState === "error") {
    // The failure text ends its own sentence; the hint carries on after it.
    const reason = (themeState.galleryError || "加载失败").replace(/[。.！!]+$/u, "");
    grid.innerHTML = `<p class="art-grid-note">${escapeHtml(reason)}，可点击右上角“刷新”重试。</p>`;
    return;
  }
  if (themeState.galleryState === "ready" && !themeState.gallery.length) {
    grid.innerHTML = '<p class="art-grid-note">进入本页后自动加载热门主题。</p>';
    return;
  }
  grid.replaceChildren(
    ...themeState.gallery.map((theme) => {
      const badge = theme.downloaded ? '<span class="art-badge">已下载</span>' : "";
      let meta = `${theme.author} · ${theme.license} · ${Number(theme.downloads) || 0} 次下载`;
      if (Number(theme.packageBytes)) meta += ` · ${mib(theme.packageBytes)} MB`;
      const card = artCard(`gallery:${theme.versionId}`, escapeHtml(theme.name) + badge, meta);
      const accent = safeCssColor(theme.colors?.accent, "#8095a5");
      const background = safeCssColor(theme.colors?.background, theme.appearance === "light" ? "#f2f2f0" : "#0b1118");
      card.querySelector(".art-preview").style.backgroundImage = `linear-gradient(135deg, ${accent}, ${background})`;
      return card;
    }),
  );
  hydrateIcons(grid);
  renderAppearanceSelection();
}

async function loadGalleryThemes({ force = false } = {}) {
  if (!bridge || themeState.galleryState === "loading") return;
  if (!force && themeState.galleryState === "ready") return;
  const refresh = el.galleryRefreshButton;
  themeState.galleryState = "loading";
  renderGalleryThemes();
  await runAction(refresh, async () => {
    try {
      const themes = await bridge.invoke("list_gallery_themes");
      themeState.gallery = Array.isArray(themes) ? themes : [];
      themeState.galleryState = "ready";
      themeState.galleryError = "";
    } catch (error) {
      themeState.galleryState = "error";
      themeState.galleryError = friendlyError(error);
    }
  });
  renderGalleryThemes();
}

function readFileAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(new Error("读取背景图片失败"));
    reader.readAsDataURL(file);
  });
}

async function importBackgroundImage(event) {
  const input = event.target;
  const file = input.files?.[0];
  if (!file || !bridge) return;
  const button = el.chooseBackgroundButton;
  const content = Array.from(button.childNodes);
  button.disabled = true;
  button.textContent = "正在导入…";
  ++themeState.appearanceRequestId;
  try {
    if (file.size > MAX_IMAGE_BYTES) throw new Error("图片不能超过 8 MB");
    const dataUrl = await readFileAsDataUrl(file);
    const status = await bridge.invoke("import_theme_image", {
      request: { fileName: file.name, mimeType: file.type, dataUrl },
    });
    themeState.customThemeReady = Boolean(status?.customThemeReady);
    themeState.selectedAppearance = "custom";
    el.customThemeLabel.textContent = status?.customThemeName || file.name;
    const preview = el.customThemePreview;
    preview.style.backgroundImage = `url("${dataUrl.replace(/["\\\n]/g, "")}")`;
    preview.classList.add("has-image");
    renderAppearanceSelection();
    el.appearanceMessage.textContent = onCodexCliRoad(store.status)
      ? `背景已安全保存；${THEMES_NEED_APP}。`
      : "背景已安全保存。点击“应用并重启 Codex”即可生效。";
    showToast("背景图片已导入");
  } catch (error) {
    const text = friendlyError(error);
    el.appearanceMessage.textContent = text;
    showToast(text, true);
  } finally {
    input.value = "";
    button.replaceChildren(...content);
    button.disabled = false;
    hydrateIcons(button);
  }
}

async function applyAppearance() {
  const theme = themeState.selectedAppearance;
  if (!bridge || !theme) return;
  const gallery = theme.startsWith("gallery:")
    ? themeState.gallery.find((item) => `gallery:${item.versionId}` === theme)
    : undefined;
  const needsDownload = Boolean(gallery && !gallery.downloaded);
  // The Codex CLI has only the official look: choosing it restarts nothing.
  const savesOnly = theme === "official" && onCodexCliRoad(store.status);
  let message = "应用外观需要重新启动 Codex。请先保存尚未发送的内容。";
  if (savesOnly) message = "Codex CLI 只有官方外观；这里只保存该选择，不会启动或重启 Codex。";
  else if (theme === "official") message = "恢复官方外观需要重新启动 Codex。请先保存尚未发送的内容。";
  else if (needsDownload) {
    message =
      `将先从 ${GALLERY_DOMAIN} 下载该主题（约 ${mib(gallery.packageBytes)} MB，许可：${gallery.license}），` +
      "然后重启 Codex 应用。请先保存尚未发送的内容。";
  }
  const accepted = await requestConfirmation({
    title: theme === "official" ? "恢复官方外观？" : `应用主题「${themeDisplayName(theme)}」？`,
    message,
    confirmLabel: savesOnly ? "保存" : "应用并重启",
  });
  if (!accepted) return;
  ++themeState.appearanceRequestId;
  const badge = el.appearanceStatus;
  applying = true;
  const busyText = needsDownload ? "正在下载并应用…" : savesOnly ? "正在保存…" : "正在重启并应用…";
  await runAction(
    applyButton,
    async () => {
      setBadge(badge, "应用中", "warning");
      try {
        const status = await bridge.invoke("apply_appearance", { theme });
        if (gallery) {
          gallery.downloaded = true;
          renderGalleryThemes();
        }
        setBadge(badge, status?.active ? "已生效" : "官方外观", "success");
        el.appearanceMessage.textContent = status?.message ?? "";
        showToast("Codex 外观已更新");
      } catch (error) {
        // A failure without an error object leaves the last one for the repair plan.
        const envelope = errorEnvelope(error);
        if (envelope) store.lastErrorEnvelope = envelope;
        setBadge(badge, "应用失败", "error");
        const text = friendlyError(error);
        el.appearanceMessage.textContent = text;
        showToast(text, true);
      } finally {
        applying = false;
      }
    },
    { busyText, idleText: applyLabel },
  );
}

export default {
  id: "appearance",
  copy: { title: "主题换肤", subtitle: "切换 Codex 工作界面与自定义背景" },
  bind(context) {
    ({ root } = context);
    el = elementsById(root, [
      "appearanceStatus",
      "appearanceMessage",
      "appearanceRoadNotice",
      "appearanceFootnote",
      "customThemeLabel",
      "customThemePreview",
      "chooseBackgroundButton",
      "backgroundFileInput",
      "presetThemeGrid",
      "galleryThemeGrid",
      "galleryRefreshButton",
      "officialInForceBadge",
    ]);
    applyButton = context.frameElements.applyAppearanceButton;
    ({ bridge, store } = context);
    store.on("status", renderAppearanceRoad);
    if (store.status) renderAppearanceRoad();
    for (const card of root.querySelectorAll(".theme-grid [data-theme]")) {
      card.addEventListener("click", () => selectAppearance(card.dataset.theme));
    }
    el.chooseBackgroundButton.addEventListener("click", () => el.backgroundFileInput.click());
    el.backgroundFileInput.addEventListener("change", importBackgroundImage);
    el.galleryRefreshButton.addEventListener("click", () => loadGalleryThemes({ force: true }));
    applyButton.addEventListener("click", applyAppearance);
  },
  start: () => refreshAppearanceStatus(),
  topbar: () => ["#applyAppearanceButton"],
  enter() {
    renderAppearanceRoad();
    refreshAppearanceStatus();
    loadPresetThemes();
    loadGalleryThemes();
  },
  busy: () => false,
};
