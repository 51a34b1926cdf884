// axe-core in the page: the accessibility rules run against what the browser
// shows. The tube's effect layers (scanlines, vignette, flicker) lie over the
// whole screen and hide the backgrounds from axe's colour checks, so they are
// set aside while it looks.
import fs from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const AXE_SOURCE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// Keeps the browser's own timers for axe, which waits on them: a test that
// installs a fake clock calls this first.
export function keepTimersForAxe(page) {
  return page.addInitScript(() => {
    window.__axeTimers = { setTimeout: window.setTimeout.bind(window), clearTimeout: window.clearTimeout.bind(window) };
  });
}
const AXE_SCRIPT = `(function (setTimeout, clearTimeout) {\n${AXE_SOURCE}\n}).call(window,
  (window.__axeTimers || window).setTimeout, (window.__axeTimers || window).clearTimeout);`;

// The findings of axe on the page (or on the elements of include), one entry per
// rule: { id, nodes: [selector and the start of the markup, ...], summary }.
export async function axeFindings(page, { include, rules } = {}) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ content: AXE_SCRIPT });
  return page.evaluate(async ({ include, rules }) => {
    const layers = [...document.querySelectorAll('.scanlines, .vignette, .flicker')];
    const before = layers.map((el) => el.style.display);
    for (const el of layers) el.style.display = 'none';
    try {
      const options = { resultTypes: ['violations'] };
      if (rules) options.runOnly = { type: 'rule', values: rules };
      const result = await window.axe.run(include ? { include } : document, options);
      return result.violations.map((v) => ({
        id: v.id,
        nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${n.html.slice(0, 90)}${n.any[0] ? ` (${n.any[0].message})` : ''}`),
      }));
    } finally {
      layers.forEach((el, i) => { el.style.display = before[i]; });
    }
  }, { include, rules });
}

// The findings of the given rules only, as { rule: [nodes] }, for a readable failure.
export async function axeNodes(page, rules, options = {}) {
  const found = await axeFindings(page, { ...options, rules });
  return Object.fromEntries(rules.map((id) => [id, (found.find((v) => v.id === id) || { nodes: [] }).nodes]));
}
