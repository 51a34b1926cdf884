// The settings record on its way from local storage and the server to the
// screen and back, and the request function every server call goes through.
import { test, expect, startDesk, startAppServer, skipBoot, pauseClock, app } from './support.mjs';

const T0 = new Date('2026-03-14T12:00:00Z');

let appHost;
let desk;
test.beforeAll(async () => {
  appHost = await startAppServer();
  desk = await startDesk({ store: { apps: [app('cloud', { url: `${appHost.url}/cloud/`, key: '1' })] } });
});
test.afterAll(async () => {
  await desk?.stop();
  await appHost?.close();
});

// Each test starts from a server record of its own.
async function serverSettings(record) {
  const res = await fetch(desk.url + '/api/settings', { method: 'PUT', body: JSON.stringify(record) });
  expect(res.status).toBe(204);
}
async function storedSettings() {
  return (await (await fetch(desk.url + '/api/me')).json()).settings;
}
function localRecord(page, value) {
  return page.addInitScript((v) => localStorage.setItem('trellios.settings', v), typeof value === 'string' ? value : JSON.stringify(value));
}
// The settings writes the page sends, with their bodies.
function recordPuts(page) {
  const puts = [];
  page.on('request', (r) => {
    if (r.method() === 'PUT' && new URL(r.url()).pathname === '/api/settings') puts.push(JSON.parse(r.postData()));
  });
  return puts;
}
const palette = (page) => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--p').trim());

test.beforeEach(async ({ page }) => {
  await serverSettings({});
  await skipBoot(page);
});

test('the local record colours the screen before any request has answered', async ({ page }) => {
  await localRecord(page, { phosphor: 'green', scanlines: 'off' });
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  // The user's answer, which the shell waits for, is held back.
  await page.route('**/api/me', async (route) => { await held; await route.continue(); });

  await page.goto(desk.url + '/');
  await expect(page.locator('html')).toHaveAttribute('data-phosphor', 'green');
  await expect(page.locator('html')).toHaveAttribute('data-scanlines', 'off');
  expect(await palette(page)).toBe('#5cff8f');
  expect(await page.locator('.scanlines').evaluate((el) => getComputedStyle(el).display)).toBe('none');
  await expect(page.locator('#desktop')).toBeHidden();

  release();
  await expect(page.locator('#desktop')).toBeVisible();
  expect(await palette(page)).toBe('#5cff8f');
});

test('the server record wins over the local copy; corrupt local JSON gives the defaults', async ({ page }) => {
  await serverSettings({ phosphor: 'ice', glow: 'off' });
  await localRecord(page, { phosphor: 'green', glow: 'on', flicker: 'off' });
  await page.goto(desk.url + '/');
  await expect(page.locator('#desktop')).toBeVisible();
  const html = page.locator('html');
  await expect(html).toHaveAttribute('data-phosphor', 'ice');
  await expect(html).toHaveAttribute('data-glow', 'off');
  await expect(html).toHaveAttribute('data-flicker', 'off');  // only the local copy names it
  expect(await palette(page)).toBe('#cfe8ff');
  await expect(page.locator('#statList dd').nth(3)).toHaveText('ice');

  const fresh = await page.context().newPage();
  await fresh.addInitScript(() => {
    sessionStorage.setItem('trellios.booted', '1');
    localStorage.setItem('trellios.settings', '{kaputt');
  });
  await serverSettings({});
  await fresh.goto(desk.url + '/');
  await expect(fresh.locator('#desktop')).toBeVisible();
  for (const [name, value] of [['phosphor', 'amber'], ['scanlines', 'on'], ['flicker', 'on'], ['glow', 'on'], ['mode', 'terminal']]) {
    await expect(fresh.locator('html')).toHaveAttribute(`data-${name}`, value);
  }
});

test('three quick changes send one PUT with the final record, unknown local keys included', async ({ page }) => {
  await localRecord(page, { phosphor: 'green', eigenesFeld: 'bleibt' });
  await pauseClock(page, T0);
  const puts = recordPuts(page);
  await page.goto(desk.url + '/');
  await expect(page.locator('#desktop')).toBeVisible();

  for (const key of ['m', 'm', 'm']) {
    await page.keyboard.press(key);
    await page.clock.runFor(200);
  }
  await page.clock.runFor(399);
  expect(puts).toHaveLength(0);
  const answered = page.waitForResponse((r) => r.request().method() === 'PUT');
  await page.clock.runFor(1);
  expect((await answered).status()).toBe(204);
  await page.clock.runFor(10_000);
  expect(puts).toHaveLength(1);
  expect(puts[0]).toEqual({
    mode: 'desktop', phosphor: 'green', scanlines: 'on', flicker: 'on', glow: 'on', openIn: 'tab',
    weatherBar: 'off', weatherDesk: 'off', weatherCity: '', weatherLat: '', weatherLon: '', eigenesFeld: 'bleibt',
  });
  expect(await storedSettings()).toMatchObject({ mode: 'desktop', eigenesFeld: 'bleibt' });
  expect(await page.evaluate(() => JSON.parse(localStorage.getItem('trellios.settings')).mode)).toBe('desktop');
});

test('one write at a time: a change made meanwhile follows once the first has settled', async ({ page }) => {
  await pauseClock(page, T0);
  const bodies = [];
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/api/settings', async (route) => {
    bodies.push(JSON.parse(route.request().postData()));
    if (bodies.length === 1) await held;
    await route.continue();
  });
  await page.goto(desk.url + '/');
  await expect(page.locator('#desktop')).toBeVisible();

  await page.keyboard.press('m');  // desktop
  await page.clock.runFor(600);
  await expect.poll(() => bodies.length).toBe(1);
  await page.keyboard.press('m');  // terminal
  await page.clock.runFor(600);
  await page.keyboard.press('m');  // desktop again
  await page.clock.runFor(5_000);
  expect(bodies).toHaveLength(1);
  expect(bodies[0].mode).toBe('desktop');

  const second = page.waitForResponse((r) => r.request().method() === 'PUT' && bodies.length === 2);
  release();
  expect((await second).status()).toBe(204);
  expect(bodies[1].mode).toBe('desktop');
  expect(await storedSettings()).toMatchObject({ mode: 'desktop' });

  // Afterwards writes go out one by one again.
  await page.keyboard.press('m');  // terminal
  await page.clock.runFor(600);
  await expect.poll(() => bodies.length).toBe(3);
  await expect.poll(async () => (await storedSettings()).mode).toBe('terminal');
});

test('a change still waiting for its quiet time is sent when the page is left', async ({ page }) => {
  await pauseClock(page, T0);
  await page.goto(desk.url + '/');
  await expect(page.locator('#desktop')).toBeVisible();
  await page.keyboard.press('m');
  // The paused clock never lets the 600 ms pass: only leaving the page sends it.
  await page.goto(`${appHost.url}/anderswo/`);
  await expect.poll(async () => (await storedSettings()).mode).toBe('desktop');
});

test('a change is sent before an app replaces the desktop in the same tab', async ({ page }) => {
  await serverSettings({ openIn: 'same' });
  await pauseClock(page, T0);
  await page.goto(desk.url + '/');
  await expect(page.locator('#desktop')).toBeVisible();
  await page.keyboard.press('m');
  await page.keyboard.press('1');
  await page.waitForURL(`${appHost.url}/cloud/`);
  await expect.poll(async () => (await storedSettings()).mode).toBe('desktop');
});

test('a refused write is logged as a warning and changes nothing on screen', async ({ page }) => {
  page.allowConsoleErrors(/Failed to load resource: the server responded with a status of 400/);
  await pauseClock(page, T0);
  const warnings = [];
  page.on('console', (m) => { if (m.type() === 'warning') warnings.push(m.text()); });
  await page.route('**/api/settings', (route) => route.fulfill({
    status: 400, contentType: 'application/json', body: '{"error":"zu viele Einstellungen"}',
  }));
  await page.goto(desk.url + '/');
  await expect(page.locator('#desktop')).toBeVisible();
  await page.keyboard.press('m');
  await page.clock.runFor(600);
  await expect.poll(() => warnings).toEqual(['Einstellungen nicht gespeichert: zu viele Einstellungen']);
  await expect(page.locator('html')).toHaveAttribute('data-mode', 'desktop');
});

test('api: answers, refusals and headers', async ({ page, context }) => {
  page.allowConsoleErrors(/Failed to load resource: the server responded with a status of (400|404)/);
  const sent = [];
  page.on('request', (r) => sent.push({ method: r.method(), path: new URL(r.url()).pathname, headers: r.headers() }));
  await page.goto(desk.url + '/');
  await expect(page.locator('#desktop')).toBeVisible();
  await expect.poll(() => sent.some((r) => r.path === '/api/apps')).toBe(true);
  // No key on the page: no key header; no CSRF cookie: no token, but the JSON type.
  expect(await page.locator('meta[name="trellios-key"]').count()).toBe(0);
  for (const r of sent.filter((r) => r.path.startsWith('/api/'))) expect(r.headers['x-trellios-key']).toBeUndefined();

  const results = await page.evaluate(async () => {
    const outcome = (p) => p.then((v) => ({ ok: v }), (e) => ({ error: e.message }));
    return {
      weather: await outcome(api('/api/weather')),  // no place set: 204
      missing: await outcome(api('/nirgends')),     // plain text 404
      refused: await outcome(api('/api/apps', { method: 'PUT', body: '[' })),
      write: await outcome(api('/api/settings', { method: 'PUT', body: '{"phosphor":"ice"}' })),
    };
  });
  expect(results).toEqual({
    weather: { ok: null },
    missing: { error: '404 Not Found' },
    refused: { error: expect.stringMatching(/\S/) },
    write: { ok: null },
  });
  const put = sent.find((r) => r.method === 'PUT' && r.path === '/api/settings');
  expect(put.headers['content-type']).toBe('application/json');
  expect(put.headers['x-csrf-token']).toBeUndefined();

  await context.addCookies([{ name: 'trellios_csrf', value: 'tok-123', url: desk.url }]);
  await page.evaluate(() => api('/api/settings', { method: 'PUT', body: '{}' }));
  expect(sent.filter((r) => r.method === 'PUT').at(-1).headers['x-csrf-token']).toBe('tok-123');
});

test.describe('with an apps key', () => {
  let keyed;
  test.beforeAll(async () => {
    keyed = await startDesk({ env: () => ({ TRELLIOS_APPS_KEY: 'k"<ey&1' }), store: { apps: [] } });
  });
  test.afterAll(async () => { await keyed?.stop(); });

  test('every request carries the key from the page', async ({ page }) => {
    const sent = [];
    page.on('request', (r) => sent.push({ path: new URL(r.url()).pathname, key: r.headers()['x-trellios-key'] }));
    await pauseClock(page, T0);
    await page.goto(keyed.url + '/');
    await expect(page.locator('#desktop')).toBeVisible();
    await page.keyboard.press('m');
    await page.clock.runFor(600);
    await expect.poll(() => sent.filter((r) => r.path === '/api/settings').length).toBe(1);
    const api = sent.filter((r) => r.path.startsWith('/api/'));
    expect(api.map((r) => r.path)).toEqual(['/api/public', '/api/me', '/api/apps', '/api/settings']);
    for (const r of api) expect(r.key, r.path).toBe('k"<ey&1');
  });
});
