// The page's icons: one sprite of <symbol>s, put into the document once;
// each [data-icon] element shows its symbol through a <use> reference.

const SVG_NS = "http://www.w3.org/2000/svg";

// Outline drawings in a 24 x 24 box, stroked in the current text colour.
function outline(body, strokeWidth = 2) {
  return (
    `<g fill="none" stroke="currentColor" stroke-width="${strokeWidth}" ` +
    `stroke-linecap="round" stroke-linejoin="round">${body}</g>`
  );
}

export const ICONS = {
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

// The sprite is built from constant drawings only; nothing from outside goes in.
export function installIconSprite() {
  if (document.getElementById("iconSprite")) return;
  const sprite = document.createElementNS(SVG_NS, "svg");
  sprite.id = "iconSprite";
  sprite.setAttribute("class", "icon-sprite");
  sprite.setAttribute("aria-hidden", "true");
  sprite.innerHTML = Object.entries(ICONS)
    .map(([name, drawing]) => `<symbol id="icon-${name}" viewBox="0 0 24 24">${drawing}</symbol>`)
    .join("");
  document.body.prepend(sprite);
}

export function setIcon(element, name) {
  element.dataset.icon = name;
  if (!Object.hasOwn(ICONS, name)) {
    element.replaceChildren();
    return;
  }
  let use = element.firstElementChild?.localName === "svg" ? element.firstElementChild.firstElementChild : null;
  if (!use || use.localName !== "use") {
    const svg = document.createElementNS(SVG_NS, "svg");
    svg.setAttribute("aria-hidden", "true");
    svg.setAttribute("focusable", "false");
    use = document.createElementNS(SVG_NS, "use");
    svg.append(use);
    element.replaceChildren(svg);
  }
  use.setAttribute("href", `#icon-${name}`);
}

export function hydrateIcons(root = document) {
  for (const element of root.querySelectorAll("[data-icon]")) setIcon(element, element.dataset.icon);
}
