// The look: the rules that carry it, checked as computed styles, the page's
// weight, and screenshots of the terminal view and the boot screen (written to
// the test output folder for a person to look at).
import { test, expect, startDesk, startAppServer, startWeatherService, skipBoot, shellSettled, pauseClock, animationsDone, app } from './support.mjs';

let appHost;
let weather;
let desk;
test.beforeAll(async () => {
  appHost = await startAppServer();
  weather = await startWeatherService({
    places: { Berlin: [
      { name: 'Berlin', admin1: 'Berlin', country: 'Deutschland', latitude: 52.52, longitude: 13.41 },
      { name: 'Berlin', admin1: 'New Hampshire', country: 'Vereinigte Staaten', latitude: 44.47, longitude: -71.19 },
    ] },
    forecasts: { '52.5200': { temperature_2m: 17.6, weather_code: 2 } },
  });
  desk = await startDesk({
    env: () => weather.env(),
    store: {
      apps: [
        app('cloud', { name: 'Wolke', subtitle: 'Dateien & Fotos', glyph: 'cloud', key: '1', url: `${appHost.url}/cloud/` }),
        app('notes', { name: 'Notizen', subtitle: 'Papyrin', glyph: 'note', key: '2', url: `${appHost.url}/notes/` }),
        app('mail', { name: 'Post', glyph: 'globe', url: `${appHost.url}/mail/` }),
        app('files', { name: 'Ablage', subtitle: 'Archiv', glyph: 'folder', key: 'a', url: `${appHost.url}/files/` }),
      ],
      users: { local: { settings: { weatherDesk: 'on', weatherCity: 'Berlin', weatherLat: '52.52', weatherLon: '13.41' } } },
    },
  });
});
test.afterAll(async () => {
  await desk?.stop();
  await appHost?.close();
  await weather?.close();
});

const PALETTES = {
  amber: ['#ffb641', '#c8842a', '#6b4718', '#2a1c0c', '#0a0705', '#140d07', '0 0 6px rgba(255, 182, 65, 0.45)'],
  green: ['#5cff8f', '#2fa85c', '#17512c', '#08200f', '#040803', '#071206', '0 0 6px rgba(92, 255, 143, 0.4)'],
  ice: ['#cfe8ff', '#7fa6c4', '#395366', '#12202a', '#04070a', '#0a1118', '0 0 6px rgba(207, 232, 255, 0.35)'],
};
const VARS = ['--p', '--p-mid', '--p-dim', '--p-faint', '--bg', '--bg-raised', '--glow'];

async function openShell(page, settings = {}) {
  await skipBoot(page);
  await page.addInitScript((s) => localStorage.setItem('trellios.settings', JSON.stringify(s)), settings);
  await page.goto(desk.url + '/');
  await shellSettled(page);
}

test('the palettes set the seven properties; an unlisted value or none is amber', async ({ page }) => {
  await openShell(page);
  const read = () => page.evaluate((vars) => {
    const cs = getComputedStyle(document.documentElement);
    return vars.map((v) => cs.getPropertyValue(v).trim());
  }, VARS);
  for (const [value, expected] of [['amber', PALETTES.amber], ['green', PALETTES.green], ['ice', PALETTES.ice],
    ['plasma', PALETTES.amber], [null, PALETTES.amber]]) {
    await page.evaluate((v) => {
      if (v === null) document.documentElement.removeAttribute('data-phosphor');
      else document.documentElement.setAttribute('data-phosphor', v);
    }, value);
    expect(await read(), String(value)).toEqual(expected);
  }
  // The surfaces follow the palette.
  await page.evaluate(() => document.documentElement.setAttribute('data-phosphor', 'green'));
  await animationsDone(page);
  const tile = await page.locator('#tiles a.tile').first().evaluate((el) => {
    const cs = getComputedStyle(el);
    return [cs.color, cs.backgroundColor, cs.borderTopColor];
  });
  expect(tile).toEqual(['rgb(92, 255, 143)', 'rgb(7, 18, 6)', 'rgb(23, 81, 44)']);
});

test('effect layers lie over everything, catch no pointer, and follow their switches', async ({ page }) => {
  await openShell(page);
  const layers = () => page.evaluate(() => ['scanlines', 'vignette', 'flicker'].map((c) => {
    const cs = getComputedStyle(document.querySelector('.' + c));
    return { c, display: cs.display, position: cs.position, z: cs.zIndex, pointer: cs.pointerEvents };
  }));
  for (const l of await layers()) {
    expect(l, l.c).toEqual({ c: l.c, display: 'block', position: 'absolute', z: '90', pointer: 'none' });
  }
  expect(await page.locator('#modal').evaluate((el) => getComputedStyle(el).zIndex)).toBe('80');
  // A point on a tile belongs to the tile, not to a layer over it.
  const box = await page.locator('#tiles a.tile').first().boundingBox();
  expect(await page.evaluate(([x, y]) => document.elementFromPoint(x, y).closest('a.tile') !== null,
    [box.x + box.width / 2, box.y + box.height / 2])).toBe(true);
  expect(await page.locator('.crt').evaluate((el) => getComputedStyle(el).textShadow)).toBe('rgba(255, 182, 65, 0.45) 0px 0px 6px');
  const flicker = await page.locator('.flicker').evaluate((el) => {
    const cs = getComputedStyle(el);
    return [cs.animationName, cs.animationDuration, cs.animationIterationCount, cs.mixBlendMode];
  });
  expect(flicker).toEqual(['flicker', '7s', 'infinite', 'overlay']);

  await page.evaluate(() => {
    const root = document.documentElement;
    root.dataset.scanlines = 'off';
    root.dataset.flicker = 'off';
    root.dataset.glow = 'off';
  });
  expect((await layers()).map((l) => l.display)).toEqual(['none', 'block', 'none']);
  expect(await page.locator('.crt').evaluate((el) => getComputedStyle(el).textShadow)).toBe('none');
  expect(await page.locator('.tile-name').first().evaluate((el) => getComputedStyle(el).textShadow)).toBe('none');
});

test('with reduced motion the flicker layer stays still and invisible', async ({ page }) => {
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await openShell(page, { flicker: 'on' });
  const flicker = await page.locator('.flicker').evaluate((el) => {
    const cs = getComputedStyle(el);
    return [cs.display, cs.animationName, cs.opacity];
  });
  expect(flicker).toEqual(['block', 'none', '0']);
});

test('the hidden attribute wins over the flex layers', async ({ page }) => {
  await openShell(page);
  const display = (sel) => page.locator(sel).evaluate((el) => getComputedStyle(el).display);
  expect(await display('#boot')).toBe('none');
  expect(await display('#login')).toBe('none');
  expect(await display('#desktop')).toBe('flex');
  expect(await display('#deskspace')).toBe('none');
  await page.evaluate(() => { document.getElementById('desktop').hidden = true; });
  expect(await display('#desktop')).toBe('none');
});

test('the desktop page and its two files weigh under 100 KB together', async () => {
  let total = 0;
  for (const path of ['/', '/style.css', '/os.js']) {
    const res = await fetch(desk.url + path);
    expect(res.status, path).toBe(200);
    total += (await res.arrayBuffer()).byteLength;
  }
  console.log(`desktop page, style sheet and script: ${total} bytes`);
  expect(total).toBeLessThan(100_000);
});

test.describe('screenshots', () => {
  for (const [width, height] of [[1280, 800], [390, 844]]) {
    test(`terminal view in three palettes and the boot screen at ${width}x${height}`, async ({ browser }, info) => {
      for (const phosphor of ['amber', 'green', 'ice']) {
        const context = await browser.newContext({ viewport: { width, height } });
        const page = await context.newPage();
        await openShell(page, { phosphor, flicker: 'off' });
        const file = info.outputPath(`terminal-${phosphor}-${width}x${height}.png`);
        await page.screenshot({ path: file });
        await info.attach(`terminal ${phosphor}`, { path: file, contentType: 'image/png' });
        await context.close();
      }
      const context = await browser.newContext({ viewport: { width, height } });
      const page = await context.newPage();
      const t0 = new Date('2026-03-14T12:00:00Z');
      await pauseClock(page, t0);
      await page.goto(desk.url + '/');
      await expect(page.locator('#bootLog')).toHaveText(/TrelliOS/);
      await page.clock.runFor(900);
      await expect(page.locator('#bootLog')).toContainText('binde files ein');
      const file = info.outputPath(`boot-${width}x${height}.png`);
      await page.screenshot({ path: file });
      await info.attach('boot', { path: file, contentType: 'image/png' });
      await context.close();
      console.log(`screenshots in ${info.outputDir}`);
    });
  }
});

test.describe('dialog screenshots', () => {
  for (const [width, height] of [[1280, 800], [390, 844]]) {
    test(`settings, app management and about in the terminal view at ${width}x${height}`, async ({ browser }, info) => {
      const context = await browser.newContext({ viewport: { width, height } });
      const page = await context.newPage();
      await openShell(page, { flicker: 'off' });
      await expect(page.locator('#wxTile .wx-temp')).toHaveText('18°');
      const shot = async (name) => {
        await animationsDone(page);
        const file = info.outputPath(`${name}-${width}x${height}.png`);
        await page.screenshot({ path: file });
        await info.attach(name, { path: file, contentType: 'image/png' });
      };
      await shot('terminal-weather');

      await page.keyboard.press('s');
      await page.locator('#wxQuery').fill('Berlin');
      await page.locator('#wxQuery').press('Enter');
      await expect(page.locator('#wxResults .wx-hit')).toHaveCount(2);
      await shot('dialog-settings');
      await page.locator('#modalBody').evaluate((el) => { el.scrollTop = el.scrollHeight; });
      await shot('dialog-settings-end');

      await page.locator('#btnApps').click();
      await page.locator('#appList details.approw').nth(1).locator('summary').click();
      await shot('dialog-apps');
      await page.locator('#btnAdd').click();
      await page.locator('#modalBody').evaluate((el) => { el.scrollTop = el.scrollHeight; });
      await shot('dialog-apps-new-row');

      await page.keyboard.press('Escape');
      await page.keyboard.press('?');
      await expect(page.locator('#modalTitle')).toHaveText('über trellios');
      await shot('dialog-about');
      await context.close();
      console.log(`screenshots in ${info.outputDir}`);
    });
  }
});
