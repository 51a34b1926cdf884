// Shared pieces of the browser tests: the server binary started on a loopback
// port with a fresh data directory, and a test fixture that fails every test
// on an uncaught page error or an unexpected console error.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test as base, expect } from '@playwright/test';

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = process.env.TRELLIOS_BINARY || path.resolve(here, '../../build/trellios');

// A port that was free a moment ago. Another process may take it before it is
// bound again: whoever passes it to a server must retry on a taken port.
export function candidatePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function connects(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// Starts a process with env (and PATH) and keeps its output; stdin 'ignore'
// gives it /dev/null (FastCGI servers take a socket there for their listening
// socket).
export function spawnLogged(command, args, env, what, { stdin = 'pipe' } = {}) {
  const child = spawn(command, args, { env: { PATH: process.env.PATH, ...env }, stdio: [stdin, 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  child.what = what;
  child.exited = new Promise((resolve) => child.once('exit', resolve));
  return child;
}

export async function stopChild(child) {
  if (child && child.exitCode === null && child.signalCode === null && child.pid) {
    try { process.kill(child.pid, 'SIGTERM'); } catch { /* already gone */ }
    await child.exited;
  }
}

// Waits until the child accepts connections on port; false when it ended first.
async function listening(child, port) {
  const deadline = Date.now() + 20_000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null || child.signalCode !== null) return false;
    if (child.output.includes('lauscht auf') && (await connects(port))) return true;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`${child.what} did not listen on ${port}:\n${child.output}`);
}

// Starts the server binary on a loopback port with a data directory of its own.
// env(url) gives the extra environment for the address the server will have;
// store, when given, is written as the store file before the start (an object
// is written as JSON, a string as it stands). Retries on a taken port.
export async function startDesk({ env = () => ({}), store } = {}) {
  if (!fs.existsSync(binary)) throw new Error(`no server binary at ${binary} (set TRELLIOS_BINARY)`);
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'trellios-browser-'));
  if (store !== undefined) {
    fs.writeFileSync(path.join(dataDir, 'trellios.json'), typeof store === 'string' ? store : JSON.stringify(store));
  }
  for (let attempt = 0; attempt < 10; attempt++) {
    const port = await candidatePort();
    const url = `http://127.0.0.1:${port}`;
    const child = spawnLogged(binary, [], {
      TZ: process.env.TZ || 'UTC',
      TRELLIOS_ADDR: `127.0.0.1:${port}`,
      TRELLIOS_DATA_DIR: dataDir,
      ...env(url),
    }, 'server');
    if (await listening(child, port)) {
      return {
        url,
        port,
        dataDir,
        child,
        output: () => child.output,
        storeFile: () => JSON.parse(fs.readFileSync(path.join(dataDir, 'trellios.json'), 'utf8')),
        async stop() {
          await stopChild(child);
          fs.rmSync(dataDir, { recursive: true, force: true });
        },
      };
    }
    if (!child.output.includes('Address already in use')) {
      throw new Error(`server ended at start:\n${child.output}`);
    }
  }
  throw new Error('no free port for the server after 10 attempts');
}

// A stand-in for the user's web apps (or another outside service) on a
// loopback origin of its own. respond(req, res, body) answers; without it every
// request gets a small page. Records every request with its headers; requests
// it holds are let go when it closes.
export async function startAppServer(respond) {
  const seen = [];
  const srv = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, body });
      if (respond) return respond(req, res, body);
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>app</title><p>eine app</p>');
    });
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${srv.address().port}`,
    seen,
    paths: () => seen.map((r) => r.url),
    close() {
      srv.closeAllConnections();
      return new Promise((resolve) => srv.close(resolve));
    },
  };
}

// Cross-origin answer headers that admit the requesting page with its cookies
// and an Authorization header; true when the request was a preflight (answered).
export function allowCors(req, res) {
  res.setHeader('Access-Control-Allow-Origin', req.headers.origin || '*');
  res.setHeader('Access-Control-Allow-Credentials', 'true');
  res.setHeader('Access-Control-Allow-Headers', 'Authorization');
  res.setHeader('Vary', 'Origin');
  if (req.method === 'OPTIONS') {
    res.writeHead(204);
    res.end();
    return true;
  }
  return false;
}

// A stand-in for the forecast and place search services behind the server.
// places maps a search text to its results (or to a status number to fail
// with); forecasts maps a latitude with four decimals ("52.5200") to the
// current weather (or a status number). Unknown texts find nothing; unknown
// places are 10.4 degrees and cloudy.
export async function startWeatherService({ places = {}, forecasts = {} } = {}) {
  const service = await startAppServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const answer = (status, body) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    if (url.pathname === '/v1/search') {
      const found = places[url.searchParams.get('name')] ?? [];
      return typeof found === 'number' ? answer(found, { error: true }) : answer(200, { results: found });
    }
    if (url.pathname === '/v1/forecast') {
      const now = forecasts[url.searchParams.get('latitude')] ?? { temperature_2m: 10.4, weather_code: 3 };
      return typeof now === 'number' ? answer(now, { error: true }) : answer(200, { current: now });
    }
    answer(404, {});
  });
  return {
    ...service,
    env: () => ({
      TRELLIOS_WEATHER_URL: `${service.url}/v1/forecast`,
      TRELLIOS_GEOCODING_URL: `${service.url}/v1/search`,
    }),
  };
}

// An address whose connections are refused: a privileged port that no test
// binds and that the browser does not block as unsafe.
export const REFUSED = 'http://127.0.0.1:1023';

// A session cookie as the server issues it for subject, signed with secret.
export function sessionCookie(subject, secret, lifetime = 3600) {
  const b64 = (b) => Buffer.from(b).toString('base64url');
  const payload = `${b64(subject)}.${Math.floor(Date.now() / 1000) + lifetime}`;
  return `${payload}.${b64(crypto.createHmac('sha256', secret).update(payload).digest())}`;
}

// The CSRF token the server derives from a session cookie's value.
export function csrfToken(session, secret) {
  return crypto.createHmac('sha256', secret).update(`trellios_csrf|${session}`).digest().toString('base64url');
}

// Installs a fake clock standing still at time (a Date) in the page before it
// loads; it moves only when the test says so. The clock runs from its install
// until it is paused, so it is installed an hour early and paused at time.
export async function pauseClock(page, time) {
  await page.clock.install({ time: new Date(time.getTime() - 3_600_000) });
  await page.clock.pauseAt(time);
}

// Marks the tab as booted before the page's script runs, so the shell comes up at once.
export function skipBoot(page) {
  return page.addInitScript(() => sessionStorage.setItem('trellios.booted', '1'));
}

// Waits until every finite animation and transition of the page has ended.
// One that is cancelled meanwhile (its element left the page, or a new
// transition replaced it) rejects its promise with an AbortError: it has
// ended too.
export function animationsDone(page) {
  return page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.effect.getComputedTiming().iterations !== Infinity)
    .map((a) => a.finished.catch(() => undefined))));
}

// Waits until the shell is shown and its warm-up animation has ended, so that
// boxes can be measured.
export async function shellSettled(page) {
  await expect(page.locator('#desktop')).toBeVisible();
  await animationsDone(page);
}

// An app record as the store keeps it.
export function app(id, fields = {}) {
  return { id, name: id, subtitle: '', url: `${REFUSED}/${id}/`, glyph: 'box', key: '', me: '', tokenKey: '', ...fields };
}

// Every test fails on an uncaught page error or a console error it did not
// announce with allowConsoleErrors(pattern).
export const test = base.extend({
  consoleGuard: [async ({ context, page }, use) => {
    const problems = [];
    const allowed = [];
    const watch = (p) => {
      p.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
      p.on('console', (msg) => {
        if (msg.type() !== 'error') return;
        const text = msg.text();
        if (!allowed.some((re) => re.test(text))) problems.push(`console error: ${text}`);
      });
    };
    watch(page);
    context.on('page', watch);
    page.allowConsoleErrors = (re) => allowed.push(re);
    await use(problems);
    expect(problems, 'page errors and console errors').toEqual([]);
  }, { auto: true }],
});

export { expect };
