// TrelliOS desktop client: one state object, plain functions, markup built as
// text. Every text from the server, an app or an outside service goes through
// escapeHtml (or escapeAttr inside an attribute) before it becomes markup.
"use strict";

// ---- constants and state ------------------------------------------------------

const LS_SETTINGS = "trellios.settings";
const SS_BOOTED = "trellios.booted";

const DEFAULT_SETTINGS = {
  mode: "terminal",
  phosphor: "amber",
  scanlines: "on",
  flicker: "on",
  glow: "on",
  openIn: "tab",
  weatherBar: "off",
  weatherDesk: "off",
  weatherCity: "",
  weatherLat: "",
  weatherLon: "",
};

const APPS_KEY = (() => {
  const meta = document.querySelector('meta[name="trellios-key"]');
  return (meta && meta.getAttribute("content")) || "";
})();

const state = {
  cfg: { user: "", hostname: "trellios", version: "\u2026", apps: [] },
  me: null,
  weather: null,
  oidc: false,
  settings: Object.assign({}, DEFAULT_SETTINGS),
  probes: {},
  auth: {},
  wins: {},
  zTop: 10,
};

// ---- small helpers ---------------------------------------------------------------

function $(id) {
  return document.getElementById(id);
}

function isTouch() {
  return window.matchMedia("(pointer: coarse)").matches;
}

function escapeHtml(value) {
  return (value == null ? "" : String(value))
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;");
}

function escapeAttr(value) {
  return escapeHtml(value).replace(/"/g, "&quot;");
}

function cookie(name) {
  for (const piece of document.cookie.split(";")) {
    const parts = piece.trim().split("=");
    if (parts[0] === name) return parts[1] || "";
  }
  return "";
}

function readJson(key) {
  try {
    const raw = localStorage.getItem(key);
    return raw == null ? null : JSON.parse(raw);
  } catch {
    return null;
  }
}

function sessionFlag(key) {
  try {
    return sessionStorage.getItem(key);
  } catch {
    return null;
  }
}

// Text padded with dots to 28 characters (code points); longer text stays as it is.
function padDots(text) {
  const length = [...text].length;
  return length >= 28 ? text : text + ".".repeat(28 - length);
}

// ---- server access ------------------------------------------------------------------

async function api(path, options = {}) {
  const headers = Object.assign({}, options.headers);
  if (APPS_KEY) headers["X-TrelliOS-Key"] = APPS_KEY;
  if (options.method && options.method !== "GET") {
    headers["Content-Type"] = "application/json";
    const csrf = cookie("trellios_csrf");
    if (csrf) headers["X-CSRF-Token"] = csrf;
  }
  const res = await fetch(path, Object.assign({}, options, { headers, credentials: "same-origin", cache: "no-store" }));
  if (res.status === 204) return null;
  let data = null;
  try {
    data = JSON.parse(await res.text());
  } catch {
    data = null;
  }
  if (res.status < 200 || res.status > 299) {
    const text = data && typeof data === "object" && typeof data.error === "string" && data.error;
    throw new Error(text || `${res.status} ${res.statusText}`);
  }
  return data;
}

// ---- settings -----------------------------------------------------------------------

function localSettingsRecord() {
  const stored = readJson(LS_SETTINGS);
  return stored && typeof stored === "object" && !Array.isArray(stored) ? stored : {};
}

function loadLocalSettings() {
  state.settings = Object.assign({}, DEFAULT_SETTINGS, localSettingsRecord());
}

function applySettings() {
  const root = document.documentElement;
  for (const key of ["phosphor", "scanlines", "flicker", "glow", "mode"]) {
    root.setAttribute("data-" + key, state.settings[key]);
  }
}

async function loadFromServer() {
  const me = await api("/api/me");
  if (!me || typeof me !== "object") throw new Error("keine Antwort");
  state.me = { sub: me.sub, name: me.name, picture: me.picture };
  if (me.version) state.cfg.version = me.version;
  state.oidc = !!me.oidc;
  state.cfg.user = me.name || "";
  const server = me.settings && typeof me.settings === "object" ? me.settings : {};
  state.settings = Object.assign({}, DEFAULT_SETTINGS, localSettingsRecord(), server);
  const list = await api("/api/apps");
  if (!list || !Array.isArray(list.apps)) throw new Error("keine App-Liste");
  state.cfg.apps = list.apps;
}

// The server write of the settings. At most one PUT is in flight: a save made
// meanwhile is sent, with the record as it is then, once the current write has
// settled, so a slow earlier write cannot land after a later one while the
// page lives. A write still waiting for its quiet time goes out at once when
// the page is hidden or left, and before an app replaces the desktop in this
// tab.
const settingsSync = { timer: 0, dirty: false, inFlight: null };

function saveSettings() {
  try {
    localStorage.setItem(LS_SETTINGS, JSON.stringify(state.settings));
  } catch {
    // Private mode or full storage: the change holds for this page and still goes to the server.
  }
  applySettings();
  settingsSync.dirty = true;
  clearTimeout(settingsSync.timer);
  settingsSync.timer = setTimeout(() => {
    settingsSync.timer = 0;
    writeSettings(false);
  }, 600);
}

function writeSettings(keepalive) {
  if (!settingsSync.dirty || settingsSync.inFlight) return;
  settingsSync.dirty = false;
  const write = api("/api/settings", { method: "PUT", body: JSON.stringify(state.settings), keepalive })
    .catch((err) => console.warn("Einstellungen nicht gespeichert:", err && err.message))
    .finally(() => {
      if (settingsSync.inFlight !== write) return;
      settingsSync.inFlight = null;
      if (settingsSync.dirty && !settingsSync.timer) writeSettings(false);
    });
  settingsSync.inFlight = write;
}

// Sends a pending settings write now. When the page is being left, a write
// in flight cannot be waited for: the latest record then goes out beside it.
function flushSettings(leaving) {
  if (!settingsSync.dirty) return;
  clearTimeout(settingsSync.timer);
  settingsSync.timer = 0;
  if (leaving && settingsSync.inFlight) settingsSync.inFlight = null;
  writeSettings(true);
}

window.addEventListener("pagehide", () => flushSettings(true));
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "hidden") flushSettings(false);
});

// ---- pixel glyphs ---------------------------------------------------------------------

const GLYPHS = {
  sonne: [
    "............", ".....##.....", "..#..##..#..", "...#....#...", "....####....", "..##....##..",
    "..##....##..", "....####....", "...#....#...", "..#..##..#..", ".....##.....", "............",
  ],
  heiter: [
    "............", "...##.......", "..####..#...", "...##..###..", "......#####.", "...####...#.",
    "..#....##.#.", ".##........#", "#..........#", ".##########.", "............", "............",
  ],
  wolke: [
    "............", "....####....", "...#....#...", "..#......##.", ".##........#", "##.........#",
    "#..........#", "#..........#", ".##########.", "............", "............", "............",
  ],
  nebel: [
    "............", "....####....", "..##....##..", ".##.......#.", "#..........#", ".##########.",
    "............", ".#########..", "............", "..#########.", "............", ".#########..",
  ],
  regen: [
    "............", "....####....", "...#....#...", "..#......##.", ".##........#", "##.........#",
    ".##########.", "............", "..#..#..#...", ".#..#..#....", "..#..#..#...", ".#..#..#....",
  ],
  schnee: [
    "............", "....####....", "...#....#...", "..#......##.", ".##........#", "##.........#",
    ".##########.", "............", "..#...#...#.", ".#.#.#.#.#..", "..#...#...#.", "............",
  ],
  gewitter: [
    "............", "....####....", "...#....#...", "..#......##.", ".##........#", "##.........#",
    ".##########.", "......##....", ".....##.....", "....####....", "......##....", ".....##.....",
  ],
  cloud: [
    "............", "....####....", "...#....#...", "..#......##.", ".##........#", "##.........#",
    "#..........#", "#..........#", ".##########.", "............", "............", "............",
  ],
  note: [
    "..########..", "..#......#..", "..#.####.#..", "..#......#..", "..#.####.#..", "..#......#..",
    "..#.####.#..", "..#......#..", "..#.##...#..", "..#......#..", "..########..", "............",
  ],
  box: [
    "............", ".##########.", ".#........#.", ".#........#.", ".#...##...#.", ".#..####..#.",
    ".#..####..#.", ".#...##...#.", ".#........#.", ".#........#.", ".##########.", "............",
  ],
  chip: [
    "............", "..#.#.#.#...", ".##########.", ".#........#.", "##.######.##", ".#.#....#.#.",
    "##.#....#.##", ".#.######.#.", ".#........#.", ".##########.", "..#.#.#.#...", "............",
  ],
  gear: [
    "....####....", "..#.####.#..", "..########..", ".####..####.", "###......###", "##........##",
    "##........##", "###......###", ".####..####.", "..########..", "..#.####.#..", "....####....",
  ],
  globe: [
    "............", "...######...", "..#..#...#..", ".#...#....#.", "############", "#....#.....#",
    "#....#.....#", "############", ".#...#....#.", "..#..#...#..", "...######...", "............",
  ],
  disk: [
    "............", "############", "#..######..#", "#..#....#..#", "#..#....#..#", "#..######..#",
    "#..........#", "#.########.#", "#.#......#.#", "#.#......#.#", "############", "............",
  ],
  folder: [
    "............", ".####.......", "#....#......", "#.....######", "#..........#", "#..........#",
    "#..........#", "#..........#", "#..........#", "############", "............", "............",
  ],
};

function glyphSvg(name) {
  const rows = Object.prototype.hasOwnProperty.call(GLYPHS, name) ? GLYPHS[name] : GLYPHS.box;
  let rects = "";
  rows.forEach((row, y) => {
    let start = 0;
    let run = 0;
    for (let x = 0; x <= row.length; x++) {
      if (x < row.length && row[x] === "#") {
        if (run === 0) start = x;
        run++;
      } else if (run > 0) {
        rects += `<rect x="${start}" y="${y}" width="${run}" height="1"/>`;
        run = 0;
      }
    }
  });
  return `<svg viewBox="0 0 12 12" fill="currentColor" shape-rendering="crispEdges" aria-hidden="true">${rects}</svg>`;
}

// ---- start sequence -------------------------------------------------------------------

function headerLine() {
  return `TrelliOS ${state.cfg.version}  \u2014  ${state.cfg.hostname}`;
}

function bootLines() {
  const lines = [
    [headerLine(), 90],
    ["", 40],
    [padDots("prüfe speicher") + " 640K ok", 120],
    [padDots("prüfe anmeldung") + " " + (state.cfg.user || "\u2014"), 120],
  ];
  for (const app of state.cfg.apps) lines.push([padDots(`binde ${app.id} ein`) + " [ ok ]", 140]);
  lines.push(["", 60]);
  lines.push([padDots(`starte ${state.settings.mode}-modus`) + " bereit.", 200]);
  return lines;
}

function runBoot() {
  return new Promise((resolve) => {
    const boot = $("boot");
    const log = $("bootLog");
    const lines = bootLines();
    let next = 0;
    let timer = 0;
    let done = false;

    const finish = () => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      window.removeEventListener("keydown", onKey, true);
      boot.removeEventListener("click", finish);
      boot.hidden = true;
      try {
        sessionStorage.setItem(SS_BOOTED, "1");
      } catch {
        // Without session storage the boot plays on every load.
      }
      resolve();
    };
    // The key that ends the boot goes no further: it must not reach the
    // shortcuts that the shell installs right after.
    const onKey = (e) => {
      e.stopImmediatePropagation();
      finish();
    };
    const step = () => {
      if (next >= lines.length) {
        timer = setTimeout(finish, 420);
        return;
      }
      const [text, delay] = lines[next++];
      log.textContent += text + "\n";
      log.classList.add("caret");
      timer = setTimeout(step, delay);
    };

    log.textContent = "";
    boot.hidden = false;
    window.addEventListener("keydown", onKey, true);
    boot.addEventListener("click", finish);
    step();
  });
}

// ---- the shell ----------------------------------------------------------------------------

function greeting(hour) {
  if (hour < 5 || hour >= 23) return "Noch wach?";
  if (hour < 11) return "Guten Morgen.";
  if (hour < 18) return "Willkommen zurück.";
  return "Guten Abend.";
}

function renderShell() {
  $("desktop").hidden = false;
  $("mbUser").textContent = state.cfg.user;
  if (state.me && state.me.picture) {
    $("mbAvatar").src = state.me.picture;
    $("mbAvatar").hidden = false;
  }
  $("btnLogout").hidden = !state.oidc;
  renderMenubarApps();
  renderMode();
  tickClock();
  loadWeather();
  setInterval(loadWeather, 10 * 60 * 1000);
}

function renderMenubarApps() {
  const nav = $("mbApps");
  nav.textContent = "";
  for (const app of state.cfg.apps) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "mb-app";
    button.textContent = app.name;
    button.title = `${app.name} öffnen \u2014 ${app.url}`;
    button.addEventListener("click", () => launch(app));
    nav.appendChild(button);
  }
}

function renderMode() {
  const desk = state.settings.mode === "desktop";
  $("stage").hidden = desk;
  $("statusbar").hidden = desk;
  $("deskspace").hidden = !desk;
  $("taskbar").hidden = !desk;
  if (desk) {
    renderDeskIcons();
    if (Object.keys(state.wins).length === 0 && window.innerWidth > 620) openSystemWindow();
    updateTaskbar();
  } else {
    closeAllWindows();
    renderTiles();
  }
  renderStats();
  renderWeather();
  paintProbes();
}

function setMode(mode) {
  if (state.settings.mode === mode) return;
  state.settings.mode = mode;
  saveSettings();
  renderMode();
}

function launch(app) {
  if (state.settings.openIn === "same") {
    flushSettings(true);
    window.location.assign(app.url);
  } else {
    window.open(app.url, "_blank", "noopener");
  }
}

function renderStats() {
  const apps = state.cfg.apps;
  const up = apps.filter((app) => state.probes[app.id] === "up").length;
  const figures = [
    ["apps", String(apps.length)],
    ["erreichbar", `${up}/${apps.length}`],
    ["modus", state.settings.mode],
    ["röhre", state.settings.phosphor],
    ["version", "v" + state.cfg.version],
  ];
  const markup = figures.map(([term, value]) => `<dt>${term}</dt><dd>${escapeHtml(value)}</dd>`).join("");
  for (const list of document.querySelectorAll(".statlist")) list.innerHTML = markup;
  const text = `${greeting(new Date().getHours())} ${state.cfg.user}@${state.cfg.hostname}`;
  for (const el of document.querySelectorAll(".greet")) el.textContent = text;
}

const CLOCK_FORMAT = new Intl.DateTimeFormat("de-DE", { hour: "2-digit", minute: "2-digit" });
const DATE_FORMAT = new Intl.DateTimeFormat("de-DE", {
  weekday: "short",
  day: "2-digit",
  month: "2-digit",
  year: "numeric",
});

function tickClock() {
  const now = new Date();
  $("clock").textContent = CLOCK_FORMAT.format(now);
  const date = DATE_FORMAT.format(now);
  $("sbRight").textContent = date;
  $("taskDate").textContent = date;
}

function openPanel(id, title, markup, onMount, width) {
  if (state.settings.mode === "desktop") {
    return openWindow(id, title, markup, width || 380, onMount);
  }
  $("modalTitle").textContent = title;
  $("modalBody").innerHTML = markup;
  $("modal").hidden = false;
  if (onMount) onMount($("modalBody"));
  return $("modalBody");
}

function closeModal() {
  $("modal").hidden = true;
}

function onKeyDown(e) {
  if (e.metaKey || e.ctrlKey || e.altKey) return;
  if (e.key === "Escape") {
    const menu = $("startmenu");
    if (menu && menu.dataset.open === "1") closeStartMenu();
    else if (state.settings.mode === "desktop") closeTopWindow();
    else closeModal();
    return;
  }
  const tag = e.target && e.target.tagName;
  if (tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT") return;
  const app = state.cfg.apps.find((a) => a.key && a.key === e.key);
  if (app) {
    launch(app);
    return;
  }
  if (e.key === "m" || e.key === "M") setMode(state.settings.mode === "desktop" ? "terminal" : "desktop");
  else if (e.key === "s" || e.key === "S") openSettings();
  else if (e.key === "?") openAbout();
}

// ---- terminal view ---------------------------------------------------------------------------

function renderTiles() {
  const target = state.settings.openIn === "tab" ? "_blank" : "_self";
  const apps = state.cfg.apps;
  let markup = "";
  apps.forEach((app, i) => {
    markup +=
      `<a class="tile" href="${escapeAttr(app.url)}" target="${target}" rel="noopener" data-index="${i}">` +
      (app.key ? `<span class="tile-key">[${escapeHtml(app.key)}]</span>` : "") +
      `<span class="tile-icon">${glyphSvg(app.glyph)}</span>` +
      `<span class="tile-name">${escapeHtml(app.name)}</span>` +
      `<span class="tile-sub">${escapeHtml(app.subtitle)}</span>` +
      `<span class="tile-state" data-app="${escapeAttr(app.id)}" data-state="unknown"><i class="led"></i>prüfe \u2026</span>` +
      `</a>`;
  });
  markup += apps.length
    ? `<button type="button" class="tile tile-add">+ app hinzufügen</button>`
    : `<button type="button" class="tile tile-add">Noch keine App.<br />Hier die erste anlegen.</button>`;
  const tiles = $("tiles");
  tiles.innerHTML = markup;
  for (const link of tiles.querySelectorAll("a.tile")) {
    const app = apps[Number(link.dataset.index)];
    link.addEventListener("click", (e) => {
      // Modified clicks keep the browser's own ways of opening a link.
      if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
      e.preventDefault();
      launch(app);
    });
  }
  tiles.querySelector(".tile-add").addEventListener("click", () => openApps());
}

// ---- stand-ins for the parts built on this shell ----------------------------------------------
// Reachability and sign-in lamps, the dialogs, the weather and the desktop view
// keep these names; until they are drawn they do nothing visible, and the
// dialogs open as empty panels under their titles.

function probeApps() {}
function paintProbes() {}
function loadWeather() {
  return Promise.resolve();
}
function renderWeather() {}
function showLogin(facts) {
  $("login").hidden = false;
  $("loginLabel").textContent = (facts && facts.buttonLabel) || "Anmelden";
}
function logout() {}
function openAbout() {
  openPanel("about", "über trellios", "", null, 380);
}
function openSettings() {
  openPanel("settings", "einstellungen", "", null, 420);
}
function openApps() {
  openPanel("apps", "programme verwalten", "", null, 460);
}
function openWindow() {
  return null;
}
function closeAllWindows() {}
function closeTopWindow() {}
function updateTaskbar() {}
function renderDeskIcons() {}
function openSystemWindow() {}
function buildStartMenu() {}
function closeStartMenu() {}

// ---- start -----------------------------------------------------------------------------------

async function main() {
  loadLocalSettings();
  applySettings();

  let facts = { oidc: false, buttonLabel: "Anmelden" };
  try {
    const pub = await api("/api/public");
    if (pub && typeof pub === "object") {
      facts = pub;
      if (pub.version) state.cfg.version = pub.version;
    }
  } catch {
    // The sign-in screen says the rest.
  }

  try {
    await loadFromServer();
  } catch {
    showLogin(facts);
    return;
  }
  applySettings();

  if (sessionFlag(SS_BOOTED) !== "1") await runBoot();

  renderShell();
  buildStartMenu();
  probeApps();
  setInterval(tickClock, 15 * 1000);
  setInterval(probeApps, 120 * 1000);
  performance.mark("trellios:shell");

  $("btnSettings").addEventListener("click", () => openSettings());
  $("btnAbout").addEventListener("click", () => openAbout());
  $("btnLogout").addEventListener("click", () => logout());
  $("btnClose").addEventListener("click", () => closeModal());
  $("modal").addEventListener("click", (e) => {
    if (e.target === $("modal")) closeModal();
  });
  window.addEventListener("keydown", onKeyDown);
}

main();
