// Dialogs and the screens before the shell: sign-in, server unreachable,
// logout, about, the app management and the settings with the weather.

// ---- sign-in screen --------------------------------------------------------------

const LOGIN_ERRORS = {
  anbieter: "Der Anmeldedienst war nicht erreichbar.",
  abgelaufen: "Der Versuch hat zu lange gedauert. Noch einmal.",
  state: "Die Antwort passte nicht zur Anfrage. Noch einmal.",
  kein_code: "Der Anbieter hat keinen Code geschickt.",
  abgebrochen: "Die Anmeldung wurde beim Anbieter abgebrochen.",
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
  $("unreach").hidden = true;
  $("login").hidden = false;
  $("loginLog").textContent = [headerLine(), "", padDots("prüfe sitzung") + " keine", "anmeldung erforderlich"]
    .map((line) => line + "\n")
    .join("");
  const code = new URLSearchParams(window.location.search).get("fehler") || "";
  if (code) $("loginNote").innerHTML = `<b>${escapeHtml(loginMessage(code))}</b>`;
  else $("loginNote").textContent = "Die Anmeldung läuft über deinen Anbieter. TrelliOS speichert kein Passwort.";
  $("loginLabel").textContent = (facts && facts.buttonLabel) || "Anmelden";
  // Enter or Space signs in; the button keeps its pulse until the keyboard is used.
  $("btnLogin").focus({ focusVisible: false });
}

function signIn() {
  const button = $("btnLogin");
  if (button.disabled) return;
  button.disabled = true;
  $("loginLabel").textContent = "weiterleiten \u2026";
  window.location.assign("/api/auth/login");
}

// ---- server unreachable ------------------------------------------------------------

const START_RETRY_FIRST = 2000;
const START_RETRY_MAX = 30000;

// The server could not say who is signed in (no answer, or an answer other
// than 401): that is no reason to sign in. The screen says why and tries again
// by itself, backing off; its button tries at once.
function showUnreachable(err, retry) {
  const u = state.unreachable;
  u.reason = err && err.message ? err.message : String(err);
  u.status = (err && err.status) || 0;
  u.failures += 1;
  const wait = backoff(u.failures, START_RETRY_FIRST, START_RETRY_MAX);
  u.retryAt = Date.now() + wait;
  u.retry = retry;
  clearTimeout(u.timer);
  u.timer = setTimeout(retryStartNow, wait);
  $("login").hidden = true;
  $("unreach").hidden = false;
  renderUnreachable();
  $("btnRetry").focus({ focusVisible: false });
}

function renderUnreachable() {
  const u = state.unreachable;
  if ($("unreach").hidden) return;
  const answer = u.status ? ` fehler ${u.status}` : " keine antwort";
  $("unreachLog").textContent = [headerLine(), "", padDots("prüfe server") + answer, "Server nicht erreichbar"]
    .map((line) => line + "\n")
    .join("");
  const next = u.retryAt ? `neuer versuch in ${secondsUntil(u.retryAt)} s.` : "versuche \u2026";
  $("unreachNote").innerHTML = `<b>${escapeHtml(u.reason)}</b><br />${escapeHtml(next)}`;
  $("btnRetry").disabled = !u.retryAt;
}

function retryStartNow() {
  const u = state.unreachable;
  if (!u.retry || !u.retryAt) return;
  clearTimeout(u.timer);
  u.timer = 0;
  u.retryAt = 0;
  renderUnreachable();
  u.retry();
}

// ---- logout and about ----------------------------------------------------------------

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
  // Behind a proxy the sign-in is the proxy's: its own address ends it.
  window.location.assign(state.logoutUrl || "/");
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

// ---- app management --------------------------------------------------------------------
//
// The dialog works on a copy of the list (state.appEdit). While the copy holds
// edits, closing the dialog keeps it as a draft that the next opening shows
// again, and the keys that would replace the dialog do nothing (editsShown).
// Saving sends the version of the list the copy was made from; when the list
// has changed elsewhere meanwhile, the server's list comes back and the rows
// typed here are put on it, to be saved with the next click.

const APP_GLYPHS = ["cloud", "note", "box", "chip", "folder", "gear", "globe", "disk"];
const APP_FIELDS = ["id", "name", "subtitle", "url", "glyph", "key", "me", "tokenKey"];

function freshAppEdit() {
  return {
    // Each row remembers the id of the stored app it was copied from (__from).
    work: state.cfg.apps.map((app) => Object.assign({}, app, { __from: app.id })),
    msg: "",
    kind: "",
    invalid: null,
  };
}

function sameApp(a, b) {
  return APP_FIELDS.every((f) => String(a[f] == null ? "" : a[f]) === String(b[f] == null ? "" : b[f]));
}

function rowEdited(row) {
  if (row.__from === undefined) return true;
  const stored = appById(row.__from);
  return !stored || !sameApp(row, stored);
}

function appEditDirty() {
  const edit = state.appEdit;
  if (!edit) return false;
  if (edit.work.length !== state.cfg.apps.length) return true;
  return edit.work.some((row, i) => row.__from !== state.cfg.apps[i].id || rowEdited(row));
}

// A dialog with unsaved edits is on the screen.
function editsShown() {
  const body = dialogBody("apps");
  if (!body || !appEditDirty()) return false;
  const win = state.wins.apps;
  return !win || !win.min;
}

function appRowHtml(app, i, invalid) {
  const value = (f) => escapeAttr(app[f] == null ? "" : app[f]);
  const bad = (f) => (invalid && invalid.i === i && invalid.f === f ? ' aria-invalid="true"' : "");
  const text = (caption, f, extra, hint) =>
    `<label class="ae-field"><span>${caption}</span>` +
    `<input type="text" class="ae-input" data-i="${i}" data-f="${f}" value="${value(f)}" ${extra}${bad(f)} /></label>` +
    (hint ? `<p class="ae-hint">${hint}</p>` : "");
  const options = APP_GLYPHS.map(
    (g) => `<option value="${g}"${g === app.glyph ? " selected" : ""}>${g}</option>`,
  ).join("");
  const open = app.__neu || (invalid && invalid.i === i);
  return (
    `<details class="approw"${open ? " open" : ""}>` +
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
    `<div class="ae-actions"><button type="button" class="btn btn-danger" data-act="app-del" data-del="${i}">löschen</button></div>` +
    `</div></details>`
  );
}

function openApps() {
  // A draft with edits is shown again; otherwise a fresh copy of the list. An
  // open window keeps the copy it has.
  if (!state.wins.apps && !appEditDirty()) state.appEdit = freshAppEdit();
  if (!state.appEdit) state.appEdit = freshAppEdit();
  if (appEditDirty() && !state.appEdit.msg) {
    state.appEdit.msg = "Entwurf: noch nicht gespeichert.";
    state.appEdit.kind = "";
  }
  const markup =
    `<div class="apped"><div id="appList"></div>` +
    `<div class="modal-actions"><span id="appMsg" class="saveline" role="status"></span>` +
    `<button type="button" id="btnDropApps" class="btn" data-act="apps-drop" hidden>verwerfen</button>` +
    `<button type="button" id="btnAdd" class="btn" data-act="app-add">+ neue app</button>` +
    `<button type="button" id="btnSaveApps" class="btn btn-primary" data-act="apps-save">speichern</button></div></div>`;
  openPanel("apps", "programme verwalten", markup, drawApps, 460);
}

// Draws the working copy and its message into the dialog, where it is shown.
function drawApps() {
  const body = dialogBody("apps");
  const edit = state.appEdit;
  if (!body || !edit) return;
  const list = body.querySelector("#appList");
  list.innerHTML = edit.work.length
    ? edit.work.map((row, i) => appRowHtml(row, i, edit.invalid)).join("")
    : `<div class="apped-empty">Noch keine App eingetragen.<br />Mit \u201e+ neue app" die erste anlegen.</div>`;
  drawAppMessage();
}

function drawAppMessage() {
  const body = dialogBody("apps");
  const edit = state.appEdit;
  if (!body || !edit) return;
  const msg = body.querySelector("#appMsg");
  msg.dataset.kind = edit.kind;
  msg.textContent = edit.msg;
  body.querySelector("#btnDropApps").hidden = !appEditDirty();
}

function onAppInput(control) {
  const edit = state.appEdit;
  const row = edit && edit.work[Number(control.dataset.i)];
  if (!row) return;
  row[control.dataset.f] = String(control.value);
  if (edit.invalid && edit.invalid.i === Number(control.dataset.i) && edit.invalid.f === control.dataset.f) {
    edit.invalid = null;
    control.removeAttribute("aria-invalid");
  }
  drawAppMessage();
}

// The key a new row is offered: a digit no other row uses, else none.
function freeKey(rows) {
  const used = new Set(rows.map((row) => row.key));
  return [..."1234567890"].find((k) => !used.has(k)) || "";
}

function addAppRow() {
  const edit = state.appEdit;
  edit.work.push({ id: "", name: "", url: "", glyph: "box", key: freeKey(edit.work), __neu: true });
  drawApps();
}

function deleteAppRow(i) {
  state.appEdit.work.splice(i, 1);
  state.appEdit.invalid = null;
  drawApps();
}

function dropAppEdits() {
  state.appEdit = freshAppEdit();
  drawApps();
}

// The rows as the server takes them: the fields of the record, no marks.
function rowsToSend(work) {
  return work.map((row) => {
    const copy = Object.assign({}, row);
    delete copy.__neu;
    delete copy.__from;
    return copy;
  });
}

// Which row and field a refusal of the server names: by position ("App 3:"),
// by id ('App "x":', 'Kennung "x" kommt doppelt vor'), and the field by its word.
function refusedField(message, rows) {
  const idOf = (row) => String(row.id == null ? "" : row.id).trim().toLowerCase();
  const unquote = (q) => q.replace(/\\(.)/g, "$1");
  let m = /^App (\d+): Kennung/.exec(message);
  if (m) return { i: Number(m[1]) - 1, f: "id" };
  m = /^Kennung "((?:[^"\\]|\\.)*)" kommt doppelt vor/.exec(message);
  if (m) {
    const id = unquote(m[1]);
    let last = -1;
    rows.forEach((row, i) => {
      if (idOf(row) === id) last = i;
    });
    return last >= 0 ? { i: last, f: "id" } : null;
  }
  m = /^App "((?:[^"\\]|\\.)*)": (.*)$/.exec(message);
  if (!m) return null;
  const i = rows.findIndex((row) => idOf(row) === unquote(m[1]));
  if (i < 0) return null;
  if (m[2].startsWith("Adresse")) return { i, f: "url" };
  if (m[2].startsWith("Taste")) return { i, f: "key" };
  if (m[2].startsWith("ein Feld")) {
    const bytes = (v) => new TextEncoder().encode(String(v == null ? "" : v).trim()).length;
    const f = ["name", "subtitle", "url", "me", "tokenKey"].find((name) => bytes(rows[i][name]) > 200);
    return f ? { i, f } : null;
  }
  return null;
}

function showAppRefusal(text, invalid) {
  const edit = state.appEdit;
  edit.msg = text;
  edit.kind = "err";
  edit.invalid = invalid;
  drawApps();
  const body = dialogBody("apps");
  const field = invalid && body && body.querySelector(`[data-i="${invalid.i}"][data-f="${invalid.f}"]`);
  if (field) field.focus();
}

async function saveApps() {
  const edit = state.appEdit;
  if (!edit) return;
  const rows = rowsToSend(edit.work);
  const empty = rows.findIndex((row) => !String(row.id == null ? "" : row.id).trim());
  if (empty >= 0) {
    showAppRefusal(`App ${empty + 1}: Kennung fehlt \u2014 klein, mit Buchstabe oder Ziffer am Anfang.`, { i: empty, f: "id" });
    return;
  }
  edit.kind = "";
  edit.msg = "speichere \u2026";
  edit.invalid = null;
  drawAppMessage();
  const headers = state.appsTag ? { "If-Match": state.appsTag } : {};
  let answer;
  try {
    answer = await request("/api/apps", { method: "PUT", body: JSON.stringify(rows), headers });
  } catch (err) {
    if (state.appEdit !== edit) return;
    if (err.status === 412 && err.data && Array.isArray(err.data.apps)) {
      takeChangedList(err.data.apps, err.headers.get("ETag") || "");
      return;
    }
    showAppRefusal(err && err.message ? err.message : String(err), refusedField(String(err && err.message), rows));
    return;
  }
  const kept = answer.data && Array.isArray(answer.data.apps) ? answer.data.apps : [];
  state.cfg.apps = kept;
  state.appsTag = answer.headers.get("ETag") || "";
  state.appEdit = freshAppEdit();
  state.appEdit.msg = `${kept.length} gespeichert.`;
  drawApps();
  appListChanged();
}

// The list changed elsewhere: the server's list becomes the base, the rows
// added or edited here are put on it (an edited row in the place of the app it
// was copied from), and the next click saves against the new version.
function takeChangedList(current, tag) {
  const edit = state.appEdit;
  const rows = current.map((app) => Object.assign({}, app, { __from: app.id }));
  for (const row of edit.work) {
    if (!rowEdited(row)) continue;
    const at = row.__from === undefined ? -1 : rows.findIndex((r) => r.__from === row.__from);
    if (at >= 0) rows[at] = Object.assign({}, row);
    else rows.push(Object.assign({}, row));
  }
  state.cfg.apps = current;
  state.appsTag = tag;
  edit.work = rows;
  edit.kind = "conflict";
  edit.msg =
    "Die Liste wurde inzwischen anderswo geändert. Hier ist die aktuelle, deine Zeilen sind erhalten \u2014 zum Übernehmen noch einmal speichern.";
  drawApps();
  appListChanged();
}

// Everything that shows the app list, drawn again.
function appListChanged() {
  renderMenubarApps();
  renderMode();
  probeApps();
}

// ---- settings dialog and weather -----------------------------------------------------------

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
        `<button type="button" id="btnWxSearch" class="btn" data-act="wx-search">suchen</button></div>` +
        `<div id="wxResults" class="wx-results"></div>` +
        `<p id="wxCurrent" class="ae-hint wx-current"></p>`,
    ) +
    field("Programme", `<button type="button" id="btnApps" class="btn" data-act="apps">${state.cfg.apps.length} eingetragen \u2014 verwalten \u2026</button>`) +
    `<p class="login-note settings-note">Diese Einstellungen liegen auf dem Server, nicht im Browser \u2014 auf jedem ` +
    `Gerät, an dem du angemeldet bist, sieht TrelliOS gleich aus.</p>` +
    `</div>`;
  state.places = { text: "", list: [] };
  openPanel("settings", "einstellungen", markup, renderSettingsChoices, 420);
}

// The settings dialog drawn from the state: pressed choices and the place.
function renderSettingsChoices() {
  const body = dialogBody("settings");
  if (!body) return;
  for (const seg of body.querySelectorAll(".seg")) {
    for (const b of seg.querySelectorAll("button[data-v]")) {
      b.setAttribute("aria-pressed", String(state.settings[seg.dataset.seg] === b.dataset.v));
    }
  }
  body.querySelector("#wxCurrent").textContent = currentPlaceText();
}

function changeSetting(name, value) {
  if (name === "mode") {
    // The dialog follows into the new view; the old view's modal goes.
    closeModal();
    setMode(value);
    openSettings();
    return;
  }
  changeSettings({ [name]: value });
  renderSettingsChoices();
  renderStats();
  if (name.startsWith("weather")) loadWeather();
  if (name === "openIn" && state.settings.mode !== "desktop") {
    renderTiles();
    paintProbes();
  }
}

function renderPlaces() {
  const body = dialogBody("settings");
  if (!body) return;
  const results = body.querySelector("#wxResults");
  const p = state.places;
  if (p.text) results.textContent = p.text;
  else
    results.innerHTML = p.list
      .map(
        (place, i) =>
          `<button type="button" class="wx-hit" data-act="wx-hit" data-i="${i}">${escapeHtml(place.name)}<span>${escapeHtml(place.land)}</span></button>`,
      )
      .join("");
}

async function searchPlaces() {
  const body = dialogBody("settings");
  if (!body) return;
  const q = body.querySelector("#wxQuery").value.trim();
  if (!q) return;
  state.places = { text: "suche \u2026", list: [] };
  renderPlaces();
  let places;
  try {
    places = await api("/api/weather/search?q=" + encodeURIComponent(q));
  } catch {
    state.places = { text: "Ortssuche nicht erreichbar.", list: [] };
    renderPlaces();
    return;
  }
  state.places =
    !Array.isArray(places) || places.length === 0 ? { text: "nichts gefunden.", list: [] } : { text: "", list: places };
  renderPlaces();
}

function pickPlace(i) {
  const place = state.places.list[i];
  if (!place) return;
  state.places = { text: "", list: [] };
  renderPlaces();
  const body = dialogBody("settings");
  if (body) body.querySelector("#wxQuery").value = "";
  choosePlace(place);
  renderSettingsChoices();
}

// The server reads the place from the stored settings, so the weather of a
// newly chosen place is asked only once its settings write has answered.
async function choosePlace(place) {
  changeSettings({ weatherCity: String(place.name), weatherLat: String(place.lat), weatherLon: String(place.lon) });
  await settleSettings();
  await loadWeather();
}

// Each weather call is numbered; only the answer of the latest one is shown, so
// a slow answer for an old place cannot overwrite the new place's weather.
async function loadWeather() {
  const call = ++state.weatherCalls;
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
  if (call !== state.weatherCalls) return;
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
