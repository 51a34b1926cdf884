// The app management dialog.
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
    `<span class="ae-name" title="${escapeAttr(app.name || app.id || "neue app")}">${escapeHtml(app.name || app.id || "neue app")}</span>` +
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
  if (!state.admin) return;  // the server would refuse the list anyway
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
