// Every text the console draws can be read in both themes: on every page,
// each visible text stands out from the background it is drawn on by at
// least 4.5:1 (3:1 for large text), as WCAG 2 measures it. The background is
// found by walking up to the first opaque one and laying the translucent ones
// over it; a gradient counts by its worst stop. Disabled controls are exempt,
// as WCAG exempts inactive components.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {api, expectClean, launchBrowser, openPage, registerUnreachableCluster, screenshot, sqlite,
  startDaemon, toggleTheme, useSession, waitForStill} from './harness.mjs';

const routes = {
  'overview': '/', 'init': '/clusters/init', 'clusters': '/clusters',
  'cluster-detail': '/clusters/detail', 'nodes': '/clusters/nodes',
  'components': '/clusters/components', 'images': '/images', 'image-sources': '/images/sources',
  'planner': '/planner', 'settings-projects': '/settings/projects', 'users': '/settings/users',
  'settings-system': '/settings/basic', 'settings-dictionaries': '/settings/dictionaries',
  'settings-system-scripts': '/settings/system-scripts', 'tasks': '/tasks', 'events': '/events',
  'audit': '/audit',
};
const password = 'first-admin-pass';
const now = '2026-01-02 03:04:05 +0000 UTC';
let daemon;
let browser;
let cookie;

before(async () => {
  daemon = await startDaemon();
  browser = await launchBrowser();
  const setup = await api(daemon, 'POST', '/api/setup', {username: 'admin', password});
  assert.equal(setup.status, 201, setup.text);
  cookie = setup.cookie;
  // Rows in every status colour the pages show: badges, risks, task states.
  const clusterId = await registerUnreachableCluster(daemon, cookie, {name: 'contrast-cluster'});
  const projectId = Number(sqlite(daemon, "SELECT id FROM projects WHERE uid = 'default'").trim());
  sqlite(daemon, `UPDATE clusters SET status = 'prepared' WHERE id = ${clusterId};
    INSERT INTO nodes (cluster_id, ip, roles_json, ssh_user, ssh_port, auth_type, status) VALUES
      (${clusterId}, '10.0.0.31', '["master","etcd"]', 'root', 22, 'password', 'checked'),
      (${clusterId}, '10.0.0.32', '["worker"]', 'root', 22, 'password', 'check_failed');
    INSERT INTO image_repositories (project_id, cluster_id, name, status, deploy_host, listen_host, created_at,
      updated_at) VALUES
      (${projectId}, ${clusterId}, 'harbor-draft', 'draft', '10.0.0.31', '10.0.0.31', '${now}', '${now}'),
      (${projectId}, ${clusterId}, 'harbor-failed', 'install_failed', '10.0.0.32', '10.0.0.32', '${now}', '${now}'),
      (${projectId}, ${clusterId}, 'harbor-live', 'installed', '10.0.0.32', '10.0.0.32', '${now}', '${now}');
    INSERT INTO tasks (project_id, cluster_id, type, status, command_redacted, started_by, started_at, finished_at,
      exit_code) VALUES
      (${projectId}, ${clusterId}, 'check-nodes', 'success', 'check', 'admin', '${now}', '${now}', 0),
      (${projectId}, ${clusterId}, 'copy-image', 'running', 'skopeo copy', 'admin', '${now}', NULL, NULL)`);
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
});

// The texts of the shown page below the bound, one line each.
function lowContrast(page) {
  return page.evaluate(() => {
    const channel = (v) => {
      const s = v / 255;
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    };
    const luminance = (c) => 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
    const ratio = (a, b) => {
      const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    };
    // Computed colours come as rgb()/rgba(), or as color(srgb ...) where the
    // widget library mixes its variables.
    const parse = (text) => {
      let m = /^rgba?\(([^)]*)\)$/.exec(text);
      if (m) {
        const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
        return {r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1};
      }
      m = /^color\(srgb ([^)]*)\)$/.exec(text);
      if (m) {
        const p = m[1].split(/[\s/]+/).filter(Boolean).map(Number);
        return {r: p[0] * 255, g: p[1] * 255, b: p[2] * 255, a: p.length > 3 ? p[3] : 1};
      }
      return null;
    };
    const over = (top, under) => ({
      r: top.r * top.a + under.r * (1 - top.a),
      g: top.g * top.a + under.g * (1 - top.a),
      b: top.b * top.a + under.b * (1 - top.a),
      a: 1,
    });
    const gradientStops = (image) => (image.match(/rgba?\([^)]*\)|color\(srgb [^)]*\)/g) || [])
      .map(parse).filter(Boolean);
    // The backgrounds the element's text may sit on: its own and its
    // ancestors' translucent fills down to the first opaque one (or a
    // gradient's stops, each in turn), over the white canvas.
    const backgrounds = (el) => {
      const layers = [];
      let base = [{r: 255, g: 255, b: 255, a: 1}];
      for (let e = el; e; e = e.parentElement) {
        const style = getComputedStyle(e);
        const stops = gradientStops(style.backgroundImage);
        if (stops.length) {
          base = stops.map((s) => over(s, {r: 255, g: 255, b: 255, a: 1}));
          break;
        }
        const fill = parse(style.backgroundColor);
        if (fill && fill.a > 0) {
          if (fill.a >= 1) {
            base = [fill];
            break;
          }
          layers.push(fill);
        }
      }
      return base.map((b) => layers.reduceRight((under, top) => over(top, under), b));
    };
    const exempt = (el) => el.closest(':disabled, [disabled], [aria-disabled="true"], .is-disabled');
    const faults = new Map();
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent.trim();
      const el = node.parentElement;
      if (!text || !el || exempt(el)) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      const rect = range.getBoundingClientRect();
      if (rect.width < 2 || rect.height < 2) continue;  // not drawn, or a label kept for assistive technology
      const style = getComputedStyle(el);
      if (style.visibility !== 'visible') continue;
      let opacity = 1;
      for (let e = el; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
      if (opacity < 0.05) continue;  // faded out
      const colour = parse(style.color);
      if (!colour) continue;
      const size = parseFloat(style.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
      const bound = large ? 3 : 4.5;
      for (const bg of backgrounds(el)) {
        const fg = over({...colour, a: colour.a * opacity}, bg);
        const r = ratio(fg, bg);
        if (r < bound - 0.005) {
          const hex = (c) => '#' + [c.r, c.g, c.b].map((v) => Math.round(v).toString(16).padStart(2, '0')).join('');
          const where = el.className && typeof el.className === 'string' ? `.${el.className.trim().split(/\s+/)[0]}` : el.tagName;
          const line = `"${text.slice(0, 40)}" ${where} ${hex(fg)} on ${hex(bg)}: ${r.toFixed(2)} < ${bound}`;
          faults.set(line, true);
          break;
        }
      }
    }
    return [...faults.keys()];
  });
}

test('every text on every page reads at 4.5:1 (large text 3:1) in both themes', async () => {
  const {context, page, problems} = await openPage(browser, daemon, {viewport: {width: 1440, height: 900}});
  await useSession(page, daemon, cookie);
  await page.goto(daemon.url + '/');
  await page.waitForSelector('.topbar');
  const faults = [];
  for (const theme of ['light', 'dark']) {
    if (theme === 'dark') await toggleTheme(page);
    for (const [nav, route] of Object.entries(routes)) {
      await page.evaluate((r) => {
        window.history.pushState({}, '', r);
        window.dispatchEvent(new PopStateEvent('popstate'));
      }, route);
      await page.waitForSelector(`[data-page="${nav}"]:not([style*="display: none"])`);
      await page.mouse.move(1400, 880);
      await waitForStill(page);
      for (const f of await lowContrast(page)) faults.push(`${theme} ${route}: ${f}`);
      if (nav === 'clusters' || nav === 'init' || nav === 'images') await screenshot(page, `contrast-${nav}-${theme}`);
    }
  }
  assert.deepEqual(faults, [], faults.join('\n'));
  expectClean(assert, problems);
  await context.close();
});
