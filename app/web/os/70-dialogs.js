// The screens before the shell (sign-in, server unreachable), logout and the
// about dialog.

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
  zu_viele: "Zu viele Anmeldeversuche auf einmal. Gleich noch einmal.",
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
