// The console at the widths of common laptop and desktop screens, in the
// three languages: nothing of the top bar, the wizard's steps, or the
// planner's or the overview's figure strip ends past the viewport, spills
// out of its box, overlaps its neighbour or wraps a label one word or
// character a line; the top bar's collapsed labels stay the buttons' names
// and tooltips.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {api, expectClean, launchBrowser, openPage, registerUnreachableCluster, screenshot, signInWithForm,
  startDaemon, useSession, waitForStill} from './harness.mjs';

const password = 'first-admin-pass';
let daemon;
let browser;
let cookie;

before(async () => {
  daemon = await startDaemon();
  browser = await launchBrowser();
  const setup = await api(daemon, 'POST', '/api/setup', {username: 'admin', password});
  assert.equal(setup.status, 201, setup.text);
  cookie = setup.cookie;
  await registerUnreachableCluster(daemon, cookie, {name: 'fit-cluster-with-a-long-name'});
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
});

// Opens `target` with the file's session; with `form` it signs in through
// the login form instead (the first page does).
async function signIn(page, target, {form = false} = {}) {
  if (form) return signInWithForm(page, daemon, target, 'admin', password);
  await useSession(page, daemon, cookie);
  await page.goto(daemon.url + target);
  await page.waitForSelector('.topbar');
}

// Every fault of a row of boxes: `items` are the boxes of one row (each
// must stay inside the viewport and `within`, and clear of the others);
// `parts` are the pieces inside each box (each must stay inside its box and
// clear of its siblings); `lines` are texts that must not wrap or be cut.
async function rowFaults(page, {name, items, within = '', parts = [], lines = []}) {
  return page.evaluate(({name, items, within, parts, lines}) => {
    const faults = [];
    const vw = document.documentElement.clientWidth;
    // A text kept for assistive technology only (a 1-px clipped box) is
    // not on screen.
    const visible = (e) => {
      const r = e.getBoundingClientRect();
      return r.width > 1 && r.height > 1 && getComputedStyle(e).visibility !== 'hidden';
    };
    const label = (e) => `${e.className?.baseVal ?? e.className} "${e.textContent.trim().slice(0, 30)}"`;
    const overlap = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 &&
        Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
    const outer = within ? document.querySelector(within)?.getBoundingClientRect() : null;
    const boxes = [...document.querySelectorAll(items)].filter(visible);
    if (!boxes.length) faults.push(`${name}: no ${items}`);
    boxes.forEach((e, i) => {
      const r = e.getBoundingClientRect();
      if (r.right > vw + 0.5 || r.left < -0.5) faults.push(`${name}: ${label(e)} spans ${r.left}-${r.right} of ${vw}`);
      if (outer && (r.right > outer.right + 0.5 || r.left < outer.left - 0.5)) {
        faults.push(`${name}: ${label(e)} ends at ${r.right} past its row's ${outer.right}`);
      }
      for (const other of boxes.slice(i + 1)) {
        if (overlap(r, other.getBoundingClientRect())) faults.push(`${name}: ${label(e)} overlaps ${label(other)}`);
      }
      const pieces = parts.flatMap((s) => [...e.querySelectorAll(s)]).filter(visible);
      pieces.forEach((p, j) => {
        const q = p.getBoundingClientRect();
        if (q.right > r.right + 0.5 || q.left < r.left - 0.5 || q.bottom > r.bottom + 0.5 || q.top < r.top - 0.5) {
          faults.push(`${name}: ${label(p)} (${q.left}-${q.right}) spills out of ${label(e)} (${r.left}-${r.right})`);
        }
        for (const o of pieces.slice(j + 1)) {
          if (!p.contains(o) && !o.contains(p) && overlap(q, o.getBoundingClientRect())) {
            faults.push(`${name}: ${label(p)} overlaps ${label(o)}`);
          }
        }
      });
      for (const s of lines) {
        for (const t of [...e.querySelectorAll(s)].filter(visible)) {
          const lh = parseFloat(getComputedStyle(t).lineHeight) || parseFloat(getComputedStyle(t).fontSize) * 1.5;
          if (t.getBoundingClientRect().height > lh * 1.5) faults.push(`${name}: ${label(t)} wraps`);
          if (t.scrollWidth > t.clientWidth + 1) faults.push(`${name}: ${label(t)} is cut`);
        }
      }
    });
    return faults;
  }, {name, items, within, parts, lines});
}

const topBar = {
  name: 'top bar',
  items: '.topbar__logo, .topbar__divider, .topbar__tab, .topbar__project, .topbar__timezone, .topbar__bell, ' +
      '.topbar__language, .topbar__theme, .topbar__signout',
  within: '.topbar',
  parts: ['svg', '.topbar__tab-label', '.topbar__signout-label', '.language-menu__label', '.el-select__wrapper'],
  lines: ['.topbar__tab-label', '.topbar__signout-label', '.language-menu__label'],
};
const wizardSteps = {
  name: 'wizard steps',
  items: '.page--init .step-pill',
  within: '.page--init .step-pills',
  parts: ['.step-pill__index', 'svg', '.step-pill__label', '.step-pill__state'],
  lines: ['.step-pill__state'],
};
const plannerStrip = {
  name: 'planner strip',
  items: '.page--planner .planner-result-card__metrics .metrics-strip__cell',
  within: '.page--planner .planner-result-card__metrics',
  parts: ['.metrics-strip__label', '.metrics-strip__value', '.metrics-strip__sub'],
  lines: ['.metrics-strip__value'],
};

const overviewStrip = {
  name: 'overview strip',
  items: '.page--overview .overview-hero .metrics-strip__cell',
  within: '.page--overview .overview-hero .metrics-strip',
  parts: ['.metrics-strip__label', '.metrics-strip__value', '.metrics-strip__sub'],
  lines: ['.metrics-strip__value'],
};

const languages = [['en', 'English'], ['zh', '中文'], ['fr', 'Français']];

test('top bar, wizard steps and planner strip fit at 1024, 1280 and 1440 px in every language', async () => {
  const faults = [];
  for (const width of [1024, 1280, 1440]) {
    const {context, page, problems} = await openPage(browser, daemon, {viewport: {width, height: 768}});
    await signIn(page, '/clusters/init', {form: width === 1024});
    for (const [code, name] of languages) {
      await page.click('.topbar .language-menu__button');
      await page.click(`.el-dropdown-menu__item:has-text("${name}")`);
      await page.waitForFunction((c) => document.documentElement.lang.startsWith(c), code);
      for (const [route, checks] of [['/clusters/init', [topBar, wizardSteps]], ['/planner', [topBar, plannerStrip]],
        ['/', [topBar, overviewStrip]]]) {
        await page.evaluate((r) => {
          window.history.pushState({}, '', r);
          window.dispatchEvent(new PopStateEvent('popstate'));
        }, route);
        await page.waitForSelector({'/planner': '.page--planner .metrics-strip__cell', '/': '.page--overview .metrics-strip__cell',
          '/clusters/init': '.page--init .step-pill'}[route]);
        // Let a tooltip or a transition settle: the layout is what stays.
        await page.mouse.move(width / 2, 700);
        await waitForStill(page);
        for (const check of checks) {
          for (const f of await rowFaults(page, check)) faults.push(`${width} px ${code} ${route}: ${f}`);
        }
        const scrolled = await page.evaluate(() => [window.scrollX, document.scrollingElement.scrollWidth -
            document.documentElement.clientWidth]);
        if (scrolled[0] !== 0 || scrolled[1] > 0) faults.push(`${width} px ${code} ${route}: page scrolls sideways ${scrolled}`);
      }
      // A label that collapsed to its icon is still the button's name and
      // its tooltip.
      const names = await page.$$eval('.topbar__tab, .topbar__signout', (els) => els.map((e) => ({
        name: e.getAttribute('aria-label'), title: e.getAttribute('title'), text: e.textContent.trim(),
      })));
      for (const n of names) {
        if (!n.name || n.name !== n.title || n.name !== n.text) faults.push(`${width} px ${code}: names ${JSON.stringify(n)}`);
      }
    }
    expectClean(assert, problems);
    await context.close();
  }
  assert.deepEqual(faults, []);
});

// The reminder badge's count reads on its red by at least 4.5:1 in both
// themes (the top bar stays dark in both).
test('the reminder badge reads in both themes', async () => {
  const {context, page, problems} = await openPage(browser, daemon, {viewport: {width: 1024, height: 768}});
  await context.addInitScript(() => {
    localStorage.setItem('tarsen.task.reminders.default', JSON.stringify([{id: '1:failed', task_id: 1,
      type: 'check-nodes', title: 'Task failed', status: 'failed', read: false, created_at: '2026-01-02T03:04:05Z'}]));
  });
  await signIn(page, '/clusters/init');
  for (const theme of ['light', 'dark']) {
    if ((theme === 'dark') !== await page.evaluate(() => document.querySelector('.app-shell').classList.contains('dark'))) {
      await page.click('.topbar__theme');
      await page.waitForFunction(() => document.querySelector('.app-shell').classList.contains('dark'));
      await page.mouse.move(512, 700);
      await waitForStill(page);
    }
    assert.equal((await page.textContent('.topbar__badge')).trim(), '1');
    const ratio = await page.$eval('.topbar__badge', (e) => {
      const rgb = (text) => /rgba?\(([^)]*)\)/.exec(text)[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      const channel = (v) => {
        const x = v / 255;
        return x <= 0.04045 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
      };
      const luminance = ([r, g, b]) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
      const style = getComputedStyle(e);
      const [hi, lo] = [luminance(rgb(style.color)), luminance(rgb(style.backgroundColor))].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    });
    console.log(`the reminder badge in the ${theme} theme: ${ratio.toFixed(2)}:1`);
    assert.ok(ratio >= 4.5, `the badge is ${ratio.toFixed(2)}:1 in the ${theme} theme`);
    await screenshot(page, `fit-badge-1024-${theme}`);
  }
  expectClean(assert, problems);
  await context.close();
});

test('screenshots at 1024 and 1440 px, light and dark', async () => {
  for (const width of [1024, 1440]) {
    const {context, page, problems} = await openPage(browser, daemon, {viewport: {width, height: 768}});
    await signIn(page, '/clusters/init');
    for (const theme of ['light', 'dark']) {
      if ((theme === 'dark') !== await page.evaluate(() => document.querySelector('.app-shell').classList.contains('dark'))) {
        await page.click('.topbar__theme');
        await page.waitForFunction((d) => document.querySelector('.app-shell').classList.contains('dark') === d,
            theme === 'dark');
        // The toggle's tooltip goes once the pointer leaves it.
        await page.mouse.move(width / 2, 700);
        await page.locator('.el-popper:has-text("Toggle theme")').waitFor({state: 'hidden'});
      }
      for (const [route, selector, shot] of [['/clusters/init', '.page--init .step-pill', 'wizard'],
        ['/planner', '.page--planner .metrics-strip__cell', 'planner'], ['/', '.page--overview .kv-card', 'overview']]) {
        await page.evaluate((r) => {
          window.history.pushState({}, '', r);
          window.dispatchEvent(new PopStateEvent('popstate'));
        }, route);
        await page.waitForSelector(selector);
        await page.mouse.move(width / 2, 700);
        await screenshot(page, `fit-${shot}-${width}-${theme}`);
      }
    }
    expectClean(assert, problems);
    await context.close();
  }
});
