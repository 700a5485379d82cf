// The one script the document loads. The first status read goes out before
// anything else is fetched, evaluated or drawn; the frame, which brings the
// start view with it and loads the other views, takes that read's answer.

const bridge = window.__HELMWISE__;
const firstStatus =
  bridge && typeof bridge.invoke === "function" && typeof bridge.listen === "function"
    ? bridge.invoke("get_system_status")
    : null;
// Its failure is drawn by the start view once the frame has started; until
// then it is not an unhandled rejection.
firstStatus?.catch(() => {});

const { start } = await import("./frame.js");
if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", () => start(firstStatus), { once: true });
} else {
  start(firstStatus);
}
