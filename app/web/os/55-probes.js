// Reachability and sign-in state of the apps: a no-cors probe of each app's
// address and a request to its who-am-I address, painted as lamps.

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
  // The desktop's own entries (its settings, its flags) are never a token.
  if (!app.tokenKey || String(app.tokenKey).startsWith("trellios.")) return "";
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
