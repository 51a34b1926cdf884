// The sign-in screen of a server that signs in through OpenID Connect, seen
// without a session, and the logout with one.
import {
  test, expect, startDesk, startAppServer, pauseClock, sessionCookie, csrfToken, REFUSED,
} from './support.mjs';

const secret = 'login-test-session-secret-0123456789abcdef';
// Without a session the desktop's question for the user is refused.
const refusedMe = /Failed to load resource: the server responded with a status of 401/;

let desk;
let appHost;
test.beforeAll(async () => {
  appHost = await startAppServer();
  desk = await startDesk({
    env: (url) => ({
      TRELLIOS_OIDC_ISSUER: REFUSED,  // the provider cannot be reached
      TRELLIOS_OIDC_CLIENT_ID: 'trellios',
      TRELLIOS_SESSION_SECRET: secret,
      TRELLIOS_PUBLIC_URL: url,
      TRELLIOS_BUTTON_LABEL: 'Mit Konto anmelden',
    }),
    store: { apps: [{ id: 'geheim', name: 'Geheim', url: `${appHost.url}/geheim/` }] },
  });
});
test.afterAll(async () => {
  await desk?.stop();
  await appHost?.close();
});

test.beforeEach(async ({ page }) => { page.allowConsoleErrors(refusedMe); });

const note = (page) => page.locator('#loginNote');

test('the screen says what it checked and shows nothing of the desktop', async ({ page }, info) => {
  // The list is asked together with the user; without a session it is refused.
  const lists = [];
  page.on('response', (r) => { if (new URL(r.url()).pathname === '/api/apps') lists.push(r.status()); });
  await page.goto(desk.url + '/');
  await expect(page.locator('#login')).toBeVisible();
  await expect(page.locator('#loginLog')).toHaveText(
    'TrelliOS 0.7  \u2014  trellios\n\nprüfe sitzung............... keine\nanmeldung erforderlich\n');
  await expect(page.locator('#loginLabel')).toHaveText('Mit Konto anmelden');
  await expect(note(page)).toHaveText('Die Anmeldung läuft über deinen Anbieter. TrelliOS speichert kein Passwort.');
  await expect(note(page).locator('b')).toHaveCount(0);
  await expect(page.locator('#btnLogin')).toBeFocused();
  await expect(page.locator('#desktop')).toBeHidden();
  await expect(page.locator('#boot')).toBeHidden();
  expect(lists.every((status) => status === 401)).toBe(true);
  expect(await page.content()).not.toContain('Geheim');
  expect(await page.locator('meta[name="trellios-key"]').count()).toBe(0);
  // No shortcuts on the sign-in screen.
  await page.keyboard.press('s');
  await expect(page.locator('#modal')).toBeHidden();
  const file = info.outputPath('sign-in-1280x720.png');
  await page.screenshot({ path: file });
  await info.attach('sign-in screen', { path: file, contentType: 'image/png' });
});

test('every error code has its message; other codes are shown escaped', async ({ page }) => {
  const cases = [
    ['anbieter', 'Der Anmeldedienst war nicht erreichbar.'],
    ['abgelaufen', 'Der Versuch hat zu lange gedauert. Noch einmal.'],
    ['state', 'Die Antwort passte nicht zur Anfrage. Noch einmal.'],
    ['kein_code', 'Der Anbieter hat keinen Code geschickt.'],
    ['tausch', 'Der Code ließ sich nicht einlösen \u2014 Client-Kennung oder Geheimnis prüfen.'],
    ['kein_id_token', 'Der Anbieter hat kein ID-Token geschickt.'],
    ['token', 'Das ID-Token war ungültig.'],
    ['claims', 'Das ID-Token nannte keinen Nutzer.'],
    ['nicht_erlaubt', 'Dieses Konto steht nicht auf der erlaubten Liste.'],
    ['xyz', 'Die Anmeldung ist gescheitert (xyz).'],
    ['<img src=x onerror="window.__pwned=1">', 'Die Anmeldung ist gescheitert (<img src=x onerror="window.__pwned=1">).'],
    ['toString', 'Die Anmeldung ist gescheitert (toString).'],
  ];
  for (const [code, message] of cases) {
    await page.goto(`${desk.url}/?fehler=${encodeURIComponent(code)}`);
    await expect(note(page).locator('b'), code).toHaveText(message);
  }
  await expect(note(page).locator('img')).toHaveCount(0);
  expect(await page.evaluate(() => window.__pwned)).toBeUndefined();
  // An empty parameter counts as none.
  await page.goto(`${desk.url}/?fehler=`);
  await expect(note(page)).toHaveText(/^Die Anmeldung läuft über deinen Anbieter/);
});

test('the button is disabled after the first click and leads to the sign-in', async ({ page }) => {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let logins = 0;
  await page.route('**/api/auth/login', async (route) => {
    logins++;
    await held;
    await route.continue();
  });
  await page.goto(desk.url + '/');
  await expect(page.locator('#btnLogin')).toBeFocused();
  const box = await page.locator('#btnLogin').boundingBox();
  // While the navigation is held, Playwright waits for it before it reads the
  // page: the page reports its button itself.
  const reports = [];
  page.on('console', (m) => { if (m.text().startsWith('button:')) reports.push(m.text()); });
  await page.evaluate(() => {
    const button = document.getElementById('btnLogin');
    new MutationObserver(() => console.log(`button: ${button.disabled} ${button.textContent}`))
      .observe(button, { attributes: true, childList: true, subtree: true, characterData: true });
  });
  await page.keyboard.press('Enter');
  await expect.poll(() => logins).toBe(1);
  await expect.poll(() => reports.at(-1)).toBe('button: true \u25b8 weiterleiten \u2026');
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  release();
  // The provider is unreachable: the server sends the browser back with a code.
  await page.waitForURL(`${desk.url}/?fehler=anbieter`);
  await expect(note(page).locator('b')).toHaveText('Der Anmeldedienst war nicht erreichbar.');
  expect(logins).toBe(1);
});

// A page of a sibling domain may set a CSRF cookie of its own for the parent
// domain: the desktop's writes carry the session's token (from GET /api/me),
// and a write with the tossed value is refused.
test('a tossed CSRF cookie is refused, and the desktop writes with its session\'s token', async ({ page, context }) => {
  const session = sessionCookie('bea', secret);  // a user of its own: ada's record stays for the test below
  await context.addCookies([
    { name: 'trellios_session', value: session, url: desk.url, httpOnly: true },
    { name: 'trellios_csrf', value: 'tossed', url: desk.url },
  ]);
  await page.goto(desk.url + '/');
  await page.keyboard.press('x');
  await expect(page.locator('#desktop')).toBeVisible();
  const put = page.waitForRequest((r) => r.method() === 'PUT' && new URL(r.url()).pathname === '/api/settings');
  const answered = page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === '/api/settings');
  await page.keyboard.press('m');
  expect((await put).headers()['x-csrf-token']).toBe(csrfToken(session, secret));
  expect((await answered).status()).toBe(204);
  page.allowConsoleErrors(/status of 403/);
  const tossed = await page.evaluate(async () => (await fetch('/api/settings', {
    method: 'PUT', headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': 'tossed' }, body: '{}',
  })).status);
  expect(tossed).toBe(403);
});

test('logout sends a pending settings change, signs out and clears the boot flag', async ({ page, context }) => {
  await context.addCookies([
    { name: 'trellios_session', value: sessionCookie('ada', secret), url: desk.url, httpOnly: true },
    { name: 'trellios_csrf', value: 'csrf-token-1', url: desk.url },
  ]);
  await pauseClock(page, new Date('2026-03-14T12:00:00Z'));
  await page.goto(desk.url + '/');
  await expect(page.locator('#boot')).toBeVisible();
  await page.keyboard.press('x');  // ends the boot, which marks the tab as booted
  await expect(page.locator('#desktop')).toBeVisible();
  expect(await page.evaluate(() => sessionStorage.getItem('trellios.booted'))).toBe('1');
  await expect(page.locator('#btnLogout')).toBeVisible();
  await page.keyboard.press('m');  // a change still inside its 600 ms of quiet
  await page.keyboard.press('m');
  await page.keyboard.press('m');
  const loggedOut = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/auth/logout');
  await page.locator('#btnLogout').click({ force: true });
  expect((await loggedOut).status()).toBe(204);
  await page.waitForURL(desk.url + '/');
  await expect(page.locator('#login')).toBeVisible();
  expect(await page.evaluate(() => sessionStorage.getItem('trellios.booted'))).toBeNull();
  expect(desk.storeFile().users.ada.settings.mode).toBe('desktop');
  const names = (await context.cookies(desk.url)).map((c) => c.name);
  expect(names).not.toContain('trellios_session');
});
