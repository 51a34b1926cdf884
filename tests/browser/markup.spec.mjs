// Markup and quotes in every text that comes from the store, an app or an
// outside service (app names, subtitles, keys and addresses, user names, the
// weather place and text, the apps key itself) show as text: in the terminal
// view, the desktop view, the app management dialog and TrelliBar. Nothing
// they hold becomes an element, an attribute or a script that runs.
import {
  test, expect, startDesk, startAppServer, startWeatherService, allowCors, skipBoot, shellSettled, app,
} from './support.mjs';

// A text that breaks out of element content, of attributes in double and in
// single quotes, and that holds an entity written out.
const evil = (what) => `${what}<img src=x onerror=window.__pwned=1>"'&amp;<b class=inj>fett</b>` +
  `<script>window.__pwned=2</script>' onfocus='window.__pwned=3' autofocus x='"`;
const NAME = evil('N');
const SUB = evil('S');
const USER = evil('U');
const WHO = evil('W');
const CITY = evil('C');
const LAND = evil('L');
const TEXT = evil('T');
const KEY = 'k"<img src=x onerror=window.__pwned=4>&amp;\'';

let appHost;
let weather;
let desk;
test.beforeAll(async () => {
  appHost = await startAppServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/me') {
      if (allowCors(req, res)) return;
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify({ name: WHO }));
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(hostPages.get(url.pathname) || '<!doctype html><title>app</title><p>eine app</p>');
  });
  weather = await startWeatherService({
    places: { Ort: [{ name: CITY, country: LAND, latitude: 52.52, longitude: 13.4 }] },
    forecasts: { '52.5200': { temperature_2m: 7.2, weather_code: 61 } },
  });
  desk = await startDesk({
    env: () => ({ ...weather.env(), TRELLIOS_APPS_KEY: KEY }),
    store: { apps: [], users: { local: { name: USER, settings: {} } } },
  });
});
test.afterAll(async () => {
  await desk?.stop();
  await weather?.close();
  await appHost?.close();
});

const hostPages = new Map();
const APPS = () => [
  app('evil', { name: NAME, subtitle: SUB, key: '<', glyph: 'cloud', url: `${appHost.url}/evil/?a="><b class=inj>x</b>&b='`, me: `${appHost.url}/me` }),
  app('quote', { name: '"\'', subtitle: '&lt;', key: '"', url: `${appHost.url}/quote/` }),
  app('amp', { name: '&', key: '&', url: `${appHost.url}/amp/` }),
];

async function put(path, body) {
  const res = await fetch(desk.url + path, { method: 'PUT', body: JSON.stringify(body) });
  expect(res.status, path).toBeLessThan(300);
}

test.beforeEach(async ({ page }) => {
  await put('/api/apps', APPS());
  await put('/api/settings', {
    mode: 'terminal', weatherDesk: 'on', weatherBar: 'on', weatherCity: CITY, weatherLat: '52.52', weatherLon: '13.4',
  });
  await skipBoot(page);
  // The server's weather texts come from a fixed table: the page is also shown
  // a text and a glyph name of the service's making.
  await page.route((url) => url.href.startsWith(desk.url) && url.pathname === '/api/weather', async (route) => {
    const res = await route.fetch();
    const record = await res.json();
    await route.fulfill({ response: res, json: { ...record, text: TEXT, glyph: '<svg onload=window.__pwned=5>' } });
  });
});

// Whatever the texts could have injected, in the page and in every shadow root.
function injected(page) {
  return page.evaluate(() => {
    const roots = [document];
    for (let i = 0; i < roots.length; i++) {
      for (const el of roots[i].querySelectorAll('*')) if (el.shadowRoot) roots.push(el.shadowRoot);
    }
    const found = [];
    for (const root of roots) {
      for (const el of root.querySelectorAll('*')) {
        const names = el.getAttributeNames();
        if (names.some((n) => n.startsWith('on') || n === 'autofocus')) found.push(el.outerHTML.slice(0, 80));
        if (el.matches('img[src="x"], .inj, svg[onload]')) found.push(el.outerHTML.slice(0, 80));
        if (el.tagName === 'SCRIPT' && el.textContent.includes('__pwned')) found.push(el.outerHTML.slice(0, 80));
      }
    }
    return { pwned: window.__pwned, found };
  });
}
async function expectNothingInjected(page) {
  expect(await injected(page)).toEqual({ pwned: undefined, found: [] });
}

test('the terminal view shows every text as it is', async ({ page }) => {
  await page.goto(desk.url + '/');
  await shellSettled(page);
  await expect(page.locator('#tiles .tile-name')).toHaveText([NAME, '"\'', '&']);
  await expect(page.locator('#tiles .tile-sub')).toHaveText([SUB, '&lt;', '']);
  await expect(page.locator('#tiles .tile-key')).toHaveText(['[<]', '["]', '[&]']);
  await expect(page.locator('#tiles a.tile').first()).toHaveAttribute('href', APPS()[0].url);
  await expect(page.locator('#mbApps .mb-app')).toHaveText([NAME, '"\'', '&']);
  await expect(page.locator('#mbApps .mb-app').first()).toHaveAttribute('title', `${NAME} öffnen \u2014 ${APPS()[0].url}`);
  // The who-am-I name of the app, once its lamp is lit, in the tile and the menu bar.
  await expect(page.locator('#tiles .tile-state').first()).toHaveText(`online \u00b7 ${WHO}`);
  await expect(page.locator('#mbUser')).toHaveText(WHO);
  await expect(page.locator('#greet')).toContainText(`${USER}@`);
  await expect(page.locator('#wxTile .wx-city')).toHaveText(CITY);
  await expect(page.locator('#wxTile .wx-desc')).toHaveText(TEXT);
  // The apps key reaches the page's script unchanged.
  expect(await page.locator('meta[name="trellios-key"]').getAttribute('content')).toBe(KEY);
  await expectNothingInjected(page);
});

test('the desktop view shows every text as it is: icons, windows, start menu, taskbar', async ({ page }) => {
  await put('/api/settings', {
    mode: 'desktop', weatherDesk: 'on', weatherCity: CITY, weatherLat: '52.52', weatherLon: '13.4',
  });
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(desk.url + '/');
  await shellSettled(page);
  await expect(page.locator('#deskIcons .deskicon[data-app] .di-label')).toHaveText([NAME, '"\'', '&']);
  await expect(page.locator('#deskIcons .deskicon[data-app]').first()).toHaveAttribute('data-name', NAME);
  await expect(page.locator('#deskIcons .deskicon[data-app]').first()).toHaveAttribute('title', `${NAME} \u2014 online \u00b7 ${WHO}`);
  await expect(page.locator('#wxDesk .wx-city')).toHaveText(CITY);
  await expect(page.locator('#wxDesk .wx-desc')).toHaveText(TEXT);

  await page.locator('#btnStart').click();
  await expect(page.locator('#startmenu .sm-item[data-app]')).toHaveText([NAME, '"\'', '&']);
  await page.locator('#startmenu .sm-item[data-win="programme"]').click();
  const programs = page.locator('#windows .dwin', { has: page.locator('.win-title:text-is("programme")') });
  await expect(programs.locator('.al-name')).toHaveText([NAME, '"\'', '&', 'programme verwalten \u2026']);
  await expect(programs.locator('.al-sub')).toHaveText([SUB, '&lt;', '']);
  await expect(page.locator('#taskList .task-btn')).toHaveText(['system', 'programme']);
  await expect(page.locator('#windows .greet')).toContainText(`${USER}@`);
  await expectNothingInjected(page);
});

test('the app management dialog and the place search keep the texts as they are', async ({ page }) => {
  await page.goto(desk.url + '/');
  await shellSettled(page);
  await page.locator('#btnSettings').click();
  await page.locator('#wxQuery').fill('Ort');
  await page.locator('#btnWxSearch').click();
  await expect(page.locator('#wxResults .wx-hit')).toHaveText([CITY + LAND]);
  await expect(page.locator('#wxCurrent')).toHaveText(`eingestellt: ${CITY}`);
  await page.locator('#btnApps').click();
  const first = page.locator('#modalBody details').first();
  await expect(first.locator('.ae-name')).toHaveText(NAME);
  await expect(first.locator('.ae-url')).toHaveText(APPS()[0].url);
  await first.locator('summary').click();
  const fields = (row) => row.locator('input').evaluateAll((els) => Object.fromEntries(els.map((e) => [e.dataset.f, e.value])));
  expect(await fields(first)).toEqual({ id: 'evil', name: NAME, subtitle: SUB, url: APPS()[0].url, key: '<', me: APPS()[0].me, tokenKey: '' });
  expect(await fields(page.locator('#modalBody details').nth(1))).toMatchObject({ name: '"\'', subtitle: '&lt;', key: '"' });
  await expectNothingInjected(page);
  // Saved unchanged, the list comes back as it was: no text was decoded or escaped on the way.
  const saved = page.waitForResponse((r) => r.url() === `${desk.url}/api/apps` && r.request().method() === 'PUT');
  await page.locator('#btnSaveApps').click();
  expect((await saved).status()).toBe(200);
  const list = (await (await fetch(`${desk.url}/api/apps`, { headers: { 'X-TrelliOS-Key': KEY } })).json()).apps;
  expect(list.map((a) => [a.name, a.subtitle ?? '', a.key, a.url])).toEqual(APPS().map((a) => [a.name, a.subtitle, a.key, a.url]));
});

test('TrelliBar in an app\'s page shows every text as it is', async ({ page }) => {
  const attr = (v) => v.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
  hostPages.set('/evil/', '<!doctype html><html lang="de"><head><meta charset="utf-8"><title>Gast</title></head><body>' +
    `<p>Die App selbst.</p><script src="${desk.url}/trellibar/trellibar.js" data-app="evil" data-key="${attr(KEY)}"></script>` +
    '</body></html>');
  const asked = [];
  page.on('request', (r) => { if (r.url().startsWith(desk.url + '/api/')) asked.push(r.headers()['x-trellios-key']); });
  await page.goto(`${appHost.url}/evil/`);
  const inBar = (sel) => page.locator(`trelli-bar ${sel}`);
  await expect(inBar('.app')).toHaveText([NAME, '"\'', '&']);
  await expect(inBar('.app').first()).toHaveAttribute('href', APPS()[0].url);
  await expect(inBar('#user')).toHaveText(WHO);
  await expect(inBar('#wx')).toHaveAttribute('title', `${CITY}: ${TEXT}, 7°`);
  await inBar('#menuBtn').click();
  await expect(inBar('#menuApps a')).toHaveText([`\u25b8 ${NAME}`, '  "\'', '  &']);
  expect(asked.length).toBeGreaterThan(0);
  for (const k of asked) expect(k).toBe(KEY);
  await expectNothingInjected(page);
});
