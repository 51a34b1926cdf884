// Pixel glyphs: 12 by 12 bitmaps ("#" lit), drawn as SVG rectangles, one per
// horizontal run. The table comes from shared/glyphs.json at build time; the
// bar's weather glyphs come from the same file.

const GLYPHS = __GLYPHS__;

function glyphSvg(name) {
  const rows = Object.prototype.hasOwnProperty.call(GLYPHS, name) ? GLYPHS[name] : GLYPHS.box;
  let rects = "";
  rows.forEach((row, y) => {
    let start = 0;
    let run = 0;
    for (let x = 0; x <= row.length; x++) {
      if (x < row.length && row[x] === "#") {
        if (run === 0) start = x;
        run++;
      } else if (run > 0) {
        rects += `<rect x="${start}" y="${y}" width="${run}" height="1"/>`;
        run = 0;
      }
    }
  });
  return `<svg viewBox="0 0 12 12" fill="currentColor" shape-rendering="crispEdges" aria-hidden="true">${rects}</svg>`;
}
