// TrelliBar inside host pages served from other loopback origins, against the
// real server with an apps key and with a session: the cross-origin rules are real.
import {
  test, expect, startDesk, startAppServer, startWeatherService, allowCors, sessionCookie, csrfToken, REFUSED,
} from './support.mjs';

const KEY = 'bar-key-1';
const SECRET = 'trellibar-test-session-secret-0123456789';
// Network failures the browser itself reports; the bar adds nothing of its own.
const NETWORK = /Failed to load resource|blocked by CORS policy/;

let weather;
let papyrin;   // the app the bar sits in; also its who-am-I address
let solvar;    // another app, on another origin
let desk;
const pages = new Map();
let meAnswer = [200, '{"user":{"displayName":"Ada aus Papyrin"}}'];

test.beforeAll(async () => {
  weather = await startWeatherService({ forecasts: { '52.5200': { temperature_2m: 20.6, weather_code: 0 } } });
  papyrin = await startAppServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/api/me') {
      res.writeHead(meAnswer[0], { 'Content-Type': 'application/json' });
      return res.end(meAnswer[1]);
    }
    if (url.pathname === '/text/apps') {
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      return res.end('keine Liste');
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(pages.get(url.pathname) || '<!doctype html><title>leer</title><p>leer</p>');
  });
  solvar = await startAppServer((req, res) => {
    if (allowCors(req, res)) return;
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end('{"name":"Fremd"}');
  });
  desk = await startDesk({
    env: (url) => ({
      ...weather.env(),
      TRELLIOS_OIDC_ISSUER: REFUSED,
      TRELLIOS_OIDC_CLIENT_ID: 'trellios',
      TRELLIOS_SESSION_SECRET: SECRET,
      TRELLIOS_PUBLIC_URL: url,
      TRELLIOS_APPS_KEY: KEY,
    }),
    store: { apps: [], users: { ada: { name: 'Ada', settings: {} } } },
  });
});
test.afterAll(async () => {
  await desk?.stop();
  for (const s of [weather, papyrin, solvar]) await s?.close();
});

// Writes as the signed-in user ada.
async function asAda(method, path, body) {
  const session = sessionCookie('ada', SECRET);
  const res = await fetch(desk.url + path, {
    method,
    headers: { Cookie: `trellios_session=${session}`, 'X-CSRF-Token': csrfToken(session, SECRET) },
    body: JSON.stringify(body),
  });
  expect(res.status, path).toBeLessThan(300);
}
const appList = (me = '/api/me') => [
  { id: 'trellios', name: 'TrelliOS', url: desk.url + '/' },
  { id: 'papyrin', name: 'Papyrin', url: `${papyrin.url}/`, me, tokenKey: 'papyrin.token' },
  { id: 'solvar', name: 'Solvar', url: `${solvar.url}/` },
];
const barSettings = (extra = {}) => ({
  phosphor: 'amber', weatherBar: 'on', weatherCity: 'Berlin', weatherLat: '52.52', weatherLon: '13.4', ...extra,
});

test.beforeEach(async () => {
  meAnswer = [200, '{"user":{"displayName":"Ada aus Papyrin"}}'];
  await asAda('PUT', '/api/apps', appList());
  await asAda('PUT', '/api/settings', barSettings());
});

const tag = (attrs) => `<script src="${desk.url}/trellibar/trellibar.js"` +
  Object.entries(attrs).map(([k, v]) => ` ${k}="${v}"`).join('') + '></script>';
function hostPage(path, { scripts, style = '', head = '', body = '<p id="inhalt">Die App selbst.</p>' }) {
  pages.set(path, `<!doctype html><html lang="de"><head><meta charset="utf-8">${head}<title>Gast</title><style>${style}</style></head>` +
    `<body>${body}${scripts}</body></html>`);
  return `${papyrin.url}${path}`;
}
const keyed = { 'data-app': 'papyrin', 'data-key': KEY };

const bar = (page) => page.locator('trelli-bar');
const inBar = (page, sel) => page.locator(`trelli-bar ${sel}`);
function deskRequests(page) {
  const seen = [];
  page.on('request', (r) => { if (r.url().startsWith(desk.url)) seen.push({ url: r.url(), headers: r.headers() }); });
  return seen;
}

test('included twice gives one bar; its addresses come from the script\'s own address', async ({ page }) => {
  const seen = deskRequests(page);
  await page.goto(hostPage('/twice', { scripts: tag(keyed) + tag(keyed) }));
  await expect(bar(page)).toHaveCount(1);
  await expect(inBar(page, '.app')).toHaveText(['Papyrin', 'Solvar']);  // never the "trellios" record
  await expect(inBar(page, '.app[aria-current="page"]')).toHaveText('Papyrin');
  await expect(inBar(page, '#home')).toHaveAttribute('href', `${desk.url}/`);
  await expect(inBar(page, '#home')).toHaveAttribute('title', 'TrelliOS');
  await expect(inBar(page, '#wx .grad')).toHaveText('21°');
  // The weather at the place of ada's record, which stands in for the key's
  // reader: without the place's name.
  await expect(inBar(page, '#wx')).toHaveAttribute('title', 'klar, 21°');
  await expect(inBar(page, '#user')).toHaveText('Ada aus Papyrin');
  await expect(inBar(page, '#clock')).toHaveText(/^\d\d:\d\d$/);
  const api = seen.filter((r) => r.url.includes('/api/'));
  expect(api.map((r) => r.url)).toEqual([`${desk.url}/api/apps`, `${desk.url}/api/weather`]);
  for (const r of api) expect(r.headers['x-trellios-key']).toBe(KEY);
  expect(await page.evaluate(() => [window.__trelliBar, document.documentElement.style.getPropertyValue('--trellibar-h')]))
    .toEqual([true, 'calc(32px + env(safe-area-inset-top, 0px))']);
  // The menu lists the apps again, the current one marked.
  await inBar(page, '#menuBtn').click();
  await expect(inBar(page, '#menuApps a')).toHaveText(['\u25b8 Papyrin', '  Solvar']);
  await expect(inBar(page, '.head')).toHaveText('wechseln zu');
});

test('the weather address keeps the app list\'s query; weatherBar off asks no weather', async ({ page }) => {
  const seen = deskRequests(page);
  const withQuery = { 'data-app': 'papyrin', 'data-apps': `${desk.url}/api/apps?key=${KEY}` };
  await page.goto(hostPage('/query', { scripts: tag(withQuery) }));
  await expect(inBar(page, '#wx')).toBeVisible();
  expect(seen.map((r) => r.url)).toContain(`${desk.url}/api/weather?key=${KEY}`);

  await asAda('PUT', '/api/settings', barSettings({ weatherBar: 'off' }));
  seen.length = 0;
  await page.goto(hostPage('/nowx', { scripts: tag(keyed) }));
  await expect(inBar(page, '.app')).toHaveCount(2);
  await expect(inBar(page, '#user')).toBeVisible();
  expect(seen.map((r) => new URL(r.url).pathname).filter((p) => p.startsWith('/api/'))).toEqual(['/api/apps']);
  await expect(inBar(page, '#wx')).toBeHidden();
});

test('the push padding adds to the page\'s own and is given back when folded', async ({ page }) => {
  await page.goto(hostPage('/padded', { scripts: tag(keyed), style: 'body { padding-top: 20px; margin: 0; }' }));
  await expect(bar(page)).toBeVisible();
  const padding = () => page.evaluate(() => getComputedStyle(document.body).paddingTop);
  expect(await padding()).toBe('52px');
  expect(await bar(page).evaluate((el) => el.getBoundingClientRect().height)).toBe(32);
  await inBar(page, '#menuBtn').click();
  await inBar(page, '#hide').click();
  await expect(bar(page)).toHaveCount(0);
  expect(await padding()).toBe('20px');
  expect(await page.evaluate(() => document.documentElement.style.getPropertyValue('--trellibar-h'))).toBe('');
  await expect(page.locator('trelli-bar-nub')).toHaveAttribute('title', 'TrelliOS-Leiste einblenden');
  // Over the page: "none" does not push.
  await page.evaluate(() => localStorage.clear());
  await page.goto(hostPage('/over', { scripts: tag({ ...keyed, 'data-push': 'none' }), style: 'body { padding-top: 20px; }' }));
  await expect(bar(page)).toBeVisible();
  expect(await padding()).toBe('20px');
});

test('folded stays folded over two reloads, asks nothing, and ?trellibar=1 brings it back', async ({ page }) => {
  const address = hostPage('/fold', { scripts: tag(keyed) });
  await page.goto(address);
  await inBar(page, '#menuBtn').click();
  await inBar(page, '#hide').click();
  expect(await page.evaluate(() => localStorage.getItem('trellibar.hidden'))).toBe('1');
  const seen = deskRequests(page);
  for (let i = 0; i < 2; i++) {
    await page.reload();
    await expect(page.locator('trelli-bar-nub')).toHaveCount(1);
    await expect(bar(page)).toHaveCount(0);
  }
  expect(seen.filter((r) => r.url.includes('/api/'))).toEqual([]);
  // Shown from the folded start, the bar asks for what it has not asked yet.
  await page.locator('trelli-bar-nub').click();
  await expect(inBar(page, '.app')).toHaveCount(2);
  await expect(inBar(page, '#user')).toHaveText('Ada aus Papyrin');
  await expect(inBar(page, '#wx')).toBeVisible();
  expect(await page.evaluate(() => localStorage.getItem('trellibar.hidden'))).toBeNull();
  await inBar(page, '#menuBtn').click();
  await inBar(page, '#hide').click();
  await page.goto(address + '?trellibar=1');
  await expect(inBar(page, '.app')).toHaveCount(2);
  await expect(page.locator('trelli-bar-nub')).toHaveCount(0);
  expect(await page.evaluate(() => localStorage.getItem('trellibar.hidden'))).toBeNull();
});

test('after folding and showing again, each click on the menu button toggles once', async ({ page }) => {
  await page.goto(hostPage('/menu', { scripts: tag(keyed) }));
  const menu = inBar(page, '#menu');
  const button = inBar(page, '#menuBtn');
  await button.click();
  await inBar(page, '#hide').click();
  await page.locator('trelli-bar-nub').click();
  await expect(bar(page)).toBeVisible();
  await expect(inBar(page, '#user')).toHaveText('Ada aus Papyrin');  // asked again
  await expect(menu).toHaveAttribute('data-open', '0');
  await button.click();
  await expect(menu).toHaveAttribute('data-open', '1');
  await expect(button).toHaveAttribute('aria-expanded', 'true');
  await button.click();
  await expect(menu).toHaveAttribute('data-open', '0');
  await expect(button).toHaveAttribute('aria-expanded', 'false');
  await button.click();
  await inBar(page, '.head').click();   // inside the menu: stays open
  await expect(menu).toHaveAttribute('data-open', '1');
  await inBar(page, '#clock').click();  // elsewhere in the bar: closes
  await expect(menu).toHaveAttribute('data-open', '0');
  await button.click();
  await page.locator('#inhalt').click();  // in the page: closes
  await expect(menu).toHaveAttribute('data-open', '0');
});

test('the user: names under "user" or "profile", nothing usable shows nothing, the token only to the page\'s origin', async ({ page }) => {
  page.allowConsoleErrors(/status of 401/);
  await page.goto(hostPage('/blank', { scripts: '' }));
  await page.evaluate(() => localStorage.setItem('papyrin.token', 'tok-123'));
  const cases = [
    [[200, '{"user":{"displayName":"Ada L."},"name":"oben"}'], 'Ada L.'],
    [[200, '{"profile":{"preferred_username":"ada"}}'], 'ada'],
    [[200, '{"username":"ada2"}'], 'ada2'],
    [[200, '{"user":{},"name":"oben"}'], null],
    [[200, 'kein json'], null],
    [[401, '{}'], null],
  ];
  for (const [answer, name] of cases) {
    meAnswer = answer;
    const before = papyrin.seen.length;
    await page.goto(hostPage('/user', { scripts: tag(keyed) }));
    await expect(inBar(page, '.app')).toHaveCount(2);
    await expect.poll(() => papyrin.seen.slice(before).some((r) => r.url === '/api/me')).toBe(true);
    const asked = papyrin.seen.slice(before).find((r) => r.url === '/api/me');
    expect(asked.headers.authorization).toBe('Bearer tok-123');
    if (name) await expect(inBar(page, '#user'), answer[1]).toHaveText(name);
    else {
      await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
      await expect(inBar(page, '#user'), answer[1]).toBeHidden();
    }
  }
  // A who-am-I address on another origin gets no token.
  await asAda('PUT', '/api/apps', appList(`${solvar.url}/who`));
  const before = solvar.seen.length;
  await page.goto(hostPage('/foreign', { scripts: tag(keyed) }));
  await expect(inBar(page, '#user')).toHaveText('Fremd');
  const asked = solvar.seen.slice(before).filter((r) => r.url === '/who' && r.method === 'GET');
  expect(asked.map((r) => r.headers.authorization)).toEqual([undefined]);
});

test('a page that styles every element leaves the bar untouched, and the bar\'s styles stay inside', async ({ page }) => {
  const probe = () => page.evaluate(() => {
    const hostEl = document.querySelector('trelli-bar');
    const root = hostEl.shadowRoot;
    const pick = (el, props) => { const cs = getComputedStyle(el); return props.map((p) => cs.getPropertyValue(p)); };
    return {
      host: hostEl.getBoundingClientRect().toJSON(),
      bar: pick(root.querySelector('.bar'), ['height', 'background-color', 'font-size', 'font-family', 'color', 'display']),
      app: pick(root.querySelector('.app'), ['color', 'padding-top', 'border-top-width', 'text-decoration-line']),
      current: pick(root.querySelector('.app[aria-current]'), ['background-color', 'color']),
      menu: pick(root.querySelector('#menu'), ['display', 'position']),
    };
  });
  const body = '<p id="inhalt">Die App selbst.</p><div class="bar app menu head">gleiche Klassen</div>';
  await page.goto(hostPage('/plain', { scripts: tag(keyed), body }));
  await expect(inBar(page, '.app')).toHaveCount(2);
  const plain = await probe();
  const ownDiv = await page.locator('div.bar.app').evaluate((el) => {
    const cs = getComputedStyle(el);
    return [cs.color, cs.backgroundColor, cs.position, cs.letterSpacing];
  });
  expect(ownDiv).toEqual(['rgb(0, 0, 0)', 'rgba(0, 0, 0, 0)', 'static', 'normal']);

  const hostile = '* { all: unset !important; display: block !important; position: static !important; ' +
    'padding: 40px !important; margin: 13px !important; font: 30px serif !important; color: red !important; ' +
    'background: lime !important; border: 5px solid blue !important; height: 100px !important; ' +
    'opacity: 0.5 !important; visibility: visible !important; } script, style, head { display: none !important; }';
  await page.goto(hostPage('/hostile', { scripts: tag(keyed), body, style: hostile }));
  await expect(inBar(page, '.app')).toHaveCount(2);
  expect(await probe()).toEqual(plain);
  await expect(inBar(page, '.app').first()).toBeVisible();
});

test.describe('failures leave the smaller bar without a script error', () => {
  const cases = [
    ['server down', { 'data-app': 'papyrin', 'data-apps': `${REFUSED}/api/apps` }],
    ['no session and no key', { 'data-app': 'papyrin' }],
    ['wrong key', { 'data-app': 'papyrin', 'data-key': 'falsch' }],
    ['not JSON', { 'data-app': 'papyrin', 'data-apps': '/text/apps' }],
  ];
  for (const [name, attrs] of cases) {
    test(name, async ({ page }) => {
      page.allowConsoleErrors(NETWORK);
      await page.goto(hostPage(`/fail-${cases.findIndex((c) => c[0] === name)}`, { scripts: tag(attrs) }));
      await expect(bar(page)).toBeVisible();
      await expect(inBar(page, '#home')).toBeVisible();
      await expect(inBar(page, '#clock')).toHaveText(/^\d\d:\d\d$/);
      await expect(inBar(page, '.app')).toHaveCount(0);
      await expect(inBar(page, '#user')).toBeHidden();
      await expect(inBar(page, '#wx')).toBeHidden();
      expect(await bar(page).evaluate((el) => el.style.getPropertyValue('--tb-p'))).toBe('');  // the built-in amber
      await inBar(page, '#menuBtn').click();
      await expect(inBar(page, '#menu .head')).toBeVisible();
      await expect(inBar(page, '#menu .rule')).toHaveCount(1);
      await expect(inBar(page, '#hide')).toHaveText('leiste einklappen');
      await expect(inBar(page, '#menuApps a')).toHaveCount(0);
    });
  }
});

test('with a session and no key: the signed-in user\'s apps and look', async ({ page, context }) => {
  await asAda('PUT', '/api/settings', barSettings({ phosphor: 'green', glow: 'off', scanlines: 'off' }));
  await context.addCookies([{ name: 'trellios_session', value: sessionCookie('ada', SECRET), url: desk.url, httpOnly: true }]);
  await page.goto(hostPage('/session', { scripts: tag({ 'data-app': 'solvar' }) }));
  await expect(inBar(page, '.app[aria-current="page"]')).toHaveText('Solvar');
  const look = await bar(page).evaluate((el) => ['--tb-p', '--tb-bg', '--tb-glow', '--tb-scan'].map((p) => el.style.getPropertyValue(p)));
  expect(look).toEqual(['#5cff8f', '#071206', 'none', 'transparent']);
  expect(await inBar(page, '.bar').evaluate((el) => getComputedStyle(el).color)).toBe('rgb(92, 255, 143)');
  await expect(inBar(page, '#user')).toBeHidden();  // Solvar names no who-am-I address
});

test('narrow screens: the temperature goes at 700 px, the clock at 560 px', async ({ page }) => {
  const address = hostPage('/narrow', { scripts: tag(keyed) });
  for (const [width, grad, clock] of [[701, true, true], [700, false, true], [560, false, false]]) {
    await page.setViewportSize({ width, height: 600 });
    await page.goto(address);
    await expect(inBar(page, '#wx')).toBeVisible();
    expect(await inBar(page, '#wx .grad').isVisible(), `${width}`).toBe(grad);
    expect(await inBar(page, '#clock').isVisible(), `${width}`).toBe(clock);
  }
});

test('the demo page, in three palettes, with the menu open and folded', async ({ page, context }, info) => {
  await page.setViewportSize({ width: 1280, height: 800 });
  await context.addCookies([{ name: 'trellios_session', value: sessionCookie('ada', SECRET), url: desk.url, httpOnly: true }]);
  await asAda('PUT', '/api/apps', appList().map((a) => (a.id === 'papyrin' ? { ...a, me: '' } : a)));
  const shot = async (name) => {
    const file = info.outputPath(`${name}-1280x800.png`);
    await page.screenshot({ path: file });
    await info.attach(name, { path: file, contentType: 'image/png' });
  };
  for (const phosphor of ['amber', 'green', 'ice']) {
    await asAda('PUT', '/api/settings', barSettings({ phosphor }));
    await page.goto(`${desk.url}/trellibar/demo.html`);
    await expect(page).toHaveTitle('TrelliBar — Vorschau in einer fremden App');
    await expect(inBar(page, '.app[aria-current="page"]')).toHaveText('Papyrin');
    await expect(inBar(page, '#wx')).toBeVisible();
    await expect(inBar(page, '#home')).toHaveAttribute('href', '/');
    await shot(`demo-${phosphor}`);
  }
  const full = await page.locator('.full-height').evaluate((el) => el.getBoundingClientRect().height);
  expect(full).toBe(800 - 32);
  await inBar(page, '#menuBtn').click();
  await shot('demo-menu-open');
  await inBar(page, '#hide').click();
  await expect(page.locator('trelli-bar-nub')).toBeVisible();
  await shot('demo-folded');
  console.log(`screenshots in ${info.outputDir}`);
});

test('the bar draws the weather glyph as the desktop draws it', async ({ page }) => {
  // Both take their glyphs from one table at build time; this is what reaches the screen.
  await page.goto(hostPage('/glyph', { scripts: tag(keyed) }));
  await expect(inBar(page, '#wx svg')).toBeVisible();
  const rects = (els) => els.map((r) => ['x', 'y', 'width', 'height'].map((a) => Number(r.getAttribute(a))));
  const drawn = await inBar(page, '#wx svg rect').evaluateAll(rects);
  const weather = await (await fetch(`${desk.url}/api/weather`, { headers: { 'X-TrelliOS-Key': KEY } })).json();
  page.allowConsoleErrors(/status of 401/);  // the desktop page without a session
  await page.goto(desk.url + '/');
  const desktop = await page.evaluate((name) => [...new DOMParser().parseFromString(glyphSvg(name), 'image/svg+xml')
    .documentElement.querySelectorAll('rect')].map((r) => ['x', 'y', 'width', 'height'].map((a) => Number(r.getAttribute(a)))),
  weather.glyph);
  expect(weather.glyph).toBe('sonne');
  expect(drawn.length).toBeGreaterThan(0);
  expect(drawn).toEqual(desktop);
});

test.describe('on a phone', () => {
  test.use({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });

  test('a long app name wraps inside the screen; Escape closes the menu and the focus goes back to its button', async ({ page }) => {
    const long = 'Gemeinsame Familienfotos und Urlaubsvideos 2024 bis 2026';  // 56 characters
    await asAda('PUT', '/api/apps', [...appList(), { id: 'fotos', name: long, url: `${solvar.url}/fotos/` }]);
    const head = '<meta name="viewport" content="width=device-width, initial-scale=1">';
    await page.goto(hostPage('/phone', { scripts: tag(keyed), head }));
    await inBar(page, '#menuBtn').tap();
    const menu = inBar(page, '#menu');
    await expect(menu).toHaveAttribute('data-open', '1');
    await expect(inBar(page, '#menuApps a').last()).toHaveText(`  ${long}`);
    const box = await menu.boundingBox();
    expect(box.x).toBeGreaterThanOrEqual(0);
    expect(box.x + box.width).toBeLessThanOrEqual(390);
    const entry = await inBar(page, '#menuApps a').last().boundingBox();
    expect(entry.x + entry.width).toBeLessThanOrEqual(box.x + box.width);
    // The name's second line starts under its first letter, not under the marker.
    const starts = await inBar(page, '#menuApps a').last().evaluate((a) => {
      const text = a.firstChild;
      const leftOf = (i) => {
        const r = document.createRange();
        r.setStart(text, i);
        r.setEnd(text, i + 1);
        return r.getBoundingClientRect();
      };
      const first = leftOf(2);
      const second = leftOf(text.data.indexOf('2024'));
      return { first: first.left, second: second.left, below: second.top > first.top };
    });
    expect(starts.below).toBe(true);
    expect(Math.abs(starts.second - starts.first)).toBeLessThan(1);

    // By keyboard: the button opens it, Escape closes it from inside.
    await page.keyboard.press('Escape');
    await expect(menu).toHaveAttribute('data-open', '0');
    await inBar(page, '#menuBtn').focus();
    await page.keyboard.press('Enter');
    await expect(menu).toHaveAttribute('data-open', '1');
    await page.keyboard.press('Tab');
    await expect(inBar(page, '#menuApps a').first()).toBeFocused();
    await page.keyboard.press('Escape');
    await expect(menu).toHaveAttribute('data-open', '0');
    await expect(inBar(page, '#menuBtn')).toBeFocused();
  });
});
