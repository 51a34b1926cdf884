// The layout holds on a phone (390x844, touch) and on a desktop screen
// (1280x800): dialogs within the screen, windows clear of the icon columns,
// long names wrapped or shortened, icons square, a window dragged onto the
// taskbar reaching its limit.
import { test, expect, startDesk, startAppServer, startWeatherService, skipBoot, shellSettled, app } from './support.mjs';

let appHost;
let weather;
let desk;
const LONG = 'Dokumentenarchivierungsverwaltungssystemoberflächenzugang';  // 57 characters, no break
test.beforeAll(async () => {
  appHost = await startAppServer();
  weather = await startWeatherService({
    places: { Llan: [{ name: 'Llanfairpwllgwyngyllgogerychwyrndrobwllllantysiliogogogoch', admin1: 'Wales', country: 'Vereinigtes Königreich', latitude: 53.22, longitude: -4.2 }] },
  });
  desk = await startDesk({ env: () => weather.env(), store: { apps: [] } });
});
test.afterAll(async () => {
  await desk?.stop();
  await weather?.close();
  await appHost?.close();
});

const at = (id, fields = {}) => app(id, { url: `${appHost.url}/${id}/`, glyph: 'cloud', ...fields });
const several = (n) => Array.from({ length: n }, (_, i) => at(`app${i + 1}`, { name: `App ${i + 1}` }));

async function openShell(page, apps, settings, viewport) {
  const put = async (path, body) => {
    const res = await fetch(desk.url + path, { method: 'PUT', body: JSON.stringify(body) });
    expect(res.status, path).toBeLessThan(300);
  };
  await put('/api/apps', apps);
  await put('/api/settings', settings);
  await page.setViewportSize(viewport);
  await skipBoot(page);
  await page.goto(desk.url + '/');
  await shellSettled(page);
}
const box = (locator) => locator.evaluate((el) => {
  const r = el.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
});
const overflowing = (locator) => locator.evaluateAll((els) => els
  .filter((el) => el.scrollWidth > el.clientWidth + 1).map((el) => el.className));
const sizes = (locator) => locator.evaluateAll((els) => els.map((el) => [el.offsetWidth, el.offsetHeight]));

const PHONE = { width: 390, height: 844 };
const WIDE = { width: 1280, height: 800 };

test.describe('on a phone', () => {
  test.use({ hasTouch: true, isMobile: true, viewport: PHONE });

  test('the app dialog stays on the screen with long names; its buttons are in reach', async ({ page }) => {
    const names = ['Paperless-ngx Dokumente', 'Paperless-ngx Dokumente und Belege', LONG];
    await openShell(page, names.map((name, i) => at(`a${i}`, { name })), { mode: 'terminal' }, PHONE);
    await page.locator('#tiles .tile-add').tap();
    const dialog = page.locator('.win-modal');
    await expect(dialog).toBeVisible();
    const frame = await box(dialog);
    expect(frame.left).toBeGreaterThanOrEqual(0);
    expect(frame.right).toBeLessThanOrEqual(PHONE.width);
    expect(frame.width).toBe(PHONE.width - 32);
    // The row headers shorten the names and keep them whole in their titles.
    const heads = page.locator('#appList .ae-name');
    await expect(heads.nth(2)).toHaveAttribute('title', LONG);
    for (const el of await page.locator('#appList summary').all()) {
      expect((await box(el)).right).toBeLessThanOrEqual(frame.right);
    }
    for (const id of ['#btnSaveApps', '#btnAdd', '#btnClose']) {
      await expect(page.locator(id), id).toBeInViewport({ ratio: 1 });
    }
    await page.locator('#btnClose').tap();
    await expect(page.locator('#modal')).toBeHidden();
  });

  test('long names wrap in tiles, icons, the start menu and the place results; icons stay square', async ({ page }) => {
    const apps = [at('long', { name: LONG, subtitle: LONG }), at('short', { name: 'Post' }),
      at('longer', { name: `${LONG}${LONG}`, subtitle: `${LONG} ${LONG}` })];
    await openShell(page, apps, { mode: 'terminal' }, PHONE);
    const tiles = page.locator('#tiles .tile');
    expect(await overflowing(tiles)).toEqual([]);
    expect((await box(tiles.first())).right).toBeLessThanOrEqual(PHONE.width);
    expect(await sizes(page.locator('.tile-icon'))).toEqual(Array(3).fill([46, 46]));
    // A name that would take five lines stops after three, a subtitle of four
    // after two; the tile's title holds both.
    const lines = await tiles.nth(2).evaluate((el) => ['.tile-name', '.tile-sub'].map((c) => {
      const part = el.querySelector(c);
      return Math.round(part.getBoundingClientRect().height / parseFloat(getComputedStyle(part).lineHeight));
    }));
    expect(lines).toEqual([3, 2]);
    await expect(tiles.first()).toHaveAttribute('title', `${LONG} — ${LONG}`);
    await expect(tiles.nth(1)).toHaveAttribute('title', 'Post');

    await page.locator('#btnSettings').tap();
    await page.locator('#wxQuery').fill('Llan');
    await page.locator('#btnWxSearch').tap();
    await expect(page.locator('.wx-hit')).toHaveCount(1);
    expect((await box(page.locator('.wx-hit'))).right).toBeLessThanOrEqual((await box(page.locator('#modalBody'))).right);
    expect(await overflowing(page.locator('.wx-hit'))).toEqual([]);
    await page.locator('#btnClose').tap();

    await page.keyboard.press('m');
    await expect(page.locator('#deskspace')).toBeVisible();
    // Labels take two lines at most, reaching at most 8 px past their icon's
    // sides; "Einstellungen" stays one line, the long name is cut.
    const labels = await page.locator('.deskicon').evaluateAll((els) => els.map((el) => {
      const [icon, label] = [el.getBoundingClientRect(), el.querySelector('.di-label').getBoundingClientRect()];
      return label.left >= icon.left - 8 && label.right <= icon.right + 8 && label.height < 2.5 * 11.5 * 1.5;
    }));
    expect(labels).toEqual(Array(6).fill(true));
    const lineHeight = (name) => page.locator(`.deskicon[data-name="${name}"] .di-label`).evaluate((el) => el.getBoundingClientRect().height);
    expect(await lineHeight('Einstellungen')).toBeLessThan(await lineHeight(LONG));
    expect(await lineHeight('Einstellungen')).toBe(await lineHeight('Post'));
    expect(await sizes(page.locator('.di-glyph'))).toEqual(Array(6).fill([34, 34]));
    await expect(page.locator('.deskicon[data-app="long"]')).toHaveAttribute('title', new RegExp(`^${LONG}`));
    await page.locator('#btnStart').tap();
    const menu = await box(page.locator('#startmenu'));
    expect(menu.right).toBeLessThanOrEqual(PHONE.width);
    expect(await overflowing(page.locator('#startmenu'))).toEqual([]);
    await expect(page.locator('#startmenu .sm-item[data-app="long"]')).toHaveAttribute('title', LONG);
    await page.keyboard.press('Escape');
    await page.locator('#btnAbout').tap();
    expect(await overflowing(page.locator('.dwin[data-win="about"] .win-body'))).toEqual([]);
  });
});

test('a wide screen: long names shorten in the start menu; the menu bar strip scrolls with the wheel', async ({ page }) => {
  const apps = [at('long', { name: LONG }), ...several(12)];
  await openShell(page, apps, { mode: 'desktop' }, WIDE);
  await page.locator('#btnStart').click();
  expect((await box(page.locator('#startmenu'))).width).toBeLessThanOrEqual(320);
  expect(await sizes(page.locator('.di-glyph'))).toEqual(Array(16).fill([34, 34]));
  await page.keyboard.press('Escape');

  await page.setViewportSize({ width: 800, height: 600 });
  const strip = page.locator('#mbApps');
  expect(await strip.evaluate((el) => el.scrollWidth > el.clientWidth)).toBe(true);
  const stripBox = await box(strip);
  await page.mouse.move(stripBox.left + 40, stripBox.top + stripBox.height / 2);
  await page.mouse.wheel(0, 300);
  await expect.poll(() => strip.evaluate((el) => el.scrollLeft)).toBeGreaterThan(0);
  await page.mouse.wheel(0, 100_000);
  await expect.poll(() => strip.evaluate((el) => el.scrollLeft + el.clientWidth)).toBe(await strip.evaluate((el) => el.scrollWidth));
});

test.describe('windows and the icon columns', () => {
  // [screen, apps, icon columns]
  const cases = [[WIDE, 2, 1], [WIDE, 12, 2], [{ width: 768, height: 600 }, 5, 2]];
  for (const [viewport, count, columns] of cases) {
    test(`${viewport.width}x${viewport.height} with ${count} apps: the first windows cover no icon`, async ({ page }) => {
      // Names of one line wider than an icon, so that their labels reach past it.
      const named = several(count).map((a, i) => ({ ...a, name: `Mediathek ${String(i + 1).padStart(2, '0')}` }));
      await openShell(page, named, { mode: 'desktop' }, viewport);
      const icons = await page.locator('.deskicon').evaluateAll((els) => els.map((el) => {
        const r = el.getBoundingClientRect();
        return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
      }));
      expect(new Set(icons.map((i) => i.left)).size).toBe(columns);
      // Labels reaching past their icons never meet those of the next column.
      const labelBoxes = await page.locator('.di-label').evaluateAll((els) => els.map((el) => el.getBoundingClientRect()));
      const meeting = labelBoxes.filter((a, i) => labelBoxes.some((b, j) => j !== i
        && a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom));
      expect(meeting).toEqual([]);
      await page.keyboard.press('s');
      await page.locator('.deskicon[data-open="programme"]').dblclick();
      const windows = page.locator('#windows .dwin');
      await expect(windows).toHaveCount(3);
      const lastColumn = Math.max(...icons.map((i) => i.right));
      const boxes = await windows.evaluateAll((els) => els.map((el) => [el.offsetLeft, el.getBoundingClientRect().left]));
      // The cascade: 26 px apart, from 124 px or 22 px right of the last column.
      const layerLeft = (await box(page.locator('#windows'))).left;
      expect(boxes[0][0]).toBe(Math.max(124, Math.round(lastColumn - layerLeft) + 22));
      expect(boxes.map(([left]) => left - boxes[0][0])).toEqual([0, 26, 52]);
      for (const [, left] of boxes) expect(left).toBeGreaterThanOrEqual(lastColumn);
    });
  }
});

test('a window dragged fast onto the taskbar reaches the bottom and right limits', async ({ page }) => {
  await openShell(page, several(2), { mode: 'desktop' }, WIDE);
  const system = page.locator('#windows .dwin[data-win="system"]');
  const layer = await box(page.locator('#windows'));
  const limit = [layer.width - 320, layer.height - 26];
  const taskbar = await box(page.locator('#taskbar'));
  const cdp = await page.context().newCDPSession(page);
  // Each way ends with the pointer on the taskbar; some pass over it on the
  // way; the last lets go on the taskbar without a move there first, as when
  // the browser drops or merges the last moves.
  const ways = [
    [[[1279, 799, 1]]],
    [[[1279, 799, 2]]],
    [[[900, 790, 2], [1270, taskbar.top + 5, 1]]],
    [[[600, taskbar.bottom - 2, 1], [1279, taskbar.top + 2, 3]]],
    [[[900, 600, 2]], [1279, taskbar.top + 4]],
  ];
  for (const [i, [moves, release]] of ways.entries()) {
    // Back to the start of the cascade, then grab the title bar.
    await system.evaluate((el) => { el.style.left = '124px'; el.style.top = '18px'; });
    const bar = await box(system.locator('.win-bar'));
    await page.mouse.move(bar.left + 40, bar.top + bar.height / 2);
    await page.mouse.down();
    await expect(system).toHaveAttribute('data-drag', '1');
    for (const [x, y, steps] of moves) await page.mouse.move(x, y, { steps });
    if (release) {
      await cdp.send('Input.dispatchMouseEvent', { type: 'mouseReleased', x: release[0], y: release[1], button: 'left', clickCount: 1 });
    } else {
      await page.mouse.up();
    }
    await expect(system).not.toHaveAttribute('data-drag', /./);
    expect(await system.evaluate((el) => [parseFloat(el.style.left), parseFloat(el.style.top)]), `way ${i}`).toEqual(limit);
  }
});
