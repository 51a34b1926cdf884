// The app management dialog against the real server: the working copy, the
// server's refusals, and the desktop redrawn from the list the server kept.
import { test, expect, startDesk, startAppServer, skipBoot, app } from './support.mjs';

let appHost;
test.beforeAll(async () => { appHost = await startAppServer(); });
test.afterAll(async () => { await appHost?.close(); });

const at = (id, fields = {}) => app(id, { url: `${appHost.url}/${id}/`, glyph: 'cloud', ...fields });

async function openApps(page, desk) {
  await skipBoot(page);
  await page.goto(desk.url + '/');
  await expect(page.locator('#desktop')).toBeVisible();
  await page.locator('#tiles .tile-add').click();
  await expect(page.locator('#modalTitle')).toHaveText('programme verwalten');
}
const rows = (page) => page.locator('#appList details.approw');
const field = (page, row, name) => rows(page).nth(row).locator(`[data-f="${name}"]`);
const message = (page) => page.locator('#appMsg');

test('rows show the list; saving an empty list empties the desktop', async ({ page }) => {
  const desk = await startDesk({ store: { apps: [at('cloud', { name: 'Wolke', subtitle: 'Dateien', key: '1' }), at('notes', { glyph: 'seltsam' })] } });
  try {
    await openApps(page, desk);
    await expect(rows(page)).toHaveCount(2);
    await expect(rows(page).nth(0).locator('summary')).toHaveText(`Wolke${appHost.url}/cloud/`);
    await expect(rows(page).nth(0)).not.toHaveAttribute('open', '');
    await rows(page).nth(0).locator('summary').click();
    await expect(field(page, 0, 'id')).toHaveValue('cloud');
    await expect(field(page, 0, 'subtitle')).toHaveValue('Dateien');
    await expect(field(page, 0, 'glyph')).toHaveValue('cloud');
    const captions = await rows(page).nth(0).locator('.ae-field > span').allTextContents();
    expect(captions).toEqual(['Kennung', 'Name', 'Untertitel', 'Adresse', 'Symbol', 'Taste', 'Wer-bin-ich', 'Token-Schlüssel']);
    expect(await field(page, 0, 'glyph').locator('option').allTextContents())
      .toEqual(['cloud', 'note', 'box', 'chip', 'folder', 'gear', 'globe', 'disk']);
    // A glyph outside the eight marks no option.
    await expect(field(page, 1, 'glyph').locator('option[selected]')).toHaveCount(0);

    for (let i = 0; i < 2; i++) {
      if ((await rows(page).first().getAttribute('open')) === null) await rows(page).first().locator('summary').click();
      await rows(page).first().locator('[data-del]').click();
    }
    await expect(page.locator('#appList .apped-empty')).toHaveText('Noch keine App eingetragen.Mit \u201e+ neue app" die erste anlegen.');
    const sent = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith('/api/apps'));
    await page.locator('#btnSaveApps').click();
    expect((await sent).postData()).toBe('[]');
    await expect(message(page)).toHaveText('0 gespeichert.');
    await expect(page.locator('#modal')).toBeVisible();
    await expect(page.locator('#tiles a.tile')).toHaveCount(0);
    await expect(page.locator('#tiles .tile-add')).toHaveText('Noch keine App.Hier die erste anlegen.');
    await expect(page.locator('#mbApps .mb-app')).toHaveCount(0);
    await expect(page.locator('#statList dd').first()).toHaveText('0');
    expect(desk.storeFile().apps).toEqual([]);
  } finally {
    await desk.stop();
  }
});

test('a saved row comes back as the server kept it, and the desktop follows', async ({ page }) => {
  const desk = await startDesk({ store: { apps: [at('cloud', { name: 'Wolke', key: '1' })] } });
  try {
    await openApps(page, desk);
    await page.locator('#btnAdd').click();
    await expect(rows(page)).toHaveCount(2);
    await expect(rows(page).nth(1)).toHaveAttribute('open', '');
    await expect(rows(page).nth(1).locator('summary')).toHaveText('neue app');
    await expect(field(page, 1, 'key')).toHaveValue('2');
    await expect(field(page, 1, 'glyph')).toHaveValue('box');
    await field(page, 1, 'id').fill('  NEU ');
    await field(page, 1, 'url').fill(`${appHost.url}/neu/`);
    await field(page, 1, 'glyph').selectOption('globe');
    await field(page, 1, 'tokenKey').fill('neu.token');
    await page.locator('#btnSaveApps').click();
    await expect(message(page)).toHaveText('2 gespeichert.');
    await expect(message(page)).not.toHaveAttribute('data-kind', 'err');

    await expect(rows(page).nth(1).locator('summary')).toHaveText(`NEU${appHost.url}/neu/`);
    await rows(page).nth(1).locator('summary').click();
    await expect(field(page, 1, 'id')).toHaveValue('neu');
    await expect(page.locator('#tiles .tile-name')).toHaveText(['Wolke', 'NEU']);
    await expect(page.locator('#tiles .tile-key')).toHaveText(['[1]', '[2]']);
    await expect(page.locator('#mbApps .mb-app')).toHaveText(['Wolke', 'NEU']);
    await expect(page.locator('#statList dd').first()).toHaveText('2');
    await expect(page.locator('#tiles .tile-state').nth(1)).toHaveAttribute('data-app', 'neu');
    await expect(page.locator('#tiles .tile-state').nth(1)).toHaveText(/^online/);  // probed after the save
    expect(desk.storeFile().apps[1]).toMatchObject({ id: 'neu', name: 'NEU', glyph: 'globe', key: '2', tokenKey: 'neu.token' });

    // Deleting a row and saving takes the app off the desktop at once.
    await rows(page).nth(0).locator('summary').click();
    await rows(page).nth(0).locator('[data-del]').click();
    await page.locator('#btnSaveApps').click();
    await expect(message(page)).toHaveText('1 gespeichert.');
    await expect(page.locator('#tiles .tile-name')).toHaveText(['NEU']);
    await expect(page.locator('#mbApps .mb-app')).toHaveText(['NEU']);
    // The keyboard follows the new list.
    await page.keyboard.press('Escape');
    const tab = page.context().waitForEvent('page');
    await page.keyboard.press('2');
    const opened = await tab;
    await opened.waitForLoadState('domcontentloaded');
    expect(opened.url()).toBe(`${appHost.url}/neu/`);
  } finally {
    await desk.stop();
  }
});

test('a refused save shows the server\'s message in red and keeps every typed value', async ({ page }) => {
  page.allowConsoleErrors(/status of 400/);
  const full = Array.from({ length: 24 }, (_, i) => at(`app${i + 1}`));
  const desk = await startDesk({ store: { apps: full } });
  try {
    await openApps(page, desk);
    await page.locator('#btnAdd').click();
    await field(page, 24, 'id').fill('zuviel');
    await field(page, 24, 'name').fill('Zu viel');
    await field(page, 24, 'url').fill(`${appHost.url}/zuviel/`);
    await page.locator('#btnSaveApps').click();
    await expect(message(page)).toHaveText('höchstens 24 Apps');
    await expect(message(page)).toHaveAttribute('data-kind', 'err');
    expect(await message(page).evaluate((el) => getComputedStyle(el).color)).toBe('rgb(255, 122, 92)');
    await expect(field(page, 24, 'id')).toHaveValue('zuviel');
    await expect(field(page, 24, 'name')).toHaveValue('Zu viel');
    await expect(field(page, 24, 'url')).toHaveValue(`${appHost.url}/zuviel/`);
    await expect(page.locator('#tiles a.tile')).toHaveCount(24);
    expect(desk.storeFile().apps).toHaveLength(24);

    // Corrected by deleting a row, the list is taken.
    await rows(page).nth(0).locator('summary').click();
    await rows(page).nth(0).locator('[data-del]').click();
    await expect(field(page, 23, 'name')).toHaveValue('Zu viel');
    await page.locator('#btnSaveApps').click();
    await expect(message(page)).toHaveText('24 gespeichert.');
    await expect(message(page)).toHaveAttribute('data-kind', '');
    await expect(page.locator('#tiles .tile-name').last()).toHaveText('Zu viel');
  } finally {
    await desk.stop();
  }
});

// With TRELLIOS_ADMINS the desktop offers the app management only to those it
// names; the others see the list, and the count in the settings, and nothing to
// change it with.
test('the app management is offered only to administrators', async ({ page }) => {
  const desk = await startDesk({
    env: () => ({ TRELLIOS_USER_HEADER: 'X-Remote-User', TRELLIOS_ADMINS: 'ada' }),
    store: { apps: [at('cloud', { name: 'Wolke' })] },
  });
  try {
    for (const [user, admin] of [['carl', false], ['ada', true]]) {
      await page.unrouteAll();
      // The proxy's header, on the desktop's own requests only.
      await page.route(`${desk.url}/**`, (route) =>
        route.continue({ headers: { ...route.request().headers(), 'x-remote-user': user } }));
      await skipBoot(page);
      await page.goto(desk.url + '/');
      await expect(page.locator('#desktop')).toBeVisible();
      await expect(page.locator('#tiles a.tile')).toHaveCount(1);
      await expect(page.locator('#tiles .tile-add')).toHaveCount(admin ? 1 : 0);
      await page.locator('#btnSettings').click();
      await expect(page.locator('#btnApps')).toHaveCount(admin ? 1 : 0);
      if (!admin) await expect(page.locator('#modal')).toContainText('1 eingetragen \u2014 verwalten dürfen nur Verwalter');
      await page.keyboard.press('Escape');
    }
  } finally {
    await page.unrouteAll();
    await desk.stop();
  }
});
