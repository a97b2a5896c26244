// Controls that must hold up under an operator's hand: a form's submit sends
// one request however often it is pressed, the top bar keeps its logo and
// selectors whole and its labels where they fit, table headers and badges
// fit their columns, the image copy actions are labelled, the node and cluster tables keep their
// column order, and the pager's arrows have names.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {api, expectClean, launchBrowser, openPage, registerUnreachableCluster, screenshot, sqlite,
  startDaemon, useSession, waitForStill} from './harness.mjs';
import {fixedOperationsLayout} from './layout.mjs';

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
  const clusterId = await registerUnreachableCluster(daemon, cookie, {name: 'controls-cluster'});
  const projectId = Number(sqlite(daemon, "SELECT id FROM projects WHERE uid = 'default'").trim());
  // The longest status word the console shows in a 120 px column.
  sqlite(daemon, `UPDATE clusters SET status = 'install_failed' WHERE id = ${clusterId};
    INSERT INTO nodes (cluster_id, ip, roles_json, ssh_user, ssh_port, auth_type, status) VALUES
      (${clusterId}, '10.0.0.21', '["master"]', 'root', 22, 'password', 'check_failed');
    INSERT INTO tasks (project_id, cluster_id, type, status, command_redacted, started_by, started_at)
      VALUES (${projectId}, ${clusterId}, 'copy-image', 'running', 'skopeo copy', 'admin',
      '2030-01-01 00:00:00 +0000 UTC')`);
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
});

async function signedIn(target, viewport = {width: 1440, height: 900}) {
  const opened = await openPage(browser, daemon, {viewport});
  await useSession(opened.page, daemon, cookie);
  await opened.page.goto(daemon.url + target);
  await opened.page.waitForSelector('.topbar');
  return opened;
}

const rowOf = (page, scope, text) =>
  page.locator(`${scope} .el-table__body-wrapper .el-table__row`).filter({hasText: text});

// The header labels of the table in `scope`, left to right as drawn.
const headerOrder = (page, scope) => page.$$eval(`${scope} .el-table__header th`, (ths) => ths
  .map((th) => ({text: th.textContent.trim(), left: th.getBoundingClientRect().left}))
  .sort((a, b) => a.left - b.left).map((h) => h.text));

test('a double-clicked submit sends one request and shows it running', async () => {
  const {context, page, problems} = await signedIn('/settings/users');
  const forms = [
    {route: '/settings/users', open: '.users-page__create', drawer: '.user-drawer', path: '/api/users',
      fill: {'new-username': 'operator-two', 'new-password': 'operator-pass-2'}, submit: '.user-drawer__submit'},
    {route: '/settings/projects', open: '.projects-page__create', drawer: '.project-drawer', path: '/api/projects',
      fill: {'project-uid': 'second', 'project-name': 'Second'}, submit: '.project-drawer__submit'},
  ];
  for (const f of forms) {
    await page.goto(daemon.url + f.route);
    await page.click(f.open);
    const drawer = page.locator(f.drawer);
    for (const [name, value] of Object.entries(f.fill)) await drawer.locator(`[name=${name}]`).fill(value);
    // The reply is held back a moment, as a busy daemon's would be.
    const sent = [];
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route(`**${f.path}`, async (route) => {
      if (route.request().method() !== 'POST') return route.fallback();
      sent.push(route.request().postData());
      await held;
      return route.fallback();
    });
    await drawer.locator(f.submit).dblclick();
    await page.waitForFunction((sel) => document.querySelector(sel)?.disabled === true, `${f.drawer} ${f.submit}`);
    await screenshot(page, `controls-submit-running-${f.path.slice(5)}`);
    await drawer.locator(f.submit).click({force: true});
    release();
    await drawer.waitFor({state: 'hidden'});
    assert.equal(sent.length, 1, `${f.path}: ${sent.length} requests`);
    await page.unroute(`**${f.path}`);
  }
  assert.equal(sqlite(daemon, "SELECT COUNT(*) FROM users WHERE username = 'operator-two'").trim(), '1');
  assert.equal(sqlite(daemon, "SELECT COUNT(*) FROM projects WHERE uid = 'second'").trim(), '1');
  expectClean(assert, problems);
  await context.close();
});

// Above the narrow layouts the logo's text is whole and the selectors keep
// their 180 and 190 px; the labels nothing sizes give way where they no
// longer fit beside them (the sign-out label below 1320 px, the top tabs'
// below 1200 px), each still its button's name and tooltip.
test('the top bar draws its labels where they fit and keeps the logo and selectors whole', async () => {
  const {context, page, problems} = await signedIn('/');
  // Whether each label is drawn (an assistive-technology-only label is a
  // clipped pixel), whether the bar's controls stay inside it, and the
  // logo's and selectors' widths.
  const bar = () => page.evaluate(() => {
    const drawn = (sel) => [...document.querySelectorAll(sel)].every((e) => {
      const r = e.getBoundingClientRect();
      return r.width > 2 && r.height > 2;
    });
    const top = document.querySelector('.topbar');
    const right = Math.max(...[...top.querySelectorAll('.topbar__right > *')]
      .filter((e) => e.getBoundingClientRect().width > 0).map((e) => e.getBoundingClientRect().right));
    const width = (s) => Math.round(document.querySelector(s).getBoundingClientRect().width);
    const logo = document.querySelector('.topbar__logo-text');
    return {signOut: drawn('.topbar__signout-label'), tabs: drawn('.topbar__tab-label'),
      language: drawn('.topbar .language-menu__label'), fits: right <= top.getBoundingClientRect().right + 0.5,
      logoCut: logo.scrollWidth > logo.clientWidth + 0.5, logo: logo.clientWidth,
      project: width('.topbar__project'), timezone: width('.topbar__timezone')};
  });
  // Each button's label is its accessible name and its tooltip, drawn or not.
  const names = () => page.$$eval('.topbar__tab, .topbar__signout', (els) => els.map((e) => ({
    label: e.querySelector('.topbar__tab-label, .topbar__signout-label').textContent.trim(),
    name: e.getAttribute('aria-label'), title: e.getAttribute('title')})));
  const wide = {logoCut: false, project: 180, timezone: 190};
  const cases = [
    [1440, {signOut: true, tabs: true, language: true, ...wide}],
    [1366, {signOut: true, tabs: true, language: true, ...wide}],
    [1320, {signOut: true, tabs: true, language: true, ...wide}],
    [1319, {signOut: false, tabs: true, language: true, ...wide}],
    [1200, {signOut: false, tabs: true, language: true, ...wide}],
    [1199, {signOut: false, tabs: false, language: true, ...wide}],
    [1024, {signOut: false, tabs: false, language: true, ...wide}],
    [901, {signOut: false, tabs: false, language: true, ...wide}],
    [900, {signOut: false, tabs: true, language: true}],
    [761, {signOut: false, tabs: true, language: true}],
    [760, {signOut: false, tabs: false, language: true}],
    [641, {signOut: false, tabs: false, language: true}],
    [640, {signOut: false, tabs: false, language: false}],
  ];
  const figures = [];
  for (const [code, language] of [['en', 'English'], ['fr', 'Français']]) {
    if (code !== 'en') {
      await page.setViewportSize({width: 1440, height: 800});
      await page.click('.topbar .language-menu__button');
      await page.click(`.el-dropdown-menu__item:has-text("${language}")`);
      await page.waitForFunction((c) => document.documentElement.lang.startsWith(c), code);
    }
    for (const [width, want] of cases) {
      await page.setViewportSize({width, height: 800});
      await page.mouse.move(width / 2, 700);
      await waitForStill(page);
      const got = await bar();
      const shown = Object.fromEntries(Object.keys({...want, fits: true}).map((k) => [k, got[k]]));
      assert.deepEqual(shown, {...want, fits: true}, `${code} at ${width} px`);
      if (width === 1024 || width === 1366) {
        figures.push(`${code} ${width} px: logo text ${got.logo} px, project ${got.project} px, ` +
            `time zone ${got.timezone} px`);
        await screenshot(page, `controls-topbar-${width}-${code}`);
      }
      for (const n of await names()) {
        assert.ok(n.label && n.name === n.label && n.title === n.label, `${code} at ${width} px: ${JSON.stringify(n)}`);
      }
    }
    // Icon-only, the sign-out button is still found by its name.
    const signOut = {en: 'Sign out', fr: 'Se déconnecter'}[code];
    await page.setViewportSize({width: 1024, height: 800});
    assert.equal(await page.getByRole('button', {name: signOut, exact: true}).count(), 1, signOut);
  }
  console.log(figures.join('; '));
  expectClean(assert, problems);
  await context.close();
});

test('headers, badges and row actions fit their columns', async () => {
  const {context, page, problems} = await signedIn('/clusters');
  // The status badge stays inside its 120 px cell.
  const row = rowOf(page, '.page--clusters', 'controls-cluster');
  await row.locator('.status-badge__label:text-is("install_failed")').waitFor();
  const fit = await row.locator('.status-badge').evaluate((badge) => {
    const cell = badge.closest('.cell');
    const style = getComputedStyle(cell);
    const r = cell.getBoundingClientRect();
    return {badgeLeft: badge.getBoundingClientRect().left, badgeRight: badge.getBoundingClientRect().right,
      contentLeft: r.left + parseFloat(style.paddingLeft), contentRight: r.right - parseFloat(style.paddingRight),
      column: badge.closest('td').getBoundingClientRect().width};
  });
  assert.equal(Math.round(fit.column), 120, JSON.stringify(fit));
  assert.ok(fit.badgeLeft >= fit.contentLeft - 0.5 && fit.badgeRight <= fit.contentRight + 0.5, JSON.stringify(fit));
  await screenshot(page, 'controls-clusters-status');

  // The image copy table: the "Operations" header on one line, whole, and
  // the actions shown with their labels on one line in 210 px.
  await page.goto(daemon.url + '/images/sources');
  const copyRow = page.locator('.page--image-sources .el-table__body-wrapper .el-table__row').first();
  await copyRow.waitFor();
  const head = await page.$$eval('.page--image-sources .el-table__header th', (ths) => {
    const th = ths.find((h) => h.textContent.trim() === 'Operations');
    const cell = th.querySelector('.cell');
    const lineHeight = parseFloat(getComputedStyle(cell).lineHeight);
    return {width: Math.round(th.getBoundingClientRect().width), height: cell.getBoundingClientRect().height,
      lineHeight, overflow: cell.scrollWidth > cell.clientWidth};
  });
  assert.equal(head.width, 210, JSON.stringify(head));
  assert.ok(head.height < 1.5 * head.lineHeight && !head.overflow, JSON.stringify(head));
  const labels = await copyRow.locator('.table-actions > .el-button').evaluateAll((els) => els.map((b) => {
    const label = [...b.querySelectorAll('span')].find((s) => !s.querySelector('span') && s.textContent.trim());
    const r = label?.getBoundingClientRect();
    return {text: label?.textContent.trim() ?? '', drawn: Boolean(r && r.width > 2 && r.height > 2)};
  }));
  assert.deepEqual(labels, [{text: 'View logs', drawn: true}, {text: 'Cancel / Delete', drawn: true}]);
  const layout = await fixedOperationsLayout(page, '.page--image-sources', [], '.status-badge');
  assert.ok(layout.lines.length > 0 && layout.lines.every((n) => n === 1), JSON.stringify(layout));
  await screenshot(page, 'controls-image-copy');
  expectClean(assert, problems);
  await context.close();
});

test('node and cluster tables keep their column order', async () => {
  const {context, page, problems} = await signedIn('/clusters', {width: 1920, height: 900});
  await rowOf(page, '.page--clusters', 'controls-cluster').waitFor();
  const clusterHeads = await headerOrder(page, '.page--clusters');
  assert.deepEqual(clusterHeads.slice(0, 7), ['Cluster name', 'Description', 'Tags', 'Maintenance host',
    'Total nodes', 'Status', 'Updated at'], clusterHeads.join(' | '));
  await page.goto(daemon.url + '/clusters/nodes');
  await rowOf(page, '.page--nodes', '10.0.0.21').waitFor();
  const nodeHeads = await headerOrder(page, '.page--nodes');
  assert.equal(nodeHeads[0], 'IP address', nodeHeads.join(' | '));
  assert.equal(nodeHeads.indexOf('Status'), 8, nodeHeads.join(' | '));
  await screenshot(page, 'controls-nodes-columns');
  expectClean(assert, problems);
  await context.close();
});

test('the pager names its arrow buttons', async () => {
  const {context, page, problems} = await signedIn('/');
  // The console's pages show every row; the shared table's pager is mounted
  // here with the console's own components, dictionary and widget library.
  await page.evaluate(async () => {
    const Vue = await import('vue');
    const ElementPlus = await import('element-plus');
    const {TarsenI18n} = await import('/app/i18n/index.js');
    const {TarsenComponents} = await import('/app/components/registry.js');
    const ctx = {t: TarsenI18n.build().en};
    const host = document.createElement('div');
    host.className = 'pager-probe';
    document.body.append(host);
    const app = Vue.createApp({
      setup() {
        Vue.provide('console', ctx);
        return {page: Vue.ref(2)};
      },
      template: '<data-table :data="[]" :columns="[]" :total="45" :page="page" @update:page="(p) => page = p"></data-table>',
    });
    for (const [name, component] of Object.entries(TarsenComponents)) {
      app.component(name, component);
    }
    app.use(ElementPlus);
    app.mount(host);
  });
  const pager = page.locator('.pager-probe .data-table__pager');
  await pager.waitFor();
  for (const [name, page_after] of [['Previous page', '1'], ['Next page', '2']]) {
    const button = pager.getByRole('button', {name, exact: true});
    assert.equal(await button.count(), 1, name);
    await button.click();
    await pager.locator('.el-button--primary', {hasText: page_after}).waitFor();
  }
  expectClean(assert, problems);
  await context.close();
});
