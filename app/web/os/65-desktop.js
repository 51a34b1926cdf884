// Desktop view: the icon column, the start menu and the two built-in windows
// ("system" and "programme").

// The icons after the apps' own: label, glyph, what they open.
const SYSTEM_ICONS = [
  { name: "Programme", glyph: "folder", open: "programme" },
  { name: "System", glyph: "chip", open: "system" },
  { name: "Einstellungen", glyph: "gear", open: "settings" },
];

// An icon's key in state.selected: "app:" and the app id, or what it opens.
function iconKey(el) {
  return el.dataset.app !== undefined ? "app:" + el.dataset.app : el.dataset.open;
}

// Drawn afresh with every renderMode in the desktop view, which also clears the selection.
function renderDeskIcons() {
  state.selected = null;
  const icon = (name, glyph, attrs) =>
    `<button type="button" class="deskicon" data-name="${escapeAttr(name)}" title="${escapeAttr(name)}" ${attrs}>` +
    `<span class="di-glyph">${glyphSvg(glyph)}</span><span class="di-label">${escapeHtml(name)}</span></button>`;
  $("deskIcons").innerHTML =
    state.cfg.apps.map((app) => icon(app.name, app.glyph, `data-app="${escapeAttr(app.id)}"`)).join("") +
    SYSTEM_ICONS.map((s) => icon(s.name, s.glyph, `data-open="${s.open}"`)).join("");
}

const BUILT_IN = {
  programme: () => openProgramsWindow(),
  system: () => openSystemWindow(),
  settings: () => openSettings(),
  about: () => openAbout(),
};

function openIcon(el) {
  if (el.dataset.app !== undefined) {
    const app = appById(el.dataset.app);
    if (app) launch(app);
  } else if (BUILT_IN[el.dataset.open]) {
    BUILT_IN[el.dataset.open]();
  }
}

function selectIcon(icon) {
  state.selected = icon ? iconKey(icon) : null;
  renderIconSelection();
}

function renderIconSelection() {
  for (const el of document.querySelectorAll(".deskicon")) {
    if (state.selected !== null && iconKey(el) === state.selected) el.dataset.sel = "1";
    else delete el.dataset.sel;
  }
}

function openSystemWindow() {
  openWindow("system", "system", `<p class="greet"></p><dl class="statlist"></dl>`, 320, () => renderStats());
}

function openProgramsWindow() {
  const rows = state.cfg.apps
    .map(
      (app) =>
        `<button type="button" data-act="launch" data-launch="${escapeAttr(app.id)}"><span class="al-glyph">${glyphSvg(app.glyph)}</span>` +
        `<span class="al-name">${escapeHtml(app.name)}</span><span class="al-sub">${escapeHtml(app.subtitle)}</span></button>`,
    )
    .join("");
  const manage = state.admin
    ? `<button type="button" data-act="apps" data-settings="1"><span class="al-glyph">${glyphSvg("gear")}</span>` +
      `<span class="al-name">programme verwalten \u2026</span></button>`
    : "";
  const markup = `<div class="applist">${rows}${manage}</div>`;
  openWindow("programme", "programme", markup, 360);
}

// ---- start menu ----------------------------------------------------------------

function buildStartMenu() {
  const menu = document.createElement("div");
  menu.id = "startmenu";
  menu.className = "startmenu";
  menu.dataset.open = "0";
  menu.setAttribute("role", "menu");
  menu.setAttribute("aria-label", "starten");
  // In the taskbar's landmark; placed against the screen as before.
  $("taskbar").appendChild(menu);
  $("btnStart").setAttribute("aria-haspopup", "menu");
  $("btnStart").setAttribute("aria-controls", "startmenu");
  $("btnStart").setAttribute("aria-expanded", "false");
}

// Drawn from state.menuOpen; the entries are made afresh whenever it is drawn
// open, so that they show the current app list.
function renderStartMenu() {
  const menu = $("startmenu");
  if (!menu) return;
  const open = state.menuOpen;
  if (open) {
    const item = (attrs, text) =>
      `<button type="button" class="sm-item" role="menuitem" tabindex="-1" data-act="sm" ${attrs}>${text}</button>`;
    menu.innerHTML =
      `<div class="sm-head" role="presentation">starten</div>` +
      state.cfg.apps.map((app) => item(`data-app="${escapeAttr(app.id)}" title="${escapeAttr(app.name)}"`, escapeHtml(app.name))).join("") +
      `<div class="sm-sep" role="separator"></div>` +
      item('data-win="programme"', "Programme") +
      item('data-win="system"', "System") +
      item('data-win="settings"', "Einstellungen") +
      item('data-win="about"', "Über TrelliOS") +
      `<div class="sm-sep" role="separator"></div>` +
      item('data-mode="terminal"', "\u21a9 Terminal-Modus") +
      (logoutOffered() ? item('data-logout="1"', "\u23fb Abmelden") : "");
    // The menu stands on the taskbar, so the start button stays free to close it.
    menu.style.bottom = $("taskbar").offsetHeight + 4 + "px";
  }
  menu.dataset.open = open ? "1" : "0";
  $("btnStart").setAttribute("aria-expanded", String(open));
}

// Opened by keyboard (a click without a pointer), the menu takes the focus.
function toggleStartMenu(byKeyboard) {
  state.menuOpen = !state.menuOpen;
  renderStartMenu();
  if (state.menuOpen && byKeyboard) moveInStartMenu(0);
}

// The focus to the entry at index (from the end when negative), or the next
// (step 1) or previous one (step -1) from the focused entry, going round.
function moveInStartMenu(index, step) {
  const items = [...$("startmenu").querySelectorAll(".sm-item")];
  if (items.length === 0) return;
  const at = items.indexOf(document.activeElement);
  let next = index < 0 ? items.length + index : index;
  if (step && at >= 0) next = (at + step + items.length) % items.length;
  else if (step) next = step > 0 ? 0 : items.length - 1;
  items[next].focus();
}

// Arrow keys, Home and End walk the open menu; Tab leaves it closed. True when the key was taken.
function onStartMenuKey(e) {
  const moves = { ArrowDown: [0, 1], ArrowUp: [-1, -1], Home: [0, 0], End: [-1, 0] };
  if (moves[e.key]) {
    e.preventDefault();
    moveInStartMenu(...moves[e.key]);
    return true;
  }
  if (e.key === "Tab" && $("startmenu").contains(document.activeElement)) {
    e.preventDefault();
    closeStartMenu();
    $("btnStart").focus();
    return true;
  }
  return false;
}

function closeStartMenu() {
  if (!state.menuOpen) return;
  state.menuOpen = false;
  renderStartMenu();
}

function onStartMenuItem(d) {
  if (d.app !== undefined) {
    const app = appById(d.app);
    if (app) launch(app);
  } else if (d.win) BUILT_IN[d.win]();
  else if (d.mode) setMode(d.mode);
  else if (d.logout) logout();
}
