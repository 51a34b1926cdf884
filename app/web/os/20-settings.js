// Settings: the record in force, its local copy, and its way to the server.
//
// The server holds one record per user, replaced as a whole. Each tab keeps
// the version (ETag) of the record it last saw and the keys it changed since
// the server last took them. A write sends the record with If-Match; when
// another tab has written meanwhile, the server answers 412 with its record,
// and this tab puts only its own changed keys on top of that and sends again.
// So two tabs changing different keys both keep their change, and of two
// changes of one key the later write wins. A write that fails is shown
// ("Einstellungen nicht gespeichert") and tried again, backing off, until the
// server takes it.

const SYNC_QUIET = 600;
const SYNC_RETRY_FIRST = 1000;
const SYNC_RETRY_MAX = 30000;

// The version of the server's record this tab builds on ("" for none known).
let settingsTag = "";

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

// Asks for the user and the app list at the same time; rejects as the user's
// answer does (401: not signed in), then as the list's.
async function loadFromServer() {
  const who = request("/api/me");
  const listed = request("/api/apps");
  // Whichever fails first, the other's failure is no unhandled one.
  listed.catch(() => {});
  const answer = await who;
  const me = answer.data;
  if (!me || typeof me !== "object") throw new Error("keine Antwort");
  state.me = { sub: me.sub, name: me.name, picture: me.picture };
  if (me.version) state.cfg.version = me.version;
  state.oidc = !!me.oidc;
  state.logoutUrl = typeof me.logoutUrl === "string" ? me.logoutUrl : "";
  state.admin = me.admin !== false;
  state.cfg.user = me.name || "";
  const server = me.settings && typeof me.settings === "object" ? me.settings : {};
  settingsTag = answer.headers.get("ETag") || "";
  csrfToken = answer.headers.get("X-CSRF-Token") || "";
  state.settings = Object.assign({}, DEFAULT_SETTINGS, localSettingsRecord(), server);
  const list = await listed;
  if (!list.data || !Array.isArray(list.data.apps)) throw new Error("keine App-Liste");
  state.cfg.apps = list.data.apps;
  state.appsTag = list.headers.get("ETag") || "";
}

// Sets settings (an object of keys and values) in force and saves them.
function changeSettings(changes) {
  for (const [key, value] of Object.entries(changes)) {
    state.settings[key] = value;
    state.sync.changed.set(key, ++state.sync.changes);
  }
  saveSettings();
}

// Keeps the record locally, applies it, and sends it after SYNC_QUIET of quiet.
function saveSettings() {
  try {
    localStorage.setItem(LS_SETTINGS, JSON.stringify(state.settings));
  } catch {
    // Private mode or full storage: the change holds for this page and still goes to the server.
  }
  applySettings();
  scheduleSettingsWrite(SYNC_QUIET);
}

function scheduleSettingsWrite(delay) {
  const sync = state.sync;
  clearTimeout(sync.timer);
  sync.timer = setTimeout(() => {
    sync.timer = 0;
    writeSettings(false);
  }, delay);
}

// At most one write is in flight: a change made meanwhile goes out once the
// current write has settled, so a slow earlier write cannot land after a
// later one while the page lives.
function writeSettings(keepalive) {
  const sync = state.sync;
  if (sync.changed.size === 0 || sync.inFlight) return;
  const sent = new Map(sync.changed);
  const write = sendSettings(keepalive, 2)
    .then(
      () => {
        // Keys changed again while the write was under way stay to be sent.
        for (const [key, change] of sent) if (sync.changed.get(key) === change) sync.changed.delete(key);
        sync.error = "";
        sync.failures = 0;
      },
      (err) => {
        const reason = err && err.message ? err.message : String(err);
        console.warn("Einstellungen nicht gespeichert:", reason);
        sync.error = reason;
        sync.failures += 1;
        // A refusal of the record itself is not tried again by itself: the
        // next change, or the button of the notice, sends it again.
        if (!err || !err.status || err.status >= 500) {
          const wait = backoff(sync.failures, SYNC_RETRY_FIRST, SYNC_RETRY_MAX);
          sync.retryAt = Date.now() + wait;
          scheduleSettingsWrite(wait);
        } else {
          sync.retryAt = 0;
        }
      },
    )
    .finally(() => {
      if (sync.inFlight !== write) return;
      sync.inFlight = null;
      renderSyncNotice();
      if (sync.changed.size && !sync.timer && !sync.error) writeSettings(false);
    });
  sync.inFlight = write;
}

// PUT of the record with this tab's changes on top of what the server holds;
// on 412 the server's record is taken and the changes put on it again.
async function sendSettings(keepalive, conflictsLeft) {
  const headers = settingsTag ? { "If-Match": settingsTag } : {};
  try {
    const answer = await request("/api/settings", {
      method: "PUT",
      body: JSON.stringify(state.settings),
      headers,
      keepalive,
    });
    const tag = answer.headers.get("ETag");
    if (tag) settingsTag = tag;
  } catch (err) {
    if (err.status !== 412 || conflictsLeft <= 0 || !err.data || typeof err.data.settings !== "object") throw err;
    adoptServerSettings(err.data.settings || {}, err.headers.get("ETag") || "");
    return sendSettings(keepalive, conflictsLeft - 1);
  }
}

// Takes the server's record as the base: its keys win, except those this tab
// has changed and not yet seen taken.
function adoptServerSettings(server, tag) {
  settingsTag = tag;
  const own = {};
  for (const key of state.sync.changed.keys()) own[key] = state.settings[key];
  const before = JSON.stringify(state.settings);
  state.settings = Object.assign({}, DEFAULT_SETTINGS, server, own);
  try {
    localStorage.setItem(LS_SETTINGS, JSON.stringify(state.settings));
  } catch {
    // As in saveSettings.
  }
  if (JSON.stringify(state.settings) !== before) {
    applySettings();
    if (shellShown()) refreshAfterSettings();
  }
}

// Sends a pending settings write now. When the page is being left, a write
// in flight cannot be waited for: the latest record then goes out beside it.
function flushSettings(leaving) {
  const sync = state.sync;
  if (sync.changed.size === 0) return;
  clearTimeout(sync.timer);
  sync.timer = 0;
  if (leaving && sync.inFlight) sync.inFlight = null;
  writeSettings(true);
}

// Sends a pending settings write now and resolves once nothing is pending or
// in flight any more; a failed write counts as settled.
async function settleSettings() {
  const sync = state.sync;
  clearTimeout(sync.timer);
  sync.timer = 0;
  while (sync.inFlight || sync.changed.size) {
    if (!sync.inFlight) {
      writeSettings(false);
      if (!sync.inFlight) return;
    }
    const write = sync.inFlight;
    await write;
    if (sync.error) return;
  }
}

// Tries a failed write again now (the notice's button, the browser online again).
function retrySettingsNow() {
  const sync = state.sync;
  if (!sync.error || sync.inFlight) return;
  clearTimeout(sync.timer);
  sync.timer = 0;
  writeSettings(false);
  renderSyncNotice();
}

// The notice under the menu bar, drawn from state.sync.
function renderSyncNotice() {
  const note = $("syncNote");
  if (!note) return;
  const sync = state.sync;
  note.hidden = !sync.error;
  if (!sync.error) return;
  const next = sync.inFlight
    ? "speichere \u2026"
    : sync.retryAt
      ? `neuer versuch in ${secondsUntil(sync.retryAt)} s`
      : "bei der nächsten änderung neu";
  note.innerHTML =
    `<span class="sn-text"><b>Einstellungen nicht gespeichert</b> \u2014 ${escapeHtml(sync.error)}` +
    ` <span class="sn-next">\u00b7 ${escapeHtml(next)}</span></span>` +
    `<button type="button" class="btn" data-act="sync-retry">jetzt versuchen</button>`;
}
