// How soon the desktop shell is visible after navigation, on loopback, with the
// boot sequence skipped: loads the page in fresh browser contexts and reads the
// page's own "trellios:shell" mark (set when the shell has been built) and the
// first animation frame after the shell layer was shown, that is the frame
// that paints it. Prints the figures; checks nothing.
// Usage: node tests/browser/bench/shell-paint.mjs [loads]   (TRELLIOS_BINARY, CHROMIUM as for the tests)
import { execFileSync } from 'node:child_process';
import { chromium } from '@playwright/test';
import { startDesk, startAppServer, app } from '../support.mjs';

const loads = Number(process.argv[2] || 30);
const executablePath = process.env.CHROMIUM || execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();

const apps = await startAppServer();
const desk = await startDesk({
  store: { apps: Array.from({ length: 12 }, (_, i) => app(`app${i}`, { name: `App ${i}`, key: String(i % 10), url: `${apps.url}/${i}/` })) },
});
const browser = await chromium.launch({ executablePath, args: ['--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1'] });
const shell = [];
const paint = [];
try {
  for (let i = 0; i < loads; i++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.addInitScript(() => {
      sessionStorage.setItem('trellios.booted', '1');
      document.addEventListener('DOMContentLoaded', () => {
        const desktop = document.getElementById('desktop');
        new MutationObserver((_, observer) => {
          if (desktop.hidden) return;
          observer.disconnect();
          requestAnimationFrame((t) => { window.__shellFrame = t; });
        }).observe(desktop, { attributes: true, attributeFilter: ['hidden'] });
      });
    });
    await page.goto(desk.url + '/');
    await page.waitForFunction(() => performance.getEntriesByName('trellios:shell').length > 0 && window.__shellFrame);
    const t = await page.evaluate(() => ({
      shell: performance.getEntriesByName('trellios:shell')[0].startTime,
      frame: window.__shellFrame,
    }));
    if (i > 0) {  // the first load warms the browser's caches of its own
      shell.push(t.shell);
      paint.push(t.frame);
    }
    await context.close();
  }
} finally {
  await browser.close();
  await desk.stop();
  await apps.close();
}

const q = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
const fmt = (xs) => `median ${q(xs, 0.5).toFixed(1)} ms, p90 ${q(xs, 0.9).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms`;
console.log(`shell built after navigation start (${shell.length} loads, 12 apps): ${fmt(shell)}`);
console.log(`frame that paints it:                            ${fmt(paint)}`);
console.log('target: shell visible within 150 ms');
