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
  probes: Object.create(null),
  auth: new Map(),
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

// Sends a pending settings write now and resolves once nothing is pending or
// in flight any more (a failed write counts as settled).
async function settleSettings() {
  clearTimeout(settingsSync.timer);
  settingsSync.timer = 0;
  while (settingsSync.dirty || settingsSync.inFlight) {
    if (!settingsSync.inFlight) writeSettings(false);
    await settingsSync.inFlight;
  }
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
    closeStartMenu();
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

// The German forms of time and date ("09:05", "Fr., 19.12.2025"), written out
// here: a first Intl formatter for "de-DE" costs tens of milliseconds of
// locale loading before the shell could show.
const WEEKDAYS_DE = ["So.", "Mo.", "Di.", "Mi.", "Do.", "Fr.", "Sa."];
const two = (n) => String(n).padStart(2, "0");

function clockText(d) {
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

function dateText(d) {
  return `${WEEKDAYS_DE[d.getDay()]}, ${two(d.getDate())}.${two(d.getMonth() + 1)}.${d.getFullYear()}`;
}

function tickClock() {
  const now = new Date();
  $("clock").textContent = clockText(now);
  const date = dateText(now);
  $("sbRight").textContent = date;
  $("taskDate").textContent = date;
}

function openPanel(id, title, markup, onMount, width) {
  if (state.settings.mode === "desktop") {
    // The terminal view's modal goes with its content, so no id stands twice in the page.
    closeModal();
    $("modalBody").textContent = "";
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

// ---- reachability and sign-in state of the apps -------------------------------------------------

const STATE_TEXT = { up: "online", down: "keine antwort", unknown: "prüfe \u2026" };
const AUTH_TEXT = { in: "angemeldet", out: "nicht angemeldet" };
const PROBE_TIMEOUT = 5000;

async function probeApps() {
  const apps = state.cfg.apps.slice();
  await Promise.all(
    apps.map(async (app) => {
      state.probes[app.id] = await probe(app.url);
    }),
  );
  paintProbes();
  renderStats();
  checkAuth();
}

async function probe(address) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), PROBE_TIMEOUT);
  try {
    await fetch(address, { mode: "no-cors", cache: "no-store", redirect: "follow", signal: abort.signal });
    return "up";
  } catch {
    return "down";
  } finally {
    clearTimeout(timer);
  }
}

async function checkAuth() {
  const apps = state.cfg.apps.filter((app) => app.me);
  await Promise.all(
    apps.map(async (app) => {
      state.auth.set(app.id, await askMe(app));
    }),
  );
  paintProbes();
  applyAuthName();
}

function originOf(address) {
  try {
    return new URL(address).origin;
  } catch {
    return null;
  }
}

// The app's bearer token, sent only to a who-am-I address on the app's own
// origin: the app list is shared, and another address must not collect it.
function bearerFor(app, address) {
  if (!app.tokenKey) return "";
  const own = originOf(app.url);
  if (own === null || own === "null" || originOf(address) !== own) return "";
  try {
    return localStorage.getItem(app.tokenKey) || "";
  } catch {
    return "";
  }
}

async function askMe(app) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), PROBE_TIMEOUT);
  try {
    const address = resolveUrl(app, app.me);
    const headers = {};
    const token = bearerFor(app, address);
    if (token) headers.Authorization = "Bearer " + token;
    const res = await fetch(address, { credentials: "include", cache: "no-store", headers, signal: abort.signal });
    if (res.status === 401 || res.status === 403) return { status: "out", name: "" };
    if (res.status < 200 || res.status > 299) return { status: "blind", name: "" };
    return { status: "in", name: extractName(await res.json()) };
  } catch {
    return { status: "blind", name: "" };
  } finally {
    clearTimeout(timer);
  }
}

function resolveUrl(app, path) {
  const base = app.url || "";
  if (!path) return base;
  if (/^https?:\/\//i.test(path)) return path;
  const trimmed = base.replace(/\/+$/, "");
  return path.startsWith("/") ? trimmed + path : trimmed + "/" + path;
}

function extractName(data) {
  let source = data;
  if (data != null && data.user != null) source = data.user;
  else if (data != null && data.profile != null) source = data.profile;
  if (source == null) source = {};
  for (const key of ["display_name", "displayName", "name", "username", "preferred_username"]) {
    const value = source[key];
    if (value != null && value !== "" && typeof value !== "object") return String(value);
  }
  return "";
}

function applyAuthName() {
  for (const record of state.auth.values()) {
    if (record.status === "in" && record.name) {
      $("mbUser").textContent = record.name;
      return;
    }
  }
}

function stateLine(id) {
  const s = Object.prototype.hasOwnProperty.call(state.probes, id) ? state.probes[id] : "unknown";
  let text = STATE_TEXT[s] || STATE_TEXT.unknown;
  const record = state.auth.get(id);
  if (s === "up" && record && (record.status === "in" || record.status === "out")) {
    text += " \u00b7 " + (record.status === "in" && record.name ? record.name : AUTH_TEXT[record.status]);
  }
  return { s, text };
}

function paintProbes() {
  for (const line of document.querySelectorAll(".tile-state")) {
    const { s, text } = stateLine(line.dataset.app);
    line.dataset.state = s;
    line.innerHTML = `<i class="led"></i>${escapeHtml(text)}`;
  }
  for (const icon of document.querySelectorAll(".deskicon[data-app]")) {
    const { s, text } = stateLine(icon.dataset.app);
    icon.dataset.state = s;
    icon.title = `${icon.dataset.name || ""} \u2014 ${text}`;
  }
}

// ---- sign-in screen, logout and about ------------------------------------------------------------

const LOGIN_ERRORS = {
  anbieter: "Der Anmeldedienst war nicht erreichbar.",
  abgelaufen: "Der Versuch hat zu lange gedauert. Noch einmal.",
  state: "Die Antwort passte nicht zur Anfrage. Noch einmal.",
  kein_code: "Der Anbieter hat keinen Code geschickt.",
  tausch: "Der Code ließ sich nicht einlösen \u2014 Client-Kennung oder Geheimnis prüfen.",
  kein_id_token: "Der Anbieter hat kein ID-Token geschickt.",
  token: "Das ID-Token war ungültig.",
  claims: "Das ID-Token nannte keinen Nutzer.",
  nicht_erlaubt: "Dieses Konto steht nicht auf der erlaubten Liste.",
};

function loginMessage(code) {
  return Object.prototype.hasOwnProperty.call(LOGIN_ERRORS, code)
    ? LOGIN_ERRORS[code]
    : `Die Anmeldung ist gescheitert (${code}).`;
}

function showLogin(facts) {
  $("login").hidden = false;
  $("loginLog").textContent = [headerLine(), "", padDots("prüfe sitzung") + " keine", "anmeldung erforderlich"]
    .map((line) => line + "\n")
    .join("");
  const code = new URLSearchParams(window.location.search).get("fehler") || "";
  if (code) $("loginNote").innerHTML = `<b>${escapeHtml(loginMessage(code))}</b>`;
  else $("loginNote").textContent = "Die Anmeldung läuft über deinen Anbieter. TrelliOS speichert kein Passwort.";
  $("loginLabel").textContent = (facts && facts.buttonLabel) || "Anmelden";
  const button = $("btnLogin");
  button.addEventListener("click", () => {
    button.disabled = true;
    $("loginLabel").textContent = "weiterleiten \u2026";
    window.location.assign("/api/auth/login");
  });
  // Enter or Space signs in; the button keeps its pulse until the keyboard is used.
  button.focus({ focusVisible: false });
}

async function logout() {
  // A change made just before signing out still reaches the server under this session.
  await settleSettings();
  try {
    await api("/api/auth/logout", { method: "POST" });
  } catch {
    // The session is worth nothing afterwards either way.
  }
  try {
    sessionStorage.removeItem(SS_BOOTED);
  } catch {
    // The next load then boots anyway.
  }
  window.location.assign("/");
}

function openAbout() {
  const keys = state.cfg.apps
    .map((app) => [app.key || "\u00b7", `${app.name == null ? "" : app.name} starten`])
    .concat([
      ["M", "Betriebsart wechseln"],
      ["S", "Einstellungen"],
      ["?", "diese Hilfe"],
      ["Esc", "Fenster schließen"],
    ]);
  const markup =
    `<div class="about">` +
    `<p><b>TrelliOS</b> ${escapeHtml(state.cfg.version)} \u2014 eine Oberfläche für mehrere eigene Apps. ` +
    `Jede App bleibt ihre eigene Seite auf ihrer eigenen Domain; TrelliOS ist der Schreibtisch davor und die Leiste darin.</p>` +
    `<p>Zwei Betriebsarten, ein Datenstand: <code>terminal</code> zeigt Kacheln, <code>desktop</code> Symbole und Fenster. ` +
    `Die Leiste oben ist in beiden dieselbe \u2014 und dieselbe steckt per <code>trellibar/trellibar.js</code> auch in Solvar und Papyrin.</p>` +
    `<dl class="keys">${keys.map(([k, t]) => `<dt>${escapeHtml(k)}</dt><dd>${escapeHtml(t)}</dd>`).join("")}</dl>` +
    `</div>`;
  openPanel("about", "über trellios", markup, null, 380);
}

// ---- app management -------------------------------------------------------------------------------

const APP_GLYPHS = ["cloud", "note", "box", "chip", "folder", "gear", "globe", "disk"];

function appRowHtml(app, i) {
  const value = (f) => escapeAttr(app[f] == null ? "" : app[f]);
  const text = (caption, f, extra, hint) =>
    `<label class="ae-field"><span>${caption}</span>` +
    `<input type="text" class="ae-input" data-i="${i}" data-f="${f}" value="${value(f)}" ${extra} /></label>` +
    (hint ? `<p class="ae-hint">${hint}</p>` : "");
  const options = APP_GLYPHS.map(
    (g) => `<option value="${g}"${g === app.glyph ? " selected" : ""}>${g}</option>`,
  ).join("");
  return (
    `<details class="approw"${app.__neu ? " open" : ""}>` +
    `<summary><span class="ae-glyph">${glyphSvg(app.glyph)}</span>` +
    `<span class="ae-name">${escapeHtml(app.name || app.id || "neue app")}</span>` +
    `<span class="ae-url">${escapeHtml(app.url)}</span></summary>` +
    `<div class="ae-body">` +
    text("Kennung", "id", 'spellcheck="false" placeholder="solvar"',
      "klein, ohne Leerzeichen \u2014 muss zu <code>data-app</code> der Leiste passen") +
    text("Name", "name", 'placeholder="SOLVAR"') +
    text("Untertitel", "subtitle", 'placeholder="Cloud &amp; Dateien"') +
    text("Adresse", "url", 'spellcheck="false" placeholder="https://\u2026"') +
    `<label class="ae-field"><span>Symbol</span><select class="ae-input" data-i="${i}" data-f="glyph">${options}</select></label>` +
    text("Taste", "key", 'maxlength="1" placeholder="1"') +
    text("Wer-bin-ich", "me", 'spellcheck="false" placeholder="/api/v1/auth/me"',
      "optional \u2014 zeigt an, ob du dort angemeldet bist") +
    text("Token-Schlüssel", "tokenKey", 'spellcheck="false" placeholder="leer lassen"',
      "nur für Apps mit Bearer-Token im localStorage statt Cookie") +
    `<div class="ae-actions"><button type="button" class="btn btn-danger" data-del="${i}">löschen</button></div>` +
    `</div></details>`
  );
}

function openApps() {
  const work = state.cfg.apps.map((app) => Object.assign({}, app));
  const markup =
    `<div class="apped"><div id="appList"></div>` +
    `<div class="modal-actions"><span id="appMsg" class="saveline"></span>` +
    `<button type="button" id="btnAdd" class="btn">+ neue app</button>` +
    `<button type="button" id="btnSaveApps" class="btn btn-primary">speichern</button></div></div>`;
  openPanel("apps", "programme verwalten", markup, (body) => mountApps(body, work), 460);
}

function mountApps(body, work) {
  const list = body.querySelector("#appList");
  const msg = body.querySelector("#appMsg");
  const draw = () => {
    list.innerHTML = work.length
      ? work.map(appRowHtml).join("")
      : `<div class="apped-empty">Noch keine App eingetragen.<br />Mit \u201e+ neue app" die erste anlegen.</div>`;
    for (const control of list.querySelectorAll("[data-f]")) {
      control.addEventListener("input", () => {
        work[Number(control.dataset.i)][control.dataset.f] = String(control.value);
      });
    }
    for (const button of list.querySelectorAll("[data-del]")) {
      button.addEventListener("click", () => {
        work.splice(Number(button.dataset.del), 1);
        draw();
      });
    }
  };
  body.querySelector("#btnAdd").addEventListener("click", () => {
    work.push({ id: "", name: "", url: "", glyph: "box", key: String(work.length + 1), __neu: true });
    draw();
  });
  body.querySelector("#btnSaveApps").addEventListener("click", async () => {
    msg.dataset.kind = "";
    msg.textContent = "speichere \u2026";
    const rows = work.map((row) => {
      const copy = Object.assign({}, row);
      delete copy.__neu;
      return copy;
    });
    try {
      const answer = await api("/api/apps", { method: "PUT", body: JSON.stringify(rows) });
      const kept = answer && Array.isArray(answer.apps) ? answer.apps : [];
      state.cfg.apps = kept;
      work.splice(0, work.length, ...kept.map((app) => Object.assign({}, app)));
      msg.textContent = `${kept.length} gespeichert.`;
      draw();
      renderMenubarApps();
      renderMode();
      probeApps();
    } catch (err) {
      msg.dataset.kind = "err";
      msg.textContent = err && err.message ? err.message : String(err);
    }
  });
  draw();
}

// ---- settings dialog and weather -------------------------------------------------------------------

function segHtml(name, options) {
  const buttons = options
    .map(([v, label]) => `<button type="button" data-v="${v}" aria-pressed="${state.settings[name] === v}">${label}</button>`)
    .join("");
  return `<div class="seg" data-seg="${name}">${buttons}</div>`;
}

function currentPlaceText() {
  return state.settings.weatherCity
    ? `eingestellt: ${state.settings.weatherCity}`
    : "kein Ort eingestellt \u2014 ohne Ort bleibt das Wetter aus.";
}

function openSettings() {
  const field = (caption, content) => `<div class="field"><span class="label">${caption}</span>${content}</div>`;
  const markup =
    `<div class="settings">` +
    field("Betriebsart", segHtml("mode", [["terminal", "terminal"], ["desktop", "desktop"]])) +
    field("Röhre", segHtml("phosphor", [["amber", "amber"], ["green", "grün"], ["ice", "eis"]])) +
    field(
      "Bildröhren-Effekte",
      segHtml("scanlines", [["on", "scanlines an"], ["off", "aus"]]) +
        segHtml("flicker", [["on", "flackern an"], ["off", "aus"]]) +
        segHtml("glow", [["on", "glühen an"], ["off", "aus"]]),
    ) +
    field("Apps öffnen", segHtml("openIn", [["tab", "neuer tab"], ["same", "gleiches fenster"]])) +
    field(
      "Wetter",
      segHtml("weatherDesk", [["on", "auf dem schreibtisch"], ["off", "aus"]]) +
        segHtml("weatherBar", [["on", "in der leiste"], ["off", "aus"]]) +
        `<div class="wx-city-row"><input type="text" id="wxQuery" class="ae-input" placeholder="Stadt suchen \u2026" autocomplete="off" />` +
        `<button type="button" id="btnWxSearch" class="btn">suchen</button></div>` +
        `<div id="wxResults" class="wx-results"></div>` +
        `<p id="wxCurrent" class="ae-hint wx-current"></p>`,
    ) +
    field("Programme", `<button type="button" id="btnApps" class="btn">${state.cfg.apps.length} eingetragen \u2014 verwalten \u2026</button>`) +
    `<p class="login-note settings-note">Diese Einstellungen liegen auf dem Server, nicht im Browser \u2014 auf jedem ` +
    `Gerät, an dem du angemeldet bist, sieht TrelliOS gleich aus.</p>` +
    `</div>`;
  openPanel("settings", "einstellungen", markup, mountSettings, 420);
}

function mountSettings(body) {
  for (const seg of body.querySelectorAll(".seg")) {
    seg.addEventListener("click", (e) => {
      const button = e.target.closest("button[data-v]");
      if (!button || !seg.contains(button)) return;
      for (const b of seg.querySelectorAll("button")) b.setAttribute("aria-pressed", String(b === button));
      changeSetting(seg.dataset.seg, button.dataset.v);
    });
  }
  const current = body.querySelector("#wxCurrent");
  current.textContent = currentPlaceText();
  const query = body.querySelector("#wxQuery");
  const results = body.querySelector("#wxResults");
  const search = () => searchPlaces(query, results, current);
  body.querySelector("#btnWxSearch").addEventListener("click", search);
  query.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      search();
    }
  });
  body.querySelector("#btnApps").addEventListener("click", () => openApps());
}

function changeSetting(name, value) {
  if (name === "mode") {
    // The dialog follows into the new view; the old view's modal goes.
    closeModal();
    setMode(value);
    openSettings();
    return;
  }
  state.settings[name] = value;
  saveSettings();
  renderStats();
  if (name.startsWith("weather")) loadWeather();
  if (name === "openIn" && state.settings.mode !== "desktop") {
    renderTiles();
    paintProbes();
  }
}

async function searchPlaces(query, results, current) {
  const q = query.value.trim();
  if (!q) return;
  results.textContent = "suche \u2026";
  let places;
  try {
    places = await api("/api/weather/search?q=" + encodeURIComponent(q));
  } catch {
    results.textContent = "Ortssuche nicht erreichbar.";
    return;
  }
  if (!Array.isArray(places) || places.length === 0) {
    results.textContent = "nichts gefunden.";
    return;
  }
  results.innerHTML = places
    .map((p, i) => `<button type="button" class="wx-hit" data-i="${i}">${escapeHtml(p.name)}<span>${escapeHtml(p.land)}</span></button>`)
    .join("");
  for (const hit of results.querySelectorAll(".wx-hit")) {
    hit.addEventListener("click", () => {
      choosePlace(places[Number(hit.dataset.i)]);
      results.textContent = "";
      query.value = "";
      current.textContent = currentPlaceText();
    });
  }
}

// The server reads the place from the stored settings, so the weather of a
// newly chosen place is asked only once its settings write has answered.
async function choosePlace(place) {
  state.settings.weatherCity = String(place.name);
  state.settings.weatherLat = String(place.lat);
  state.settings.weatherLon = String(place.lon);
  saveSettings();
  await settleSettings();
  await loadWeather();
}

// Each weather call is numbered; only the answer of the latest one is shown, so
// a slow answer for an old place cannot overwrite the new place's weather.
let weatherCalls = 0;

async function loadWeather() {
  const call = ++weatherCalls;
  if (!state.settings.weatherCity) {
    state.weather = null;
    renderWeather();
    return;
  }
  let weather = null;
  try {
    weather = await api("/api/weather");
  } catch {
    weather = null;
  }
  if (call !== weatherCalls) return;
  state.weather = weather && typeof weather === "object" ? weather : null;
  renderWeather();
}

function renderWeather() {
  const shown = state.settings.weatherDesk === "on" && state.weather !== null;
  const desk = state.settings.mode === "desktop";
  const tile = $("wxTile");
  const sign = $("wxDesk");
  tile.hidden = !(shown && !desk);
  sign.hidden = !(shown && desk);
  if (!shown) return;
  const markup = weatherHtml(state.weather);
  tile.querySelector(".wx-body").innerHTML = markup;
  sign.innerHTML = markup;
}

function weatherHtml(record) {
  const degrees = Math.round(Number(record.grad));
  const temp = Number.isFinite(degrees) ? String(degrees === 0 ? 0 : degrees) : "\u2013";
  return (
    `<div class="wx"><span class="wx-glyph">${glyphSvg(record.glyph)}</span>` +
    `<div class="wx-text"><b class="wx-temp">${temp}\u00b0</b>` +
    `<span class="wx-desc">${escapeHtml(record.text)}</span>` +
    `<span class="wx-city">${escapeHtml(record.ort)}</span></div></div>`
  );
}

// ---- window manager and taskbar --------------------------------------------------------------------

function openWindow(id, title, markup, width, onMount) {
  const open = state.wins[id];
  if (open) {
    open.min = false;
    delete open.el.dataset.min;
    focusWindow(id);
    updateTaskbar();
    return open.el;
  }
  const layer = $("windows");
  const layerWidth = layer.clientWidth;
  const asked = width || 380;
  const w = Math.min(asked, Math.max(layerWidth - 24, 200));
  const n = Object.keys(state.wins).length;
  const start = layerWidth > 420 ? 124 : 8;
  const left = Math.max(8, Math.min(start + 26 * n, layerWidth - w - 8));
  const top = 18 + 24 * n;

  const el = document.createElement("section");
  el.className = "dwin";
  el.dataset.focus = "0";
  el.style.width = w + "px";
  el.style.left = left + "px";
  el.style.top = top + "px";
  el.innerHTML =
    `<div class="win-bar"><span class="win-title">${escapeHtml(title)}</span>` +
    `<span class="win-btns"><button type="button" class="win-btn" data-act="min" title="In die Taskleiste">\u2212</button>` +
    `<button type="button" class="win-btn" data-act="close" title="Schließen">\u00d7</button></span></div>` +
    `<div class="win-body">${markup}</div>`;
  layer.appendChild(el);
  state.wins[id] = { el, min: false, title };

  el.querySelector('[data-act="close"]').addEventListener("click", () => closeWindow(id));
  el.querySelector('[data-act="min"]').addEventListener("click", () => minimizeWindow(id));
  el.addEventListener("pointerdown", () => focusWindow(id));
  makeDraggable(el, el.querySelector(".win-bar"));
  if (onMount) onMount(el.querySelector(".win-body"));
  focusWindow(id);
  updateTaskbar();
  return el;
}

function makeDraggable(win, bar) {
  bar.addEventListener("pointerdown", (e) => {
    if (e.target.closest(".win-btn") || !e.isPrimary) return;
    const box = win.getBoundingClientRect();
    const layer = $("windows").getBoundingClientRect();
    const dx = e.clientX - box.left;
    const dy = e.clientY - box.top;
    win.dataset.drag = "1";
    bar.setPointerCapture(e.pointerId);
    const move = (ev) => {
      const left = Math.max(0, Math.min(ev.clientX - layer.left - dx, layer.width - box.width));
      const top = Math.max(0, Math.min(ev.clientY - layer.top - dy, layer.height - 26));
      win.style.left = left + "px";
      win.style.top = top + "px";
    };
    const end = () => {
      delete win.dataset.drag;
      bar.removeEventListener("pointermove", move);
      bar.removeEventListener("pointerup", end);
      bar.removeEventListener("pointercancel", end);
    };
    bar.addEventListener("pointermove", move);
    bar.addEventListener("pointerup", end);
    bar.addEventListener("pointercancel", end);
  });
}

function focusWindow(id) {
  for (const [key, win] of Object.entries(state.wins)) win.el.dataset.focus = key === id ? "1" : "0";
  const win = state.wins[id];
  if (win) {
    state.zTop += 1;
    win.el.style.zIndex = String(state.zTop);
  }
  updateTaskbar();
}

function closeWindow(id) {
  const win = state.wins[id];
  if (!win) return;
  win.el.remove();
  delete state.wins[id];
  updateTaskbar();
}

function closeAllWindows() {
  for (const id of Object.keys(state.wins)) closeWindow(id);
}

function minimizeWindow(id) {
  const win = state.wins[id];
  if (!win) return;
  win.min = true;
  win.el.dataset.min = "1";
  updateTaskbar();
}

function closeTopWindow() {
  let top = null;
  let highest = -Infinity;
  for (const [id, win] of Object.entries(state.wins)) {
    if (win.min) continue;
    const z = Number(win.el.style.zIndex) || 0;
    if (z > highest) {
      highest = z;
      top = id;
    }
  }
  if (top !== null) closeWindow(top);
}

function updateTaskbar() {
  const list = $("taskList");
  if (!list) return;
  list.textContent = "";
  for (const [id, win] of Object.entries(state.wins)) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "task-btn";
    button.textContent = win.title;
    button.dataset.active = !win.min && win.el.dataset.focus === "1" ? "1" : "0";
    button.addEventListener("click", () => {
      if (win.min) {
        win.min = false;
        delete win.el.dataset.min;
        focusWindow(id);
      } else if (win.el.dataset.focus === "1") {
        minimizeWindow(id);
      } else {
        focusWindow(id);
      }
    });
    list.appendChild(button);
  }
}

// ---- desktop view: icons, start menu and built-in windows --------------------------------------------

function renderDeskIcons() {
  const icons = state.cfg.apps
    .map((app) => ({ name: app.name, glyph: app.glyph, id: app.id, open: () => launch(app) }))
    .concat([
      { name: "Programme", glyph: "folder", open: openProgramsWindow },
      { name: "System", glyph: "chip", open: openSystemWindow },
      { name: "Einstellungen", glyph: "gear", open: openSettings },
    ]);
  const column = $("deskIcons");
  column.innerHTML = icons
    .map(
      (icon) =>
        `<button type="button" class="deskicon" data-name="${escapeAttr(icon.name)}"` +
        (icon.id === undefined ? "" : ` data-app="${escapeAttr(icon.id)}"`) +
        `><span class="di-glyph">${glyphSvg(icon.glyph)}</span><span class="di-label">${escapeHtml(icon.name)}</span></button>`,
    )
    .join("");
  column.querySelectorAll(".deskicon").forEach((el, i) => {
    const icon = icons[i];
    el.addEventListener("click", () => {
      selectIcon(el);
      if (isTouch()) icon.open();
    });
    el.addEventListener("dblclick", () => {
      // A finger's first tap has opened it already.
      if (!isTouch()) icon.open();
    });
    el.addEventListener("keydown", (e) => {
      if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        icon.open();
      }
    });
  });
}

function selectIcon(icon) {
  for (const el of document.querySelectorAll(".deskicon")) delete el.dataset.sel;
  if (icon) icon.dataset.sel = "1";
}

function openSystemWindow() {
  openWindow("system", "system", `<p class="greet"></p><dl class="statlist"></dl>`, 320, () => renderStats());
}

function openProgramsWindow() {
  const rows = state.cfg.apps
    .map(
      (app) =>
        `<button type="button" data-launch="${escapeAttr(app.id)}"><span class="al-glyph">${glyphSvg(app.glyph)}</span>` +
        `<span class="al-name">${escapeHtml(app.name)}</span><span class="al-sub">${escapeHtml(app.subtitle)}</span></button>`,
    )
    .join("");
  const markup =
    `<div class="applist">${rows}` +
    `<button type="button" data-settings="1"><span class="al-glyph">${glyphSvg("gear")}</span>` +
    `<span class="al-name">programme verwalten \u2026</span></button></div>`;
  openWindow("programme", "programme", markup, 360, (body) => {
    for (const button of body.querySelectorAll("[data-launch]")) {
      button.addEventListener("click", () => {
        const app = state.cfg.apps.find((a) => a.id === button.dataset.launch);
        if (app) launch(app);
      });
    }
    body.querySelector("[data-settings]").addEventListener("click", () => openApps());
  });
}

function buildStartMenu() {
  const menu = document.createElement("div");
  menu.id = "startmenu";
  menu.className = "startmenu";
  menu.dataset.open = "0";
  $("desktop").appendChild(menu);
  const start = $("btnStart");
  start.setAttribute("aria-expanded", "false");
  start.addEventListener("click", (e) => {
    e.stopPropagation();
    if (menu.dataset.open === "1") {
      closeStartMenu();
      return;
    }
    fillStartMenu(menu);
    // The menu stands on the taskbar, so the start button stays free to close it.
    menu.style.bottom = $("taskbar").offsetHeight + 4 + "px";
    menu.dataset.open = "1";
    start.setAttribute("aria-expanded", "true");
  });
  document.addEventListener("click", () => closeStartMenu());
}

function fillStartMenu(menu) {
  const item = (attrs, text) => `<button type="button" class="sm-item" ${attrs}>${text}</button>`;
  menu.innerHTML =
    `<div class="sm-head">starten</div>` +
    state.cfg.apps.map((app) => item(`data-app="${escapeAttr(app.id)}"`, escapeHtml(app.name))).join("") +
    `<div class="sm-sep"></div>` +
    item('data-win="programme"', "Programme") +
    item('data-win="system"', "System") +
    item('data-win="settings"', "Einstellungen") +
    item('data-win="about"', "Über TrelliOS") +
    `<div class="sm-sep"></div>` +
    item('data-mode="terminal"', "\u21a9 Terminal-Modus") +
    item('data-logout="1"', "\u23fb Abmelden");
  const windows = { programme: openProgramsWindow, system: openSystemWindow, settings: openSettings, about: openAbout };
  for (const button of menu.querySelectorAll(".sm-item")) {
    button.addEventListener("click", () => {
      closeStartMenu();
      const d = button.dataset;
      if (d.app !== undefined) {
        const app = state.cfg.apps.find((a) => a.id === d.app);
        if (app) launch(app);
      } else if (d.win) windows[d.win]();
      else if (d.mode) setMode(d.mode);
      else if (d.logout) logout();
    });
  }
}

function closeStartMenu() {
  const menu = $("startmenu");
  if (!menu) return;
  menu.dataset.open = "0";
  $("btnStart").setAttribute("aria-expanded", "false");
}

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
  $("deskIcons").addEventListener("pointerdown", (e) => {
    if (e.target === $("deskIcons")) selectIcon(null);
  });
  window.addEventListener("keydown", onKeyDown);
}

main();
