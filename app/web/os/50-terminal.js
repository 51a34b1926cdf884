// Terminal view: a tile per app, and the tile that opens the app management.
// Clicks reach the tiles through the page's click root (module main).

function renderTiles() {
  const target = state.settings.openIn === "tab" ? "_blank" : "_self";
  const apps = state.cfg.apps;
  let markup = "";
  apps.forEach((app, i) => {
    markup +=
      `<a class="tile" href="${escapeAttr(app.url)}" target="${target}" rel="noopener" data-index="${i}" data-act="tile"` +
      ` title="${escapeAttr(app.subtitle ? `${app.name} — ${app.subtitle}` : app.name)}">` +
      (app.key ? `<span class="tile-key">[${escapeHtml(app.key)}]</span>` : "") +
      `<span class="tile-icon">${glyphSvg(app.glyph)}</span>` +
      `<span class="tile-name">${escapeHtml(app.name)}</span>` +
      `<span class="tile-sub">${escapeHtml(app.subtitle)}</span>` +
      `<span class="tile-state" data-app="${escapeAttr(app.id)}" data-state="unknown"><i class="led"></i>prüfe \u2026</span>` +
      `</a>`;
  });
  if (state.admin) {
    markup += apps.length
      ? `<button type="button" class="tile tile-add" data-act="apps">+ app hinzufügen</button>`
      : `<button type="button" class="tile tile-add" data-act="apps">Noch keine App.<br />Hier die erste anlegen.</button>`;
  }
  $("tiles").innerHTML = markup;
}

// A plain click on a tile launches its app; modified clicks keep the
// browser's own ways of opening a link.
function onTileClick(e, link) {
  if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
  e.preventDefault();
  const app = state.cfg.apps[Number(link.dataset.index)];
  if (app) launch(app);
}
