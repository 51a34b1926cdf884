// The desktop page against the real server: boot sequence, shell, keyboard
// shortcuts, greeting, terminal view layout, glyphs and hand-written stores.
import { test, expect, startDesk, startAppServer, skipBoot, shellSettled, pauseClock, app } from './support.mjs';

let appHost;
test.beforeAll(async () => { appHost = await startAppServer(); });
test.afterAll(async () => { await appHost?.close(); });

const at = (id, fields = {}) => app(id, { url: `${appHost.url}/${id}/`, ...fields });
const bootText = (page) => page.locator('#bootLog').evaluate((el) => el.textContent);
const T0 = new Date('2026-03-14T12:00:00Z');

// The address of the next tab the context opens, once it has loaded.
async function nextTab(context) {
  const tab = await context.waitForEvent('page');
  await tab.waitForLoadState('domcontentloaded');
  return tab.url();
}

// Each describe block has a server of its own with the store it needs.
function withDesk(store, env) {
  const ctx = {};
  test.beforeAll(async () => { ctx.desk = await startDesk({ store: store(), env }); });
  test.afterAll(async () => { await ctx.desk?.stop(); });
  return ctx;
}

test.describe('boot sequence', () => {
  const ctx = withDesk(() => ({
    apps: [at('cloud', { name: 'Wolke', key: '1' }), at('a-very-long-app-identifier', { key: 'm' })],
  }));

  test('lines, order and delays, then the shell', async ({ page }) => {
    await pauseClock(page, T0);
    await page.goto(ctx.desk.url + '/');
    await expect(page.locator('#bootLog')).toHaveText(/TrelliOS/);
    await expect(page.locator('#boot')).toBeVisible();
    await expect(page.locator('#bootLog')).toHaveClass(/caret/);

    const expected = [
      'TrelliOS 0.7  \u2014  trellios',
      '',
      'prüfe speicher.............. 640K ok',
      'prüfe anmeldung............. jorv',
      'binde cloud ein............. [ ok ]',
      'binde a-very-long-app-identifier ein [ ok ]',
      '',
      'starte terminal-modus....... bereit.',
    ];
    // When each line appears (ms after the first) and when the sequence ends.
    const shownAt = [0, 90, 130, 250, 370, 510, 650, 710];
    const end = 630 + 140 * 2 + 420;
    let now = 0;
    for (let i = 0; i < expected.length; i++) {
      if (shownAt[i] > now) {
        await page.clock.runFor(shownAt[i] - 1 - now);
        expect(await bootText(page)).toBe(expected.slice(0, i).map((l) => l + '\n').join(''));
        await page.clock.runFor(1);
        now = shownAt[i];
      }
      expect(await bootText(page)).toBe(expected.slice(0, i + 1).map((l) => l + '\n').join(''));
    }
    await page.clock.runFor(end - 1 - now);
    await expect(page.locator('#boot')).toBeVisible();
    await expect(page.locator('#desktop')).toBeHidden();
    await page.clock.runFor(1);
    await expect(page.locator('#boot')).toBeHidden();
    await expect(page.locator('#desktop')).toBeVisible();
    expect(await page.evaluate(() => sessionStorage.getItem('trellios.booted'))).toBe('1');
  });

  test('skipped on reload in the same tab, played again in a new tab', async ({ page, context }) => {
    await page.goto(ctx.desk.url + '/');
    await page.keyboard.press('x');
    await expect(page.locator('#desktop')).toBeVisible();
    await page.reload();
    await expect(page.locator('#desktop')).toBeVisible();
    await expect(page.locator('#boot')).toBeHidden();
    expect(await bootText(page)).toBe('');

    const other = await context.newPage();
    await pauseClock(other, T0);
    await other.goto(ctx.desk.url + '/');
    await expect(other.locator('#boot')).toBeVisible();
    await expect(other.locator('#desktop')).toBeHidden();
  });

  test('a key ends the boot and launches nothing', async ({ page, context }) => {
    await pauseClock(page, T0);
    await page.goto(ctx.desk.url + '/');
    await expect(page.locator('#bootLog')).toHaveText(/TrelliOS/);
    const popups = [];
    context.on('page', (p) => popups.push(p));
    const opened = nextTab(context);
    await page.keyboard.press('1');  // the key of an app
    await expect(page.locator('#boot')).toBeHidden();
    await expect(page.locator('#desktop')).toBeVisible();
    await page.clock.runFor(2000);
    await page.keyboard.press('m');  // now the shell takes keys: the app with key "m" opens
    expect(await opened).toContain('/a-very-long-app-identifier/');
    expect(popups).toHaveLength(1);
    expect(page.url()).toBe(ctx.desk.url + '/');
    expect(await page.locator('html').getAttribute('data-mode')).toBe('terminal');
  });

  test('a click on the boot screen ends it', async ({ page }) => {
    await pauseClock(page, T0);
    await page.goto(ctx.desk.url + '/');
    await expect(page.locator('#bootLog')).toHaveText(/TrelliOS/);
    await page.locator('#boot').click();
    await expect(page.locator('#desktop')).toBeVisible();
  });
});

test.describe('an empty app list', () => {
  const ctx = withDesk(() => ({ apps: [], users: {} }));

  test('boots without app lines and shows zero figures and the two-line add tile', async ({ page }) => {
    await pauseClock(page, T0);
    await page.goto(ctx.desk.url + '/');
    await expect(page.locator('#bootLog')).toHaveText(/TrelliOS/);
    await page.clock.runFor(630 + 420);
    await expect(page.locator('#desktop')).toBeVisible();
    expect(await bootText(page)).not.toContain('binde');
    expect(await bootText(page)).toContain('starte terminal-modus');

    const figures = await page.locator('#statList').evaluate((dl) =>
      [...dl.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent]));
    expect(figures).toEqual([['apps', '0'], ['erreichbar', '0/0'], ['modus', 'terminal'], ['röhre', 'amber'], ['version', 'v0.7']]);
    await expect(page.locator('#tiles > *')).toHaveCount(1);
    const add = page.locator('#tiles .tile-add');
    await expect(add).toHaveText('Noch keine App.Hier die erste anlegen.');
    await expect(add.locator('br')).toHaveCount(1);
    await expect(page.locator('#mbApps > *')).toHaveCount(0);
  });
});

test.describe('shell and keyboard', () => {
  const ctx = withDesk(() => ({
    apps: [
      at('cloud', { name: 'Wolke', subtitle: 'Dateien', glyph: 'cloud', key: '1' }),
      at('notes', { name: 'Notizen', glyph: 'note' }),
    ],
  }));

  test.beforeEach(async ({ page }) => { await skipBoot(page); });

  test('menu bar, tiles and key figures come from the server', async ({ page }) => {
    await page.goto(ctx.desk.url + '/');
    await expect(page.locator('#desktop')).toBeVisible();
    await expect(page.locator('#mbUser')).toHaveText('jorv');
    await expect(page.locator('#btnLogout')).toBeHidden();  // no OpenID Connect
    await expect(page.locator('#mbAvatar')).toBeHidden();
    const buttons = page.locator('#mbApps .mb-app');
    await expect(buttons).toHaveText(['Wolke', 'Notizen']);
    await expect(buttons.first()).toHaveAttribute('title', `Wolke öffnen \u2014 ${appHost.url}/cloud/`);

    const tiles = page.locator('#tiles a.tile');
    await expect(tiles).toHaveCount(2);
    await expect(tiles.nth(0).locator('.tile-key')).toHaveText('[1]');
    await expect(tiles.nth(1).locator('.tile-key')).toHaveCount(0);
    await expect(tiles.nth(0).locator('.tile-sub')).toHaveText('Dateien');
    await expect(tiles.nth(1).locator('.tile-sub')).toHaveText('');
    await expect(tiles.nth(0)).toHaveAttribute('href', `${appHost.url}/cloud/`);
    await expect(tiles.nth(0)).toHaveAttribute('target', '_blank');
    await expect(tiles.nth(0)).toHaveAttribute('rel', 'noopener');
    const state = tiles.nth(0).locator('.tile-state');
    await expect(state).toHaveAttribute('data-app', 'cloud');
    await expect(state).toHaveAttribute('data-state', 'up');  // the app answers
    await expect(state).toHaveText('online');
    await expect(state.locator('i.led')).toHaveCount(1);
    await expect(page.locator('#tiles .tile-add')).toHaveText('+ app hinzufügen');
    await expect(page.locator('#statList dd').first()).toHaveText('2');
  });

  test('clock and date in German', async ({ page }) => {
    await pauseClock(page, new Date('2025-12-19T09:05:00Z'));
    await page.goto(ctx.desk.url + '/');
    await expect(page.locator('#clock')).toHaveText('09:05');
    await expect(page.locator('#sbRight')).toHaveText('Fr., 19.12.2025');
    await expect(page.locator('#taskDate')).toHaveText('Fr., 19.12.2025');
    await page.clock.runFor(15_000);
    await expect(page.locator('#clock')).toHaveText('09:05');
    await page.clock.runFor(45_000);
    await expect(page.locator('#clock')).toHaveText('09:06');
  });

  test('shortcuts: m switches the mode, s and ? open their panels, Escape closes, modifiers are ignored', async ({ page, context }) => {
    await page.goto(ctx.desk.url + '/');
    await expect(page.locator('#desktop')).toBeVisible();
    const html = page.locator('html');

    await page.keyboard.press('Control+m');
    await expect(html).toHaveAttribute('data-mode', 'terminal');
    await page.keyboard.press('m');
    await expect(html).toHaveAttribute('data-mode', 'desktop');
    await expect(page.locator('#stage')).toBeHidden();
    await expect(page.locator('#statusbar')).toBeHidden();
    await expect(page.locator('#deskspace')).toBeVisible();
    await expect(page.locator('#taskbar')).toBeVisible();
    await page.keyboard.press('M');
    await expect(html).toHaveAttribute('data-mode', 'terminal');
    await expect(page.locator('#stage')).toBeVisible();
    await expect(page.locator('#tiles a.tile')).toHaveCount(2);

    for (const [key, title] of [['s', 'einstellungen'], ['S', 'einstellungen'], ['?', 'über trellios']]) {
      await page.keyboard.press(key);
      await expect(page.locator('#modal')).toBeVisible();
      await expect(page.locator('#modalTitle')).toHaveText(title);
      await page.keyboard.press('Escape');
      await expect(page.locator('#modal')).toBeHidden();
    }

    // The buttons, the close button and the backdrop.
    await page.locator('#btnSettings').click();
    await expect(page.locator('#modalTitle')).toHaveText('einstellungen');
    await page.locator('#btnClose').click();
    await expect(page.locator('#modal')).toBeHidden();
    await page.locator('#btnAbout').click();
    await expect(page.locator('#modalTitle')).toHaveText('über trellios');
    await page.locator('.win-modal').click();
    await expect(page.locator('#modal')).toBeVisible();
    await page.locator('#modal').click({ position: { x: 5, y: 5 } });
    await expect(page.locator('#modal')).toBeHidden();

    // An app key launches its app in a new tab; the desktop stays.
    const popup = nextTab(context);
    await page.keyboard.press('1');
    expect(await popup).toBe(`${appHost.url}/cloud/`);
    expect(page.url()).toBe(ctx.desk.url + '/');
  });

  test('a plain click on a tile launches through the desktop, a menu bar button too', async ({ page, context }) => {
    await page.goto(ctx.desk.url + '/');
    let popup = nextTab(context);
    await page.locator('#tiles a.tile').nth(1).click();
    expect(await popup).toBe(`${appHost.url}/notes/`);
    popup = nextTab(context);
    await page.locator('#mbApps .mb-app').first().click();
    expect(await popup).toBe(`${appHost.url}/cloud/`);
    expect(page.url()).toBe(ctx.desk.url + '/');
  });

  test('with openIn "same" a tile replaces the desktop in this tab', async ({ page }) => {
    const put = await fetch(ctx.desk.url + '/api/settings', { method: 'PUT', body: JSON.stringify({ openIn: 'same' }) });
    expect(put.status).toBe(204);
    await page.goto(ctx.desk.url + '/');
    await expect(page.locator('#tiles a.tile').first()).toHaveAttribute('target', '_self');
    await page.locator('#tiles a.tile').first().click();
    await page.waitForURL(`${appHost.url}/cloud/`);
  });
});

test.describe('app keys that shadow the built-in shortcuts', () => {
  const ctx = withDesk(() => ({
    apps: [at('mail', { key: 'm' }), at('sync', { key: 's' }), at('help', { key: '?' }), at('upper', { key: 'M' })],
  }));

  test('each key launches its app instead', async ({ page, context }) => {
    await skipBoot(page);
    await page.goto(ctx.desk.url + '/');
    await expect(page.locator('#desktop')).toBeVisible();
    for (const [key, id] of [['m', 'mail'], ['s', 'sync'], ['?', 'help'], ['M', 'upper']]) {
      const popup = nextTab(context);
      await page.keyboard.press(key);
      expect(await popup).toBe(`${appHost.url}/${id}/`);
    }
    await expect(page.locator('html')).toHaveAttribute('data-mode', 'terminal');
    await expect(page.locator('#modal')).toBeHidden();
    // "S" has no app: it still opens the settings.
    await page.keyboard.press('S');
    await expect(page.locator('#modalTitle')).toHaveText('einstellungen');
  });
});

test.describe('greeting', () => {
  const ctx = withDesk(() => ({ apps: [] }));
  test.use({ timezoneId: 'UTC' });

  test('changes at 5, 11, 18 and 23 o\'clock', async ({ page }) => {
    await skipBoot(page);
    const cases = [
      ['04:59', 'Noch wach?'], ['05:00', 'Guten Morgen.'], ['10:59', 'Guten Morgen.'],
      ['11:00', 'Willkommen zurück.'], ['17:59', 'Willkommen zurück.'], ['18:00', 'Guten Abend.'],
      ['22:59', 'Guten Abend.'], ['23:00', 'Noch wach?'], ['00:00', 'Noch wach?'],
    ];
    for (const [hhmm, text] of cases) {
      const t = new Date(`2026-03-14T${hhmm}:00Z`);
      await page.clock.setFixedTime(t);
      await page.goto(ctx.desk.url + '/');
      await expect(page.locator('#greet'), hhmm).toHaveText(`${text} jorv@trellios`);
    }
  });
});

test.describe('terminal layout', () => {
  const ctx = withDesk(() => ({ apps: [at('one'), at('two'), at('three')] }));
  test.beforeEach(async ({ page }) => { await skipBoot(page); });

  test('two columns from 860 px on, one below', async ({ page }) => {
    for (const [width, columns] of [[860, 2], [1280, 2], [859, 1], [390, 1]]) {
      await page.setViewportSize({ width, height: 800 });
      await page.goto(ctx.desk.url + '/');
      await shellSettled(page);
      const status = await page.locator('.win-status').boundingBox();
      const tiles = await page.locator('#tiles').boundingBox();
      if (columns === 2) {
        expect(status.width, `${width}`).toBe(320);
        expect(tiles.y, `${width}`).toBe(status.y);
        expect(tiles.x, `${width}`).toBeGreaterThan(status.x + status.width);
      } else {
        expect(tiles.y, `${width}`).toBeGreaterThan(status.y + status.height);
        expect(Math.round(tiles.width), `${width}`).toBe(Math.round(status.width));
      }
    }
  });

  test('the status bar is hidden at 620 px and below', async ({ page }) => {
    for (const [width, shown] of [[621, true], [620, false], [390, false]]) {
      await page.setViewportSize({ width, height: 700 });
      await page.goto(ctx.desk.url + '/');
      await expect(page.locator('#desktop')).toBeVisible();
      if (shown) await expect(page.locator('#statusbar'), `${width}`).toBeVisible();
      else await expect(page.locator('#statusbar'), `${width}`).toBeHidden();
    }
  });

  test('tiles share the width in columns of at least 210 px', async ({ page }) => {
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(ctx.desk.url + '/');
    await shellSettled(page);
    const boxes = await page.locator('#tiles > .tile').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON()));
    const area = await page.locator('#tiles').boundingBox();
    const firstRow = boxes.filter((b) => Math.abs(b.y - boxes[0].y) < 1);
    expect(firstRow.length).toBe(Math.floor((area.width + 20) / (210 + 20)));
    for (const b of boxes) {
      expect(b.width).toBeGreaterThanOrEqual(210);
      expect(b.height).toBeGreaterThanOrEqual(168);
    }
  });
});

test.describe('a store written by hand with odd entries', () => {
  const odd = '<img src=x onerror="window.__pwned=1">';
  const ctx = withDesk(() => JSON.stringify({
    apps: [
      { id: 'tags', name: odd, subtitle: '<script>window.__pwned=2</script> & "mehr"', url: 'http://127.0.0.1:9/"><b>x</b>', glyph: 'unbekannt', key: '<' },
      { id: 'bare', name: 'Ohne Untertitel', url: 'http://127.0.0.1:9/' },
      { id: 'quote"d', name: 'Zitat "eins" \'zwei\'', url: 'https://example.invalid/a?b=1&c=2', glyph: '' },
    ],
    users: { local: { name: '<i>Ich</i>', settings: { phosphor: 'plasma', mode: 'terminal' } } },
  }));

  test('renders every text as text, without a page error', async ({ page }) => {
    // The apps' addresses lead nowhere: their reachability checks fail.
    page.allowConsoleErrors(/Failed to load resource: net::(ERR_UNSAFE_PORT|ERR_NAME_NOT_RESOLVED)/);
    await skipBoot(page);
    await page.goto(ctx.desk.url + '/');
    await expect(page.locator('#desktop')).toBeVisible();
    await expect(page.locator('#tiles a.tile')).toHaveCount(3);
    await expect(page.locator('#tiles .tile-name')).toHaveText([odd, 'Ohne Untertitel', 'Zitat "eins" \'zwei\'']);
    await expect(page.locator('#tiles .tile-sub').first()).toHaveText('<script>window.__pwned=2</script> & "mehr"');
    await expect(page.locator('#tiles .tile-key').first()).toHaveText('[<]');
    await expect(page.locator('#tiles a.tile').first()).toHaveAttribute('href', 'http://127.0.0.1:9/"><b>x</b>');
    await expect(page.locator('#tiles .tile-state').nth(2)).toHaveAttribute('data-app', 'quote"d');
    await expect(page.locator('#mbApps .mb-app').first()).toHaveText(odd);
    await expect(page.locator('#mbUser')).toHaveText('<i>Ich</i>');
    await expect(page.locator('#greet')).toContainText('<i>Ich</i>@trellios');
    await expect(page.locator('#desktop img:not(#mbAvatar), #desktop script, #desktop b:not(.mb-logo b)')).toHaveCount(0);
    expect(await page.evaluate(() => window.__pwned)).toBeUndefined();
    // Unknown and empty glyphs draw the box.
    const box = await page.evaluate(() => {
      const d = document.createElement('div');
      d.innerHTML = glyphSvg('box');
      return d.innerHTML;
    });
    const icons = await page.locator('#tiles .tile-icon').evaluateAll((els) => els.map((e) => e.innerHTML));
    expect(icons).toEqual([box, box, box]);
    // An unlisted palette stays in the record and shows amber.
    await expect(page.locator('html')).toHaveAttribute('data-phosphor', 'plasma');
    expect(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--p').trim())).toBe('#ffb641');
    await expect(page.locator('#statList dd').nth(3)).toHaveText('plasma');
  });
});

test.describe('pixel glyphs', () => {
  const ctx = withDesk(() => ({ apps: [] }));

  test('runs are joined into rectangles', async ({ page }) => {
    await skipBoot(page);
    await page.goto(ctx.desk.url + '/');
    const result = await page.evaluate(() => {
      const rects = (name) => {
        const svg = new DOMParser().parseFromString(glyphSvg(name), 'image/svg+xml').documentElement;
        return [...svg.querySelectorAll('rect')].map((r) => ['x', 'y', 'width', 'height'].map((a) => Number(r.getAttribute(a))));
      };
      const svg = new DOMParser().parseFromString(glyphSvg('sonne'), 'image/svg+xml').documentElement;
      // Paint the rectangles back into a raster and compare with the table.
      const repaint = (name) => {
        const grid = Array.from({ length: 12 }, () => Array(12).fill('.'));
        for (const [x, y, w] of rects(name)) for (let i = 0; i < w; i++) grid[y][x + i] = '#';
        return grid.map((r) => r.join(''));
      };
      return {
        sonne: rects('sonne'),
        attrs: ['viewBox', 'fill', 'shape-rendering', 'aria-hidden'].map((a) => svg.getAttribute(a)),
        names: Object.keys(GLYPHS),
        sameCloud: glyphSvg('cloud') === glyphSvg('wolke'),
        unknown: [glyphSvg('nope'), glyphSvg(''), glyphSvg(undefined), glyphSvg('toString')].map((m) => m === glyphSvg('box')),
        globe: rects('globe').filter(([, y]) => y === 4),
        repaintsAll: Object.keys(GLYPHS).every((n) => JSON.stringify(repaint(n)) === JSON.stringify(GLYPHS[n])),
        shapes: Object.values(GLYPHS).every((rows) => rows.length === 12 && rows.every((r) => /^[#.]{12}$/.test(r))),
      };
    });
    expect(result.sonne).toHaveLength(18);
    expect(result.sonne.slice(0, 4)).toEqual([[5, 1, 2, 1], [2, 2, 1, 1], [5, 2, 2, 1], [9, 2, 1, 1]]);
    expect(result.attrs).toEqual(['0 0 12 12', 'currentColor', 'crispEdges', 'true']);
    expect(result.names).toEqual(['sonne', 'heiter', 'wolke', 'nebel', 'regen', 'schnee', 'gewitter',
      'cloud', 'note', 'box', 'chip', 'gear', 'globe', 'disk', 'folder']);
    expect(result.sameCloud).toBe(true);
    expect(result.unknown).toEqual([true, true, true, true]);
    expect(result.globe).toEqual([[0, 4, 12, 1]]);  // a run touching the right edge is closed
    expect(result.repaintsAll).toBe(true);
    expect(result.shapes).toBe(true);
  });
});
