// Reachability lamps and sign-in state of the apps, asked from the browser
// across origins: app servers on other loopback ports answer as each case needs.
import { test, expect, startDesk, startAppServer, allowCors, skipBoot, pauseClock, REFUSED, app } from './support.mjs';

const T0 = new Date('2026-03-14T12:00:00Z');
const unreachable = /Failed to load resource: net::(ERR_CONNECTION_REFUSED|ERR_NAME_NOT_RESOLVED)/;

// The desk of one test, with the apps it lists.
async function deskWith(apps) {
  return startDesk({ store: { apps } });
}

const lines = (page) => page.locator('#tiles .tile-state').evaluateAll((els) => els.map((e) => [e.dataset.state, e.textContent]));

test.describe('reachability', () => {
  let hosts;
  test.beforeAll(async () => {
    hosts = {
      ok: await startAppServer(),
      failing: await startAppServer((req, res) => { res.writeHead(500); res.end('kaputt'); }),
      hanging: await startAppServer(() => { /* never answers */ }),
    };
  });
  test.afterAll(async () => { for (const h of Object.values(hosts || {})) await h.close(); });

  test('any answer is "online", a refused or unresolvable host "keine antwort" as soon as the error comes', async ({ page }) => {
    page.allowConsoleErrors(unreachable);
    page.allowConsoleErrors(/status of 500/);
    const desk = await deskWith([
      app('ok', { url: `${hosts.ok.url}/ok/` }),
      app('failing', { url: `${hosts.failing.url}/` }),
      app('refused', { url: `${REFUSED}/` }),
      app('nowhere', { url: 'http://nirgends.invalid/' }),
    ]);
    try {
      await skipBoot(page);
      await pauseClock(page, T0);  // no abort timer can fire: only real answers and errors count
      await page.goto(desk.url + '/');
      await expect.poll(() => lines(page)).toEqual([
        ['up', 'online'], ['up', 'online'], ['down', 'keine antwort'], ['down', 'keine antwort'],
      ]);
      await expect(page.locator('#statList dd').nth(1)).toHaveText('2/4');
      await expect(page.locator('#tiles .tile-state .led')).toHaveCount(4);
      // The probe went to the app's own address.
      expect(hosts.ok.paths()).toContain('/ok/');
    } finally {
      await desk.stop();
    }
  });

  test('an app that never answers is "keine antwort" after 5 seconds', async ({ page }) => {
    const desk = await deskWith([app('hanging', { url: `${hosts.hanging.url}/` }), app('ok', { url: `${hosts.ok.url}/` })]);
    try {
      await skipBoot(page);
      await pauseClock(page, T0);
      await page.goto(desk.url + '/');
      await expect(page.locator('#desktop')).toBeVisible();
      await expect.poll(() => hosts.hanging.seen.length).toBeGreaterThan(0);
      await page.clock.runFor(4_999);
      expect(await lines(page)).toEqual([['unknown', 'prüfe \u2026'], ['unknown', 'prüfe \u2026']]);
      await page.clock.runFor(1);
      await expect.poll(() => lines(page)).toEqual([['down', 'keine antwort'], ['up', 'online']]);
      await expect(page.locator('#statList dd').nth(1)).toHaveText('1/2');
    } finally {
      await desk.stop();
    }
  });

  test('a pass runs every 120 seconds and follows the app', async ({ page }) => {
    let up = true;
    const flaky = await startAppServer((req, res) => {
      if (up) { res.writeHead(204); res.end(); } else req.socket.destroy();
    });
    page.allowConsoleErrors(/Failed to load resource: net::ERR_(EMPTY_RESPONSE|CONNECTION_RESET|CONNECTION_CLOSED)/);
    const desk = await deskWith([app('flaky', { url: `${flaky.url}/` })]);
    try {
      await skipBoot(page);
      await pauseClock(page, T0);
      await page.goto(desk.url + '/');
      await expect.poll(() => lines(page)).toEqual([['up', 'online']]);
      up = false;
      await page.clock.runFor(119_000);
      expect(flaky.seen).toHaveLength(1);
      await page.clock.runFor(1_000);
      await expect.poll(() => lines(page)).toEqual([['down', 'keine antwort']]);
      expect(flaky.seen.length).toBeGreaterThan(1);  // the browser may retry a dropped connection
    } finally {
      await desk.stop();
      await flaky.close();
    }
  });
});

test.describe('sign-in state at the apps', () => {
  let apps;
  let other;
  test.beforeAll(async () => {
    // Who-am-I answers by path; every answer admits the desk's origin with cookies.
    const answers = {
      '/me/401': [401, '{"error":"nein"}'],
      '/me/403': [403, ''],
      '/nested/me/user': [200, '{"user":{"name":"Ada Lovelace"},"name":"falsch"}'],
      '/me/profile': [200, '{"profile":{"preferred_username":"bob"}}'],
      '/me/text': [200, 'angemeldet als ada'],
      '/me/empty': [200, '{}'],
      '/me/token': [200, '{"username":"token-nutzer"}'],
    };
    apps = await startAppServer((req, res) => {
      if (allowCors(req, res)) return;
      // Paths of the who-am-I addresses are relative to the app address "/app/".
      const [status, body] = answers[req.url.replace(/^\/app\//, '/')] || [200, '<!doctype html><p>app</p>'];
      res.writeHead(status, { 'Content-Type': body.startsWith('{') ? 'application/json' : 'text/plain' });
      res.end(body);
    });
    other = await startAppServer((req, res) => {
      if (allowCors(req, res)) return;
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{"display_name":"Fremd"}');
    });
  });
  test.afterAll(async () => { await apps?.close(); await other?.close(); });

  const meRequests = (host) => host.seen.filter((r) => r.method === 'GET' && r.url.includes('/me'));

  test('state lines, names and the bearer token only to the app\'s own origin', async ({ page }) => {
    page.allowConsoleErrors(/status of (401|403)/);
    page.allowConsoleErrors(unreachable);
    const base = apps.url;
    const desk = await deskWith([
      app('out401', { url: `${base}/app/`, me: '/me/401' }),
      app('out403', { url: `${base}/app/`, me: '/me/403' }),
      app('nested', { url: `${base}/nested///`, me: 'me/user' }),
      app('profile', { url: `${base}/app/`, me: `${base}/me/profile` }),
      app('text', { url: `${base}/app/`, me: '/me/text' }),
      app('plain', { url: `${base}/app/` }),
      app('own', { url: `${base}/app/`, me: '/me/token', tokenKey: 'own.token' }),
      app('foreign', { url: `${base}/app/`, me: `${other.url}/who`, tokenKey: 'foreign.token' }),
      app('nostore', { url: `${base}/app/`, me: '/me/token', tokenKey: 'missing.token' }),
      // The desktop's own entry is never a token, though it holds a value.
      app('desk', { url: `${base}/app/`, me: '/me/token', tokenKey: 'trellios.settings' }),
      app('down', { url: `${REFUSED}/`, me: `${base}/me/profile` }),
    ]);
    try {
      await skipBoot(page);
      await page.addInitScript(() => {
        localStorage.setItem('own.token', 'tok-own');
        localStorage.setItem('foreign.token', 'tok-foreign');
        if (localStorage.getItem('trellios.settings') === null) localStorage.setItem('trellios.settings', '{}');
      });
      apps.seen.length = 0;
      other.seen.length = 0;
      await page.goto(desk.url + '/');
      const expected = [
        ['up', 'online \u00b7 nicht angemeldet'],
        ['up', 'online \u00b7 nicht angemeldet'],
        ['up', 'online \u00b7 Ada Lovelace'],
        ['up', 'online \u00b7 bob'],
        ['up', 'online'],
        ['up', 'online'],
        ['up', 'online \u00b7 token-nutzer'],
        ['up', 'online \u00b7 Fremd'],
        ['up', 'online \u00b7 token-nutzer'],
        ['up', 'online \u00b7 token-nutzer'],
        ['down', 'keine antwort'],
      ];
      await expect.poll(() => lines(page), { timeout: 15_000 }).toEqual(expected);

      const asked = meRequests(apps);
      const auth = (path) => asked.filter((r) => r.url === path).map((r) => r.headers.authorization);
      expect(asked.map((r) => r.url)).toContain('/nested/me/user');  // one slash between address and path
      expect(auth('/app/me/token').sort()).toEqual(['Bearer tok-own', undefined, undefined].sort());
      expect(await page.evaluate(() => localStorage.getItem('trellios.settings'))).toBeTruthy();
      expect(other.seen.filter((r) => r.method === 'GET').map((r) => r.headers.authorization)).toEqual([undefined]);
      // The app without a who-am-I address is never asked.
      expect(asked.every((r) => !r.url.startsWith('/plain'))).toBe(true);
      expect(asked).toHaveLength(9);  // every app with a who-am-I address on this host, once
      // The menu bar shows a name an app reported instead of the server's.
      await expect(page.locator('#mbUser')).not.toHaveText('jorv');
      expect(['Ada Lovelace', 'bob', 'token-nutzer', 'Fremd']).toContain(await page.locator('#mbUser').textContent());
      // The greeting keeps the server's name.
      await expect(page.locator('#greet')).toContainText('jorv@trellios');
    } finally {
      await desk.stop();
    }
  });

  test('the menu bar takes the first stored name and keeps it when a pass finds none', async ({ page }) => {
    const desk = await deskWith([]);
    try {
      await skipBoot(page);
      await page.goto(desk.url + '/');
      await expect(page.locator('#desktop')).toBeVisible();
      const shown = await page.evaluate(() => {
        const seen = [];
        state.auth = new Map([['a', { status: 'out', name: '' }], ['b', { status: 'in', name: '' }],
          ['c', { status: 'in', name: 'Erste' }], ['d', { status: 'in', name: 'Zweite' }]]);
        applyAuthName();
        seen.push(document.getElementById('mbUser').textContent);
        state.auth.set('c', { status: 'out', name: '' });  // a later pass: c signed out
        applyAuthName();
        seen.push(document.getElementById('mbUser').textContent);
        state.auth = new Map([['a', { status: 'blind', name: '' }]]);
        applyAuthName();
        seen.push(document.getElementById('mbUser').textContent);
        return seen;
      });
      expect(shown).toEqual(['Erste', 'Zweite', 'Zweite']);
    } finally {
      await desk.stop();
    }
  });
});

test('names are fished out of the answers and addresses joined with one slash', async ({ page }) => {
  const desk = await startDesk({ store: { apps: [] } });
  try {
    await skipBoot(page);
    await page.goto(desk.url + '/');
    await expect(page.locator('#desktop')).toBeVisible();
    const result = await page.evaluate(() => ({
      names: [
        { user: { display_name: 'A', name: 'x' } }, { user: { displayName: 'B' } }, { profile: { name: 'C' } },
        { username: 'D' }, { preferred_username: 'E' }, { user: {}, name: 'nicht' }, { name: '' , username: 'F' },
        null, 'text', {}, { user: null, name: 'G' },
      ].map(extractName),
      urls: [
        ['https://a.example/', ''], ['https://a.example///', 'me'], ['https://a.example', '/api/me'],
        ['https://a.example/x/', 'HTTPS://b.example/me'], ['https://a.example/x', 'Http://c.example'],
      ].map(([url, me]) => resolveUrl({ url }, me)),
    }));
    expect(result.names).toEqual(['A', 'B', 'C', 'D', 'E', '', 'F', '', '', '', 'G']);
    expect(result.urls).toEqual([
      'https://a.example/', 'https://a.example/me', 'https://a.example/api/me', 'HTTPS://b.example/me', 'Http://c.example',
    ]);
  } finally {
    await desk.stop();
  }
});
