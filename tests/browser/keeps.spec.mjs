// Nothing a user typed or chose is lost: two tabs writing the app list and the
// settings, unsaved rows against keys and clicks, settings the server did not
// take, a server that fails, a tenth app, logout per sign-in mode, the bar's
// demo page with a key, and error texts that name their field.
import { test, expect, startDesk, startAppServer, skipBoot, app } from './support.mjs';

let appHost;
test.beforeAll(async () => { appHost = await startAppServer(); });
test.afterAll(async () => { await appHost?.close(); });

const at = (id, fields = {}) => app(id, { url: `${appHost.url}/${id}/`, glyph: 'cloud', ...fields });
const rows = (page) => page.locator('#appList details.approw');
const field = (page, row, name) => rows(page).nth(row).locator(`[data-f="${name}"]`);
const message = (page) => page.locator('#appMsg');

async function openShell(page, desk) {
  await skipBoot(page);
  await page.goto(desk.url + '/');
  await expect(page.locator('#desktop')).toBeVisible();
}
async function openAppsDialog(page) {
  await page.locator('#tiles .tile-add').click();
  await expect(page.locator('#modalTitle')).toHaveText('programme verwalten');
}
async function addRow(page, id, url = `${appHost.url}/${id}/`) {
  await page.locator('#btnAdd').click();
  const last = (await rows(page).count()) - 1;
  await field(page, last, 'id').fill(id);
  await field(page, last, 'url').fill(url);
  return last;
}
const storedIds = (desk) => desk.storeFile().apps.map((a) => a.id);
const storedSettings = (desk) => desk.storeFile().users?.local?.settings ?? {};
// Addresses the page opened in new tabs (window.open is recorded, not followed).
function recordOpens(page) {
  return page.addInitScript(() => {
    window.__opened = [];
    window.open = (url) => { window.__opened.push(String(url)); return null; };
  });
}
const opened = (page) => page.evaluate(() => window.__opened);

test('two tabs adding apps: the later save sees the other\'s row and keeps its own', async ({ page, context }) => {
  page.allowConsoleErrors(/status of 412/);  // the refused save
  const desk = await startDesk({ store: { apps: [at('solvar', { key: '1' })] } });
  try {
    const b = await context.newPage();
    await openShell(b, desk);
    await openAppsDialog(b);
    await addRow(b, 'notes');

    const a = await context.newPage();
    await openShell(a, desk);
    await openAppsDialog(a);
    await addRow(a, 'papyrin');
    await a.locator('#btnSaveApps').click();
    await expect(message(a)).toHaveText('2 gespeichert.');
    expect(storedIds(desk)).toEqual(['solvar', 'papyrin']);

    await b.locator('#btnSaveApps').click();
    await expect(message(b)).toHaveAttribute('data-kind', 'conflict');
    await expect(message(b)).toContainText('anderswo geändert');
    expect(storedIds(desk)).toEqual(['solvar', 'papyrin']);
    // The current list, with the row typed here, still as typed.
    await expect(rows(b)).toHaveCount(3);
    await expect(field(b, 1, 'id')).toHaveValue('papyrin');
    await expect(field(b, 2, 'id')).toHaveValue('notes');
    await expect(b.locator('#tiles .tile-name')).toHaveText(['solvar', 'PAPYRIN']);

    await b.locator('#btnSaveApps').click();
    await expect(message(b)).toHaveText('3 gespeichert.');
    expect(storedIds(desk)).toEqual(['solvar', 'papyrin', 'notes']);
    await expect(b.locator('#tiles .tile-name')).toHaveText(['solvar', 'PAPYRIN', 'NOTES']);
  } finally {
    await desk.stop();
  }
});

test('two tabs changing settings: different keys both stay, the same key goes to the later write', async ({ page, context }) => {
  page.allowConsoleErrors(/status of 412/);  // the write that meets the other tab's
  const desk = await startDesk({ store: { apps: [], users: { local: { settings: { phosphor: 'amber', scanlines: 'on' } } } } });
  const choose = async (page, seg, value) => {
    await page.keyboard.press('s');
    await page.locator(`.seg[data-seg="${seg}"] button[data-v="${value}"]`).click();
    await page.keyboard.press('Escape');
  };
  try {
    const b = await context.newPage();  // opened first, with the amber record
    await openShell(b, desk);
    const a = await context.newPage();
    await openShell(a, desk);

    await choose(a, 'phosphor', 'green');
    await expect.poll(() => storedSettings(desk).phosphor).toBe('green');
    await choose(b, 'scanlines', 'off');
    await expect.poll(() => storedSettings(desk).scanlines).toBe('off');
    expect(storedSettings(desk)).toMatchObject({ phosphor: 'green', scanlines: 'off' });
    // The tab that wrote last now shows what the server holds.
    await expect(b.locator('html')).toHaveAttribute('data-phosphor', 'green');

    await choose(b, 'phosphor', 'ice');
    await expect.poll(() => storedSettings(desk).phosphor).toBe('ice');
    await choose(a, 'phosphor', 'amber');
    await expect.poll(() => storedSettings(desk).phosphor).toBe('amber');
    expect(storedSettings(desk)).toMatchObject({ phosphor: 'amber', scanlines: 'off' });
  } finally {
    await desk.stop();
  }
});

test.describe('unsaved rows against keys and clicks', () => {
  let desk;
  test.beforeAll(async () => { desk = await startDesk({ store: { apps: [at('solvar', { key: '1' })] } }); });
  test.afterAll(async () => { await desk?.stop(); });

  test('keys that would replace, hide or leave the dialog do nothing; Escape and the backdrop keep the row', async ({ page }) => {
    await recordOpens(page);
    await openShell(page, desk);
    await openAppsDialog(page);
    await addRow(page, 'notes');
    await page.locator('#btnAdd').focus();
    for (const key of ['s', 'm', '?', '1']) {
      await page.keyboard.press(key);
      await expect(page.locator('#modalTitle'), key).toHaveText('programme verwalten');
    }
    await expect(page.locator('html')).toHaveAttribute('data-mode', 'terminal');
    expect(await opened(page)).toEqual([]);
    await expect(field(page, 1, 'id')).toHaveValue('notes');

    // Escape in a field closes the dialog; the row waits as a draft.
    await field(page, 1, 'url').press('Escape');
    await expect(page.locator('#modal')).toBeHidden();
    await openAppsDialog(page);
    await expect(message(page)).toHaveText('Entwurf: noch nicht gespeichert.');
    await expect(field(page, 1, 'id')).toHaveValue('notes');
    await expect(field(page, 1, 'url')).toHaveValue(`${appHost.url}/notes/`);
    // So does a click on the backdrop.
    await page.locator('#modal').click({ position: { x: 4, y: 4 } });
    await expect(page.locator('#modal')).toBeHidden();
    await openAppsDialog(page);
    await expect(field(page, 1, 'id')).toHaveValue('notes');

    // Dropped, the dialog holds no edits and the keys work again.
    await page.locator('#btnDropApps').click();
    await expect(rows(page)).toHaveCount(1);
    await expect(page.locator('#btnDropApps')).toBeHidden();
    await page.locator('#btnAdd').focus();
    await page.keyboard.press('1');
    expect(await opened(page)).toEqual([`${appHost.url}/solvar/`]);
    await page.keyboard.press('s');
    await expect(page.locator('#modalTitle')).toHaveText('einstellungen');
  });

  test('the view switch leaves no dialog of the other view floating', async ({ page }) => {
    await openShell(page, desk);
    await page.keyboard.press('?');
    await expect(page.locator('#modal')).toBeVisible();
    await page.locator('#btnClose').focus();
    await page.keyboard.press('m');
    await expect(page.locator('html')).toHaveAttribute('data-mode', 'desktop');
    await expect(page.locator('#modal')).toBeHidden();
    // Clicks reach the desktop: the icon under the pointer is selected.
    await page.locator('.deskicon[data-app="solvar"]').click();
    await expect(page.locator('.deskicon[data-app="solvar"]')).toHaveAttribute('data-sel', '1');

    // An app window with edits holds the desktop view too.
    await page.locator('.deskicon[data-open="programme"]').dblclick();
    await page.locator('#windows [data-act="apps"]').click();
    await addRow(page, 'notes');
    await page.locator('#btnAdd').focus();
    await page.keyboard.press('m');
    await expect(page.locator('html')).toHaveAttribute('data-mode', 'desktop');
    await expect(field(page, 1, 'id')).toHaveValue('notes');
    // Closing its window keeps the draft for the next opening.
    await page.locator('.dwin', { has: page.locator('#appList') }).locator('[data-act="close"]').click();
    await page.locator('#windows [data-act="apps"]').click();
    await expect(field(page, 1, 'id')).toHaveValue('notes');
    await page.locator('#btnDropApps').click();
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    await page.keyboard.press('m');
    await expect(page.locator('html')).toHaveAttribute('data-mode', 'terminal');
  });
});

test('a settings change the server did not take is shown and sent again once it is back', async ({ page, context }) => {
  const desk = await startDesk({ store: { apps: [] } });
  page.allowConsoleErrors(/net::ERR_INTERNET_DISCONNECTED/);
  try {
    await openShell(page, desk);
    await context.setOffline(true);
    await page.keyboard.press('s');
    await page.locator('.seg[data-seg="phosphor"] button[data-v="ice"]').click();
    const note = page.locator('#syncNote');
    await expect(note).toBeVisible();
    await expect(note).toContainText('Einstellungen nicht gespeichert');
    await expect(note).toContainText('Server nicht erreichbar');
    await expect(page.locator('html')).toHaveAttribute('data-phosphor', 'ice');
    expect(storedSettings(desk).phosphor).toBeUndefined();
    // Tried again with growing pauses, and at once when the browser is online again.
    await context.setOffline(false);
    await expect(note).toBeHidden({ timeout: 20_000 });
    expect(storedSettings(desk).phosphor).toBe('ice');
  } finally {
    await desk.stop();
  }
});

test.describe('a server that fails is not a missing sign-in', () => {
  let desk;
  test.beforeAll(async () => { desk = await startDesk({ store: { apps: [at('solvar')] } }); });
  test.afterAll(async () => { await desk?.stop(); });

  const cases = [
    ['500', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"Speicher defekt"}' }),
      'Speicher defekt'],
    ['no answer', (route) => route.abort('connectionrefused'), 'Server nicht erreichbar'],
  ];
  for (const [name, fail, reason] of cases) {
    test(name, async ({ page }) => {
      page.allowConsoleErrors(/Failed to load resource/);
      await page.route('**/api/me', fail);
      await skipBoot(page);
      await page.goto(desk.url + '/');
      await expect(page.locator('#unreach')).toBeVisible();
      await expect(page.locator('#login')).toBeHidden();
      await expect(page.locator('#unreachLog')).toContainText('Server nicht erreichbar');
      await expect(page.locator('#unreachNote')).toContainText(reason);
      await expect(page.locator('#unreachNote')).toContainText(/neuer versuch in \d+ s\./);
      await page.unroute('**/api/me');
      await page.locator('#btnRetry').click();
      await expect(page.locator('#desktop')).toBeVisible();
      await expect(page.locator('#unreach')).toBeHidden();
      await expect(page.locator('#tiles .tile-name')).toHaveText(['solvar']);
    });
  }

  test('it tries again by itself', async ({ page }) => {
    page.allowConsoleErrors(/Failed to load resource/);
    let failures = 1;
    await page.route('**/api/me', (route) => (failures-- > 0 ? route.fulfill({ status: 503, body: '' }) : route.continue()));
    await skipBoot(page);
    await page.goto(desk.url + '/');
    await expect(page.locator('#unreachNote')).toContainText('503');
    await expect(page.locator('#desktop')).toBeVisible({ timeout: 15_000 });
  });
});

test('the tenth app is offered a free key and saved', async ({ page }) => {
  const nine = Array.from({ length: 9 }, (_, i) => at(`app${i + 1}`, { key: String(i + 1) }));
  const desk = await startDesk({ store: { apps: nine } });
  try {
    await openShell(page, desk);
    await openAppsDialog(page);
    await addRow(page, 'zehn');
    await expect(field(page, 9, 'key')).toHaveValue('0');
    await page.locator('#btnSaveApps').click();
    await expect(message(page)).toHaveText('10 gespeichert.');
    await addRow(page, 'elf');
    await expect(field(page, 10, 'key')).toHaveValue('');  // no digit left: none
    await page.locator('#btnSaveApps').click();
    await expect(message(page)).toHaveText('11 gespeichert.');
    expect(desk.storeFile().apps.slice(9).map((a) => [a.id, a.key ?? ''])).toEqual([['zehn', '0'], ['elf', '']]);
  } finally {
    await desk.stop();
  }
});

test.describe('logout where it ends something', () => {
  const modes = [
    ['no sign-in', () => ({}), null],
    ['proxy without a sign-out address', () => ({ TRELLIOS_PROXY_AUTH: 'true' }), null],
    ['proxy with its sign-out address', () => ({ TRELLIOS_PROXY_AUTH: 'true', TRELLIOS_LOGOUT_URL: `${appHost.url}/abmelden` }),
      '/abmelden'],
  ];
  for (const [name, env, leadsTo] of modes) {
    test(name, async ({ page }) => {
      const desk = await startDesk({ env, store: { apps: [], users: { local: { settings: { mode: 'desktop' } } } } });
      try {
        await openShell(page, desk);
        await expect(page.locator('#btnLogout')).toBeVisible({ visible: !!leadsTo });
        await page.locator('#btnStart').click();
        const entry = page.locator('#startmenu .sm-item[data-logout]');
        await expect(entry).toHaveCount(leadsTo ? 1 : 0);
        if (!leadsTo) return;
        await expect(entry).toHaveText('\u23fb Abmelden');
        await entry.click();
        await page.waitForURL(`${appHost.url}${leadsTo}`);
      } finally {
        await desk.stop();
      }
    });
  }

  test('the menu bar\'s button leads to the proxy\'s address too', async ({ page }) => {
    const desk = await startDesk({ env: () => ({ TRELLIOS_PROXY_AUTH: 'true', TRELLIOS_LOGOUT_URL: `${appHost.url}/abmelden` }) });
    try {
      await openShell(page, desk);
      await page.locator('#btnLogout').click();
      await page.waitForURL(`${appHost.url}/abmelden`);
    } finally {
      await desk.stop();
    }
  });
});

test('the bar\'s demo page says why the bar is empty when the server wants a key', async ({ page }) => {
  const desk = await startDesk({ env: () => ({ TRELLIOS_APPS_KEY: 'geheim' }), store: { apps: [at('papyrin')] } });
  page.allowConsoleErrors(/status of 401/);
  try {
    await page.goto(desk.url + '/trellibar/demo.html');
    await expect(page.locator('#barNote')).toBeVisible();
    await expect(page.locator('#barNote')).toContainText('TRELLIOS_APPS_KEY');
    await expect(page.locator('#barNote')).toContainText('data-key');
    await expect(page.locator('trelli-bar .app')).toHaveCount(0);
  } finally {
    await desk.stop();
  }
  // Without a key the bar shows the list, and no note.
  const open = await startDesk({ store: { apps: [at('papyrin', { name: 'Papyrin' })] } });
  try {
    await page.goto(open.url + '/trellibar/demo.html');
    await expect(page.locator('trelli-bar .app[aria-current="page"]')).toHaveText('Papyrin');
    await expect(page.locator('#barNote')).toBeHidden();
  } finally {
    await open.stop();
  }
});

test.describe('errors name their field and speak German', () => {
  let desk;
  test.beforeAll(async () => { desk = await startDesk({ store: { apps: [at('solvar')] } }); });
  test.afterAll(async () => { await desk?.stop(); });

  const cases = [
    ['empty id', '', 'http://127.0.0.1:1/x/', 'App 2: Kennung fehlt', 'id'],
    ['id with a blank', 'mit blank', 'http://127.0.0.1:1/', 'App 2: Kennung muss klein geschrieben sein', 'id'],
    ['address without scheme', 'neu', 'neu.example', 'App "neu": Adresse muss mit http:// oder https:// beginnen', 'url'],
    ['duplicate id', 'Solvar', 'http://127.0.0.1:1/', 'Kennung "solvar" kommt doppelt vor', 'id'],
  ];
  for (const [name, id, url, text, marked] of cases) {
    test(name, async ({ page }) => {
      page.allowConsoleErrors(/status of 400/);
      await openShell(page, desk);
      await openAppsDialog(page);
      await addRow(page, id, url);
      await page.locator('#btnSaveApps').click();
      await expect(message(page)).toContainText(text);
      await expect(message(page)).toHaveAttribute('data-kind', 'err');
      await expect(field(page, 1, marked)).toHaveAttribute('aria-invalid', 'true');
      await expect(field(page, 1, marked)).toBeFocused();
      await expect(page.locator('[aria-invalid]')).toHaveCount(1);
      expect(storedIds(desk)).toEqual(['solvar']);
      // Typing in the field clears its mark.
      await field(page, 1, marked).press('End');
      await field(page, 1, marked).pressSequentially('x');
      await expect(page.locator('[aria-invalid]')).toHaveCount(0);
    });
  }

  test('a server that does not answer while saving', async ({ page }) => {
    page.allowConsoleErrors(/Failed to load resource/);
    await openShell(page, desk);
    await openAppsDialog(page);
    await addRow(page, 'neu');
    await page.route('**/api/apps', (route) => (route.request().method() === 'PUT' ? route.abort('connectionrefused') : route.continue()));
    await page.locator('#btnSaveApps').click();
    await expect(message(page)).toHaveText('Server nicht erreichbar');
    await expect(field(page, 1, 'id')).toHaveValue('neu');
  });
});
