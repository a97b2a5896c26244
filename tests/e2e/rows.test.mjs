// Rows that fit the screen and the labelled buttons: a task's recorded
// command of tens of kilobytes takes three lines in the audit table and the
// overview card, whole on request and copyable; at 1440 px every status
// column stays clear of the fixed operations column; node and image
// repository actions show their labels; a typed confirmation cannot be
// confirmed until its text matches; the time-zone tooltip leaves the open
// list alone.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {api, expectClean, launchBrowser, nextFrame, openPage, registerUnreachableCluster, screenshot,
  signInWithForm, sqlite, startDaemon, useSession, waitForStill} from './harness.mjs';
import {fixedOperationsLayout} from './layout.mjs';

const password = 'first-admin-pass';
let daemon;
let browser;
let cookie;
let clusterId;
let longTaskId;
let longCommand;

const now = '2026-01-02 03:04:05 +0000 UTC';

before(async () => {
  daemon = await startDaemon();
  browser = await launchBrowser();
  const setup = await api(daemon, 'POST', '/api/setup', {username: 'admin', password});
  assert.equal(setup.status, 201, setup.text);
  cookie = setup.cookie;
  clusterId = await registerUnreachableCluster(daemon, cookie, {name: 'rows-cluster'});
  const projectId = Number(sqlite(daemon, "SELECT id FROM projects WHERE uid = 'default'").trim());
  // A command like an initialisation's: some 40 kB of shell over many lines.
  longCommand = Array.from({length: 600}, (_, i) =>
    `ssh -o BatchMode=yes root@10.0.0.${i % 250} 'mkdir -p /opt/tarsen/step-${i} && echo configured step ${i}'`)
    .join('\n');
  longTaskId = Number(sqlite(daemon, `INSERT INTO tasks (project_id, cluster_id, type, status, command_redacted,
      started_by, started_at, finished_at, exit_code) VALUES (${projectId}, ${clusterId}, 'init-cluster', 'failed',
      '${longCommand.replaceAll("'", "''")}', 'admin', '2030-01-01 00:00:00 +0000 UTC', '2030-01-01 00:10:00 +0000 UTC', 2)
      RETURNING id`).trim());
  sqlite(daemon, `UPDATE clusters SET status = 'prepared' WHERE id = ${clusterId};
    INSERT INTO nodes (cluster_id, ip, roles_json, ssh_user, ssh_port, auth_type, status) VALUES
      (${clusterId}, '10.0.0.11', '["master","etcd"]', 'root', 22, 'password', 'checked'),
      (${clusterId}, '10.0.0.12', '["worker"]', 'root', 22, 'password', 'check_failed');
    INSERT INTO image_repositories (project_id, cluster_id, name, status, deploy_host, listen_host, created_at,
      updated_at) VALUES
      (${projectId}, ${clusterId}, 'harbor-draft', 'draft', '10.0.0.11', '10.0.0.11', '${now}', '${now}'),
      (${projectId}, ${clusterId}, 'harbor-live', 'installed', '10.0.0.12', '10.0.0.12', '${now}', '${now}')`);
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
});

// Opens `target` with the file's session; with `form` it signs in through
// the login form instead (the first test does).
async function signIn(page, target, {form = false} = {}) {
  if (form) return signInWithForm(page, daemon, target, 'admin', password);
  await useSession(page, daemon, cookie);
  await page.goto(daemon.url + target);
  await page.waitForSelector('.topbar');
}

const go = (page, route) => page.evaluate((r) => {
  window.history.pushState({}, '', r);
  window.dispatchEvent(new PopStateEvent('popstate'));
}, route);

const rowOf = (page, scope, text) =>
  page.locator(`${scope} .el-table__body-wrapper .el-table__row`).filter({hasText: text});

async function setTheme(page, theme) {
  const dark = await page.evaluate(() => document.querySelector('.app-shell').classList.contains('dark'));
  if (dark === (theme === 'dark')) return;
  await page.click('.topbar__theme');
  await page.waitForFunction((d) => document.querySelector('.app-shell').classList.contains('dark') === d,
      theme === 'dark');
  // The toggle's tooltip goes once the pointer leaves it.
  await page.mouse.move(600, 740);
  await page.locator('.el-popper:has-text("Toggle theme")').waitFor({state: 'hidden'});
}

test('a long recorded command takes three lines, opens whole and copies whole', async () => {
  const {context, page, problems} = await openPage(browser, daemon, {viewport: {width: 1440, height: 900}});
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], {origin: daemon.url});
  await signIn(page, '/audit', {form: true});
  const row = rowOf(page, '.page--audit', `#${longTaskId}`);
  await row.waitFor();
  const command = row.locator('.command-text');
  const lineHeight = 18;
  const clamped = await command.locator('.command-text__body').boundingBox();
  assert.ok(clamped.height <= 3 * lineHeight + 1, `command body ${clamped.height} px high`);
  const rowBox = await row.boundingBox();
  assert.ok(rowBox.height < 160, `audit row ${rowBox.height} px high`);
  assert.equal(await command.locator('.command-text__body').textContent(), longCommand);

  await command.locator('.command-text__toggle').click();
  await page.waitForFunction(() => document.querySelector('.command-text--open'));
  const open = await command.locator('.command-text__body').evaluate((e) =>
    ({height: e.getBoundingClientRect().height, scroll: e.scrollHeight}));
  assert.ok(open.height > 3 * lineHeight + 1 && open.height <= 400, JSON.stringify(open));
  assert.ok(open.scroll > 600 * lineHeight * 0.9, 'the whole command is there to scroll through');
  assert.match(await command.locator('.command-text__toggle').textContent(), /Show less/);
  await command.locator('.command-text__copy').click();
  await page.waitForSelector('.el-message--success:has-text("Copied")');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), longCommand);
  await command.locator('.command-text__toggle').click();
  await screenshot(page, 'rows-audit-1440-light');

  // The overview's latest task is the same task, in a card of bounded height.
  await go(page, '/');
  const card = page.locator('.page--overview .kv-card').filter({hasText: 'Latest task'});
  await card.locator('.command-text').waitFor();
  const cardBox = await card.boundingBox();
  assert.ok(cardBox.height < 260, `latest task card ${cardBox.height} px high`);
  expectClean(assert, problems);
  await context.close();
});

test('at 1440 px every status column stays clear of the fixed operations', async () => {
  const {context, page, problems} = await openPage(browser, daemon, {viewport: {width: 1440, height: 900}});
  await signIn(page, '/clusters');
  // The cluster and node tables keep their status in its own place among
  // columns wider than the screen: scrolled to their end, it lies clear.
  const tables = [
    ['/clusters', '.page--clusters', 'rows-cluster', {scrolled: true}],
    ['/clusters/nodes', '.page--nodes', '10.0.0.11', {scrolled: true}],
    ['/tasks', '.page--tasks', 'init-cluster', {}],
    ['/images', '.page--images', 'harbor-live', {}],
  ];
  for (const [route, scope, text, {scrolled}] of tables) {
    await go(page, route);
    await rowOf(page, scope, text).first().waitFor();
    if (scrolled) {
      await page.$eval(`${scope} .el-table__body-wrapper .el-scrollbar__wrap`, (e) => { e.scrollLeft = e.scrollWidth; });
      await waitForStill(page);
      await nextFrame(page);
    }
    const layout = await fixedOperationsLayout(page, scope, ['Status'], '.status-badge');
    assert.ok(layout.opsLeft !== null, `${route}: ${JSON.stringify(layout)}`);
    assert.ok(layout.columns.Status !== null && layout.columns.Status <= layout.opsLeft,
        `${route}: status column ends at ${layout.columns.Status}, operations start at ${layout.opsLeft}`);
    assert.ok(layout.contentRight !== null && layout.contentRight <= layout.opsLeft,
        `${route}: a status badge ends at ${layout.contentRight}, operations start at ${layout.opsLeft}`);
    // And is not scrolled away to the left either.
    const left = await page.$eval(`${scope} .el-table__body-wrapper .status-badge`, (e) => e.getBoundingClientRect().left);
    const tableLeft = await page.$eval(`${scope} .el-table`, (e) => e.getBoundingClientRect().left);
    assert.ok(left >= tableLeft, `${route}: badge at ${left}, table at ${tableLeft}`);
  }
  expectClean(assert, problems);
  await context.close();
});

test('node and image repository actions are labelled link buttons', async () => {
  const {context, page, problems} = await openPage(browser, daemon, {viewport: {width: 1440, height: 900}});
  await signIn(page, '/clusters/nodes');
  const shown = (row) => row.locator('.table-actions > .el-button').evaluateAll((els) => els.map((b) => {
    const label = [...b.querySelectorAll('span')].find((s) => !s.querySelector('span') && s.textContent.trim());
    const r = label?.getBoundingClientRect();
    return {text: label?.textContent.trim() ?? '', visible: Boolean(r && r.width > 1 && r.height > 1)};
  }));
  const node = rowOf(page, '.page--nodes', '10.0.0.11');
  await node.waitFor();
  const nodeButtons = await shown(node);
  assert.equal(nodeButtons.length, 5, JSON.stringify(nodeButtons));
  assert.deepEqual(nodeButtons.filter((b) => !b.visible || !b.text), [], JSON.stringify(nodeButtons));
  await screenshot(page, 'rows-nodes-1440-light');

  await go(page, '/images');
  await rowOf(page, '.page--images', 'harbor-live').waitFor();
  const draft = await shown(rowOf(page, '.page--images', 'harbor-draft'));
  assert.deepEqual(draft, [{text: 'Configure', visible: true}, {text: 'Install', visible: true}]);
  const live = await shown(rowOf(page, '.page--images', 'harbor-live'));
  assert.deepEqual(live, ['View', 'Shell', 'View images', 'View services'].map((text) => ({text, visible: true})));
  expectClean(assert, problems);
  await context.close();
});

test('a typed confirmation keeps Confirm disabled until the text matches', async () => {
  const {context, page, problems} = await openPage(browser, daemon, {viewport: {width: 1440, height: 900}});
  await signIn(page, '/clusters');
  const row = rowOf(page, '.page--clusters', 'rows-cluster');
  await row.waitFor();
  await row.locator('.table-actions > .el-button', {hasText: /^\s*Remove\s*$/}).click();
  const box = page.locator('.el-message-box');
  await box.waitFor();
  const confirm = box.locator('.el-message-box__btns button', {hasText: 'Confirm'});
  assert.equal(await confirm.isDisabled(), true);
  for (const wrong of ['remove rows-cluste', 'remove rows-cluster ', 'REMOVE rows-cluster']) {
    await box.locator('input').fill(wrong);
    await page.waitForSelector('.el-message-box__errormsg:has-text("remove rows-cluster")');
    assert.equal(await confirm.isDisabled(), true, wrong);
  }
  await box.locator('input').fill('remove rows-cluster');
  await page.waitForFunction(() => ![...document.querySelectorAll('.el-message-box__btns button')]
    .find((b) => b.textContent.includes('Confirm')).disabled);
  // Declined after all: nothing is removed.
  await box.locator('.el-message-box__btns button', {hasText: 'Cancel'}).click();
  await box.waitFor({state: 'hidden'});
  assert.equal(sqlite(daemon, `SELECT COUNT(*) FROM clusters WHERE id = ${clusterId}`).trim(), '1');
  expectClean(assert, problems);
  await context.close();
});

test('the time-zone tooltip does not cover the open list', async () => {
  const {context, page, problems} = await openPage(browser, daemon, {viewport: {width: 1440, height: 900}});
  await signIn(page, '/');
  await page.hover('.topbar__timezone');
  const tip = page.locator('.el-popper.is-dark:visible', {hasText: /UTC|Browser/});
  await tip.waitFor();
  await page.click('.topbar__timezone');
  const first = page.locator('.el-select-dropdown:visible .el-select-dropdown__item').first();
  await first.waitFor();
  await tip.waitFor({state: 'hidden'});
  const a = await first.boundingBox();
  // Still hidden while the pointer rests on the selector: the tooltip opens
  // a task after the pointer enters (it shows after 0 ms), so a frame later
  // it would be shown, and fading in.
  await page.hover('.topbar__timezone');
  await nextFrame(page);
  await waitForStill(page);
  const boxes = await page.$$eval('.el-popper.is-dark', (els) => els.filter((e) => e.offsetParent)
    .map((e) => e.getBoundingClientRect().toJSON()));
  for (const b of boxes) {
    const overlaps = Math.min(a.x + a.width, b.right) > Math.max(a.x, b.left) &&
        Math.min(a.y + a.height, b.bottom) > Math.max(a.y, b.top);
    assert.ok(!overlaps, `tooltip ${JSON.stringify(b)} covers the first option ${JSON.stringify(a)}`);
  }
  expectClean(assert, problems);
  await context.close();
});

test('screenshots of the audit, nodes and tasks pages at 1024 and 1440 px, light and dark', async () => {
  for (const width of [1024, 1440]) {
    const {context, page, problems} = await openPage(browser, daemon, {viewport: {width, height: 768}});
    await signIn(page, '/audit');
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      for (const [route, scope, text] of [['/audit', '.page--audit', `#${longTaskId}`],
        ['/clusters/nodes', '.page--nodes', '10.0.0.11'], ['/tasks', '.page--tasks', 'init-cluster'],
        ['/images', '.page--images', 'harbor-live']]) {
        await go(page, route);
        await page.locator(scope).getByText(text).first().waitFor();
        await page.mouse.move(width / 2, 740);
        await screenshot(page, `rows-${scope.slice(7)}-${width}-${theme}`);
      }
    }
    expectClean(assert, problems);
    await context.close();
  }
});
