// The one script the document loads. It starts the frame, which brings the
// start view with it and loads the other views from frame.js and views/.

import { start } from "./frame.js";

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", start, { once: true });
} else {
  start();
}
