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
  // axe-core is put into the page as an inline script, which the desktop's
  // content security policy refuses: the test's own script only.
  test.use({ bypassCSP: true });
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

// The element that has the focus, named by its id, its data-win or data-v, or its class.
const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  if (!el || el === document.body) return 'body';
  if (el.id) return `#${el.id}`;
  if (el.dataset.win) return `win:${el.dataset.win}`;
  if (el.dataset.v) return `v:${el.dataset.v}`;
  return el.className ? `.${el.className}` : el.tagName.toLowerCase();
});
const focusInside = (page, selector) => page.evaluate((s) => !!document.activeElement.closest(s), selector);

test.describe('by keyboard', () => {
  test.beforeEach(async ({ page }) => { page.allowConsoleErrors(/ERR_CONNECTION_REFUSED/); });

  test('terminal view: a dialog takes the focus, keeps Tab inside and gives it back to its opener', async ({ page }) => {
    await openShell(page, { mode: 'terminal' });
    // [opener, what takes the focus first]
    const cases = [['#btnSettings', 'v:terminal'], ['#btnAbout', '.win win-modal'], ['#tiles .tile-add', 'summary']];
    for (const [opener, first] of cases) {
      await page.locator(opener).focus();
      await page.keyboard.press('Enter');
      await expect(page.locator('#modal')).toBeVisible();
      expect(await focused(page), opener).toBe(first);
      const controls = await page.locator('.win-modal').locator('button:visible, input:visible, summary:visible').count();
      // Forwards past the end and backwards past the start, never outside.
      for (const key of ['Tab', 'Shift+Tab']) {
        const seen = new Set();
        for (let i = 0; i < controls + 2; i++) {
          await page.keyboard.press(key);
          expect(await focusInside(page, '.win-modal'), `${opener} ${key} ${i}`).toBe(true);
          seen.add(await page.evaluate(() => [...document.querySelectorAll('*')].indexOf(document.activeElement)));
        }
        expect(seen.size, `${opener} ${key}`).toBe(controls);
      }
      await page.keyboard.press('Escape');
      await expect(page.locator('#modal')).toBeHidden();
      await expect(page.locator(opener)).toBeFocused();
    }
  });

  test('desktop view: windows take the focus and give it back when they close', async ({ page }) => {
    await openShell(page, { mode: 'desktop' });
    await expect(page.locator('.dwin[data-win="system"]')).toBeFocused();  // opened by itself
    await page.locator('#btnSettings').focus();
    await page.keyboard.press('Enter');
    expect(await focused(page)).toBe('v:terminal');
    expect(await focusInside(page, '.dwin[data-win="settings"]')).toBe(true);
    await page.locator('#btnAbout').focus();
    await page.keyboard.press('Enter');
    await expect(page.locator('.dwin[data-win="about"]')).toBeFocused();
    await expect(page.locator('.dwin[data-win="about"]')).toHaveAttribute('data-focus', '1');
    await page.keyboard.press('Escape');
    await expect(page.locator('#btnAbout')).toBeFocused();
    // Tab into the settings window raises it; minimised, its taskbar button keeps the focus.
    await page.locator('.dwin[data-win="settings"] button[data-v="desktop"]').focus();
    await expect(page.locator('.dwin[data-win="settings"]')).toHaveAttribute('data-focus', '1');
    await page.locator('.dwin[data-win="settings"] [data-act="min"]').press('Enter');
    await expect(page.locator('#taskList .task-btn[data-win="settings"]')).toBeFocused();
    await page.keyboard.press('Enter');  // restored
    await expect(page.locator('.dwin[data-win="settings"]')).toBeVisible();
    await expect(page.locator('#taskList .task-btn[data-win="settings"]')).toBeFocused();
    await expect(page.locator('.dwin[data-win="settings"]')).toHaveAttribute('role', 'dialog');
    await expect(page.locator('.dwin[data-win="settings"]')).toHaveAccessibleName('einstellungen');
  });

  test('the start menu: opened by keyboard, walked with the arrows, closed with Escape back on START', async ({ page }) => {
    await openShell(page, { mode: 'desktop' });
    const start = page.locator('#btnStart');
    const menu = page.locator('#startmenu');
    const item = (text) => page.locator('#startmenu .sm-item', { hasText: text });
    await start.focus();
    await page.keyboard.press('Enter');
    await expect(menu).toHaveAttribute('data-open', '1');
    await expect(menu).toHaveAttribute('role', 'menu');
    await expect(item('Solvar')).toBeFocused();
    for (const [key, entry] of [['ArrowDown', 'Papyrin'], ['ArrowUp', 'Solvar'], ['ArrowUp', 'Terminal-Modus'],
      ['ArrowDown', 'Solvar'], ['End', 'Terminal-Modus'], ['Home', 'Solvar']]) {
      await page.keyboard.press(key);
      await expect(item(entry), key).toBeFocused();
    }
    await page.keyboard.press('Escape');
    await expect(menu).toHaveAttribute('data-open', '0');
    await expect(start).toBeFocused();
    await expect(page.locator('.dwin[data-win="system"]')).toBeVisible();  // Escape took only the menu

    // Space opens it too; an entry chosen with Enter opens its window, which takes the focus.
    await page.keyboard.press('Space');
    await expect(item('Solvar')).toBeFocused();
    for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowDown');
    await expect(item('Programme')).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(menu).toHaveAttribute('data-open', '0');
    expect(await focusInside(page, '.dwin[data-win="programme"]')).toBe(true);
    // Tab leaves an open menu closed, on START.
    await start.press('Enter');
    await page.keyboard.press('Tab');
    await expect(menu).toHaveAttribute('data-open', '0');
    await expect(start).toBeFocused();
  });
});

test('reduced motion: no warm-up flash, a steady caret, no pulse; without it they move', async ({ browser }) => {
  for (const [reducedMotion, moving] of [['reduce', false], ['no-preference', true]]) {
    const context = await browser.newContext({ reducedMotion });
    const page = await context.newPage();
    // The boot stands still on its first line.
    await pauseClock(page, new Date('2026-03-14T09:41:00Z'));
    await put('/api/apps', []);
    await page.goto(desk.url + '/');
    await expect(page.locator('#bootLog')).toHaveClass(/caret/);  // the boot has begun
    const animations = () => page.evaluate(() => {
      const name = (el, pseudo) => getComputedStyle(el, pseudo).animationName;
      return { caret: name(document.querySelector('#bootLog'), '::after'), desktop: name(document.querySelector('#desktop')),
        login: name(document.querySelector('#btnLogin')), flicker: name(document.querySelector('.flicker')) };
    });
    const expected = moving
      ? { caret: 'caret', desktop: 'warmup', login: 'pulse', flicker: 'flicker' }
      : { caret: 'none', desktop: 'none', login: 'none', flicker: 'none' };
    expect(await animations(), reducedMotion).toEqual(expected);
    await context.close();
  }
});
