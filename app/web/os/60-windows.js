// Window manager and taskbar of the desktop view. A window's element is built
// once, when it opens; its stacking, focus and minimised state live in
// state.wins and state.focus, and renderWindows draws them.

function openWindow(id, title, markup, width, onMount) {
  const open = state.wins[id];
  if (open) {
    open.min = false;
    focusWindow(id);
    if (!open.el.contains(document.activeElement)) focusFirst(open.el.querySelector(".win-body"), open.el);
    return open.el;
  }
  const opener = document.activeElement;
  const layer = $("windows");
  const layerWidth = layer.clientWidth;
  const asked = width || 380;
  const w = Math.min(asked, Math.max(layerWidth - 24, 200));
  const n = Object.keys(state.wins).length;
  const start = layerWidth > 420 ? startColumn() : 8;
  const left = Math.max(8, Math.min(start + 26 * n, layerWidth - w - 8));
  const top = 18 + 24 * n;

  const el = document.createElement("section");
  el.className = "dwin";
  el.dataset.win = id;
  el.dataset.focus = "0";
  el.tabIndex = -1;
  el.setAttribute("role", "dialog");
  el.setAttribute("aria-labelledby", "wintitle-" + id);
  el.style.width = w + "px";
  el.style.left = left + "px";
  el.style.top = top + "px";
  el.innerHTML =
    `<div class="win-bar"><span class="win-title" id="wintitle-${escapeAttr(id)}">${escapeHtml(title)}</span>` +
    `<span class="win-btns"><button type="button" class="win-btn" data-act="min" title="In die Taskleiste">\u2212</button>` +
    `<button type="button" class="win-btn" data-act="close" title="Schließen">\u00d7</button></span></div>` +
    `<div class="win-body">${markup}</div>`;
  layer.appendChild(el);
  state.wins[id] = { el, min: false, title, z: 0, opener };
  if (onMount) onMount(el.querySelector(".win-body"));
  focusWindow(id);
  focusFirst(el.querySelector(".win-body"), el);
  return el;
}

// Where the cascade starts on a wide layer: 124 px, clear of the icon column,
// or as far right of the last icon column when the icons take more than one.
function startColumn() {
  let right = 0;
  for (const icon of $("deskIcons").querySelectorAll(".deskicon")) right = Math.max(right, icon.offsetLeft + icon.offsetWidth);
  return Math.max(124, right + 22);
}

// Drawn from the state: focus mark, stacking order, minimised, and the taskbar.
function renderWindows() {
  for (const [id, win] of Object.entries(state.wins)) {
    win.el.dataset.focus = id === state.focus ? "1" : "0";
    if (win.z) win.el.style.zIndex = String(win.z);
    if (win.min) win.el.dataset.min = "1";
    else delete win.el.dataset.min;
  }
  updateTaskbar();
}

// A drag of the title bar (pointer events: mouse and finger alike). The move
// listeners live for one drag only.
function startDrag(e, win, bar) {
  if (e.target.closest(".win-btn") || !e.isPrimary) return;
  const box = win.getBoundingClientRect();
  const layer = $("windows").getBoundingClientRect();
  const dx = e.clientX - box.left;
  const dy = e.clientY - box.top;
  win.dataset.drag = "1";
  const id = e.pointerId;
  bar.setPointerCapture(id);
  const place = (ev) => {
    const left = Math.max(0, Math.min(ev.clientX - layer.left - dx, layer.width - box.width));
    const top = Math.max(0, Math.min(ev.clientY - layer.top - dy, layer.height - 26));
    win.style.left = left + "px";
    win.style.top = top + "px";
  };
  // The moves are heard on the window, wherever the pointer is, with or without
  // the capture. The release is a position too: a drag ends where the pointer
  // was let go, also when the last moves before it were merged away.
  const move = (ev) => {
    if (ev.pointerId === id) place(ev);
  };
  const end = (ev) => {
    if (ev.pointerId !== id) return;
    if (ev.type === "pointerup") place(ev);
    delete win.dataset.drag;
    window.removeEventListener("pointermove", move);
    window.removeEventListener("pointerup", end);
    window.removeEventListener("pointercancel", end);
  };
  window.addEventListener("pointermove", move);
  window.addEventListener("pointerup", end);
  window.addEventListener("pointercancel", end);
}

function focusWindow(id) {
  state.focus = id;
  const win = state.wins[id];
  if (win) {
    state.zTop += 1;
    win.z = state.zTop;
  }
  renderWindows();
}

function closeWindow(id) {
  const win = state.wins[id];
  if (!win) return;
  const active = document.activeElement;
  const hadFocus = win.el.contains(active) || active === document.body;
  win.el.remove();
  delete state.wins[id];
  if (state.focus === id) state.focus = null;
  renderWindows();
  if (hadFocus) restoreFocus(win.opener, topWindow() || $("btnStart"));
}

function closeAllWindows() {
  for (const id of Object.keys(state.wins)) closeWindow(id);
}

function minimizeWindow(id) {
  const win = state.wins[id];
  if (!win) return;
  const hadFocus = win.el.contains(document.activeElement);
  win.min = true;
  renderWindows();
  if (hadFocus) {
    const button = [...$("taskList").children].find((b) => b.dataset.win === id);
    if (button) button.focus();
  }
}

// The element of the topmost window that is not minimised, or null.
function topWindow() {
  let top = null;
  let highest = -Infinity;
  for (const win of Object.values(state.wins)) {
    if (win.min) continue;
    const z = win.z || 0;
    if (z > highest) {
      highest = z;
      top = win.el;
    }
  }
  return top;
}

function closeTopWindow() {
  let top = null;
  let highest = -Infinity;
  for (const [id, win] of Object.entries(state.wins)) {
    if (win.min) continue;
    const z = win.z || 0;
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
  // A taskbar button that had the focus keeps it across the redraw.
  const focused = list.contains(document.activeElement) ? document.activeElement.dataset.win : null;
  list.innerHTML = Object.entries(state.wins)
    .map(
      ([id, win]) =>
        `<button type="button" class="task-btn" data-act="task" data-win="${escapeAttr(id)}"` +
        ` data-active="${!win.min && state.focus === id ? "1" : "0"}">${escapeHtml(win.title)}</button>`,
    )
    .join("");
  const again = focused && [...list.children].find((b) => b.dataset.win === focused);
  if (again) again.focus();
}

// A taskbar button: restores a minimised window, minimises the focused one,
// focuses any other.
function onTaskButton(id) {
  const win = state.wins[id];
  if (!win) return;
  if (win.min) {
    win.min = false;
    focusWindow(id);
  } else if (state.focus === id) {
    minimizeWindow(id);
  } else {
    focusWindow(id);
  }
}
