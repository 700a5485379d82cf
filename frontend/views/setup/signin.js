// The sign-in panel of the setup view: signing in to or registering the
// platform account, and, once signed in, the account it connects with.

import { planLabel } from "../../platform_account.js";
import { $, friendlyError, isEmpty, runAction, showToast } from "../../shared.js";

let bridge = null;
let store = null;

function showMessage(message, isError) {
  const line = $("#platformAuthMessage");
  line.textContent = isEmpty(message) ? "" : String(message);
  line.classList.toggle("error", Boolean(isError));
  line.classList.toggle("hidden", isEmpty(message));
}

function renderSignIn(status) {
  const loggedIn = Boolean(status?.loggedIn);
  $("#platformConnectPanel").classList.toggle("hidden", !loggedIn);
  $("#platformAuthPanel").classList.toggle("hidden", loggedIn);
  const profile = loggedIn ? status.profile : null;
  $("#platformConnectEmail").textContent = isEmpty(profile?.email) ? "--" : String(profile.email);
  $("#platformConnectPlan").textContent = (profile && planLabel(profile.plan)) || "--";
  showMessage(status?.message, false);
}

function selectPlatformAuthTab(tab) {
  const register = tab === "register";
  $("#platformLoginForm").classList.toggle("hidden", register);
  $("#platformRegisterForm").classList.toggle("hidden", !register);
  for (const [selector, active] of [
    ["#platformLoginTab", !register],
    ["#platformRegisterTab", register],
  ]) {
    $(selector).classList.toggle("active", active);
    $(selector).setAttribute("aria-selected", active ? "true" : "false");
  }
  showMessage("", false);
}

async function platformAuthSubmit(kind) {
  if (!bridge || store.platformBusy) return;
  const register = kind === "register";
  const prefix = register ? "#platformRegister" : "#platformLogin";
  const email = $(`${prefix}Email`).value.trim();
  const password = $(`${prefix}Password`).value;
  const request = { email, password };
  if (register) {
    request.name = $("#platformRegisterName").value.trim();
    const code = $("#platformRegisterReferral").value.trim();
    request.referralCode = code || null;
    if (!email || !password || !request.name) {
      showMessage("请填写邮箱、昵称与密码。", true);
      return;
    }
  } else if (!email || !password) {
    showMessage("请填写邮箱与密码。", true);
    return;
  }

  store.platformBusy = true;
  await runAction($(`${prefix}Button`), async () => {
    showMessage(register ? "正在注册…" : "正在登录…", false);
    try {
      const status = await bridge.invoke(register ? "platform_register" : "platform_login", { request });
      store.platformAccount = status;
      if (status?.loggedIn) showToast(register ? "注册成功" : "登录成功");
    } catch (error) {
      showMessage(friendlyError(error), true);
    }
  }).finally(() => {
    // The busy mark is cleared once the button is back.
    store.platformBusy = false;
  });
}

export function bindSignInPanel(context) {
  ({ bridge, store } = context);
  store.on("platformAccount", renderSignIn);
  store.on("platformMessage", (message) => showMessage(message?.text, message?.error));
  $("#platformLoginTab").addEventListener("click", () => selectPlatformAuthTab("login"));
  $("#platformRegisterTab").addEventListener("click", () => selectPlatformAuthTab("register"));
  // A submission never reloads the page.
  for (const kind of ["login", "register"]) {
    const form = kind === "login" ? "#platformLoginForm" : "#platformRegisterForm";
    $(form).addEventListener("submit", (event) => {
      event.preventDefault();
      platformAuthSubmit(kind);
    });
  }
}
