// The two look previews: static pages without a script or a request of their
// own, their switch box, the measures and colours that carry each look, and
// screenshots at 1280x800 (written to the test output folder for a person to
// look at, and sampled for the colours of the ground and the title bar).
import { test, expect, startDesk } from './support.mjs';

let desk;
test.beforeAll(async () => {
  desk = await startDesk({ store: { apps: [] } });
});
test.afterAll(async () => {
  await desk?.stop();
});

// The sample content both pages show.
const SAMPLE = [
  'Willkommen zurück, jorv.', 'Programme', 'erreichbar', '2 von 2', 'Version', '0.1',
  'Jedes Programm läuft auf seiner eigenen Domain. TrelliOS öffnet sie nur.',
  'Solvar', 'Papyrin', '3 Objekte', 'alles bereit', 'so sähe die Leiste in Papyrin aus',
  'jorv', '02:47', '… hier beginnt die App selbst, mit ihrem eigenen Aussehen.',
];

const LOOKS = {
  system7: {
    path: '/looks/system7.html',
    title: 'TrelliOS — Look: System 7',
    own: 'System 7',
    sibling: 'win95',
    texts: [...SAMPLE, '◆', 'Ablage', 'Bearbeiten', 'Ansicht', 'Spezial', 'Di. 02:47', 'TrelliOS ▾',
      'hinzufügen', '◆ TrelliOS', 'Papierkorb'],
  },
  win95: {
    path: '/looks/win95.html',
    title: 'TrelliOS — Look: Windows 95',
    own: 'Windows 95',
    sibling: 'system7',
    texts: [...SAMPLE, 'Datei', 'Ansicht', 'OK', 'Einstellungen', 'Cloud & Dateien', 'Notizen',
      'Programm hinzufügen…', 'Start'],
  },
};

async function open(page, look, viewport = { width: 1280, height: 800 }) {
  await page.setViewportSize(viewport);
  const response = await page.goto(desk.url + LOOKS[look].path);
  expect(response.status()).toBe(200);
  return response;
}

// The border box of each element matched by selector, with its distance to the
// right and bottom edges of the viewport.
function boxes(page, selector) {
  return page.locator(selector).evaluateAll((els) => els.map((el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height,
      right: innerWidth - r.right, bottom: innerHeight - r.bottom };
  }));
}

// The named computed properties of each element matched by selector.
function styles(page, selector, props) {
  return page.locator(selector).evaluateAll((els, names) => els.map((el) => {
    const cs = getComputedStyle(el);
    return Object.fromEntries(names.map((n) => [n, cs.getPropertyValue(n)]));
  }), props);
}

// Checks a table of [selector, expected fields of every matched box].
async function expectBoxes(page, table) {
  for (const [selector, expected] of table) {
    const found = await boxes(page, selector);
    expect(found.length, selector).toBeGreaterThan(0);
    for (const box of found) expect(box, selector).toMatchObject(expected);
  }
}

// Checks a table of [selector, expected computed properties of every matched element].
async function expectStyles(page, table) {
  for (const [selector, expected] of table) {
    const found = await styles(page, selector, Object.keys(expected));
    expect(found.length, selector).toBeGreaterThan(0);
    for (const style of found) expect(style, selector).toEqual(expected);
  }
}

// Colours of the screenshot png at the given points, as [r, g, b], read back
// through a canvas in a blank page of its own.
async function pixels(context, png, points) {
  const page = await context.newPage();
  try {
    return await page.evaluate(async ({ b64, pts }) => {
      const img = new Image();
      img.src = `data:image/png;base64,${b64}`;
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = img.width;
      canvas.height = img.height;
      const g = canvas.getContext('2d');
      g.drawImage(img, 0, 0);
      return pts.map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3)));
    }, { b64: png.toString('base64'), pts: points });
  } finally {
    await page.close();
  }
}

const near = (got, want, tolerance) => got.every((c, i) => Math.abs(c - want[i]) <= tolerance);

for (const [look, def] of Object.entries(LOOKS)) {
  test(`${look}: a static page with its texts, without script, handlers or requests`, async ({ page }) => {
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));
    const response = await open(page, look);
    expect(response.headers()['content-type']).toMatch(/^text\/html/);
    await page.waitForLoadState('networkidle');
    await expect(page).toHaveTitle(def.title);
    expect(requests).toEqual([desk.url + def.path]);

    const markup = await page.evaluate(() => ({
      scripts: document.querySelectorAll('script').length,
      handlers: [...document.querySelectorAll('*')].flatMap((el) => [...el.attributes]
        .filter((a) => /^on/i.test(a.name) || /^\s*javascript:/i.test(a.value)).map((a) => `${el.tagName} ${a.name}`)),
      lang: document.documentElement.lang,
      text: document.body.innerText,
    }));
    expect(markup.scripts).toBe(0);
    expect(markup.handlers).toEqual([]);
    expect(markup.lang).toBe('de');
    for (const t of def.texts) expect(markup.text, t).toContain(t);
    // Font smoothing is switched off on the whole page.
    expect(await page.evaluate(() => getComputedStyle(document.body).webkitFontSmoothing)).toBe('none');
    if (look === 'win95') expect(await response.text()).toContain('Cloud &amp; Dateien');
  });

  test(`${look}: the switch box names its own look in bold and leads to the desktop and the sibling`, async ({ page }) => {
    const sibling = LOOKS[def.sibling];
    await open(page, look);
    const box = page.locator('.switch');
    await expect(box).toHaveText(`Look: ${def.own} · Amber-CRT · ${sibling.own}`);
    await expect(box.locator('b')).toHaveText(def.own);
    expect(Number(await box.locator('b').evaluate((el) => getComputedStyle(el).fontWeight))).toBeGreaterThanOrEqual(700);
    const links = box.locator('a');
    await expect(links).toHaveText(['Amber-CRT', sibling.own]);
    expect(await links.evaluateAll((as) => as.map((a) => [a.getAttribute('href'), a.href]))).toEqual([
      ['../index.html', `${desk.url}/index.html`],
      [sibling.path.split('/').pop(), desk.url + sibling.path],
    ]);

    await links.nth(1).click();
    await expect(page).toHaveURL(desk.url + sibling.path);
    await expect(page).toHaveTitle(sibling.title);

    await open(page, look);
    const [answer] = await Promise.all([
      page.waitForResponse(`${desk.url}/index.html`),
      links.nth(0).click(),
    ]);
    expect(answer.status()).toBe(200);
    await expect(page).toHaveURL(`${desk.url}/index.html`);
    await expect(page).toHaveTitle('TrelliOS');
    await expect(page.locator('#screen')).toBeAttached();
  });

  test(`${look}: fills the window without scrolling; windows and icons stay inside it and apart`, async ({ page }) => {
    // The layout is fixed: from 1024 px on the switch box clears the windows;
    // below that it may lie over them, but nothing leaves the window.
    for (const [width, height, apart] of [[1280, 800, true], [1024, 768, true], [800, 600, false]]) {
      await open(page, look, { width, height });
      const size = `${width}x${height}`;
      const fit = await page.evaluate(() => {
        const s = document.scrollingElement;
        return { h: s.scrollHeight, w: s.scrollWidth, ih: innerHeight, iw: innerWidth };
      });
      expect(fit.h, size).toBeLessThanOrEqual(fit.ih);
      expect(fit.w, size).toBeLessThanOrEqual(fit.iw);
      for (const w of await boxes(page, '.menubar, .taskbar')) {
        expect(Math.min(w.left, w.top, w.right, w.bottom), size).toBeGreaterThanOrEqual(0);
      }
      const wins = await boxes(page, '.win, .switch, .trash, .dicon');
      for (const w of wins) {
        expect(Math.min(w.left, w.top, w.right, w.bottom), size).toBeGreaterThanOrEqual(0);
      }
      for (let i = 0; apart && i < wins.length; i++) {
        for (let j = i + 1; j < wins.length; j++) {
          const [a, b] = [wins[i], wins[j]];
          const separate = a.left + a.width <= b.left || b.left + b.width <= a.left
            || a.top + a.height <= b.top || b.top + b.height <= a.top;
          expect(separate, `${size}: boxes ${i} and ${j} overlap`).toBe(true);
        }
      }
    }
  });
}

for (const look of Object.keys(LOOKS)) {
  test(`${look}: on a phone the windows lie one under the other, whole, and nothing covers a title`, async ({ page }) => {
    await open(page, look, { width: 390, height: 844 });
    const width = await page.evaluate(() => document.scrollingElement.scrollWidth);
    expect(width).toBeLessThanOrEqual(390);
    const parts = await boxes(page, '.win, .switch, .trash, .dicon');
    for (const [i, w] of parts.entries()) {
      expect(w.left, `box ${i}`).toBeGreaterThanOrEqual(0);
      expect(w.right, `box ${i}`).toBeGreaterThanOrEqual(0);
    }
    for (let i = 0; i < parts.length; i++) {
      for (let j = i + 1; j < parts.length; j++) {
        const [a, b] = [parts[i], parts[j]];
        const separate = a.left + a.width <= b.left || b.left + b.width <= a.left
          || a.top + a.height <= b.top || b.top + b.height <= a.top;
        expect(separate, `boxes ${i} and ${j} overlap`).toBe(true);
      }
    }
    // Every title shows whole; the page scrolls to the last window.
    for (const title of await page.locator('.titlebar b, .titlebar .name').all()) {
      expect(await title.evaluate((el) => el.scrollWidth <= el.clientWidth + 1)).toBe(true);
    }
    await page.locator('.win').last().scrollIntoViewIfNeeded();
    await expect(page.locator('.win').last()).toBeInViewport({ ratio: 1 });
  });
}

test('system7: one bit on a dithered ground, every edge a black line, measures of the look', async ({ page }) => {
  await open(page, 'system7');
  await expectBoxes(page, [
    ['.menubar', { left: 0, top: 0, width: 1280, height: 21 }],
    ['.status', { left: 26, top: 44, width: 268 }],
    ['.programs', { left: 330, top: 44, width: 372 }],
    ['.barwin', { left: 26, top: 296, width: 676 }],
    ['.titlebar', { height: 19 }],
    ['.titlebar .box', { width: 11, height: 11 }],
    ['.programs .icon', { width: 104 }],
    ['.programs .icon svg, .trash svg', { width: 40, height: 40 }],
    ['.barwin .appbar', { height: 21 }],
    ['.trash', { right: 30, bottom: 26 }],
    ['.switch', { left: 26, bottom: 20 }],
  ]);
  const line = '1px solid rgb(0, 0, 0)';
  await expectStyles(page, [
    ['body', { 'font-size': '12px', 'line-height': '16.2px', color: 'rgb(0, 0, 0)', 'background-size': '6px 6px' }],
    ['.win', { 'border-top': line, 'border-right': line, 'border-bottom': line, 'border-left': line,
      'background-color': 'rgb(255, 255, 255)', 'box-shadow': 'rgba(0, 0, 0, 0.45) 2px 2px 0px 0px' }],
    ['.menubar, .barwin .appbar', { 'background-color': 'rgb(255, 255, 255)', 'border-bottom': line }],
    ['.titlebar b', { 'font-weight': '700', 'background-color': 'rgb(255, 255, 255)' }],
    ['.titlebar .box', { 'border-top': line, 'background-color': 'rgb(255, 255, 255)' }],
    ['.icon.selected span, .appbar .current', { color: 'rgb(255, 255, 255)', 'background-color': 'rgb(0, 0, 0)' }],
    ['.icon.selected svg', { filter: 'invert(1)' }],
    ['.appbar .logo', { 'font-weight': '700' }],
    ['.host', { 'background-color': 'rgb(239, 239, 239)' }],
    ['.switch', { 'background-color': 'rgb(208, 208, 208)', 'border-top': line, 'border-bottom': line }],
    ['svg', { 'shape-rendering': 'crispedges' }],
  ]);
  expect((await styles(page, 'body', ['font-family']))[0]['font-family']).toBe('Geneva, Verdana, "DejaVu Sans", sans-serif');
  await expect(page.locator('.programs .icon span')).toHaveText(['Solvar', 'Papyrin', 'hinzufügen']);
  await expect(page.locator('.programs .footer span')).toHaveText(['3 Objekte', 'alles bereit']);
  await expect(page.locator('.programs .titlebar .box')).toHaveCount(2);

  // No colour anywhere: every computed colour is a grey.
  const colours = await page.evaluate(() => {
    const props = ['color', 'background-color', 'border-top-color', 'border-right-color', 'border-bottom-color', 'border-left-color'];
    const out = new Set();
    for (const el of document.querySelectorAll('*')) {
      const cs = getComputedStyle(el);
      for (const p of props) out.add(cs.getPropertyValue(p));
      for (const m of `${cs.backgroundImage} ${cs.boxShadow}`.matchAll(/rgba?\([^)]*\)/g)) out.add(m[0]);
    }
    return [...out];
  });
  for (const c of colours) {
    const [r, g, b] = c.match(/[\d.]+/g).map(Number);
    expect(r === g && g === b, c).toBe(true);
  }

  // A menu item under the pointer is inverted.
  const item = page.locator('.menubar span', { hasText: 'Ablage' });
  const look = () => styles(page, '.menubar span:nth-child(2)', ['color', 'background-color']);
  expect(await look()).toEqual([{ color: 'rgb(0, 0, 0)', 'background-color': 'rgba(0, 0, 0, 0)' }]);
  await item.hover();
  expect(await look()).toEqual([{ color: 'rgb(255, 255, 255)', 'background-color': 'rgb(0, 0, 0)' }]);
});

test('win95: teal ground, two bevels, gradient title bars and the taskbar', async ({ page }) => {
  await open(page, 'win95');
  await expectBoxes(page, [
    ['.status', { left: 120, top: 30, width: 292 }],
    ['.programs', { left: 436, top: 30, width: 300 }],
    ['.barwin', { left: 120, top: 236, width: 616 }],
    ['.titlebar', { height: 18 }],
    ['.titlebar i', { width: 16, height: 14 }],
    ['.programs .list', { height: 148 }],
    ['.programs .row svg', { width: 16, height: 16 }],
    ['.dicon svg', { width: 32, height: 32 }],
    ['.taskbar', { left: 0, bottom: 0, width: 1280, height: 28 }],
    ['.taskbar .task', { width: 154 }],
    ['.switch', { top: 12, right: 12 }],
  ]);
  const raised = { 'background-color': 'rgb(192, 192, 192)', 'border-top-width': '2px',
    'border-top-color': 'rgb(255, 255, 255)', 'border-left-color': 'rgb(255, 255, 255)',
    'border-bottom-color': 'rgb(64, 64, 64)', 'border-right-color': 'rgb(64, 64, 64)',
    'box-shadow': 'rgb(128, 128, 128) -1px -1px 0px 0px inset, rgb(223, 223, 223) 1px 1px 0px 0px inset' };
  const sunken = { 'border-top-width': '2px',
    'border-top-color': 'rgb(128, 128, 128)', 'border-left-color': 'rgb(128, 128, 128)',
    'border-bottom-color': 'rgb(255, 255, 255)', 'border-right-color': 'rgb(255, 255, 255)',
    'box-shadow': 'rgb(64, 64, 64) 1px 1px 0px 0px inset, rgb(223, 223, 223) -1px -1px 0px 0px inset' };
  await expectStyles(page, [
    ['body', { 'background-color': 'rgb(0, 128, 128)', color: 'rgb(0, 0, 0)', 'font-size': '11px', 'line-height': '15.4px' }],
    ['.win, .titlebar i, .taskbar, .start, .taskbar .task:not(.pressed), .btn, .switch, .appbar .pill.raised', raised],
    ['.programs .list, .note, .fields span, .tray, .taskbar .pressed, .appbar .sunken', sunken],
    ['.status .titlebar', { 'background-image': 'linear-gradient(to right, rgb(0, 0, 128), rgb(16, 132, 208))',
      color: 'rgb(255, 255, 255)', 'font-weight': '700' }],
    ['.programs .titlebar, .barwin .titlebar', { 'background-image': 'linear-gradient(to right, rgb(128, 128, 128), rgb(181, 181, 181))',
      color: 'rgb(255, 255, 255)', 'font-weight': '700' }],
    ['.taskbar .pressed, .appbar .current', { 'font-weight': '700' }],
    ['.taskbar .task:not(.pressed)', { 'font-weight': '400' }],
    ['.btn.default', { 'outline-style': 'solid', 'outline-width': '1px', 'outline-color': 'rgb(0, 0, 0)' }],
    ['.btn:not(.default)', { 'outline-style': 'none' }],
    ['.programs .list', { 'background-color': 'rgb(255, 255, 255)' }],
    ['.row.selected', { color: 'rgb(255, 255, 255)', 'background-color': 'rgb(0, 0, 128)' }],
    ['.dicon span', { color: 'rgb(255, 255, 255)', 'text-shadow': 'rgb(0, 0, 0) 1px 1px 0px' }],
    ['.dicon.selected span', { 'background-color': 'rgb(0, 0, 128)', 'outline-style': 'dotted', 'outline-color': 'rgb(255, 255, 255)' }],
    ['.switch a', { color: 'rgb(0, 0, 128)' }],
    ['svg', { 'shape-rendering': 'crispedges' }],
  ]);
  await expect(page.locator('.titlebar i').first().locator('xpath=..').locator('i')).toHaveText(['_', '□', '×']);
  await expect(page.locator('.status .menu span')).toHaveText(['Datei', 'Ansicht', '?']);
  await expect(page.locator('.status .menu u')).toHaveText(['D', 'A', '?']);
  await expect(page.locator('.buttons .btn')).toHaveText(['OK', 'Einstellungen']);
  await expect(page.locator('.programs .row')).toHaveText(['Solvar Cloud & Dateien', 'Papyrin Notizen', 'Programm hinzufügen…'], { useInnerText: true });
  await expect(page.locator('.programs .row.selected')).toHaveText(/^Solvar/);
  await expect(page.locator('.fields span')).toHaveText(['3 Objekte', 'alles bereit']);
  await expect(page.locator('.taskbar .task')).toHaveText(['TrelliOS', 'Programme']);
  await expect(page.locator('.taskbar .pressed')).toHaveText('TrelliOS');
  await expect(page.locator('.appbar .current')).toHaveText('Papyrin');
  await expect(page.locator('.tray')).toHaveText('02:47');
  await expect(page.locator('.dicon span')).toHaveText(['Solvar', 'Papyrin']);
  await expect(page.locator('.dicon.selected span')).toHaveText('Solvar');
});

test('screenshots at 1280x800: the dithered ground of System 7, the teal ground and navy title bar of Windows 95', async ({ page, context }, testInfo) => {
  await open(page, 'system7');
  const s7 = await page.screenshot({ path: testInfo.outputPath('look-system7-1280x800.png') });
  // A 12 by 12 patch of open ground: 3 px tiles alternating between the two greys.
  const patch = [];
  for (let y = 600; y < 612; y++) for (let x = 900; x < 912; x++) patch.push([x, y]);
  const ground = await pixels(context, s7, patch);
  const dark = [0x8a, 0x8a, 0x8a];
  const light = [0xd0, 0xd0, 0xd0];
  const parity = ([x, y]) => (Math.floor(x / 3) + Math.floor(y / 3)) % 2;
  const first = near(ground[0], dark, 0) ? dark : light;
  const second = first === dark ? light : dark;
  patch.forEach((p, i) => {
    expect(ground[i], `ground at ${p}`).toEqual(parity(p) === parity(patch[0]) ? first : second);
  });

  await open(page, 'win95');
  const w95 = await page.screenshot({ path: testInfo.outputPath('look-win95-1280x800.png') });
  const [title] = await boxes(page, '.status .titlebar');
  const [pressed] = await boxes(page, '.taskbar .pressed');
  // Inside the pressed task button's bevel, left of its label: the fine checkerboard.
  const [x, y] = [pressed.left + 3, pressed.top + 3];
  const [teal, titleLeft, titleRight, taskbarTop, ...checker] = await pixels(context, w95, [
    [1000, 500],
    [title.left + 1, title.top + 1],
    [1280 - title.right - 1, title.top + 1],
    [640, 800 - 28],
    [x, y], [x + 1, y], [x, y + 1], [x + 1, y + 1],
  ]);
  expect(teal).toEqual([0, 128, 128]);
  expect(near(titleLeft, [0, 0, 128], 4), `left end of the title bar ${titleLeft}`).toBe(true);
  expect(near(titleRight, [16, 132, 208], 4), `right end of the title bar ${titleRight}`).toBe(true);
  expect(taskbarTop).toEqual([255, 255, 255]);
  const [c0, c1] = [[0xc0, 0xc0, 0xc0], [0xdf, 0xdf, 0xdf]];
  const tile = near(checker[0], c0, 0) ? [c0, c1, c1, c0] : [c1, c0, c0, c1];
  expect(checker).toEqual(tile);
});
