// The start of the page and its event roots: one listener per kind of event
// on the document (and the keyboard on the window), installed once, that find
// the element meant by its id or data-act and call the module's function.
// Nothing is bound to an element that markup text replaces.

const FIXED_BUTTONS = {
  btnLogin: () => signIn(),
  btnRetry: () => retryStartNow(),
  btnSettings: () => openSettings(),
  btnAbout: () => openAbout(),
  btnLogout: () => logout(),
  btnClose: () => closeModal(),
};

const ACTIONS = {
  launch: (el) => {
    const app = appById(el.dataset.launch !== undefined ? el.dataset.launch : el.dataset.app);
    if (app) launch(app);
  },
  apps: () => openApps(),
  "app-add": () => addAppRow(),
  "app-del": (el) => deleteAppRow(Number(el.dataset.del)),
  "apps-save": () => saveApps(),
  "apps-drop": () => dropAppEdits(),
  "wx-search": () => searchPlaces(),
  "wx-hit": (el) => pickPlace(Number(el.dataset.i)),
  "sync-retry": () => retrySettingsNow(),
  task: (el) => onTaskButton(el.dataset.win),
  sm: (el) => onStartMenuItem(el.dataset),
};

function onClick(e) {
  const target = e.target instanceof Element ? e.target : null;
  if (!target) return;
  if (target.closest("#btnStart")) {
    toggleStartMenu(e.detail === 0);
    return;
  }
  // Any other click closes the start menu, also one in it that hits no entry.
  closeStartMenu();

  if (target.id === "modal") {
    closeModal();
    return;
  }
  const fixed = target.closest("button[id]");
  if (fixed && FIXED_BUTTONS[fixed.id]) {
    FIXED_BUTTONS[fixed.id]();
    return;
  }
  const winButton = target.closest(".dwin .win-btn");
  if (winButton) {
    const id = winButton.closest(".dwin").dataset.win;
    if (winButton.dataset.act === "close") closeWindow(id);
    else minimizeWindow(id);
    return;
  }
  const choice = target.closest(".seg button[data-v]");
  if (choice) {
    changeSetting(choice.closest(".seg").dataset.seg, choice.dataset.v);
    return;
  }
  const icon = target.closest(".deskicon");
  if (icon) {
    selectIcon(icon);
    if (isTouch()) openIcon(icon);
    return;
  }
  const acting = target.closest("[data-act]");
  if (!acting) return;
  if (acting.dataset.act === "tile") onTileClick(e, acting);
  else if (ACTIONS[acting.dataset.act]) ACTIONS[acting.dataset.act](acting);
}

function onDoubleClick(e) {
  const icon = e.target instanceof Element ? e.target.closest(".deskicon") : null;
  // A finger's first tap has opened it already.
  if (icon && !isTouch()) openIcon(icon);
}

function onPointerDown(e) {
  const target = e.target instanceof Element ? e.target : null;
  if (!target) return;
  if (target.id === "deskIcons") {
    selectIcon(null);
    return;
  }
  const win = target.closest(".dwin");
  if (!win) return;
  const bar = target.closest(".win-bar");
  if (bar) startDrag(e, win, bar);
  focusWindow(win.dataset.win);
}

// The keyboard's focus entering a window raises it, as a press on it does.
function onFocusIn(e) {
  const win = e.target instanceof Element ? e.target.closest(".dwin") : null;
  if (win && state.focus !== win.dataset.win && state.wins[win.dataset.win]) focusWindow(win.dataset.win);
}

// A vertical wheel scrolls the menu bar's and the taskbar's strips sideways.
function onStripWheel(e) {
  const strip = e.currentTarget;
  if (strip.scrollWidth <= strip.clientWidth || Math.abs(e.deltaX) >= Math.abs(e.deltaY)) return;
  e.preventDefault();
  strip.scrollLeft += e.deltaMode === 1 ? e.deltaY * 16 : e.deltaY;
}

function onInput(e) {
  const control = e.target instanceof Element ? e.target.closest(".apped [data-f]") : null;
  if (control) onAppInput(control);
}

function installRoots() {
  document.addEventListener("click", onClick);
  document.addEventListener("dblclick", onDoubleClick);
  document.addEventListener("pointerdown", onPointerDown);
  document.addEventListener("focusin", onFocusIn);
  for (const strip of [$("mbApps"), $("taskList")]) strip.addEventListener("wheel", onStripWheel, { passive: false });
  document.addEventListener("input", onInput);
  document.addEventListener("change", onInput);
  window.addEventListener("keydown", onKeyDown);
  window.addEventListener("pagehide", () => flushSettings(true));
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") flushSettings(false);
  });
  window.addEventListener("online", () => {
    retrySettingsNow();
    retryStartNow();
  });
}

// The page's timers, started once when the shell first shows.
function startTimers() {
  setInterval(tickClock, 15 * 1000);
  setInterval(probeApps, 120 * 1000);
  setInterval(loadWeather, 10 * 60 * 1000);
  // The countdowns of the notices.
  setInterval(() => {
    if (state.sync.error) renderSyncNotice();
  }, 1000);
}

async function publicFacts() {
  const facts = { oidc: false, buttonLabel: "Anmelden" };
  try {
    const pub = await api("/api/public");
    if (pub && typeof pub === "object") {
      if (pub.version) state.cfg.version = pub.version;
      return pub;
    }
  } catch {
    // The sign-in screen says the rest.
  }
  return facts;
}

// Asks who is signed in, the app list and the public facts at the same time:
// 401 leads to the sign-in screen (with the facts), any other failure to the
// unreachable screen, which comes back here; success builds the shell, which
// needs only the user and the list.
async function start() {
  const facts = publicFacts();
  try {
    await loadFromServer();
  } catch (err) {
    if (err && err.status === 401) showLogin(await facts);
    else showUnreachable(err, start);
    return;
  }
  const u = state.unreachable;
  clearTimeout(u.timer);
  clearInterval(u.ticker);
  u.retryAt = 0;
  $("unreach").hidden = true;
  applySettings();

  if (sessionFlag(SS_BOOTED) !== "1") await runBoot();

  renderShell();
  buildStartMenu();
  probeApps();
  loadWeather();
  startTimers();
  performance.mark("trellios:shell");
}

function main() {
  loadLocalSettings();
  applySettings();
  installRoots();
  // The unreachable screen's countdown.
  state.unreachable.ticker = setInterval(renderUnreachable, 1000);
  start();
}

main();
