// The settings dialog and the weather display.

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
    field(
      "Programme",
      state.admin
        ? `<button type="button" id="btnApps" class="btn" data-act="apps">${state.cfg.apps.length} eingetragen \u2014 verwalten \u2026</button>`
        : `<p class="ae-hint wx-current">${state.cfg.apps.length} eingetragen \u2014 verwalten dürfen nur Verwalter</p>`,
    ) +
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
