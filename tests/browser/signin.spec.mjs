// Sign-in through a real OpenID provider with a scripted Chromium: the desktop
// server and oidc-provider run on free loopback ports for the whole file and
// are ended by their PIDs afterwards.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test, expect } from '@playwright/test';

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = process.env.TRELLIOS_BINARY || path.resolve(here, '../../build/trellios');
const clientSecret = 'browser-test-client-secret';
const sessionSecret = 'browser-test-session-secret-0123456789abcdef';

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, child, what) {
  const deadline = Date.now() + 20_000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`${what} ended early with status ${child.exitCode}`);
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      s.once('connect', () => { s.destroy(); resolve(true); });
      s.once('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${what} did not listen on ${port}`);
}

function start(command, args, env, what) {
  const child = spawn(command, args, { env: { PATH: process.env.PATH, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  child.what = what;
  return child;
}

function stop(child) {
  if (child && child.exitCode === null && child.pid) {
    try { process.kill(child.pid, 'SIGTERM'); } catch { /* already gone */ }
  }
}

let desk, provider, deskURL, dataDir;

test.describe.configure({ mode: 'serial' });

test.beforeAll(async () => {
  if (!fs.existsSync(binary)) throw new Error(`no server binary at ${binary} (set TRELLIOS_BINARY)`);
  const deskPort = await freePort();
  const providerPort = await freePort();
  deskURL = `http://127.0.0.1:${deskPort}`;
  dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'trellios-browser-'));

  provider = start(process.execPath, [path.join(here, 'provider.mjs')], {
    PROVIDER_PORT: String(providerPort),
    REDIRECT_URI: `${deskURL}/api/auth/callback`,
    CLIENT_ID: 'trellios',
    CLIENT_SECRET: clientSecret,
  }, 'provider');
  await waitForPort(providerPort, provider, 'provider');

  desk = start(binary, [], {
    TRELLIOS_ADDR: `127.0.0.1:${deskPort}`,
    TRELLIOS_PUBLIC_URL: deskURL,
    TRELLIOS_DATA_DIR: dataDir,
    TRELLIOS_SESSION_SECRET: sessionSecret,
    TRELLIOS_OIDC_ISSUER: `http://127.0.0.1:${providerPort}`,
    TRELLIOS_OIDC_CLIENT_ID: 'trellios',
    TRELLIOS_OIDC_CLIENT_SECRET: clientSecret,
  }, 'server');
  await waitForPort(deskPort, desk, 'server');
});

test.afterAll(async () => {
  stop(desk);
  stop(provider);
  if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
});

// Fails the test with both processes' output when something went wrong.
test.afterEach(async ({}, info) => {
  if (info.status !== info.expectedStatus) {
    console.log(`--- server ---\n${desk?.output}\n--- provider ---\n${provider?.output}`);
  }
});

async function providerLogin(page, login) {
  await expect(page.locator('input[name="login"]')).toBeVisible();
  await page.locator('input[name="login"]').fill(login);
  await page.locator('input[name="password"]').fill('irgendein-passwort');
  await page.locator('button[type="submit"]').click();
}

test('signs in at the provider, comes back signed in, and signs out', async ({ page, context }) => {
  const seen = [];
  page.on('request', (r) => seen.push(r.url()));

  await page.goto(`${deskURL}/api/auth/login`);
  // Sent to the provider's login page.
  expect(page.url().startsWith(`http://127.0.0.1:`)).toBe(true);
  expect(page.url().startsWith(deskURL)).toBe(false);
  await providerLogin(page, 'ada');
  // The consent page.
  await expect(page.locator('input[name="prompt"][value="consent"]')).toHaveCount(1);
  await page.locator('button[type="submit"]').click();

  await page.waitForURL(`${deskURL}/`);
  const cookies = await context.cookies(deskURL);
  const byName = Object.fromEntries(cookies.map((c) => [c.name, c]));
  expect(byName.trellios_session?.httpOnly).toBe(true);
  expect(byName.trellios_csrf?.httpOnly).toBe(false);
  expect(byName.trellios_csrf.value).toMatch(/^[A-Za-z0-9_-]{32}$/);
  expect(byName.trellios_state).toBeUndefined();

  // The callback came with a code, and the server went through the whole flow.
  const callback = seen.find((u) => u.startsWith(`${deskURL}/api/auth/callback?`));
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

  const stored = JSON.parse(fs.readFileSync(path.join(dataDir, 'trellios.json'), 'utf8'));
  expect(stored.users.ada.name).toBe('Ada Lovelace');
  expect(desk.output).toContain('angemeldet: Ada Lovelace');

  const out = await page.evaluate(async () => (await fetch('/api/auth/logout', { method: 'POST' })).status);
  expect(out).toBe(204);
  const after = (await context.cookies(deskURL)).map((c) => c.name);
  expect(after).not.toContain('trellios_session');
  expect(after).not.toContain('trellios_csrf');
  const meAfter = await page.evaluate(async () => (await fetch('/api/me')).status);
  expect(meAfter).toBe(401);

  // No secret in the server's log.
  for (const secret of [clientSecret, sessionSecret, code, byName.trellios_session.value, byName.trellios_csrf.value]) {
    expect(desk.output).not.toContain(secret);
  }
});

test('a sign-in cancelled at the provider comes back without a code', async ({ page, context }) => {
  await page.goto(`${deskURL}/api/auth/login`);
  await expect(page.locator('input[name="login"]')).toBeVisible();
  await page.getByText('[ Cancel ]').click();
  await page.waitForURL(`${deskURL}/?fehler=kein_code`);
  const names = (await context.cookies(deskURL)).map((c) => c.name);
  expect(names).not.toContain('trellios_state');
  expect(names).not.toContain('trellios_session');
});
