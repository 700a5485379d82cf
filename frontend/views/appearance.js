// The themes view ("主题换肤"): the appearance status, the preset list and
// the gallery.

import { $, bridge, escapeHtml, friendlyError, hasBridge, setBadge } from "../shared.js";
import { state } from "../state.js";

export async function refreshAppearanceStatus() {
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

export default {
  id: "appearance",
  copy: { title: "主题换肤", subtitle: "切换 Codex 工作界面与自定义背景" },
  bind() {
    $("#galleryRefreshButton").addEventListener("click", () => loadGalleryThemes({ force: true }));
  },
  enter() {
    refreshAppearanceStatus();
    loadPresetThemes();
    loadGalleryThemes();
  },
  busy: () => false,
};
