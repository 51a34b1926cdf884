// The client's one state object and the small helpers every module uses.
// Every text from the server, an app or an outside service goes through
// escapeHtml (or escapeAttr inside an attribute) before it becomes markup.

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

// Everything the page shows is drawn from here; the render functions read
// this and nothing else of the page's past.
const state = {
  cfg: { user: "", hostname: "trellios", version: "\u2026", apps: [] },
  me: null,
  weather: null,
  oidc: false,
  // The proxy's sign-out address, when the server names one.
  logoutUrl: "",
  // The user may change the app list (GET /api/me "admin"; everybody unless
  // the server names its administrators).
  admin: true,
  settings: Object.assign({}, DEFAULT_SETTINGS),
  probes: Object.create(null),
  auth: new Map(),
  // Open desktop windows: el (the window element, built once), min, title, z.
  wins: {},
  zTop: 10,
  focus: null,
  // The selected desktop icon (iconKey), the start menu open.
  selected: null,
  menuOpen: false,
  // The terminal view's dialog: { id, title } while shown, else null.
  modal: null,
  // The version of cfg.apps (the ETag of GET /api/apps).
  appsTag: "",
  // The app management's working copy; kept as a draft while it holds edits.
  appEdit: null,
  // The place search of the settings dialog.
  places: { text: "", list: [] },
  // Settings not yet taken by the server (module settings).
  // changed: key -> number of its latest change, until the server has it.
  sync: { changed: new Map(), changes: 0, timer: 0, inFlight: null, error: "", failures: 0, retryAt: 0 },
  // The number of the latest weather call; older answers are dropped.
  weatherCalls: 0,
  // Why the server could not be asked at start, and when the next try is.
  unreachable: { reason: "", status: 0, failures: 0, timer: 0, retryAt: 0, retry: null },
};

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

// The wait before the n-th retry (n from 1): doubling from first, at most max.
function backoff(n, first, max) {
  return Math.min(max, first * 2 ** Math.max(0, n - 1));
}

// Whole seconds until a moment, at least 1.
function secondsUntil(at) {
  return Math.max(1, Math.ceil((at - Date.now()) / 1000));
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
