// What a user waits for and what goes over the wire when the desktop loads, in
// Chromium against the server on loopback (8 apps, boot sequence skipped):
//  - the menu bar on screen: the first animation frame after the shell layer
//    was shown, from navigation start, over loads of one booted tab (the
//    browser's cache warm) and over first visits (fresh browser contexts);
//  - bytes on the wire, as Chromium's own network counters give them (the
//    CDP Network events' encodedDataLength: head and body as received): the
//    page, its script and its styles on a first and on a repeat visit, and
//    TrelliBar's script when a page of an app that embeds it is shown again.
// Prints the figures with the targets beside them; checks nothing.
// Usage: node tests/browser/bench/shell-paint.mjs [loads]   (TRELLIOS_BINARY, CHROMIUM as for the tests)
import { execFileSync } from 'node:child_process';
import { chromium } from '@playwright/test';
import { startDesk, startAppServer, app } from '../support.mjs';

const loads = Number(process.argv[2] || 10);
const executablePath = process.env.CHROMIUM || execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();

// The stand-in app embeds the bar from the desktop's server, as the user's apps do.
let deskUrl = '';
const apps = await startAppServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(`<!doctype html><title>app</title><p>eine app</p>` +
    `<script src="${deskUrl}/trellibar/trellibar.js" data-app="app0" defer></script>`);
});
const desk = await startDesk({
  store: { apps: Array.from({ length: 8 }, (_, i) => app(`app${i}`, { name: `App ${i}`, key: String(i), url: `${apps.url}/${i}/` })) },
});
deskUrl = desk.url;
const browser = await chromium.launch({ executablePath, args: ['--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1'] });

// Bytes received per path while fn runs, from the browser's network events.
async function wire(page, fn) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const paths = new Map();
  const bytes = new Map();
  const open = new Set();
  cdp.on('Network.requestWillBeSent', (e) => {
    paths.set(e.requestId, new URL(e.request.url).pathname);
    open.add(e.requestId);
  });
  cdp.on('Network.loadingFinished', (e) => {
    open.delete(e.requestId);
    const p = paths.get(e.requestId);
    if (p !== undefined) bytes.set(p, (bytes.get(p) || 0) + e.encodedDataLength);
  });
  cdp.on('Network.loadingFailed', (e) => open.delete(e.requestId));
  await fn();
  // The page's last requests (lamps, weather) may still be under way.
  while (open.size > 0) await new Promise((r) => setTimeout(r, 20));
  await cdp.detach();
  return bytes;
}

async function bootedTab(context) {
  const page = await context.newPage();
  await page.addInitScript(() => {
    sessionStorage.setItem('trellios.booted', '1');
    document.addEventListener('DOMContentLoaded', () => {
      const desktop = document.getElementById('desktop');
      new MutationObserver((_, observer) => {
        if (desktop.hidden) return;
        observer.disconnect();
        // Told through the console: the bench runs no script of its own in
        // the page while it loads, so none competes with the page's.
        requestAnimationFrame((t) => console.log(`trellios-bench shell-frame ${t}`));
      }).observe(desktop, { attributes: true, attributeFilter: ['hidden'] });
    });
  });
  return page;
}

async function loadShell(page) {
  const frame = new Promise((resolve) => {
    const seen = (msg) => {
      const m = /^trellios-bench shell-frame (\S+)$/.exec(msg.text());
      if (!m) return;
      page.off('console', seen);
      resolve(Number(m[1]));
    };
    page.on('console', seen);
  });
  await page.goto(desk.url + '/', { waitUntil: 'commit' });
  const painted = await frame;
  // Read only once the shell is on screen: when the user and the list had
  // come, and when the page's script had come, from navigation start.
  const at = await page.evaluate(() => {
    const end = (p) => Math.max(...performance.getEntriesByType('resource')
      .filter((e) => new URL(e.name).pathname === p).map((e) => e.responseEnd));
    return { answers: Math.max(end('/api/me'), end('/api/apps')), script: end('/os.js') };
  });
  return { painted, ...at };
}

const desktopBytes = (b) => ['/', '/os.js', '/style.css'].reduce((sum, p) => sum + (b.get(p) || 0), 0);
const figures = {};
try {
  // One booted tab, loaded again and again: the menu bar after navigation start.
  {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await bootedTab(context);
    await loadShell(page);  // warms the browser's caches of its own and the tab's HTTP cache
    figures.tab = [];
    for (let i = 0; i < loads; i++) figures.tab.push(await loadShell(page));
    await context.close();
    figures.tabAnswers = figures.tab.map((t) => t.answers);
    figures.tabScript = figures.tab.map((t) => t.script);
    figures.tab = figures.tab.map((t) => t.painted);
  }
  // First visits: a fresh context each time.
  figures.fresh = [];
  for (let i = 0; i < loads; i++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    figures.fresh.push((await loadShell(await bootedTab(context))).painted);
    await context.close();
  }
  // Bytes of a first and a repeat visit.
  {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await bootedTab(context);
    figures.first = await wire(page, () => loadShell(page));
    figures.repeat = await wire(page, () => loadShell(page));
    await context.close();
  }
  // TrelliBar's script on a page of an app, shown once and then again.
  {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const showApp = async () => {
      await page.goto(`${apps.url}/0/`);
      await page.locator('trelli-bar').waitFor({ state: 'attached' });
    };
    figures.barFirst = await wire(page, showApp);
    figures.barAgain = await wire(page, showApp);
    await context.close();
  }
} finally {
  await browser.close();
  await desk.stop();
  await apps.close();
}

const q = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
const ms = (xs) => `median ${q(xs, 0.5).toFixed(1)} ms, p90 ${q(xs, 0.9).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms`;
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
const each = (b) => ['/', '/os.js', '/style.css'].map((p) => `${p} ${b.get(p) || 0}`).join(', ');
const api = (b) => [...b].filter(([p]) => p.startsWith('/api/')).map(([p, n]) => `${p} ${n}`).join(', ');
const bar = (b) => b.get('/trellibar/trellibar.js') || 0;
const verdict = (ok) => (ok ? 'met' : 'missed');

console.log(`menu bar visible, booted tab (${loads} loads, 8 apps): ${ms(figures.tab)}   target ≤ 150 ms median: ${verdict(q(figures.tab, 0.5) <= 150)}`);
console.log(`  of which: script there after ${ms(figures.tabScript)}; user and list answered after ${ms(figures.tabAnswers)}`);
console.log(`menu bar visible, first visits (${loads} fresh contexts): ${ms(figures.fresh)}`);
console.log(`first visit, page+script+styles: ${kb(desktopBytes(figures.first))} (${each(figures.first)} bytes)   target ≤ 30 KB: ${verdict(desktopBytes(figures.first) <= 30 * 1024)}`);
console.log(`repeat visit, page+script+styles: ${kb(desktopBytes(figures.repeat))} (${each(figures.repeat)} bytes)   target ≤ 2 KB: ${verdict(desktopBytes(figures.repeat) <= 2 * 1024)}`);
console.log(`  API on the repeat visit: ${api(figures.repeat)} bytes`);
console.log(`bar script, first page view: ${bar(figures.barFirst)} bytes; shown again: ${bar(figures.barAgain)} bytes   target ≤ 1 KB: ${verdict(bar(figures.barAgain) <= 1024)}`);
