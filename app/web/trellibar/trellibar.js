// TrelliBar: the desktop's top bar inside another web app, in one file.
// Embed with <script src=".../trellibar/trellibar.js" data-app="myapp"></script>.
// The bar lives in an open shadow root, so the page's styles do not reach it
// and its styles do not reach the page. It never throws into the page: every
// failure leaves a smaller bar.
(function () {
  "use strict";
  if (window.__trelliBar) return;
  window.__trelliBar = true;

  const BAR_H = 32;
  const LS_HIDDEN = "trellibar.hidden";
  const SAFE = "env(safe-area-inset-top, 0px)";
  const HOEHE = `calc(${BAR_H}px + ${SAFE})`;

  // The palettes, [tone, mid, dim, faint, ground, glow colour], and the
  // weather glyphs: put in at build time from the desktop's own sources
  // (shared/palettes.json, shared/glyphs.json), so the bar cannot drift apart.
  const ROEHREN = __PALETTES__;
  const WX = __WEATHER_GLYPHS__;
  const [P0, MID0, DIM0, FAINT0, BG0, GLOW0] = ROEHREN.amber;

  const STYLE = `
:host {
  all: initial !important;
  display: block !important;
  position: fixed !important;
  top: 0 !important;
  left: 0 !important;
  right: 0 !important;
  width: auto !important;
  height: ${HOEHE} !important;
  margin: 0 !important;
  padding: ${SAFE} 0 0 !important;
  border: 0 !important;
  box-sizing: border-box !important;
  z-index: 2147483000 !important;
  color-scheme: dark !important;
  visibility: visible !important;
  opacity: 1 !important;
  transform: none !important;
  --tb-p: ${P0};
  --tb-mid: ${MID0};
  --tb-dim: ${DIM0};
  --tb-faint: ${FAINT0};
  --tb-bg: ${BG0};
  --tb-glow: 0 0 5px rgba(${GLOW0}, 0.4);
  --tb-scan: rgba(0, 0, 0, 0.13);
}
*, *::before, *::after { box-sizing: border-box; }
[hidden] { display: none !important; }
.bar {
  position: relative;
  display: flex;
  align-items: center;
  gap: 10px;
  height: ${BAR_H}px;
  padding: 0 8px;
  background: var(--tb-bg);
  border-bottom: 1px solid var(--tb-dim);
  color: var(--tb-p);
  font: 12px/1 ui-monospace, "SF Mono", "DejaVu Sans Mono", Menlo, Consolas, monospace;
  text-shadow: var(--tb-glow);
  user-select: none;
  -webkit-user-select: none;
  text-align: left;
}
.bar::after {
  content: "";
  position: absolute;
  inset: 0;
  pointer-events: none;
  background: repeating-linear-gradient(to bottom, var(--tb-scan) 0, var(--tb-scan) 1px, transparent 1px, transparent 3px);
}
a, button {
  font: inherit;
  color: inherit;
  background: none;
  border: 1px solid transparent;
  padding: 3px 9px;
  margin: 0;
  text-decoration: none;
  white-space: nowrap;
  cursor: pointer;
  text-shadow: inherit;
  line-height: inherit;
}
.home { letter-spacing: 0.14em; color: var(--tb-p); padding-left: 2px; }
.home b { font-weight: normal; color: var(--tb-mid); }
.home:hover { border-color: var(--tb-dim); }
.apps {
  flex: 1;
  min-width: 0;
  display: flex;
  gap: 4px;
  overflow-x: auto;
  scrollbar-width: none;
}
.apps::-webkit-scrollbar { display: none; }
.app { color: var(--tb-mid); letter-spacing: 0.08em; }
.app:hover { color: var(--tb-p); border-color: var(--tb-dim); }
.app[aria-current="page"] { background: var(--tb-p); border-color: var(--tb-p); color: var(--tb-bg); text-shadow: none; }
.right { display: flex; align-items: center; gap: 8px; flex-shrink: 0; }
.user { color: var(--tb-p); max-width: 160px; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.wx { display: inline-flex; align-items: center; gap: 5px; padding: 2px 4px; color: var(--tb-mid); }
.wx:hover { color: var(--tb-p); border-color: var(--tb-dim); }
.wx svg { display: block; width: 14px; height: 14px; }
.clock { color: var(--tb-mid); font-variant-numeric: tabular-nums; }
.menu-btn { border-color: var(--tb-dim); padding: 3px 7px; line-height: 1; }
.menu-btn:hover { background: var(--tb-faint); }
.menu {
  position: absolute;
  top: 34px;
  right: 6px;
  min-width: 190px;
  max-width: calc(100vw - 12px);
  display: none;
  flex-direction: column;
  gap: 2px;
  padding: 4px;
  background: var(--tb-bg);
  border: 1px solid var(--tb-dim);
  box-shadow: 0 10px 30px rgba(0, 0, 0, 0.6);
  color: var(--tb-p);
  font: 12px/1 ui-monospace, "SF Mono", "DejaVu Sans Mono", Menlo, Consolas, monospace;
  text-shadow: var(--tb-glow);
  text-align: left;
}
.menu[data-open="1"] { display: flex; }
.head { font-size: 10px; letter-spacing: 0.18em; text-transform: uppercase; color: var(--tb-mid); padding: 4px 8px; }
#menuApps { display: flex; flex-direction: column; gap: 2px; }
/* Long names wrap inside the screen's width; the blanks before them stay. */
.menu a, .menu button { display: block; text-align: left; padding: 6px 8px; color: var(--tb-mid); white-space: pre-wrap; overflow-wrap: anywhere; line-height: 1.3; }
/* An app's name wraps under itself, past the two places of its marker. */
#menuApps a { padding-left: calc(8px + 2ch); text-indent: -2ch; }
.menu a:hover, .menu button:hover { color: var(--tb-p); background: var(--tb-faint); }
.rule { border-top: 1px solid var(--tb-faint); margin: 3px 0; }
@media (max-width: 700px) { .wx .grad { display: none; } }
@media (max-width: 560px) { .clock { display: none; } }
`;

  const NUB_STYLE = `
:host {
  all: initial !important;
  display: block !important;
  position: fixed !important;
  top: ${SAFE} !important;
  left: 0 !important;
  right: 0 !important;
  height: 3px !important;
  margin: 0 !important;
  padding: 0 !important;
  z-index: 2147483000 !important;
  cursor: pointer !important;
  visibility: visible !important;
}
.strip {
  height: 3px;
  background: linear-gradient(to right, ${DIM0}, ${P0}, ${DIM0});
  opacity: 0.55;
  transition: opacity 0.15s;
}
:host(:hover) .strip { opacity: 1; }
`;

  // ---- configuration from the script element --------------------------------

  const script = document.currentScript;
  const attr = (name) => (script && script.getAttribute(name)) || "";
  const scriptUrl = script && script.src ? script.src : "";
  const resolve = (address, base) => {
    try {
      return new URL(address, base || window.location.href).href;
    } catch {
      return "";
    }
  };

  const current = attr("data-app");
  const homeUrl = attr("data-home") || (scriptUrl ? resolve("/", scriptUrl) : "/");
  const pushMode = attr("data-push") || "body";
  const appsUrl = attr("data-apps") || (scriptUrl ? resolve("../api/apps", scriptUrl) : "");
  const appsKey = attr("data-key");
  // The weather sits beside the app list: ".../apps?query" gives ".../weather?query".
  // An app-list address without that ending gives no weather address.
  const wetterUrl = /\/apps(?=\?|#|$)/.test(appsUrl) ? appsUrl.replace(/\/apps(?=\?|#|$)/, "/weather") : "";

  // ---- state -------------------------------------------------------------------

  let apps = [];
  let settings = null;
  let urspruenglichesPolster = null;
  let nub = null;
  let listAsked = false;
  let weatherAsked = false;
  let wired = false;

  // ---- the bar's elements ---------------------------------------------------------

  const host = document.createElement("trelli-bar");
  const root = host.attachShadow({ mode: "open" });
  root.innerHTML =
    `<style>${STYLE}</style>` +
    `<div class="bar">` +
    `<a id="home" class="home" title="TrelliOS">\u25a0 TRELLI<b>OS</b></a>` +
    `<nav id="apps" class="apps"></nav>` +
    `<div class="right">` +
    `<span id="user" class="user" hidden></span>` +
    `<button id="wx" class="wx" type="button" title="Wetter" hidden></button>` +
    `<span id="clock" class="clock"></span>` +
    `<button id="menuBtn" class="menu-btn" type="button" aria-haspopup="menu" aria-expanded="false">\u25be</button>` +
    `</div></div>` +
    `<div id="menu" class="menu" role="menu" data-open="0">` +
    `<div class="head">wechseln zu</div><div id="menuApps"></div><div class="rule"></div>` +
    `<button id="hide" type="button" role="menuitem">leiste einklappen</button></div>`;
  const el = (id) => root.getElementById(id);

  function requestOptions() {
    const headers = {};
    if (appsKey) headers["X-TrelliOS-Key"] = appsKey;
    return { method: "GET", cache: "no-store", credentials: "include", headers };
  }

  function whenBody(fn) {
    if (document.body) fn();
    else document.addEventListener("DOMContentLoaded", fn, { once: true });
  }

  function storage(action) {
    try {
      return action(window.localStorage);
    } catch {
      return null;
    }
  }

  // ---- the app list, the look, the clock ---------------------------------------------

  async function loadApps() {
    listAsked = true;
    if (!appsUrl) return;
    try {
      const res = await fetch(appsUrl, requestOptions());
      if (res.status < 200 || res.status > 299) return;
      const data = await res.json();
      if (!data || typeof data !== "object") return;
      if (Array.isArray(data.apps) && data.apps.length > 0) apps = data.apps.filter((a) => a && typeof a === "object");
      settings = data.settings && typeof data.settings === "object" ? data.settings : null;
    } catch {
      // Unreachable, refused, not allowed across origins, or not JSON: a smaller bar.
    }
  }

  function drawApps() {
    const strip = el("apps");
    const list = el("menuApps");
    strip.textContent = "";
    list.textContent = "";
    for (const app of apps) {
      if (app.id === "trellios") continue;
      const name = app.name == null ? "" : String(app.name);
      const url = app.url == null ? "" : String(app.url);
      const link = document.createElement("a");
      link.className = "app";
      link.href = url;
      link.textContent = name;
      const entry = document.createElement("a");
      entry.href = url;
      entry.setAttribute("role", "menuitem");
      if (current && app.id === current) {
        link.setAttribute("aria-current", "page");
        entry.textContent = "\u25b8 " + name;
      } else {
        entry.textContent = "  " + name;
      }
      strip.appendChild(link);
      list.appendChild(entry);
    }
  }

  function applyLook() {
    if (!settings) return;
    const [p, mid, dim, faint, bg, glow] = ROEHREN[settings.phosphor] || ROEHREN.amber;
    const values = {
      "--tb-p": p,
      "--tb-mid": mid,
      "--tb-dim": dim,
      "--tb-faint": faint,
      "--tb-bg": bg,
      "--tb-glow": settings.glow === "off" ? "none" : `0 0 5px rgba(${glow}, 0.4)`,
      "--tb-scan": settings.scanlines === "off" ? "transparent" : "rgba(0, 0, 0, 0.13)",
    };
    for (const [name, value] of Object.entries(values)) host.style.setProperty(name, value);
  }

  // The German time of day, "09:05", written out: an Intl formatter would
  // first load locale data into the host page.
  function tick() {
    const now = new Date();
    const two = (n) => String(n).padStart(2, "0");
    el("clock").textContent = `${two(now.getHours())}:${two(now.getMinutes())}`;
  }

  // ---- showing, removing, folding ------------------------------------------------------

  function show() {
    document.body.appendChild(host);
    document.documentElement.style.setProperty("--trellibar-h", HOEHE);
    if (pushMode === "body" && urspruenglichesPolster === null) {
      urspruenglichesPolster = window.getComputedStyle(document.body).paddingTop || "0px";
      document.body.style.paddingTop = `calc(${urspruenglichesPolster} + var(--trellibar-h))`;
    }
    drawApps();
    applyLook();
    tick();
    el("home").href = homeUrl;
    if (!wired) {
      wired = true;
      wire();
    }
  }

  function removeBar() {
    host.remove();
    if (pushMode === "body" && urspruenglichesPolster !== null) {
      document.body.style.paddingTop = urspruenglichesPolster;
      urspruenglichesPolster = null;
    }
    document.documentElement.style.removeProperty("--trellibar-h");
  }

  function closeMenu() {
    el("menu").dataset.open = "0";
    el("menuBtn").setAttribute("aria-expanded", "false");
  }

  function wire() {
    setInterval(tick, 20 * 1000);
    el("menuBtn").addEventListener("click", (e) => {
      e.stopPropagation();
      const open = el("menu").dataset.open !== "1";
      el("menu").dataset.open = open ? "1" : "0";
      el("menuBtn").setAttribute("aria-expanded", String(open));
    });
    // Clicks in the page close the menu; so do clicks in the bar outside the menu.
    document.addEventListener("click", (e) => {
      if (!e.composedPath().includes(host)) closeMenu();
    });
    root.addEventListener("click", (e) => {
      if (!el("menu").contains(e.target)) closeMenu();
    });
    el("hide").addEventListener("click", fold);
    // Escape closes an open menu; a focus inside it goes back to the menu button.
    document.addEventListener("keydown", (e) => {
      if (e.key !== "Escape" || el("menu").dataset.open !== "1") return;
      const inside = el("menu").contains(root.activeElement);
      closeMenu();
      if (inside) el("menuBtn").focus();
    });
  }

  function fold() {
    storage((s) => s.setItem(LS_HIDDEN, "1"));
    closeMenu();
    removeBar();
    placeNub();
  }

  function placeNub() {
    if (!nub) {
      nub = document.createElement("trelli-bar-nub");
      nub.title = "TrelliOS-Leiste einblenden";
      nub.attachShadow({ mode: "open" }).innerHTML = `<style>${NUB_STYLE}</style><div class="strip"></div>`;
      nub.addEventListener("click", unfold);
    }
    document.body.appendChild(nub);
  }

  async function unfold() {
    storage((s) => s.removeItem(LS_HIDDEN));
    if (nub) nub.remove();
    nub = null;
    // Started folded, the page has asked for nothing yet: ask now.
    if (!listAsked) await loadApps();
    show();
    loadUser();
    loadWeather();
  }

  // ---- weather and user ------------------------------------------------------------------

  function glyph(name) {
    const rows = Object.prototype.hasOwnProperty.call(WX, name) ? WX[name] : WX.wolke;
    const ns = "http://www.w3.org/2000/svg";
    const svg = document.createElementNS(ns, "svg");
    svg.setAttribute("viewBox", "0 0 12 12");
    svg.setAttribute("fill", "currentColor");
    svg.setAttribute("aria-hidden", "true");
    rows.forEach((row, y) => {
      let start = 0;
      let run = 0;
      for (let x = 0; x <= row.length; x++) {
        if (x < row.length && row[x] === "#") {
          if (run === 0) start = x;
          run++;
        } else if (run > 0) {
          const rect = document.createElementNS(ns, "rect");
          rect.setAttribute("x", String(start));
          rect.setAttribute("y", String(y));
          rect.setAttribute("width", String(run));
          rect.setAttribute("height", "1");
          svg.appendChild(rect);
          run = 0;
        }
      }
    });
    return svg;
  }

  async function loadWeather() {
    if (weatherAsked || !settings || settings.weatherBar !== "on" || !wetterUrl) return;
    weatherAsked = true;
    try {
      const res = await fetch(wetterUrl, requestOptions());
      if (res.status !== 200) return;
      const w = await res.json();
      if (!w || typeof w !== "object") return;
      const degrees = Math.round(Number(w.grad));
      const temp = `${Number.isFinite(degrees) ? (degrees === 0 ? 0 : degrees) : "\u2013"}\u00b0`;
      const button = el("wx");
      button.textContent = "";
      button.appendChild(glyph(w.glyph));
      const grad = document.createElement("span");
      grad.className = "grad";
      grad.textContent = temp;
      button.appendChild(grad);
      // A place the bar may not name (another user's) comes without its name.
      const ort = w.ort == null ? "" : String(w.ort);
      button.title = `${ort ? ort + ": " : ""}${w.text == null ? "" : w.text}, ${temp}`;
      button.hidden = false;
      button.onclick = () => window.open(homeUrl, "_blank", "noopener");
    } catch {
      // No weather button.
    }
  }

  function whoAmIAddress(app) {
    const me = String(app.me);
    if (/^https?:\/\//i.test(me)) return me;
    const base = String(app.url == null ? "" : app.url).replace(/\/+$/, "");
    return me.startsWith("/") ? base + me : base + "/" + me;
  }

  function nameIn(data) {
    let source = data;
    if (data != null && data.user != null) source = data.user;
    else if (data != null && data.profile != null) source = data.profile;
    if (source == null || typeof source !== "object") return "";
    for (const key of ["display_name", "displayName", "name", "username", "preferred_username"]) {
      const value = source[key];
      if (value != null && value !== "" && typeof value !== "object") return String(value);
    }
    return "";
  }

  async function loadUser() {
    const app = apps.find((a) => a.id === current);
    if (!current || !app || !app.me) return;
    try {
      const address = whoAmIAddress(app);
      const headers = {};
      // The app's token goes only to an address of the page's own origin.
      // Never a value the desktop keeps (on its own origin the storage is the desktop's).
      const key = app.tokenKey ? String(app.tokenKey) : "";
      if (key && !key.startsWith("trellios.") && new URL(address, window.location.href).origin === window.location.origin) {
        const token = storage((s) => s.getItem(String(app.tokenKey)));
        if (token) headers.Authorization = "Bearer " + token;
      }
      const res = await fetch(address, { method: "GET", credentials: "same-origin", cache: "no-store", headers });
      if (res.status < 200 || res.status > 299) return;
      const name = nameIn(await res.json());
      if (!name) return;
      el("user").textContent = name;
      el("user").hidden = false;
    } catch {
      // No user name.
    }
  }

  // ---- start --------------------------------------------------------------------------------

  async function start() {
    let folded = storage((s) => s.getItem(LS_HIDDEN)) === "1";
    if (folded && new URLSearchParams(window.location.search).get("trellibar") === "1") {
      folded = false;
      storage((s) => s.removeItem(LS_HIDDEN));
    }
    if (folded) {
      whenBody(placeNub);
      return;
    }
    await loadApps();
    whenBody(() => {
      show();
      loadUser();
      loadWeather();
    });
  }

  start().catch(() => {});
})();
