// The console's destructive actions beyond their main path, against the real
// daemon: each asks for what the page names (a typed text, a warning), sends
// nothing when declined or mistyped, and sends exactly the confirmed request.
// The clusters' maintenance logins point at a port nothing listens on, so
// the tasks these actions start fail at once; the forced removals run on no
// host at all. Nodes and their reports are rows written into the database.
//
// One state cannot be reached here: a host with an unformatted disk (the
// disks of this machine are shared). The repository drawer's disk list is
// therefore answered in the browser; its save and install reach the daemon.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {api, closeDrawer, expectClean, launchBrowser, nextFrame, openSignedInPage, registerUnreachableCluster,
  sqlite, startDaemon, waitTaskEnd} from './harness.mjs';

const password = 'first-admin-pass';
let daemon;
let browser;
let cookie;
let edgeId;

const report = JSON.stringify({passed: true, summary: 'Warnings found', checked_at: '2026-12-15T10:00:00Z',
  items: [], risks: [{code: 'software_conflict_docker', level: 'warning', blocking: false,
    message: 'Docker is installed.'}], blocking_risk_count: 0, warnings_count: 1});

before(async () => {
  daemon = await startDaemon();
  browser = await launchBrowser();
  const setup = await api(daemon, 'POST', '/api/setup', {username: 'admin', password});
  assert.equal(setup.status, 201, setup.text);
  cookie = setup.cookie;
  edgeId = await registerUnreachableCluster(daemon, cookie, {name: 'edge-b'});
  sqlite(daemon, `UPDATE clusters SET status = 'ready' WHERE id = ${edgeId};
    INSERT INTO nodes (cluster_id, ip, roles_json, ssh_user, ssh_port, auth_type, status, check_report_json) VALUES
      (${edgeId}, '10.9.0.5', '["worker"]', 'root', 22, 'password', 'checked', '{}'),
      (${edgeId}, '10.9.0.6', '["worker"]', 'root', 22, 'password', 'checked', '${report}')`);
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
});

// Every call that changes something, as the daemon receives it.
function recordCalls(page) {
  const calls = [];
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (!url.pathname.startsWith('/api/') || req.method() === 'GET') return;
    calls.push({method: req.method(), path: url.pathname, body: req.postData() ? req.postDataJSON() : null});
  });
  return calls;
}
const reply = (page, method, path) => page.waitForResponse((r) =>
  r.request().method() === method && new URL(r.url()).pathname === path);
const toast = (page, text) => page.locator('.el-message', {hasText: text}).first().waitFor();
const box = (page) => page.locator('.el-message-box');
const boxButton = (page, label) => box(page).locator('.el-message-box__btns button', {hasText: label});
const count = (sql) => sqlite(daemon, sql).trim();

// Clicks a row action by its label, from the row or from its "More" menu.
async function rowAction(page, row, label) {
  await row.waitFor();
  const direct = row.locator('.table-actions > .el-button', {hasText: new RegExp(`^\\s*${label}\\s*$`)});
  if (await direct.count()) return direct.click();
  await row.locator('.table-actions .el-dropdown button').click();
  await page.locator('.el-dropdown-menu__item:visible', {hasText: new RegExp(`^\\s*${label}\\s*$`)}).click();
}

// Declines the open box; nothing may be sent for it.
async function decline(page, calls) {
  const before = calls.length;
  await boxButton(page, 'Cancel').click();
  await box(page).waitFor({state: 'hidden'});
  await nextFrame(page);
  assert.deepEqual(calls.slice(before), []);
}

// Types into the open prompt; Confirm opens only for the exact text.
async function typeConfirmation(page, wrong, right) {
  await box(page).waitFor();
  assert.match(await box(page).locator('.el-message-box__title').innerText(), /Confirmation text/);
  assert.equal((await box(page).locator('.el-message-box__message').innerText()).trim(), right);
  for (const text of wrong) {
    await box(page).locator('input').fill(text);
    await page.waitForSelector(`.el-message-box__errormsg:has-text("${right}")`);
    assert.equal(await boxButton(page, 'Confirm').isDisabled(), true, text);
  }
  await box(page).locator('input').fill(right);
  await page.waitForFunction(() => ![...document.querySelectorAll('.el-message-box__btns button')]
    .find((b) => b.textContent.includes('Confirm')).disabled);
}

test('nodes: a forced removal takes the row at once; environment cleanup asks first', async () => {
  const {context, page, problems} = await openSignedInPage(browser, daemon, cookie);
  const calls = recordCalls(page);
  await page.goto(daemon.url + '/clusters/nodes');
  const row = (ip) => page.locator('.page--nodes .el-table__row', {hasText: ip}).first();

  await rowAction(page, row('10.9.0.5'), 'Force delete');
  await box(page).waitFor();
  await decline(page, calls);
  await rowAction(page, row('10.9.0.5'), 'Force delete');
  await typeConfirmation(page, ['remove 10.9.0.5', 'force remove 10.9.0.5 ', 'force remove 10.9.0.'],
      'force remove 10.9.0.5');
  const nodePath = `/api/clusters/${edgeId}/nodes/10.9.0.5`;
  const removed = reply(page, 'DELETE', nodePath);
  await boxButton(page, 'Confirm').click();
  assert.equal((await removed).status(), 200);
  await toast(page, 'Force delete 10.9.0.5');
  assert.deepEqual(calls, [{method: 'DELETE', path: nodePath,
    body: {roles: ['worker'], confirmation: 'force remove 10.9.0.5', force: true}}]);
  assert.equal(count(`SELECT COUNT(*) FROM nodes WHERE ip = '10.9.0.5'`), '0');
  await row('10.9.0.5').waitFor({state: 'detached'});

  // The cleanup offered by a software-conflict risk of the report.
  await row('10.9.0.6').locator('.table-actions > button', {hasText: 'Report'}).click();
  const drawer = page.locator('.node-report-drawer');
  const cleanup = drawer.locator('button', {hasText: 'Clean env'});
  await cleanup.click();
  await box(page).waitFor();
  assert.match(await box(page).locator('.el-message-box__title').innerText(), /Dangerous operation/);
  assert.match(await box(page).innerText(), /containerd from node 10\.9\.0\.6, including services/);
  await decline(page, calls);
  await cleanup.click();
  await box(page).waitFor();
  const cleanupPath = `/api/clusters/${edgeId}/nodes/10.9.0.6/cleanup`;
  const started = reply(page, 'POST', cleanupPath);
  await boxButton(page, 'Clean env').click();
  const task = await (await started).json();
  assert.equal(task.type, 'cleanup-node-env');
  await page.locator('.task-log-drawer').waitFor();
  assert.deepEqual(calls.slice(1), [{method: 'POST', path: cleanupPath, body: {}}]);
  // The host cannot be reached: the task fails and the node stays as it was.
  assert.equal((await waitTaskEnd(daemon, cookie, task.id)).status, 'failed');
  assert.equal(count(`SELECT status FROM nodes WHERE ip = '10.9.0.6'`), 'checked');
  await closeDrawer(page, '.task-log-drawer');
  expectClean(assert, problems);
  await context.close();
});

test('clusters: removal runs a task, a forced one deletes at once; each needs its own text', async () => {
  const prodId = await registerUnreachableCluster(daemon, cookie, {name: 'prod-a'});
  sqlite(daemon, `UPDATE clusters SET status = 'ready' WHERE id = ${prodId}`);
  const {context, page, problems} = await openSignedInPage(browser, daemon, cookie);
  const calls = recordCalls(page);
  await page.goto(daemon.url + '/clusters');
  const row = page.locator('.page--clusters .el-table__body-wrapper .el-table__row').filter({hasText: 'prod-a'});
  const clusterPath = `/api/clusters/${prodId}`;

  await rowAction(page, row, 'Remove');
  await box(page).waitFor();
  await decline(page, calls);
  await rowAction(page, row, 'Remove');
  await typeConfirmation(page, ['Remove prod-a', 'remove prod-a ', 'force remove prod-a'], 'remove prod-a');
  const removing = reply(page, 'DELETE', clusterPath);
  await boxButton(page, 'Confirm').click();
  const task = await (await removing).json();
  assert.equal(task.type, 'remove-cluster');
  await page.locator('.task-log-drawer').waitFor();
  assert.deepEqual(calls, [{method: 'DELETE', path: clusterPath, body: {confirmation: 'remove prod-a', force: false}}]);
  // The destroy cannot reach the maintenance node: the cluster stays, marked.
  assert.equal((await waitTaskEnd(daemon, cookie, task.id)).status, 'failed');
  assert.equal(count(`SELECT status FROM clusters WHERE id = ${prodId}`), 'destroy_failed');
  await closeDrawer(page, '.task-log-drawer');

  await rowAction(page, row, 'Force delete');
  await typeConfirmation(page, ['remove prod-a', 'force remove prod-a ', 'Force remove prod-a'],
      'force remove prod-a');
  const forced = reply(page, 'DELETE', clusterPath);
  await boxButton(page, 'Confirm').click();
  assert.equal((await forced).status(), 200);
  await toast(page, 'Force delete prod-a');
  assert.deepEqual(calls.slice(1), [{method: 'DELETE', path: clusterPath,
    body: {confirmation: 'force remove prod-a', force: true}}]);
  assert.equal(count(`SELECT COUNT(*) FROM clusters WHERE id = ${prodId}`), '0');
  await row.waitFor({state: 'detached'});
  // Its tasks stay listed.
  assert.equal(count(`SELECT COUNT(*) FROM tasks WHERE id = ${task.id}`), '1');
  expectClean(assert, problems);
  await context.close();
});

test('image repository install: formatting an unformatted disk is confirmed, a formatted one is not', async () => {
  const {context, page, problems} = await openSignedInPage(browser, daemon, cookie);
  const calls = recordCalls(page);
  const disks = [
    {device: '/dev/sdb', filesystem: '', type: 'disk', total_gb: 500, free_gb: 500, formatted: false, mount_point: ''},
    {device: '/dev/sdc', filesystem: 'ext4', type: 'disk', total_gb: 300, free_gb: 300, formatted: true, mount_point: ''},
  ];
  await page.route('**/api/image-service/disks', (route) => route.fulfill({json: {disks}}));
  await page.goto(daemon.url + '/images');
  const installs = () => calls.filter((c) => c.path.endsWith('/install'));

  const installed = () => page.waitForResponse((r) => r.request().method() === 'POST' &&
    /^\/api\/image-service\/repositories\/\d+\/install$/.test(new URL(r.url()).pathname));
  for (const [device, format] of [['/dev/sdb', true], ['/dev/sdc', false]]) {
    await page.locator('.page--images .images__create').click();
    const drawer = page.locator('.image-repo-drawer');
    await drawer.waitFor();
    await drawer.locator('input[name=repo-name]').fill(`harbor ${device}`);
    await drawer.locator('.image-repo-drawer__probe').click();
    await drawer.locator('.image-repo-drawer__disks .el-table__row', {hasText: device}).click();
    let started;
    if (format) {
      await drawer.locator('.image-repo-drawer__install').click();
      await box(page).waitFor();
      assert.match(await box(page).locator('.el-message-box__title').innerText(), /Dangerous operation/);
      assert.match(await box(page).innerText(), /will be formatted as ext4, mounted, written to \/etc\/fstab/);
      const sent = calls.length;
      await decline(page, calls);
      assert.equal(calls.length, sent, 'a declined format saves nothing either');
      await drawer.locator('.image-repo-drawer__install').click();
      await box(page).waitFor();
      started = installed();
      await boxButton(page, 'Format ext4').click();
    } else {
      started = installed();
      await drawer.locator('.image-repo-drawer__install').click();
    }
    const task = await (await started).json();
    assert.equal(task.type, 'install-image-service', JSON.stringify(task));
    await page.locator('.task-log-drawer').waitFor();
    assert.deepEqual(installs().at(-1).body, {format, confirmation: format ? `format ${device}` : ''});
    assert.equal((await waitTaskEnd(daemon, cookie, task.id)).status, 'failed');
    await closeDrawer(page, '.task-log-drawer');
  }
  assert.equal(installs().length, 2);
  // Each repository is stored with the disk it was installed on.
  assert.equal(count(`SELECT group_concat(device, ' ') FROM (SELECT device FROM image_repositories ORDER BY id)`),
      '/dev/sdb /dev/sdc');
  expectClean(assert, problems);
  await context.close();
});

// A task that is still running when the page reads the cluster makes the page
// hold back the actions that need the runner; they come back once the task
// has ended, without a reload. A daemon of its own whose ssh (a stand-in on
// its PATH) takes seconds to fail keeps a cluster's preparation running.
test('actions held back while a task runs come back when it ends', async () => {
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'tarsen-e2e-slow-ssh-'));
  // Once told to hold, the stand-in ssh holds the task until the test has
  // seen the button held back (at most a minute), however long the page
  // takes to come up.
  const hold = path.join(bin, 'hold'), release = path.join(bin, 'release');
  fs.writeFileSync(path.join(bin, 'ssh'), '#!/bin/sh\ncat >/dev/null\n' +
    `if [ -e '${hold}' ]; then for i in $(seq 600); do [ -e '${release}' ] && break; sleep 0.1; done; fi\n` +
    'exit 255\n', {mode: 0o755});
  fs.mkdirSync(path.join(bin, 'fellwick'));
  fs.writeFileSync(path.join(bin, 'fellwick', 'brandle'), '#!/bin/sh\n', {mode: 0o755});
  const slow = await startDaemon({env: {PATH: `${bin}:${process.env.PATH}`,
    TARSEN_CLUSTERD_FELLWICK_DIR: path.join(bin, 'fellwick')}});
  try {
    const setup = await api(slow, 'POST', '/api/setup', {username: 'admin', password});
    assert.equal(setup.status, 201, setup.text);
    const id = await registerUnreachableCluster(slow, setup.cookie, {name: 'edge-s'});
    sqlite(slow, `UPDATE clusters SET status = 'ready' WHERE id = ${id}`);
    fs.writeFileSync(hold, '');
    const held = await api(slow, 'POST', '/api/clusters', {
      name: 'edge-t', description: '', tags: [],
      maintenance: {host: '127.0.0.1', access_mode: 'online', installer_dir: '/opt/tarsen/installer',
        ssh: {ssh_user: 'root', ssh_port: 22, auth_type: 'password', password: 'x-pass'}},
    }, setup.cookie);
    assert.equal(held.status, 202, held.text);
    const {context, page, problems} = await openSignedInPage(browser, slow, setup.cookie);
    await page.goto(slow.url + '/images');
    await page.locator('.page--images .images__create').click();
    const install = await page.locator('.image-repo-drawer .image-repo-drawer__install').elementHandle();
    await page.waitForFunction((el) => el.disabled, install);
    fs.writeFileSync(release, '');
    assert.equal((await waitTaskEnd(slow, setup.cookie, held.json.task.id)).status, 'failed');
    await page.waitForFunction((el) => !el.disabled, install, {timeout: 20000});
    expectClean(assert, problems);
    await context.close();
  } finally {
    await slow.stop();
    fs.rmSync(bin, {recursive: true, force: true});
  }
});
