// The sign-in panel of the setup view: signing in to or registering the
// platform account, and, once signed in, the account it connects with.

import { planLabel } from "../../platform_account.js";
import { elementsById, friendlyError, isEmpty, runAction, showToast } from "../../shared.js";

let bridge = null;
let store = null;

// The panel's elements, found inside the view's root when it is bound.
let el = null;

function showMessage(message, isError) {
  const line = el.platformAuthMessage;
  line.textContent = isEmpty(message) ? "" : String(message);
  line.classList.toggle("error", Boolean(isError));
  line.classList.toggle("hidden", isEmpty(message));
}

function renderSignIn(status) {
  const loggedIn = Boolean(status?.loggedIn);
  el.platformConnectPanel.classList.toggle("hidden", !loggedIn);
  el.platformAuthPanel.classList.toggle("hidden", loggedIn);
  const profile = loggedIn ? status.profile : null;
  el.platformConnectEmail.textContent = isEmpty(profile?.email) ? "--" : String(profile.email);
  el.platformConnectPlan.textContent = (profile && planLabel(profile.plan)) || "--";
  showMessage(status?.message, false);
}

function selectPlatformAuthTab(tab) {
  const register = tab === "register";
  el.platformLoginForm.classList.toggle("hidden", register);
  el.platformRegisterForm.classList.toggle("hidden", !register);
  for (const [button, active] of [
    [el.platformLoginTab, !register],
    [el.platformRegisterTab, register],
  ]) {
    button.classList.toggle("active", active);
    button.setAttribute("aria-selected", active ? "true" : "false");
  }
  showMessage("", false);
}

async function platformAuthSubmit(kind) {
  if (!bridge || store.platformBusy) return;
  const register = kind === "register";
  const prefix = register ? "platformRegister" : "platformLogin";
  const email = el[`${prefix}Email`].value.trim();
  const password = el[`${prefix}Password`].value;
  const request = { email, password };
  if (register) {
    request.name = el.platformRegisterName.value.trim();
    const code = el.platformRegisterReferral.value.trim();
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
  await runAction(el[`${prefix}Button`], async () => {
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

// The platform and invitation views send the user here to sign in: the
// login form, with the focus in its first field.
export function focusSignIn() {
  selectPlatformAuthTab("login");
  el.platformAuthPanel.scrollIntoView({ block: "start" });
  el.platformLoginEmail.focus({ preventScroll: true });
}

export function bindSignInPanel(context) {
  el = elementsById(context.root, [
    "platformAuthPanel",
    "platformLoginTab",
    "platformRegisterTab",
    "platformLoginForm",
    "platformLoginEmail",
    "platformLoginPassword",
    "platformLoginButton",
    "platformRegisterForm",
    "platformRegisterEmail",
    "platformRegisterName",
    "platformRegisterPassword",
    "platformRegisterReferral",
    "platformRegisterButton",
    "platformConnectPanel",
    "platformConnectEmail",
    "platformConnectPlan",
    "platformAuthMessage",
  ]);
  ({ bridge, store } = context);
  store.on("platformAccount", renderSignIn);
  store.on("platformMessage", (message) => showMessage(message?.text, message?.error));
  el.platformLoginTab.addEventListener("click", () => selectPlatformAuthTab("login"));
  el.platformRegisterTab.addEventListener("click", () => selectPlatformAuthTab("register"));
  // A submission never reloads the page.
  for (const kind of ["login", "register"]) {
    const form = kind === "login" ? el.platformLoginForm : el.platformRegisterForm;
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      platformAuthSubmit(kind);
    });
  }
}
