// Readable and usable without a mouse: axe-core on every view, dialog and the
// start menu in all three palettes (informational text at WCAG AA contrast,
// everything inside a landmark), the focus of dialogs and windows, the start
// menu and the bar's menu by keyboard, and reduced motion.
import {
  test, expect, startDesk, startAppServer, startWeatherService, allowCors, skipBoot, shellSettled, pauseClock, app,
} from './support.mjs';
import { axeNodes, keepTimersForAxe } from './axe.mjs';

let up;
let hanging;
let weather;
let desk;
test.beforeAll(async () => {
  // One app answers and reports a name, one never answers (its line stays
  // "prüfe …" while the page's clock stands still), one is refused.
  up = await startAppServer((req, res) => {
    if (req.url === '/me') {
      if (allowCors(req, res)) return;
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify({ name: 'ada' }));
    }
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>app</title>');
  });
  hanging = await startAppServer(() => {});
  weather = await startWeatherService({ forecasts: { '52.5200': { temperature_2m: 17.6, weather_code: 2 } } });
  desk = await startDesk({ env: () => weather.env(), store: { apps: [] } });
});
test.afterAll(async () => {
  await desk?.stop();
  await hanging?.close();
  await up?.close();
  await weather?.close();
});

const APPS = () => [
  app('solvar', { name: 'Solvar', subtitle: 'Cloud & Dateien', glyph: 'cloud', key: '1', url: `${up.url}/solvar/`, me: `${up.url}/me` }),
  app('papyrin', { name: 'Papyrin', subtitle: 'Notizen', glyph: 'note', key: '2', url: `${hanging.url}/papyrin/` }),
  app('kontor', { name: 'Kontor', glyph: 'folder', url: 'http://127.0.0.1:1023/kontor/' }),
];
const SETTINGS = { weatherDesk: 'on', weatherCity: 'Berlin', weatherLat: '52.52', weatherLon: '13.41', flicker: 'off' };

async function put(path, body) {
  const res = await fetch(desk.url + path, { method: 'PUT', body: JSON.stringify(body) });
  expect(res.status, path).toBeLessThan(300);
}

async function openShell(page, settings) {
  await put('/api/apps', APPS());
  await put('/api/settings', { ...SETTINGS, ...settings });
  await skipBoot(page);
  await page.goto(desk.url + '/');
  await shellSettled(page);
}

const RULES = ['color-contrast', 'region'];

test.describe('axe-core', () => {
  for (const phosphor of ['amber', 'green', 'ice']) {
    test(`${phosphor}: no contrast or landmark findings on the views, the dialogs and the start menu`, async ({ page }) => {
      page.allowConsoleErrors(/ERR_CONNECTION_REFUSED/);  // the refused app's probe
      // The clock stands still: the pass waits for the hanging app, and every
      // line says "prüfe …" until its 5 seconds are run.
      await keepTimersForAxe(page);
      await pauseClock(page, new Date('2026-03-14T09:41:00Z'));
      await openShell(page, { mode: 'terminal', phosphor });
      await expect(page.locator('#wxTile .wx-city')).toHaveText('Berlin');
      await expect(page.locator('.tile-state')).toHaveText(['prüfe …', 'prüfe …', 'prüfe …']);
      const found = {};
      found.checking = await axeNodes(page, RULES);
      await page.clock.runFor(5000);
      await expect(page.locator('.tile-state')).toHaveText(['online · ada', 'keine antwort', 'keine antwort']);
      found.terminal = await axeNodes(page, RULES);
      await page.keyboard.press('s');
      await expect(page.locator('#modalTitle')).toHaveText('einstellungen');
      found.settings = await axeNodes(page, RULES);
      await page.locator('#btnApps').click();
      await page.locator('#appList details.approw').first().locator('summary').click();
      await page.locator('#btnAdd').click();  // a new row with its placeholders
      found.apps = await axeNodes(page, RULES);
      await page.locator('#btnClose').click();
      await page.keyboard.press('?');
      found.about = await axeNodes(page, RULES);
      await page.locator('#btnClose').click();

      await page.keyboard.press('m');
      await expect(page.locator('#windows .dwin[data-win="system"]')).toBeVisible();
      await expect(page.locator('#wxDesk .wx-city')).toHaveText('Berlin');
      found.desktop = await axeNodes(page, RULES);
      await page.locator('#btnStart').click();
      await expect(page.locator('#startmenu')).toHaveAttribute('data-open', '1');
      found.startMenu = await axeNodes(page, RULES);
      await page.keyboard.press('Escape');
      await page.keyboard.press('s');
      await page.locator('.dwin[data-win="settings"] #btnApps').click();
      await page.locator('.dwin[data-win="apps"] #btnAdd').click();
      found.windows = await axeNodes(page, RULES);

      const empty = Object.fromEntries(Object.keys(found).map((view) => [view, { 'color-contrast': [], region: [] }]));
      expect(found).toEqual(empty);
    });
  }
});
