// The settings dialog and the weather display, with a fake forecast and place
// search service behind the real server.
import { test, expect, startDesk, startAppServer, startWeatherService, skipBoot, pauseClock, app } from './support.mjs';

const T0 = new Date('2026-03-14T12:00:00Z');
const BERLIN = { name: 'Berlin', admin1: 'Berlin', country: 'Deutschland', latitude: 52.52437, longitude: 13.41053 };
const BERLIN_NH = { name: 'Berlin', admin1: 'New Hampshire', country: 'Vereinigte Staaten', latitude: 44.46867, longitude: -71.18508 };
const HAMBURG = { name: 'Hamburg', admin1: 'Hamburg', country: 'Deutschland', latitude: 53.55, longitude: 10 };

let weather;
let appHost;
let desk;
test.beforeAll(async () => {
  weather = await startWeatherService({
    places: { Berlin: [BERLIN, BERLIN_NH], Hamburg: [HAMBURG], Kaputt: 500, '<b>': [{ ...HAMBURG, name: '<b>fett</b>', admin1: '' }] },
    forecasts: {
      '52.5244': { temperature_2m: 21.4, weather_code: 0 },
      '53.5500': { temperature_2m: -2.5, weather_code: 61 },
      '1.0000': 500,
    },
  });
  appHost = await startAppServer();
  desk = await startDesk({
    env: () => weather.env(),
    store: { apps: [app('cloud', { name: 'Wolke', url: `${appHost.url}/cloud/`, key: '1' }), app('notes', { url: `${appHost.url}/notes/` })] },
  });
});
test.afterAll(async () => {
  await desk?.stop();
  await appHost?.close();
  await weather?.close();
});

async function serverSettings(record) {
  const res = await fetch(desk.url + '/api/settings', { method: 'PUT', body: JSON.stringify(record) });
  expect(res.status).toBe(204);
}
const stored = async () => (await (await fetch(desk.url + '/api/me')).json()).settings;

test.beforeEach(async ({ page }) => {
  await serverSettings({});
  await skipBoot(page);
});

async function openSettings(page) {
  await page.goto(desk.url + '/');
  await expect(page.locator('#desktop')).toBeVisible();
  await page.locator('#btnSettings').click();
  await expect(page.locator('#modalTitle')).toHaveText('einstellungen');
}
const seg = (page, name) => page.locator(`#modalBody .seg[data-seg="${name}"]`);

test('the switches show the settings in force and apply a change at once', async ({ page }) => {
  await serverSettings({ phosphor: 'ice', flicker: 'off' });
  await pauseClock(page, T0);
  const puts = [];
  page.on('request', (r) => { if (r.method() === 'PUT') puts.push(JSON.parse(r.postData())); });
  await openSettings(page);

  const labels = await page.locator('#modalBody .field > .label').allTextContents();
  expect(labels).toEqual(['Betriebsart', 'Röhre', 'Bildröhren-Effekte', 'Apps öffnen', 'Wetter', 'Programme']);
  const pressed = (name) => seg(page, name).locator('button[aria-pressed="true"]');
  await expect(pressed('phosphor')).toHaveText('eis');
  await expect(pressed('flicker')).toHaveText('aus');
  await expect(pressed('mode')).toHaveText('terminal');
  await expect(seg(page, 'phosphor').locator('button')).toHaveText(['amber', 'grün', 'eis']);
  await expect(page.locator('#wxCurrent')).toHaveText('kein Ort eingestellt \u2014 ohne Ort bleibt das Wetter aus.');
  await expect(page.locator('#btnApps')).toHaveText('2 eingetragen \u2014 verwalten \u2026');

  await seg(page, 'phosphor').getByText('grün').click();
  await expect(pressed('phosphor')).toHaveText('grün');
  await expect(seg(page, 'phosphor').locator('button[aria-pressed="false"]')).toHaveCount(2);
  await expect(page.locator('html')).toHaveAttribute('data-phosphor', 'green');
  await expect(page.locator('#statList dd').nth(3)).toHaveText('green');
  await seg(page, 'glow').getByText('aus').click();
  await expect(page.locator('html')).toHaveAttribute('data-glow', 'off');
  // A click between the buttons of a switch changes nothing.
  await seg(page, 'scanlines').click({ position: { x: 1, y: 1 }, force: true });
  await expect(page.locator('html')).toHaveAttribute('data-scanlines', 'on');
  await page.clock.runFor(600);
  await expect.poll(() => puts.length).toBe(1);
  expect(puts[0]).toMatchObject({ phosphor: 'green', glow: 'off', flicker: 'off', scanlines: 'on' });

  // The app button leads to the app management.
  await page.locator('#btnApps').click();
  await expect(page.locator('#modalTitle')).toHaveText('programme verwalten');
});

test('"Apps öffnen" redraws the tiles\' targets and keeps their state lines', async ({ page }) => {
  await openSettings(page);
  await expect(page.locator('#tiles .tile-state').first()).toHaveText('online');
  await seg(page, 'openIn').getByText('gleiches fenster').click();
  await expect(page.locator('#tiles a.tile')).toHaveCount(2);
  for (const tile of await page.locator('#tiles a.tile').all()) await expect(tile).toHaveAttribute('target', '_self');
  await expect(page.locator('#tiles .tile-state')).toHaveText(['online', 'online']);
  await seg(page, 'openIn').getByText('neuer tab').click();
  await expect(page.locator('#tiles a.tile').first()).toHaveAttribute('target', '_blank');
});

test('the view switch changes the mode and leaves the terminal modal', async ({ page }) => {
  await openSettings(page);
  await seg(page, 'mode').getByText('desktop').click();
  await expect(page.locator('html')).toHaveAttribute('data-mode', 'desktop');
  await expect(page.locator('#deskspace')).toBeVisible();
  await expect(page.locator('#modal')).toBeHidden();
  await expect.poll(async () => (await stored()).mode, { timeout: 5_000 }).toBe('desktop');
});

test('the place search: hits, nothing found, unreachable; blanks send nothing', async ({ page }) => {
  page.allowConsoleErrors(/status of 502/);
  await openSettings(page);
  const searches = () => weather.seen.filter((r) => r.url.startsWith('/v1/search')).length;
  const before = searches();
  const query = page.locator('#wxQuery');
  const results = page.locator('#wxResults');

  await query.fill('   ');
  await query.press('Enter');
  await page.locator('#btnWxSearch').click();
  await expect(results).toHaveText('');
  expect(searches()).toBe(before);

  await query.fill(' Berlin ');
  await page.locator('#btnWxSearch').click();
  await expect(results.locator('.wx-hit')).toHaveCount(2);
  await expect(results.locator('.wx-hit')).toHaveText(['BerlinDeutschland', 'BerlinNew Hampshire, Vereinigte Staaten']);
  await expect(results.locator('.wx-hit span')).toHaveText(['Deutschland', 'New Hampshire, Vereinigte Staaten']);

  await query.fill('<b>');
  await query.press('Enter');
  await expect(results.locator('.wx-hit')).toHaveText(['<b>fett</b>Deutschland']);
  await expect(results.locator('b')).toHaveCount(0);

  await query.fill('Nirgendwo');
  await query.press('Enter');
  await expect(results).toHaveText('nichts gefunden.');

  await query.fill('Kaputt');
  await query.press('Enter');
  await expect(results).toHaveText('Ortssuche nicht erreichbar.');
  // Enter in the search field does not close or submit anything.
  await expect(page.locator('#modal')).toBeVisible();
});

test('choosing a place saves it at once and shows its weather as soon as that write has answered', async ({ page }) => {
  await serverSettings({ weatherDesk: 'on' });
  await pauseClock(page, T0);  // the 600 ms of quiet never pass: the write must not wait for them
  const events = [];
  page.on('request', (r) => {
    const path = new URL(r.url()).pathname;
    if (path === '/api/settings' || path === '/api/weather') events.push(`${r.method()} ${path}`);
  });
  page.on('response', (r) => {
    const path = new URL(r.url()).pathname;
    if (path === '/api/settings') events.push(`${r.status()} ${path}`);
  });
  await openSettings(page);
  await expect(page.locator('#wxTile')).toBeHidden();
  await page.locator('#wxQuery').fill('Berlin');
  await page.locator('#wxQuery').press('Enter');
  await page.locator('#wxResults .wx-hit').first().click();

  await expect(page.locator('#wxTile')).toBeVisible();
  await expect(page.locator('#wxTile .wx-temp')).toHaveText('21°');
  await expect(page.locator('#wxTile .wx-desc')).toHaveText('klar');
  await expect(page.locator('#wxTile .wx-city')).toHaveText('Berlin');
  await expect(page.locator('#wxTile .win-title')).toHaveText('wetter');
  expect(events).toEqual(['PUT /api/settings', '204 /api/settings', 'GET /api/weather']);
  await expect(page.locator('#wxResults')).toHaveText('');
  await expect(page.locator('#wxQuery')).toHaveValue('');
  await expect(page.locator('#wxCurrent')).toHaveText('eingestellt: Berlin');
  expect(await stored()).toMatchObject({ weatherCity: 'Berlin', weatherLat: '52.52437', weatherLon: '13.41053' });
  // The window stands between the status window and the tiles.
  const order = await page.locator('#stage > :not([hidden])').evaluateAll((els) => els.map((e) => e.id || e.className));
  expect(order).toEqual(['win win-status', 'wxTile', 'tiles']);
});

test('the display needs the switch and a record; the desktop view shows it as a sign', async ({ page }) => {
  await serverSettings({ weatherCity: 'Hamburg', weatherLat: '53.55', weatherLon: '10', weatherDesk: 'off' });
  const asked = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/weather') asked.push(r.url()); });
  await openSettings(page);
  await expect.poll(() => asked.length).toBe(1);  // asked although not shown
  await expect(page.locator('#wxTile')).toBeHidden();
  await expect(page.locator('#wxCurrent')).toHaveText('eingestellt: Hamburg');

  await seg(page, 'weatherDesk').getByText('auf dem schreibtisch').click();
  await expect(page.locator('#wxTile .wx-temp')).toHaveText('-2°');
  await expect(page.locator('#wxTile .wx-city')).toHaveText('Hamburg');
  await seg(page, 'weatherBar').getByText('in der leiste').click();  // for the app bar only
  await expect(page.locator('#wxTile')).toBeVisible();
  await seg(page, 'weatherDesk').getByText('aus').click();
  await expect(page.locator('#wxTile')).toBeHidden();
  await seg(page, 'weatherDesk').getByText('auf dem schreibtisch').click();
  await expect(page.locator('#wxTile')).toBeVisible();

  await page.keyboard.press('Escape');
  await page.keyboard.press('m');
  await expect(page.locator('#wxTile')).toBeHidden();
  await expect(page.locator('#wxDesk')).toBeVisible();
  await expect(page.locator('#wxDesk .wx-temp')).toHaveText('-2°');
  await page.keyboard.press('m');
  await expect(page.locator('#wxDesk')).toBeHidden();
  await expect(page.locator('#wxTile')).toBeVisible();
});

test('a failing forecast service shows no weather at all', async ({ page }) => {
  await serverSettings({ weatherCity: 'Nirgends', weatherLat: '1', weatherLon: '1', weatherDesk: 'on' });
  const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/weather');
  await page.goto(desk.url + '/');
  expect((await answered).status()).toBe(204);
  await expect(page.locator('#desktop')).toBeVisible();
  await expect(page.locator('#wxTile')).toBeHidden();
});

test('an older weather answer never replaces the latest one', async ({ page }) => {
  await serverSettings({ weatherCity: 'Altstadt', weatherLat: '50', weatherLon: '8', weatherDesk: 'on' });
  let releaseFirst;
  const firstHeld = new Promise((resolve) => { releaseFirst = resolve; });
  let calls = 0;
  let firstDone;
  await page.route('**/api/weather', async (route) => {
    if (++calls > 1) return route.continue();
    await firstHeld;
    firstDone = route.fulfill({ json: { ort: 'Altstadt', grad: 5, code: 3, text: 'bedeckt', glyph: 'wolke', stand: '' } });
  });
  await openSettings(page);
  await expect.poll(() => calls).toBe(1);
  await page.locator('#wxQuery').fill('Hamburg');
  await page.locator('#wxQuery').press('Enter');
  await page.locator('#wxResults .wx-hit').first().click();
  await expect(page.locator('#wxTile .wx-city')).toHaveText('Hamburg');

  const late = page.waitForEvent('requestfinished', (r) => new URL(r.url()).pathname === '/api/weather');
  releaseFirst();
  await late;
  await firstDone;
  // Give the page time to handle the late answer; a correct page never shows it.
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  await expect(page.locator('#wxTile .wx-city')).toHaveText('Hamburg');
  await expect(page.locator('#wxTile .wx-temp')).toHaveText('-2°');
});

test('temperatures are rounded as Math.round does, and texts escaped', async ({ page }) => {
  await page.goto(desk.url + '/');
  await expect(page.locator('#desktop')).toBeVisible();
  const shown = await page.evaluate(() => [2.5, -2.5, -0.4, 0.49, -7.51, 21].map((grad) => {
    const d = document.createElement('div');
    d.innerHTML = weatherHtml({ grad, text: '<i>x</i>', ort: 'A & B', glyph: 'regen' });
    return [d.querySelector('.wx-temp').textContent, d.querySelector('.wx-desc').textContent,
      d.querySelector('.wx-city').textContent, d.querySelectorAll('i').length, d.querySelectorAll('.wx-glyph rect').length > 0];
  }));
  expect(shown.map((s) => s[0])).toEqual(['3°', '-2°', '0°', '0°', '-8°', '21°']);
  for (const s of shown) expect(s.slice(1)).toEqual(['<i>x</i>', 'A & B', 0, true]);
});
