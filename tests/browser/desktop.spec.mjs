// The desktop view against the real server: windows, taskbar, icons, start
// menu and the built-in windows, with a mouse and with a finger.
import { test, expect, startDesk, startAppServer, skipBoot, shellSettled, app } from './support.mjs';

let appHost;
let desk;
test.beforeAll(async () => {
  appHost = await startAppServer();
  desk = await startDesk({ store: { apps: [] } });
});
test.afterAll(async () => {
  await desk?.stop();
  await appHost?.close();
});

const APPS = () => [
  app('cloud', { name: 'Wolke', subtitle: 'Dateien', glyph: 'cloud', key: '1', url: `${appHost.url}/cloud/` }),
  app('notes', { name: 'Notizen', glyph: 'note', url: `${appHost.url}/notes/` }),
];

// Every test starts in the desktop view with the two apps.
test.beforeEach(async ({ page }) => {
  const put = (path, body) => fetch(desk.url + path, { method: 'PUT', body: JSON.stringify(body) });
  expect((await put('/api/apps', APPS())).status).toBe(200);
  expect((await put('/api/settings', { mode: 'desktop' })).status).toBe(204);
  await skipBoot(page);
});

async function openDesk(page, viewport = { width: 1280, height: 800 }) {
  await page.setViewportSize(viewport);
  await page.goto(desk.url + '/');
  await shellSettled(page);
  await expect(page.locator('#deskspace')).toBeVisible();
}
const windows = (page) => page.locator('#windows .dwin');
const win = (page, title) => page.locator('#windows .dwin', { has: page.locator(`.win-title:text-is("${title}")`) });
const geometry = (locator) => locator.evaluate((el) => [parseFloat(el.style.left), parseFloat(el.style.top), el.offsetWidth]);
const taskButtons = (page) => page.locator('#taskList .task-btn');
const startItem = (page, text) => page.locator('#startmenu .sm-item', { hasText: text });
async function fromStartMenu(page, text) {
  await page.locator('#btnStart').click();
  await startItem(page, text).click();
}

test('windows open in a cascade from the start column, within the right edge', async ({ page }) => {
  await openDesk(page);
  await expect(windows(page)).toHaveCount(1);  // the system window opened by itself
  await expect(win(page, 'system')).toHaveCount(1);
  await page.locator('.deskicon[data-name="Programme"]').dblclick();
  await page.keyboard.press('s');
  await fromStartMenu(page, 'Über TrelliOS');
  expect(await Promise.all(['system', 'programme', 'einstellungen', 'über trellios'].map((t) => geometry(win(page, t)))))
    .toEqual([[124, 18, 320], [150, 42, 360], [176, 66, 420], [202, 90, 380]]);
  await expect(taskButtons(page)).toHaveText(['system', 'programme', 'einstellungen', 'über trellios']);

  // A narrower layer: the right limit holds the window back.
  await openDesk(page, { width: 560, height: 800 });
  await expect(windows(page)).toHaveCount(0);  // 620 px or less: nothing opens by itself
  await page.locator('.deskicon[data-name="Programme"]').dblclick();
  await page.keyboard.press('s');
  await page.locator('#btnApps').click();
  expect(await Promise.all(['programme', 'einstellungen', 'programme verwalten'].map((t) => geometry(win(page, t)))))
    .toEqual([[124, 18, 360], [132, 42, 420], [92, 66, 460]]);
});

test('the start column is 8 px on a layer of 420 px or less', async ({ page }) => {
  for (const [width, left] of [[420, 8], [421, 93]]) {
    await openDesk(page, { width, height: 700 });
    await fromStartMenu(page, 'System');
    expect((await geometry(win(page, 'system')))[0], `${width}`).toBe(left);
  }
});

test('widths: the asked width, at most the layer less 24 px, not below 200 px by that', async ({ page }) => {
  await openDesk(page, { width: 300, height: 700 });
  await fromStartMenu(page, 'Programme');
  await win(page, 'programme').locator('[data-settings]').click();
  expect((await geometry(win(page, 'programme verwalten')))[2]).toBe(276);
  await openDesk(page, { width: 200, height: 600 });
  await fromStartMenu(page, 'System');
  expect((await geometry(win(page, 'system')))[2]).toBe(200);
});

test('dragging by the title bar stops at the edges and leaves 26 px inside at the bottom', async ({ page }) => {
  await openDesk(page);
  const system = win(page, 'system');
  const layer = await page.locator('#windows').boundingBox();
  const bar = await system.locator('.win-bar').boundingBox();
  const grab = { x: bar.x + 40, y: bar.y + bar.height / 2 };
  await page.mouse.move(grab.x, grab.y);
  await page.mouse.down();
  await expect(system).toHaveAttribute('data-drag', '1');
  await page.mouse.move(grab.x + 100, grab.y + 50, { steps: 4 });
  expect((await geometry(system)).slice(0, 2)).toEqual([224, 68]);
  await page.mouse.move(1279, 799, { steps: 4 });
  expect((await geometry(system)).slice(0, 2)).toEqual([layer.width - 320, layer.height - 26]);
  await page.mouse.move(0, 0, { steps: 4 });
  expect((await geometry(system)).slice(0, 2)).toEqual([0, 0]);
  await page.mouse.up();
  await expect(system).not.toHaveAttribute('data-drag', /./);
  await page.mouse.move(600, 600);
  expect((await geometry(system)).slice(0, 2)).toEqual([0, 0]);

  // A press on a window button never drags.
  const before = await geometry(system);
  const minimise = await system.locator('[data-act="min"]').boundingBox();
  await page.mouse.move(minimise.x + 3, minimise.y + 3);
  await page.mouse.down();
  await page.mouse.move(minimise.x + 200, minimise.y + 150, { steps: 4 });
  await expect(system).not.toHaveAttribute('data-drag', /./);
  await page.mouse.up();
  expect(await geometry(system)).toEqual(before);
});

test('Escape closes the top visible window, skips minimised ones, and first closes an open start menu', async ({ page }) => {
  await openDesk(page);
  await fromStartMenu(page, 'Programme');
  await page.keyboard.press('s');
  await win(page, 'einstellungen').locator('[data-act="min"]').click();
  await expect(win(page, 'einstellungen')).toBeHidden();

  await page.locator('#btnStart').click();
  await expect(page.locator('#startmenu')).toHaveAttribute('data-open', '1');
  await expect(page.locator('#btnStart')).toHaveAttribute('aria-expanded', 'true');
  await page.keyboard.press('Escape');
  await expect(page.locator('#startmenu')).toHaveAttribute('data-open', '0');
  await expect(page.locator('#btnStart')).toHaveAttribute('aria-expanded', 'false');
  await expect(windows(page)).toHaveCount(3);

  await page.keyboard.press('Escape');
  await expect(taskButtons(page)).toHaveText(['system', 'einstellungen']);
  await page.keyboard.press('Escape');
  await expect(taskButtons(page)).toHaveText(['einstellungen']);
  await page.keyboard.press('Escape');  // only a minimised window is left
  await expect(taskButtons(page)).toHaveText(['einstellungen']);
});

test('the taskbar: a click minimises the active window, restores a minimised one, focuses another', async ({ page }) => {
  await openDesk(page);
  await fromStartMenu(page, 'Programme');
  const active = () => taskButtons(page).evaluateAll((els) => els.map((e) => e.dataset.active));
  expect(await active()).toEqual(['0', '1']);
  await taskButtons(page).nth(1).click();
  await expect(win(page, 'programme')).toBeHidden();
  expect(await active()).toEqual(['0', '0']);
  await taskButtons(page).nth(1).click();
  await expect(win(page, 'programme')).toBeVisible();
  await expect(win(page, 'programme')).toHaveAttribute('data-focus', '1');
  expect(await active()).toEqual(['0', '1']);
  await taskButtons(page).nth(0).click();
  await expect(win(page, 'system')).toHaveAttribute('data-focus', '1');
  await expect(win(page, 'programme')).toHaveAttribute('data-focus', '0');
  expect(await active()).toEqual(['1', '0']);
  // A press on a window focuses it (on the part of it that the system window leaves free).
  await win(page, 'programme').locator('.win-bar').click({ position: { x: 300, y: 5 } });
  expect(await active()).toEqual(['0', '1']);
});

test('opening an open or minimised window raises it and keeps what was typed', async ({ page }) => {
  await openDesk(page);
  await page.keyboard.press('s');
  await win(page, 'einstellungen').locator('#wxQuery').fill('Münster');
  await win(page, 'einstellungen').locator('[data-act="min"]').click();
  await page.locator('#btnSettings').click();
  await expect(win(page, 'einstellungen')).toBeVisible();
  await expect(win(page, 'einstellungen')).toHaveCount(1);
  await expect(win(page, 'einstellungen').locator('#wxQuery')).toHaveValue('Münster');
  await win(page, 'system').locator('.win-title').click();
  await expect(win(page, 'einstellungen')).toHaveAttribute('data-focus', '0');
  await page.locator('.deskicon[data-name="Einstellungen"]').dblclick();
  await expect(win(page, 'einstellungen')).toHaveAttribute('data-focus', '1');
  const z = await windows(page).evaluateAll((els) => els.map((e) => Number(e.style.zIndex)));
  expect(z[1]).toBeGreaterThan(z[0]);
  await expect(page.locator('#wxQuery')).toHaveCount(1);
});

test('after a hundred focus changes the windows stay under the start menu and the effect layers', async ({ page }) => {
  await openDesk(page);
  await fromStartMenu(page, 'Programme');
  for (let i = 0; i < 100; i++) await taskButtons(page).nth(i % 2).click();
  const z = await windows(page).evaluateAll((els) => els.map((e) => Number(e.style.zIndex)));
  expect(Math.max(...z)).toBeGreaterThan(100);
  // Move a window under the place where the start menu opens.
  const bar = await win(page, 'system').locator('.win-bar').boundingBox();
  await page.mouse.move(bar.x + 40, bar.y + 5);
  await page.mouse.down();
  await page.mouse.move(20, 500, { steps: 3 });
  await page.mouse.up();
  await page.locator('#btnStart').click();
  const item = await startItem(page, 'Einstellungen').boundingBox();
  const hit = await page.evaluate(([x, y]) => document.elementFromPoint(x, y).closest('#startmenu, .dwin')?.id || 'window',
    [item.x + item.width / 2, item.y + item.height / 2]);
  expect(hit).toBe('startmenu');
  // The windows' orders count only within their layer, which lies under the menu and the effects.
  const layer = await page.locator('#windows').evaluate((el) => [getComputedStyle(el).zIndex, getComputedStyle(el).isolation]);
  expect(Number(layer[0])).toBeLessThan(70);
  expect(layer[1]).toBe('isolate');
  expect(await page.locator('.scanlines').evaluate((el) => Number(getComputedStyle(el).zIndex))).toBe(90);
});

test('the system window opens by itself only above 620 px and follows the key figures', async ({ page }) => {
  await openDesk(page, { width: 620, height: 700 });
  await expect(windows(page)).toHaveCount(0);
  await openDesk(page, { width: 621, height: 700 });
  await expect(windows(page)).toHaveCount(1);
  const system = win(page, 'system');
  await expect(system.locator('.greet')).toContainText('jorv@trellios');
  await expect(system.locator('.statlist dt')).toHaveText(['apps', 'erreichbar', 'modus', 'röhre', 'version']);
  await expect(system.locator('.statlist dd').nth(1)).toHaveText('2/2');  // after the reachability pass
  await expect(system.locator('.statlist dd').nth(2)).toHaveText('desktop');
  // Switching to the terminal view closes every window.
  await page.keyboard.press('m');
  await expect(windows(page)).toHaveCount(0);
  await expect(taskButtons(page)).toHaveCount(0);
});

test('icons: a click selects, a double click or Enter or Space opens, the empty surface clears', async ({ page, context }) => {
  await openDesk(page);
  const icons = page.locator('#deskIcons .deskicon');
  await expect(icons.locator('.di-label')).toHaveText(['Wolke', 'Notizen', 'Programme', 'System', 'Einstellungen']);
  await expect(icons.first()).toHaveAttribute('title', 'Wolke \u2014 online');
  await expect(icons.nth(2)).not.toHaveAttribute('data-app', /./);

  const tabs = [];
  context.on('page', (p) => tabs.push(p));
  await icons.first().click();
  await expect(icons.first()).toHaveAttribute('data-sel', '1');
  await icons.nth(1).click();
  await expect(page.locator('#deskIcons .deskicon[data-sel="1"]')).toHaveCount(1);
  await expect(icons.nth(1)).toHaveAttribute('data-sel', '1');
  expect(tabs).toHaveLength(0);
  const opened = context.waitForEvent('page');
  await icons.first().dblclick();
  const tab = await opened;
  await tab.waitForLoadState('domcontentloaded');
  expect(tab.url()).toBe(`${appHost.url}/cloud/`);

  await page.locator('#deskIcons').click({ position: { x: 1000, y: 600 } });
  await expect(page.locator('#deskIcons .deskicon[data-sel="1"]')).toHaveCount(0);

  await win(page, 'system').locator('[data-act="close"]').click();
  await icons.nth(2).focus();
  await page.keyboard.press('Enter');
  await expect(win(page, 'programme')).toBeVisible();
  await win(page, 'programme').locator('[data-act="close"]').click();
  await icons.nth(3).focus();
  await page.keyboard.press(' ');
  await expect(win(page, 'system')).toBeVisible();
  expect(await page.locator('#deskIcons').evaluate((el) => el.scrollTop)).toBe(0);
});

test('the program window launches apps and leads to the app management', async ({ page, context }) => {
  await openDesk(page);
  await fromStartMenu(page, 'Programme');
  const list = win(page, 'programme').locator('.applist button');
  await expect(list).toHaveText(['WolkeDateien', 'Notizen', 'programme verwalten \u2026']);
  const opened = context.waitForEvent('page');
  await list.nth(1).click();
  const tab = await opened;
  await tab.waitForLoadState('domcontentloaded');
  expect(tab.url()).toBe(`${appHost.url}/notes/`);
});

test('icons and the start menu follow a saved app list at once; the program window keeps its list', async ({ page }) => {
  await openDesk(page);
  await fromStartMenu(page, 'Programme');
  await win(page, 'programme').locator('[data-settings]').click();
  const editor = win(page, 'programme verwalten');
  await editor.locator('details.approw').first().locator('summary').click();
  await editor.locator('[data-del="0"]').click();
  await editor.locator('#btnSaveApps').click();
  await expect(editor.locator('#appMsg')).toHaveText('1 gespeichert.');
  await expect(page.locator('#deskIcons .di-label')).toHaveText(['Notizen', 'Programme', 'System', 'Einstellungen']);
  await page.locator('#btnStart').click();
  await expect(page.locator('#startmenu .sm-item[data-app]')).toHaveText(['Notizen']);
  await page.keyboard.press('Escape');
  await expect(win(page, 'programme').locator('[data-launch]')).toHaveCount(2);
  await win(page, 'programme').locator('[data-act="close"]').click();
  await fromStartMenu(page, 'Programme');
  await expect(win(page, 'programme').locator('[data-launch]')).toHaveCount(1);
});

test('the start menu: fixed entries, closed by any click elsewhere, switches to the terminal view', async ({ page }) => {
  await openDesk(page);
  const menu = page.locator('#startmenu');
  await page.locator('#btnStart').click();
  await expect(menu.locator('.sm-head')).toHaveText('starten');
  // Without sign-in there is nothing to log out of (the logout tests offer it).
  await expect(menu.locator('.sm-item')).toHaveText(['Wolke', 'Notizen', 'Programme', 'System', 'Einstellungen',
    'Über TrelliOS', '\u21a9 Terminal-Modus']);
  await expect(menu.locator('.sm-sep')).toHaveCount(2);
  await menu.locator('.sm-head').click();  // inside the menu, on no entry
  await expect(menu).toHaveAttribute('data-open', '0');
  await page.locator('#btnStart').click();
  await page.locator('#btnStart').click();  // the start button stays free and closes it again
  await expect(menu).toHaveAttribute('data-open', '0');
  await page.locator('#btnStart').click();
  await page.locator('#deskIcons').click({ position: { x: 900, y: 300 } });
  await expect(menu).toHaveAttribute('data-open', '0');
  await fromStartMenu(page, 'Terminal-Modus');
  await expect(page.locator('html')).toHaveAttribute('data-mode', 'terminal');
  await expect(page.locator('#stage')).toBeVisible();
  await expect(menu).toHaveAttribute('data-open', '0');
});

test('the settings follow the view switch: a window in the desktop view, the modal in the terminal view', async ({ page }) => {
  await openDesk(page);
  await page.keyboard.press('s');
  await win(page, 'einstellungen').locator('.seg[data-seg="mode"] button[data-v="terminal"]').click();
  await expect(page.locator('#stage')).toBeVisible();
  await expect(page.locator('#modal')).toBeVisible();
  await expect(page.locator('#modalTitle')).toHaveText('einstellungen');
  await page.locator('#modalBody .seg[data-seg="mode"] button[data-v="desktop"]').click();
  await expect(page.locator('#modal')).toBeHidden();
  await expect(win(page, 'einstellungen')).toBeVisible();
  await expect(page.locator('#wxQuery')).toHaveCount(1);
});

test.describe('with a finger', () => {
  test.use({ hasTouch: true });

  test('one tap on an icon opens it', async ({ page, context }) => {
    await openDesk(page, { width: 390, height: 844 });
    await page.locator('.deskicon[data-name="System"]').tap();
    await expect(win(page, 'system')).toBeVisible();
    await win(page, 'system').locator('[data-act="close"]').tap();
    const opened = context.waitForEvent('page');
    await page.locator('.deskicon[data-name="Wolke"]').tap();
    const tab = await opened;
    await tab.waitForLoadState('domcontentloaded');
    expect(tab.url()).toBe(`${appHost.url}/cloud/`);
    expect(context.pages()).toHaveLength(2);  // one tab, not two
  });
});

test.describe('screenshots', () => {
  for (const [width, height] of [[1280, 800], [390, 844]]) {
    test(`several windows, a minimised one and the start menu at ${width}x${height}`, async ({ page }, info) => {
      await openDesk(page, { width, height });
      await page.locator('.deskicon').first().click();
      await fromStartMenu(page, 'Programme');
      await page.keyboard.press('s');
      await fromStartMenu(page, 'Über TrelliOS');
      await win(page, 'über trellios').locator('[data-act="min"]').click();
      const shot = async (name) => {
        const file = info.outputPath(`${name}-${width}x${height}.png`);
        await page.screenshot({ path: file });
        await info.attach(name, { path: file, contentType: 'image/png' });
      };
      await shot('desktop-windows');
      await page.locator('#btnStart').click();
      await shot('desktop-start-menu');
      console.log(`screenshots in ${info.outputDir}`);
    });
  }
});
