// How the desktop and the bar reach the browser: validators and 304s on a
// repeat visit, the compressed forms with and without Accept-Encoding, the web
// app manifest with its icons. What went over the wire is read from Chromium's
// own network events (status and headers as received, bytes received).
import http from 'node:http';
import zlib from 'node:zlib';
import { test, expect, startDesk, startAppServer, skipBoot, app } from './support.mjs';

let desk;
let host;  // an app that embeds the bar
test.beforeAll(async () => {
  host = await startAppServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><title>app</title><p>eine app</p>` +
      `<script src="${desk.url}/trellibar/trellibar.js" data-app="papyrin" defer></script>`);
  });
  desk = await startDesk({ store: { apps: [app('papyrin', { name: 'Papyrin', url: `${host.url}/` })] } });
});
test.afterAll(async () => {
  await desk?.stop();
  await host?.close();
});

// Records, per address (origin and path), what the network gave while fn ran:
// status and headers as received, and the bytes received (head and body).
async function onTheWire(page, fn) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  // By request: its address, what was received (status and headers as they
  // came, which Chromium may report before or after the other events) and its bytes.
  const sent = new Map();
  const received = new Map();
  const finished = new Map();
  const failed = new Set();
  cdp.on('Network.requestWillBeSent', (e) => {
    const url = new URL(e.request.url);
    sent.set(e.requestId, url.origin + url.pathname);
  });
  cdp.on('Network.responseReceivedExtraInfo', (e) => {
    const headers = Object.fromEntries(Object.entries(e.headers).map(([k, v]) => [k.toLowerCase(), v]));
    received.set(e.requestId, { status: e.statusCode, headers });
  });
  cdp.on('Network.loadingFinished', (e) => finished.set(e.requestId, e.encodedDataLength));
  cdp.on('Network.loadingFailed', (e) => failed.add(e.requestId));
  await fn(cdp);
  // Every request has ended, and each that went over the network has its head.
  await expect.poll(() => [...sent.keys()].filter((id) => !failed.has(id) && !(finished.has(id) && received.has(id))))
    .toEqual([]);
  await cdp.detach();
  const seen = new Map();
  for (const [id, url] of sent) {
    if (failed.has(id)) continue;
    seen.set(url, { ...received.get(id), bytes: finished.get(id) });
  }
  // Looked up by the desktop's paths or by whole addresses.
  return { get: (path) => seen.get(path.startsWith('http') ? path : desk.url + path) };
}

// A request without the browser: exact request headers, the raw body.
function raw(path, headers = {}) {
  return new Promise((resolve, reject) => {
    http.get(desk.url + path, { headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    }).on('error', reject);
  });
}

const DESKTOP = ['/', '/os.js', '/style.css'];

test('a repeat visit revalidates page, script and styles with 304s and draws the shell', async ({ page }) => {
  await skipBoot(page);
  const first = await onTheWire(page, async () => {
    await page.goto(desk.url + '/');
    await expect(page.locator('#mbApps .mb-app')).toHaveText(['Papyrin']);
  });
  const again = await onTheWire(page, async () => {
    await page.goto(desk.url + '/');
    await expect(page.locator('#mbApps .mb-app')).toHaveText(['Papyrin']);
  });
  for (const p of DESKTOP) {
    const a = first.get(p);
    const b = again.get(p);
    expect(a.status, p).toBe(200);
    expect(a.headers['cache-control'], p).toBe('no-cache');
    expect(a.headers.etag, p).toMatch(/^"[A-Za-z0-9_-]{22}"$/);
    expect(b.status, p).toBe(304);
    expect(b.headers.etag, p).toBe(a.headers.etag);
    expect(b.headers['cache-control'], p).toBe('no-cache');
    expect(b.bytes, p).toBeLessThan(400);
  }
  // The API is not kept: the user and the list come fresh each time.
  expect(again.get('/api/me').status).toBe(200);
  expect(again.get('/api/apps').status).toBe(200);
});

test('the page, script and styles come compressed as the browser accepts, and work without', async ({ page }) => {
  await skipBoot(page);
  const packed = await onTheWire(page, async () => {
    await page.goto(desk.url + '/');
    await expect(page.locator('#mbApps .mb-app')).toHaveText(['Papyrin']);
  });
  const identity = await onTheWire(page, async (cdp) => {
    await cdp.send('Network.setExtraHTTPHeaders', { headers: { 'Accept-Encoding': 'identity' } });
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
    await page.goto(desk.url + '/');
    await expect(page.locator('#mbApps .mb-app')).toHaveText(['Papyrin']);
  });
  for (const p of DESKTOP) {
    const a = packed.get(p);
    const b = identity.get(p);
    expect(a.headers['content-encoding'], p).toMatch(/^(br|gzip)$/);
    expect(a.headers.vary, p).toBe('Accept-Encoding');
    expect(b.status, p).toBe(200);
    expect(b.headers['content-encoding'], p).toBeUndefined();
    expect(b.headers.vary, p).toBe('Accept-Encoding');
    expect(b.headers.etag, p).not.toBe(a.headers.etag);  // each form has its own version
    expect(b.bytes, p).toBeGreaterThan(a.bytes);
  }
  // Whatever the page looked like on the wire, it is the same page.
  await expect(page.locator('#btnAbout')).toBeVisible();
  // Answers of the API are never compressed: they mix the user's data with
  // text others can choose.
  for (const p of ['/api/me', '/api/apps', '/api/public']) expect(packed.get(p)?.headers['content-encoding'], p).toBeUndefined();
});

test('each form decodes to the same bytes; a form not accepted is never sent', async () => {
  const cases = [
    { accept: undefined, encoding: undefined },
    { accept: '', encoding: undefined },
    { accept: 'identity', encoding: undefined },
    { accept: 'gzip', encoding: 'gzip' },
    { accept: 'gzip, deflate, br', encoding: 'br' },
    { accept: 'br;q=0, gzip', encoding: 'gzip' },
    { accept: 'deflate', encoding: undefined },
  ];
  const decode = { gzip: zlib.gunzipSync, br: zlib.brotliDecompressSync };
  for (const path of ['/os.js', '/style.css', '/trellibar/trellibar.js', '/manifest.webmanifest', '/']) {
    const plain = await raw(path);
    for (const c of cases) {
      const headers = c.accept === undefined ? {} : { 'Accept-Encoding': c.accept };
      const res = await raw(path, headers);
      const what = `${path} with ${JSON.stringify(c.accept)}`;
      expect(res.status, what).toBe(200);
      expect(res.headers['content-encoding'], what).toBe(c.encoding);
      expect(Number(res.headers['content-length']), what).toBe(res.body.length);
      const body = c.encoding ? decode[c.encoding](res.body) : res.body;
      expect(body.equals(plain.body), what).toBe(true);
      const revalidated = await raw(path, { ...headers, 'If-None-Match': res.headers.etag });
      expect(revalidated.status, what).toBe(304);
      expect(revalidated.body.length, what).toBe(0);
    }
  }
});

test('the bar\'s script on a page shown again is a 304 of a few hundred bytes', async ({ page }) => {
  const show = async () => {
    await page.goto(`${host.url}/`);
    await expect(page.locator('trelli-bar')).toBeAttached();
    await expect(page.locator('trelli-bar a.app')).toHaveText(['Papyrin']);
  };
  const first = await onTheWire(page, show);
  const again = await onTheWire(page, show);
  const script = `${desk.url}/trellibar/trellibar.js`;
  expect(first.get(script).status).toBe(200);
  expect(first.get(script).headers['content-encoding']).toMatch(/^(br|gzip)$/);
  expect(again.get(script).status).toBe(304);
  expect(again.get(script).bytes).toBeLessThanOrEqual(1024);
});

test('the manifest makes the desktop installable, with icons of the sizes it names', async ({ page }) => {
  await skipBoot(page);
  await page.goto(desk.url + '/');
  await expect(page.locator('#desktop')).toBeVisible();
  const cdp = await page.context().newCDPSession(page);
  const { url, errors, data } = await cdp.send('Page.getAppManifest');
  expect(new URL(url).pathname).toBe('/manifest.webmanifest');
  expect(errors).toEqual([]);
  const manifest = JSON.parse(data);
  const themeColour = await page.locator('meta[name="theme-color"]').getAttribute('content');
  expect(manifest).toMatchObject({
    name: 'TrelliOS', short_name: 'TrelliOS', display: 'standalone', start_url: '/', scope: '/',
    theme_color: themeColour, background_color: themeColour,
  });
  // Chromium's own verdict: nothing stands in the way of installing it.
  // (Every test runs in a private context, where Chromium installs nothing.)
  const { installabilityErrors } = await cdp.send('Page.getInstallabilityErrors');
  expect(installabilityErrors.filter((e) => e.errorId !== 'in-incognito')).toEqual([]);

  const icons = [...manifest.icons, { src: await page.locator('link[rel="apple-touch-icon"]').getAttribute('href'), sizes: '180x180' }];
  expect(manifest.icons.map((i) => `${i.sizes} ${i.purpose}`).sort())
    .toEqual(['192x192 any', '192x192 maskable', '512x512 any', '512x512 maskable']);
  for (const icon of icons) {
    const drawn = await page.evaluate(async (src) => {
      const img = new Image();
      img.src = new URL(src, location.href).href;
      await img.decode();
      // The ground is the page's, the glyph lit in the palette's tone.
      const canvas = new OffscreenCanvas(img.naturalWidth, img.naturalHeight);
      const g = canvas.getContext('2d');
      g.drawImage(img, 0, 0);
      const px = g.getImageData(0, 0, img.naturalWidth, img.naturalHeight).data;
      const colours = new Set();
      for (let i = 0; i < px.length; i += 4) colours.add(`${px[i]},${px[i + 1]},${px[i + 2]},${px[i + 3]}`);
      return { size: `${img.naturalWidth}x${img.naturalHeight}`, corner: [...px.slice(0, 4)], colours: [...colours] };
    }, icon.src);
    expect(drawn.size, icon.src).toBe(icon.sizes);
    expect(drawn.corner, icon.src).toEqual([0x0a, 0x07, 0x05, 255]);
    expect(drawn.colours, icon.src).toContain('255,182,65,255');
  }
  const png = await raw('/icons/icon-512.png', { 'Accept-Encoding': 'gzip, br' });
  expect(png.headers['content-type']).toBe('image/png');
  expect(png.headers['content-encoding']).toBeUndefined();
});

// Another site's page cannot frame the desktop or a look preview (clickjacking):
// the frames stay empty, while the bar's script still loads into that page.
test('the desktop and the look previews refuse to be framed by another page', async ({ page }) => {
  const framer = await startAppServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><title>framer</title>` +
      `<iframe id="desk" src="${desk.url}/"></iframe><iframe id="look" src="${desk.url}/looks/win95.html"></iframe>`);
  });
  try {
    page.allowConsoleErrors(/frame-ancestors|X-Frame-Options|Refused to display/);
    const answers = [];
    page.on('response', (r) => { if (r.url().startsWith(desk.url)) answers.push(r); });
    await page.goto(`${framer.url}/`);
    await expect.poll(() => answers.length).toBeGreaterThanOrEqual(2);
    for (const r of answers) {
      expect(r.headers()['x-frame-options'], r.url()).toBe('DENY');
      expect(r.headers()['content-security-policy'], r.url()).toContain("frame-ancestors 'none'");
    }
    for (const id of ['desk', 'look']) {
      const frame = await page.locator(`#${id}`).contentFrame();
      // A refused frame shows the browser's error page, never the document.
      await expect(frame.locator('#desktop, #boot, #login, .win')).toHaveCount(0);
    }
  } finally {
    await framer.close();
  }
});

test('the desktop page runs under its content security policy without a violation', async ({ page }) => {
  const violations = [];
  await page.exposeFunction('reportViolation', (v) => violations.push(v));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => window.reportViolation(`${e.violatedDirective} ${e.blockedURI}`));
  });
  await skipBoot(page);
  const res = await page.goto(`${desk.url}/`);
  expect(res.headers()['content-security-policy']).toContain("script-src 'self'");
  await expect(page.locator('#desktop, #shell').first()).toBeVisible();
  // The other view, and the settings write that follows it.
  const written = page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === '/api/settings');
  await page.keyboard.press('m');
  expect((await written).status()).toBe(204);
  expect(violations).toEqual([]);
});
