// Start sequence, boot screen and the shell both views share: menu bar, key
// figures, clock, the dialog host and the keyboard shortcuts.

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
    // shortcuts of the shell shown right after.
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

function greeting(hour) {
  if (hour < 5 || hour >= 23) return "Noch wach?";
  if (hour < 11) return "Guten Morgen.";
  if (hour < 18) return "Willkommen zurück.";
  return "Guten Abend.";
}

function shellShown() {
  return !$("desktop").hidden;
}

// Logging out is offered where it ends something: with OpenID Connect, or at
// the proxy's own sign-out address.
function logoutOffered() {
  return state.oidc || !!state.logoutUrl;
}

function renderShell() {
  $("desktop").hidden = false;
  $("mbUser").textContent = state.cfg.user;
  if (state.me && state.me.picture) {
    $("mbAvatar").src = state.me.picture;
    $("mbAvatar").hidden = false;
  }
  $("btnLogout").hidden = !logoutOffered();
  renderMenubarApps();
  renderMode();
  tickClock();
  renderSyncNotice();
}

function renderMenubarApps() {
  $("mbApps").innerHTML = state.cfg.apps
    .map(
      (app) =>
        `<button type="button" class="mb-app" data-act="launch" data-app="${escapeAttr(app.id)}"` +
        ` title="${escapeAttr(`${app.name} öffnen \u2014 ${app.url}`)}">${escapeHtml(app.name)}</button>`,
    )
    .join("");
}

function renderMode() {
  const desk = state.settings.mode === "desktop";
  $("stage").hidden = desk;
  $("statusbar").hidden = desk;
  $("deskspace").hidden = !desk;
  $("taskbar").hidden = !desk;
  if (desk) {
    // Dialogs of the terminal view do not stay floating over the desktop.
    closeModal();
    renderDeskIcons();
    if (Object.keys(state.wins).length === 0 && window.innerWidth > 620) openSystemWindow();
    renderWindows();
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
  changeSettings({ mode });
  renderMode();
}

// What the 412 of a settings write brought in from another tab, drawn.
function refreshAfterSettings() {
  renderMode();
  renderSettingsChoices();
}

function launch(app) {
  if (state.settings.openIn === "same") {
    flushSettings(true);
    window.location.assign(app.url);
  } else {
    window.open(app.url, "_blank", "noopener");
  }
}

function appById(id) {
  return state.cfg.apps.find((a) => a.id === id);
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

function tickClock() {
  const now = new Date();
  $("clock").textContent = clockText(now);
  const date = dateText(now);
  $("sbRight").textContent = date;
  $("taskDate").textContent = date;
}

// ---- the dialog host ----------------------------------------------------------

// In the desktop view a dialog is a window; in the terminal view it is the one
// modal, and a second dialog replaces the first.
function openPanel(id, title, markup, onMount, width) {
  if (state.settings.mode === "desktop") {
    // The terminal view's modal goes with its content, so no id stands twice in the page.
    closeModal();
    $("modalBody").textContent = "";
    return openWindow(id, title, markup, width || 380, onMount);
  }
  // A dialog that replaces another gives the focus back where the first came from.
  const opener = state.modal && !$("modal").hidden ? state.modal.opener : document.activeElement;
  state.modal = { id, title, opener };
  $("modalTitle").textContent = title;
  $("modalBody").innerHTML = markup;
  $("modal").hidden = false;
  // While the dialog is up, the rest of the page takes neither focus nor clicks.
  $("desktop").inert = true;
  if (onMount) onMount($("modalBody"));
  focusFirst($("modalBody"), $("modal").querySelector(".win-modal"));
  return $("modalBody");
}

function closeModal() {
  const shown = !$("modal").hidden;
  const opener = state.modal && state.modal.opener;
  state.modal = null;
  $("modal").hidden = true;
  $("desktop").inert = false;
  if (shown) restoreFocus(opener);
}

// ---- focus ------------------------------------------------------------------------

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), summary, [tabindex]:not([tabindex="-1"])';

// The controls in root that Tab reaches now, in document order (not those
// folded away in a closed details element, which keep their boxes).
function focusables(root) {
  const shown = (el) => (el.checkVisibility ? el.checkVisibility({ visibilityProperty: true }) : el.getClientRects().length > 0);
  return [...root.querySelectorAll(FOCUSABLE)].filter(shown);
}

function focusFirst(root, fallback) {
  const first = focusables(root)[0];
  (first || fallback).focus();
}

// The focus goes back to el when it is still on the screen, else to fallback;
// without either it is let go.
function restoreFocus(el, fallback) {
  const shown = (x) => x && x !== document.body && x.isConnected && x.getClientRects().length > 0;
  if (shown(el)) el.focus();
  else if (shown(fallback)) fallback.focus();
  else if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur();
}

// Tab and Shift+Tab go round inside root.
function trapTab(e, root) {
  const list = focusables(root);
  if (list.length === 0) {
    e.preventDefault();
    return;
  }
  const at = list.indexOf(document.activeElement);
  const next = e.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : at === list.length - 1 || at < 0 ? 0 : at + 1;
  e.preventDefault();
  list[next].focus();
}

// The body of dialog id as shown now (modal or window), or null.
function dialogBody(id) {
  if (state.modal && state.modal.id === id && !$("modal").hidden) return $("modalBody");
  const win = state.wins[id];
  return win ? win.el.querySelector(".win-body") : null;
}

// ---- keyboard -------------------------------------------------------------------

function onKeyDown(e) {
  if (!shellShown()) return;
  if (e.metaKey || e.ctrlKey || e.altKey) return;
  if (e.key === "Escape") {
    if (state.menuOpen) {
      closeStartMenu();
      $("btnStart").focus();
    } else if (state.settings.mode === "desktop") closeTopWindow();
    else closeModal();
    return;
  }
  if (e.key === "Tab" && !$("modal").hidden) {
    trapTab(e, $("modal").querySelector(".win-modal"));
    return;
  }
  if (state.menuOpen && onStartMenuKey(e)) return;
  const target = e.target;
  if (target && target.classList && target.classList.contains("deskicon") && (e.key === "Enter" || e.key === " ")) {
    e.preventDefault();
    openIcon(target);
    return;
  }
  if (target && target.id === "wxQuery" && e.key === "Enter") {
    e.preventDefault();
    searchPlaces();
    return;
  }
  const tag = target && target.tagName;
  if (tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT") return;
  // Keys that would replace, hide or leave a dialog with unsaved edits do nothing.
  if (editsShown()) return;
  const app = state.cfg.apps.find((a) => a.key && a.key === e.key);
  if (app) {
    launch(app);
    return;
  }
  if (e.key === "m" || e.key === "M") setMode(state.settings.mode === "desktop" ? "terminal" : "desktop");
  else if (e.key === "s" || e.key === "S") openSettings();
  else if (e.key === "?") openAbout();
}
