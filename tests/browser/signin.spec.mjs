// Sign-in through a real OpenID provider with a scripted Chromium: the desktop
// server and oidc-provider run on loopback ports for the whole file and are
// ended by their PIDs afterwards.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test, expect, startDesk, spawnLogged, stopChild, csrfToken } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const clientSecret = 'browser-test-client-secret';
const sessionSecret = 'browser-test-session-secret-0123456789abcdef';

let desk, provider;

test.describe.configure({ mode: 'serial' });

async function waitForOutput(child, pattern) {
  const deadline = Date.now() + 20_000;
  while (Date.now() < deadline) {
    const m = child.output.match(pattern);
    if (m) return m;
    if (child.exitCode !== null) throw new Error(`${child.what} ended early:\n${child.output}`);
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`${child.what} did not print ${pattern}:\n${child.output}`);
}

test.beforeAll(async () => {
  // The provider binds a port of its own choosing; the desktop, which must be
  // told its own address, is started with retries; the provider then learns
  // the callback address.
  provider = spawnLogged(process.execPath, [path.join(here, 'provider.mjs')], {
    CLIENT_ID: 'trellios',
    CLIENT_SECRET: clientSecret,
  }, 'provider');
  const [, issuer] = await waitForOutput(provider, /provider listening on (\S+)/);
  desk = await startDesk({
    env: (url) => ({
      TRELLIOS_PUBLIC_URL: url,
      TRELLIOS_SESSION_SECRET: sessionSecret,
      TRELLIOS_OIDC_ISSUER: issuer,
      TRELLIOS_OIDC_CLIENT_ID: 'trellios',
      TRELLIOS_OIDC_CLIENT_SECRET: clientSecret,
    }),
  });
  provider.stdin.write(`${desk.url}/api/auth/callback\n`);
  await waitForOutput(provider, /provider ready/);
});

test.afterAll(async () => {
  await desk?.stop();
  await stopChild(provider);
});

// Prints both processes' output when something went wrong.
test.afterEach(async ({}, info) => {
  if (info.status !== info.expectedStatus) {
    console.log(`--- server ---\n${desk?.output()}\n--- provider ---\n${provider?.output}`);
  }
});

// The provider's own pages link an outside font (unresolvable here) and have
// no favicon; the desktop answers 401 once the user has signed out.
function allowProviderNoise(page) {
  page.allowConsoleErrors(/Failed to load resource: net::ERR_NAME_NOT_RESOLVED/);
  page.allowConsoleErrors(/Failed to load resource: the server responded with a status of 404/);
}

async function providerLogin(page, login) {
  await expect(page.locator('input[name="login"]')).toBeVisible();
  await page.locator('input[name="login"]').fill(login);
  await page.locator('input[name="password"]').fill('irgendein-passwort');
  await page.locator('button[type="submit"]').click();
}

test('signs in at the provider, comes back signed in, and signs out', async ({ page, context }) => {
  allowProviderNoise(page);
  page.allowConsoleErrors(/Failed to load resource: the server responded with a status of 401/);
  const seen = [];
  page.on('request', (r) => seen.push(r.url()));

  await page.goto(`${desk.url}/api/auth/login`);
  // Sent to the provider's login page.
  expect(page.url().startsWith(`http://127.0.0.1:`)).toBe(true);
  expect(page.url().startsWith(desk.url)).toBe(false);
  await providerLogin(page, 'ada');
  // The consent page.
  await expect(page.locator('input[name="prompt"][value="consent"]')).toHaveCount(1);
  await page.locator('button[type="submit"]').click();

  await page.waitForURL(`${desk.url}/`);
  const cookies = await context.cookies(desk.url);
  const byName = Object.fromEntries(cookies.map((c) => [c.name, c]));
  expect(byName.trellios_session?.httpOnly).toBe(true);
  expect(byName.trellios_csrf?.httpOnly).toBe(false);
  // The session's own token, derived from its cookie.
  expect(byName.trellios_csrf.value).toBe(csrfToken(byName.trellios_session.value, sessionSecret));
  expect(byName.trellios_state).toBeUndefined();

  // The callback came with a code, and the server went through the whole flow.
  const callback = seen.find((u) => u.startsWith(`${desk.url}/api/auth/callback?`));
  expect(callback).toBeTruthy();
  const code = new URL(callback).searchParams.get('code');
  expect(code).toBeTruthy();

  const me = await page.evaluate(async () => {
    const r = await fetch('/api/me');
    return { status: r.status, body: await r.json() };
  });
  expect(me.status).toBe(200);
  expect(me.body.sub).toBe('ada');
  expect(me.body.name).toBe('Ada Lovelace');

  const stored = desk.storeFile();
  expect(stored.users.ada.name).toBe('Ada Lovelace');
  expect(desk.output()).toContain('angemeldet: Ada Lovelace');

  const out = await page.evaluate(async () => (await fetch('/api/auth/logout', { method: 'POST' })).status);
  expect(out).toBe(204);
  const after = (await context.cookies(desk.url)).map((c) => c.name);
  expect(after).not.toContain('trellios_session');
  expect(after).not.toContain('trellios_csrf');
  const meAfter = await page.evaluate(async () => (await fetch('/api/me')).status);
  expect(meAfter).toBe(401);

  // No secret in the server's log.
  for (const secret of [clientSecret, sessionSecret, code, byName.trellios_session.value, byName.trellios_csrf.value]) {
    expect(desk.output()).not.toContain(secret);
  }
});

test('a sign-in cancelled at the provider says that it was cancelled', async ({ page, context }) => {
  allowProviderNoise(page);
  // Back on the desktop without a session, whose question for the user is refused.
  page.allowConsoleErrors(/Failed to load resource: the server responded with a status of 401/);
  await page.goto(`${desk.url}/api/auth/login`);
  await expect(page.locator('input[name="login"]')).toBeVisible();
  await page.getByText('[ Cancel ]').click();
  await page.waitForURL(`${desk.url}/?fehler=abgebrochen`);
  await expect(page.locator('#login')).toBeVisible();
  await expect(page.locator('#loginNote')).toHaveText('Die Anmeldung wurde beim Anbieter abgebrochen.');
  const names = (await context.cookies(desk.url)).map((c) => c.name);
  expect(names).not.toContain('trellios_state');
  expect(names).not.toContain('trellios_session');
});
