// The invitation view ("邀请有礼"): it shows the platform account's state.

import { refreshPlatformAccountStatus } from "./platform.js";

export default {
  id: "invite",
  copy: { title: "邀请有礼", subtitle: "邀请好友注册，好友充值你获得佣金返利" },
  bind() {},
  enter() {
    refreshPlatformAccountStatus();
  },
  busy: () => false,
};
