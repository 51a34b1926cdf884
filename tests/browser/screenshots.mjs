// The screenshots of the README: the terminal view, the desktop view and
// TrelliBar inside another app, taken from the real server binary in Debian's
// Chromium. Not a test: it writes PNG files. Run it through
// scripts/screenshots.sh, which builds the server and shrinks the pictures.
//
// Every app and the desktop itself answer under a made-up host name of their
// own (trellios.example.org, solvar.example.org, ...) that the browser maps to
// loopback ports; the weather comes from a stand-in forecast service, and the
// page clocks stand still at one morning.
//
// Usage: node screenshots.mjs OUTPUT_DIR   (TRELLIOS_BINARY and CHROMIUM as for the tests)
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chromium } from '@playwright/test';
import {
  startDesk, startWeatherService, allowCors, pauseClock, skipBoot, animationsDone,
} from './support.mjs';

const outDir = path.resolve(process.argv[2] || 'screenshots');
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const KEY = 'k7Qm2xV9aLp4Rt8W';
const MORNING = new Date('2026-05-16T09:41:00Z');  // a Saturday; the browser runs in UTC
const VIEWPORT = { width: 1000, height: 640 };
const DESK = 'trellios.example.org';
const USER = 'ada';

// The apps on the desktop: [id, name, subtitle, glyph, signs in (has a who-am-I address)].
const APPS = [
  ['solvar', 'Solvar', 'cloud & dateien', 'cloud', true],
  ['papyrin', 'Papyrin', 'notizen', 'note', true],
  ['kontor', 'Kontor', 'rechnungen & belege', 'folder', true],
  ['heimnetz', 'Heimnetz', 'router & geräte', 'globe', false],
  ['werkbank', 'Werkbank', 'builds & deploys', 'gear', true],
  ['archiv', 'Archiv', 'backups', 'disk', false],
];
const host = (id) => `${id}.example.org`;

const SETTINGS = {
  mode: 'terminal',
  phosphor: 'amber',
  scanlines: 'on',
  flicker: 'on',
  glow: 'on',
  openIn: 'tab',
  weatherDesk: 'on',
  weatherBar: 'on',
  weatherCity: 'Hamburg',
  weatherLat: '53.5511',
  weatherLon: '9.9937',
};

// A notes app with a look of its own, light and sans-serif, that embeds the bar.
function papyrinPage() {
  const notes = [
    ['Einkauf Samstag', 'Brot, Äpfel, Kaffee, Batterien für die Waage', true],
    ['Fahrrad', 'Kette ölen, Bremsbeläge hinten prüfen'],
    ['Urlaub Juli', 'Fähre buchen, Zelt flicken, Karten laden'],
    ['Heizung', 'Thermostat im Bad tauschen'],
    ['Bücher', 'Die Wellen · Stiller · Das Schloss'],
  ];
  const list = notes.map(([title, text, active]) =>
    `<li${active ? ' class="on"' : ''}><b>${title}</b><span>${text}</span></li>`).join('');
  return `<!doctype html><html lang="de"><head><meta charset="utf-8">
<title>Papyrin — Notizen</title><link rel="icon" href="data:,">
<style>
  html, body { margin: 0; height: 100%; }
  body { font: 15px/1.5 "Liberation Sans", Arial, sans-serif; color: #2b2a27; background: #f6f3ec; }
  .app { display: grid; grid-template-columns: 280px 1fr; height: calc(100vh - var(--trellibar-h, 0px)); }
  aside { background: #ece6d9; border-right: 1px solid #d8cfbd; padding: 18px 0; }
  aside h1 { font-size: 17px; margin: 0 20px 14px; color: #7a4e1d; letter-spacing: .02em; }
  ul { list-style: none; margin: 0; padding: 0; }
  li { padding: 10px 20px; border-bottom: 1px solid #dfd7c6; }
  li b { display: block; font-size: 14px; }
  li span { display: block; font-size: 12.5px; color: #6e675a; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
  li.on { background: #fffdf8; box-shadow: inset 3px 0 #c27a2c; }
  main { padding: 34px 48px; }
  main h2 { font-size: 26px; margin: 0 0 4px; }
  .meta { color: #8a8272; font-size: 13px; margin-bottom: 22px; }
  .check { display: flex; gap: 10px; align-items: center; margin: 8px 0; }
  .box { width: 15px; height: 15px; border: 1.5px solid #a59b86; border-radius: 3px; }
  .box.done { background: #c27a2c; border-color: #c27a2c; }
  .done + span { text-decoration: line-through; color: #9a9282; }
</style>
<script src="http://${DESK}/trellibar/trellibar.js" data-app="papyrin" data-key="${KEY}" defer></script>
</head><body><div class="app">
<aside><h1>Papyrin</h1><ul>${list}</ul></aside>
<main><h2>Einkauf Samstag</h2><p class="meta">geändert heute, 09:12 · Liste</p>
<div class="check"><i class="box done"></i><span>Brot vom Markt</span></div>
<div class="check"><i class="box done"></i><span>Äpfel</span></div>
<div class="check"><i class="box"></i><span>Kaffee, 500 g</span></div>
<div class="check"><i class="box"></i><span>Batterien für die Waage (CR2032)</span></div>
<div class="check"><i class="box"></i><span>Blumen für Oma</span></div>
</main></div></body></html>`;
}

// One server for every app, told apart by the host name: a page, and the
// who-am-I answer that admits the desktop's origin with its cookies.
async function startApps() {
  const srv = http.createServer((req, res) => {
    const id = (req.headers.host || '').split('.')[0];
    const known = APPS.find((a) => a[0] === id);
    if (!known) {
      res.writeHead(404);
      return res.end();
    }
    if (req.url === '/api/me') {
      if (allowCors(req, res)) return;
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify({ user: { displayName: USER } }));
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(id === 'papyrin' ? papyrinPage() : `<!doctype html><title>${known[1]}</title><p>${known[1]}</p>`);
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  return {
    port: srv.address().port,
    close() {
      srv.closeAllConnections();
      return new Promise((resolve) => srv.close(resolve));
    },
  };
}

// A page that fails on any page error or console error: a picture of the
// product must not hide one.
async function cleanPage(context) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => { if (msg.type() === 'error') problems.push(`console error: ${msg.text()}`); });
  page.problems = problems;
  return page;
}

async function shoot(page, file) {
  await animationsDone(page);
  if (page.problems.length) throw new Error(`${file}:\n${page.problems.join('\n')}`);
  const target = path.join(outDir, file);
  await page.screenshot({ path: target, animations: 'disabled' });
  console.log(`screenshots: ${target}`);
}

// Polls probe() until it gives want; fails with the last value after the deadline.
async function until(what, probe, want) {
  const deadline = Date.now() + 20_000;
  let last;
  while (Date.now() < deadline) {
    last = await probe();
    if (JSON.stringify(last) === JSON.stringify(want)) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${what}: ${JSON.stringify(last)}, wanted ${JSON.stringify(want)}`);
}

// Saves the settings of the one user ("local": the server runs without sign-in).
async function saveSettings(desk, settings) {
  const res = await fetch(`${desk.url}/api/settings`, { method: 'PUT', body: JSON.stringify(settings) });
  if (res.status !== 204) throw new Error(`settings: ${res.status} ${await res.text()}`);
}

async function dragBy(page, win, dx, dy) {
  const title = await win.locator('.win-bar').boundingBox();
  const x = title.x + 60;
  const y = title.y + title.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx, y + dy, { steps: 8 });
  await page.mouse.up();
}

async function settledDesk(page) {
  await page.locator('#desktop').waitFor({ state: 'visible' });
  await until('clock', () => page.locator('#clock').textContent(), '09:41');
  await until('user', () => page.locator('#mbUser').textContent(), USER);
}

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const apps = await startApps();
  const weather = await startWeatherService({
    forecasts: { '53.5511': { temperature_2m: 17.6, weather_code: 2 } },
  });
  const store = {
    apps: APPS.map(([id, name, subtitle, glyph, signsIn], i) => ({
      id, name, subtitle, url: `http://${host(id)}/`, glyph, key: String(i + 1), me: signsIn ? '/api/me' : '',
    })),
    users: { local: { name: USER, settings: SETTINGS } },
  };
  let desk;
  let browser;
  try {
    desk = await startDesk({ env: () => ({ ...weather.env(), TRELLIOS_APPS_KEY: KEY }), store });
    // The made-up host names lead to loopback; every other name stays unresolvable.
    browser = await chromium.launch({
      executablePath: chromiumPath,
      args: [`--host-resolver-rules=MAP ${DESK} 127.0.0.1:${desk.port} , MAP *.example.org 127.0.0.1:${apps.port} , ` +
        'MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1'],
    });
    const context = await browser.newContext({ viewport: VIEWPORT, locale: 'de-DE', timezoneId: 'UTC' });

    // The terminal view: status window, weather, one tile per app.
    let page = await cleanPage(context);
    await skipBoot(page);
    await pauseClock(page, MORNING);
    await page.goto(`http://${DESK}/`);
    await settledDesk(page);
    const lines = () => page.locator('#tiles .tile-state').allTextContents();
    await until('tiles', lines, APPS.map((a) => (a[4] ? `online · ${USER}` : 'online')));
    await page.locator('#wxTile .wx-temp').waitFor({ state: 'visible' });
    await shoot(page, 'terminal.png');
    await page.close();

    // The desktop view: icons, the system and programs windows, the weather sign, the taskbar.
    await saveSettings(desk, { ...SETTINGS, mode: 'desktop', phosphor: 'green' });
    page = await cleanPage(context);
    await page.addInitScript(() => localStorage.removeItem('trellios.settings'));
    await skipBoot(page);
    await pauseClock(page, MORNING);
    await page.goto(`http://${DESK}/`);
    await settledDesk(page);
    await page.locator('#wxDesk .wx-temp').waitFor({ state: 'visible' });
    await page.locator('#btnStart').click();
    await page.locator('#startmenu .sm-item', { hasText: 'Programme' }).click();
    const programs = page.locator('#windows .dwin').nth(1);
    await programs.waitFor({ state: 'visible' });
    // Both windows moved by their title bars, clear of the icons, as a user would.
    await dragBy(page, page.locator('#windows .dwin').nth(0), 110, 20);
    await dragBy(page, programs, 400, 170);
    await until('icons', () => page.locator('.deskicon[data-app]').evaluateAll((els) => els.map((e) => e.dataset.state)),
      APPS.map(() => 'up'));
    await shoot(page, 'desktop.png');
    await page.close();

    // TrelliBar on top of Papyrin, a notes app of its own look; the bar takes the amber tube again.
    await saveSettings(desk, SETTINGS);
    page = await cleanPage(context);
    await page.setViewportSize({ width: VIEWPORT.width, height: 480 });
    await pauseClock(page, MORNING);
    await page.goto(`http://${host('papyrin')}/`);
    const bar = (sel) => page.locator(`trelli-bar ${sel}`);
    await until('bar apps', () => bar('.app').allTextContents(), APPS.map((a) => a[1]));
    await until('bar user', () => bar('#user').textContent(), USER);
    await until('bar clock', () => bar('#clock').textContent(), '09:41');
    await bar('#wx .grad').waitFor({ state: 'visible' });
    await shoot(page, 'trellibar.png');
    await page.close();
  } finally {
    await browser?.close();
    await desk?.stop();
    await weather.close();
    await apps.close();
  }
}

main().catch((err) => {
  console.error(`screenshots: ${err.stack || err}`);
  process.exit(1);
});
