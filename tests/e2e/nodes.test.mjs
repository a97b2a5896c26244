// The nodes page and the browser terminal against the real daemon. The
// daemon of this branch has no node routes yet, so the browser's calls to
// the node routes (/api/clusters/{id}/nodes...) and the cluster detail's
// node list are answered in the browser with fixtures shaped as the
// daemon's node records, check reports and storage plans; the cluster
// itself, sign-in, tasks and everything else come from the real daemon.
// The terminal's WebSocket is answered by a stand-in speaking the terminal
// protocol's JSON messages.
import assert from 'node:assert/strict';
import net from 'node:net';
import {after, before, test} from 'node:test';

import {api, expectClean, launchBrowser, openPage, screenshot, startDaemon} from './harness.mjs';
import {fixedOperationsLayout} from './layout.mjs';

const password = 'first-admin-pass';
let daemon;
let browser;
let cookie;
let clusterID;
let taskReply;
let closedPort;
before(async () => {
  daemon = await startDaemon();
  browser = await launchBrowser();
  const setup = await api(daemon, 'POST', '/api/setup', {username: 'admin', password});
  assert.equal(setup.status, 201, setup.text);
  cookie = setup.cookie;
  // A port nothing listens on: the cluster's preparation fails at once.
  const probe = net.createServer();
  await new Promise((r) => probe.listen(0, '127.0.0.1', r));
  closedPort = probe.address().port;
  await new Promise((r) => probe.close(r));
  const created = await api(daemon, 'POST', '/api/clusters', {name: 'gpu-east',
    maintenance: {host: '127.0.0.1', access_mode: 'offline', installer_dir: '/opt/tarsen/installer',
      ssh: {ssh_user: 'root', ssh_port: closedPort, password: 'x-pass', auth_type: 'password'}}}, cookie);
  assert.ok(created.status === 201 || created.status === 202, created.text);
  const record = created.json.cluster || created.json;
  clusterID = record.id;
  const taskID = created.json.task?.id;
  taskReply = (await api(daemon, 'GET', `/api/tasks/${taskID}`, undefined, cookie)).json || created.json.task;
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
});

const requirements = {min_kubelet_free_gb: 500, os_support: {x86_64: ['ubuntu 22', 'centos 7']}};
const probe = {arch: 'x86_64', cpu_cores: 32, memory_gb: 256, disk_free_gb: 1200,
  os: {id: 'ubuntu', version: '22.04', major: '22', family: 'ubuntu', pretty: ''},
  software: [{name: 'docker', installed: true}, {name: 'containerd', installed: false}],
  accelerator: {found: true, brand: 'NVIDIA', model: 'A100', memory: '80G', driver_installed: true, driver_version: '550.54'},
  rdma: {found: false, type: '', driver_installed: false, driver_version: ''}, disks: []};
const report = (passed, risks) => JSON.stringify({passed, summary: passed ? 'All checks passed' : 'Blocking risks found',
  checked_at: '2026-12-15T10:00:00Z', requirements, probe,
  items: [{name: 'CPU cores', passed: true, value: 32, require: '>=12', message: 'CPU cores meet the minimum.'},
    {name: 'Operating system', passed: false, value: ['ubuntu', '22.04'], require: ['ubuntu 22'], message: 'OS check.'}],
  risks, blocking_risk_count: risks.filter((r) => r.blocking).length,
  warnings_count: risks.filter((r) => !r.blocking).length});
const disk = (device, free, extra = {}) => ({device, filesystem: device, total_gb: free, free_gb: free,
  formatted: false, mountable: true, mount_point: '', ...extra});
// The same device twice, a mounted disk, one that cannot be mounted, one
// too small and one outside /dev: only sdb (800) and sdc (600) qualify.
const storagePlan = JSON.stringify({kubelet_path: '/var/lib/kubelet',
  kubelet_disk: {mount_point: '/', device: '/dev/sda1', free_gb: 80},
  disks: [disk('/dev/sdc', 600, {formatted: true}), disk('/dev/sdb', 800), disk('/dev/sdb', 800),
    disk('/dev/sdd', 900, {mount_point: '/mnt/d'}), disk('/dev/sde', 900, {mountable: false}),
    disk('/dev/sdf', 100), disk('tank/data', 900)]});
const node = (ip, status, roles, extra = {}) => ({ip, status, roles, ssh_user: 'root', ssh_port: 22,
  xpu_mode: 'nvidia', check_report_json: '', storage_plan_json: '', ...extra});
const fixtureNodes = [
  node('10.0.0.1', 'ready', ['maintenance'], {is_maintenance: true}),
  node('10.0.0.5', 'checked', ['master', 'etcd'], {check_report_json: report(false, [
    {code: 'kubelet_disk_insufficient', level: 'error', blocking: true, message: 'Kubelet disk has 80G free.'},
    {code: 'software_conflict_docker', level: 'warning', blocking: false, message: 'Docker is installed.'}]),
  storage_plan_json: storagePlan}),
  node('10.0.0.6', 'checked', ['worker'], {check_report_json: report(true, [])}),
  node('10.0.0.7', 'init_failed', ['worker'], {check_report_json: report(true, [])}),
  node('10.0.0.8', 'init_failed', ['worker'], {check_report_json: report(false, [
    {code: 'firewalld_active', level: 'warning', blocking: false, message: 'firewalld is running.'}])}),
];

// Answers the node calls of the cluster; returns the calls it saw.
async function routeNodeCalls(page) {
  const calls = [];
  await page.route((url) => url.pathname.startsWith(`/api/clusters/${clusterID}`), async (route) => {
    const req = route.request();
    const path = new URL(req.url()).pathname;
    if (path === `/api/clusters/${clusterID}` && req.method() === 'GET') {
      const real = await route.fetch();
      const detail = await real.json();
      return route.fulfill({response: real, json: {...detail, busy: false, nodes: fixtureNodes}});
    }
    if (!path.startsWith(`/api/clusters/${clusterID}/nodes`)) return route.continue();
    calls.push({method: req.method(), path, body: req.postDataJSON()});
    const registered = req.method() === 'POST' && path.endsWith('/nodes');
    return route.fulfill({status: registered ? 201 : 202, json: registered ? {ok: true} : taskReply});
  });
  return calls;
}

async function signIn(page) {
  await page.goto(daemon.url + '/clusters/nodes');
  await page.waitForSelector('.login-page__panel');
  await page.fill('input[name=username]', 'admin');
  await page.fill('input[name=password]', password);
  await page.click('.login-page__submit');
  // Signing in hashes the password: slow under a sanitizer on a busy machine.
  await page.waitForSelector('.page--nodes .node-table .el-table__row', {timeout: 120000});
}
const scope = '.page--nodes';
const nodeRow = (page, ip) => page.locator(`${scope} .el-table__row`, {hasText: ip}).first();
const rowButton = (page, ip, label) => nodeRow(page, ip).locator('.table-actions > button', {hasText: label});
const lastCall = async (calls, n) => {
  for (let i = 0; i < 50 && calls.length < n; i++) await new Promise((r) => setTimeout(r, 100));
  assert.ok(calls.length >= n, `expected ${n} node calls, saw ${JSON.stringify(calls)}`);
  return calls[n - 1];
};
async function closeDrawer(page, drawer) {
  await page.locator(`${drawer} .el-drawer__close-btn`).click();
  await page.locator(drawer).waitFor({state: 'hidden'});
}

test('node actions follow status and report; batch calls, report, storage repair and removal', async () => {
  const {context, page, problems} = await openPage(browser, daemon);
  const calls = await routeNodeCalls(page);
  await signIn(page);
  await page.waitForTimeout(300);

  // Gates: Init only for a checked node without blocking risks; the
  // maintenance node offers Shell, Test and its locked notice only.
  assert.equal(await rowButton(page, '10.0.0.5', 'Init').isDisabled(), true);
  assert.equal(await rowButton(page, '10.0.0.6', 'Init').isDisabled(), false);
  const maint = await nodeRow(page, '10.0.0.1').locator('.table-actions > button').allInnerTexts();
  assert.deepEqual(maint.map((s) => s.trim()), ['Shell', 'Test', 'Maintenance nodes cannot be deleted and do not need checks']);
  assert.equal(await nodeRow(page, '10.0.0.1').locator('.el-dropdown').count(), 0);
  await rowButton(page, '10.0.0.1', 'Maintenance nodes').click();
  await page.waitForSelector('.el-message:has-text("Maintenance nodes cannot be deleted")');
  assert.equal(calls.length, 0);
  // At 1440 px the fixed operations column leaves the status column
  // uncovered; five labelled actions and "More" stay on one line, and only
  // the maintenance node's long notice wraps inside the column.
  const layout = await fixedOperationsLayout(page, scope, ['Status'], '.status-badge');
  assert.ok(layout.opsLeft !== null && layout.opsLeft < layout.tableRight, JSON.stringify(layout));
  assert.ok(layout.columns.Status <= layout.opsLeft, JSON.stringify(layout));
  assert.ok(layout.contentRight !== null && layout.contentRight <= layout.opsLeft, JSON.stringify(layout));
  assert.deepEqual(layout.lines, fixtureNodes.map((n, i) => (i === 0 ? 2 : 1)), JSON.stringify(layout));
  assert.equal((await rowButton(page, '10.0.0.5', 'Check').innerText()).trim(), 'Check');
  await screenshot(page, 'nodes-operations-column');
  const t5 = await nodeRow(page, '10.0.0.5').innerText();
  assert.match(t5, /master, etcd/);
  assert.match(t5, /\/ \/ 80G/);

  // Force retry takes only the init_failed node whose report passed.
  await page.click(`${scope} .nodes-page__force-retry`);
  assert.deepEqual((await lastCall(calls, 1)).body, {ips: ['10.0.0.7'], force: true});
  await page.locator('.task-log-drawer').waitFor({timeout: 10000});
  await closeDrawer(page, '.task-log-drawer');
  await page.click(`${scope} .nodes-page__batch-check`);
  const check = await lastCall(calls, 2);
  assert.equal(check.path, `/api/clusters/${clusterID}/nodes/check`);
  assert.deepEqual(check.body, {ips: []});
  await page.locator('.task-log-drawer').waitFor({timeout: 10000});
  await closeDrawer(page, '.task-log-drawer');

  // The report: candidates are the two eligible devices once each, largest
  // first, the first preselected; a later opening keeps the user's choice.
  await rowButton(page, '10.0.0.5', 'Report').click();
  const drawer = page.locator('.node-report-drawer');
  await drawer.waitFor();
  const devices = await drawer.locator('.node-report__disk').evaluateAll((els) => els.map((e) => e.dataset.device));
  assert.deepEqual(devices, ['/dev/sdb', '/dev/sdc']);
  const box = (dev) => drawer.locator(`.node-report__disk[data-device="${dev}"] .el-checkbox`);
  const checked = async (dev) => (await box(dev).getAttribute('class')).includes('is-checked');
  assert.deepEqual([await checked('/dev/sdb'), await checked('/dev/sdc')], [true, false]);
  assert.match(await drawer.innerText(), /Mount an eligible disk and bind kubelet data/);
  assert.match(await drawer.innerText(), /Clean the existing container environment/);
  assert.match(await drawer.innerText(), /NVIDIA · A100 · 80G · 550.54/);
  await screenshot(page, 'nodes-report-light');
  await box('/dev/sdb').click();
  await box('/dev/sdc').click();
  await closeDrawer(page, '.node-report-drawer');
  await rowButton(page, '10.0.0.5', 'Report').click();
  await drawer.waitFor();
  assert.deepEqual([await checked('/dev/sdb'), await checked('/dev/sdc')], [false, true]);
  await drawer.locator('.node-report__repair').click();
  const confirmBox = page.locator('.el-message-box');
  await confirmBox.waitFor();
  assert.match(await confirmBox.innerText(), /node 10\.0\.0\.5 as ext4, mount selected devices \(\/dev\/sdc\)/);
  await confirmBox.locator('button', {hasText: 'Repair storage'}).click();
  const repair = await lastCall(calls, 3);
  assert.equal(repair.path, `/api/clusters/${clusterID}/nodes/10.0.0.5/storage`);
  assert.deepEqual(repair.body, {devices: ['/dev/sdc']});
  await page.locator('.task-log-drawer').waitFor({timeout: 10000});
  await closeDrawer(page, '.task-log-drawer');
  await closeDrawer(page, '.node-report-drawer');

  // Removal needs the exact text; a trailing space is refused.
  await nodeRow(page, '10.0.0.5').locator('.el-dropdown button').click();
  await page.locator('.el-dropdown-menu__item:visible', {hasText: /^\s*Delete\s*$/}).click();
  const prompt = page.locator('.el-message-box');
  await prompt.waitFor();
  await prompt.locator('input').fill('remove 10.0.0.5 ');
  await page.waitForSelector('.el-message-box__errormsg:has-text("remove 10.0.0.5")');
  assert.equal(await prompt.locator('button', {hasText: 'Confirm'}).isDisabled(), true);
  assert.equal(calls.length, 3);
  await prompt.locator('input').fill('remove 10.0.0.5');
  await prompt.locator('button', {hasText: 'Confirm'}).click();
  const removal = await lastCall(calls, 4);
  assert.equal(removal.method, 'DELETE');
  assert.deepEqual(removal.body, {roles: ['master', 'etcd'], confirmation: 'remove 10.0.0.5', force: false});
  await page.locator('.task-log-drawer').waitFor({timeout: 10000});
  await closeDrawer(page, '.task-log-drawer');
  await screenshot(page, 'nodes-page-light');

  // The cluster detail shows the same rows and one environment card per
  // node, blocking risks emphasised.
  await page.goto(daemon.url + '/clusters/detail');
  await page.waitForSelector('.page--cluster-detail .node-env-card');
  assert.equal(await page.locator('.page--cluster-detail .node-env-card').count(), fixtureNodes.length);
  const card5 = page.locator('.page--cluster-detail .node-env-card[data-ip="10.0.0.5"]');
  assert.equal(await card5.locator('.node-env-card__risk--blocking').count(), 1);
  assert.equal(await card5.locator('.node-env-card__risk').count(), 2);
  assert.match(await card5.innerText(), /Checked at: \S/);
  assert.equal(await page.locator('.page--cluster-detail .node-table .el-table__row').count(), fixtureNodes.length);
  await page.click('.topbar__theme');
  await page.waitForTimeout(300);
  await screenshot(page, 'cluster-detail-nodes-dark');
  expectClean(assert, problems);
  await context.close();
});

test('add-node form refuses duplicate and role-less IPs, then registers the roles', async () => {
  const {context, page, problems} = await openPage(browser, daemon);
  const calls = await routeNodeCalls(page);
  await signIn(page);
  await page.click(`${scope} .nodes-page__add`);
  const form = page.locator('.add-node-drawer');
  await form.waitFor();
  await form.locator('.add-node-form__add-row').click();
  await form.locator('.add-node-form__add-row').click();
  const ips = form.locator('input[name=node-ip]');
  await ips.nth(0).fill('10.0.0.9');
  await ips.nth(1).fill(' 10.0.0.9 ');
  await form.locator('.add-node-form__test').click();
  await page.waitForSelector('.el-message:has-text("Node IPs must be unique: 10.0.0.9")');
  await ips.nth(1).fill('10.0.0.10');
  await form.locator('.add-node-form__master').nth(0).click();
  await form.locator('.add-node-form__etcd').nth(0).click();
  await form.locator('.add-node-form__submit').click();
  await page.waitForSelector('.el-message:has-text("Select at least one role for each node: 10.0.0.10")');
  assert.equal(calls.length, 0);
  await form.locator('.add-node-form__worker').nth(1).click();
  await form.locator('.add-node-form__worker').nth(0).click();
  await form.locator('input[name=node-ssh-password]').fill('node-pass');
  await screenshot(page, 'nodes-add-drawer-light');
  await form.locator('.add-node-form__submit').click();
  const added = await lastCall(calls, 1);
  assert.equal(added.path, `/api/clusters/${clusterID}/nodes`);
  assert.deepEqual(added.body.masters, ['10.0.0.9']);
  assert.deepEqual(added.body.etcds, ['10.0.0.9']);
  assert.deepEqual(added.body.workers, ['10.0.0.9', '10.0.0.10']);
  assert.equal(added.body.ssh.password, 'node-pass');
  await page.waitForSelector('.el-message:has-text("Node registered as prepared")');
  // The rows start over with one empty row; the SSH settings stay.
  await page.click(`${scope} .nodes-page__add`);
  await form.waitFor();
  assert.equal(await form.locator('input[name=node-ip]').count(), 1);
  assert.equal(await form.locator('input[name=node-ip]').inputValue(), '');
  assert.equal(await form.locator('input[name=node-ssh-password]').inputValue(), 'node-pass');
  expectClean(assert, problems);
  await context.close();
});

test('terminal: input and resize go out as messages, output and exit come back, close ends the socket', async () => {
  const {context, page, problems} = await openPage(browser, daemon);
  await routeNodeCalls(page);
  const sockets = [];
  await page.routeWebSocket(/\/terminal\/ws/, (ws) => {
    const entry = {url: ws.url(), sent: [], closed: false};
    sockets.push(entry);
    ws.onMessage((m) => {
      const msg = JSON.parse(m);
      entry.sent.push(msg);
      if (msg.type === 'input' && msg.data.includes('\r')) {
        ws.send(JSON.stringify({type: 'output', data: 'hello-from-node\r\n'}));
        ws.send(JSON.stringify({type: 'exit', exit_code: 1}));
      }
    });
    ws.onClose(() => { entry.closed = true; });
    ws.send(JSON.stringify({type: 'status', data: 'connected'}));
  });
  await signIn(page);
  await rowButton(page, '10.0.0.6', 'Shell').click();
  await page.waitForSelector('.terminal-workspace .xterm');
  await page.waitForSelector('.terminal-frame__status:has-text("connected")');
  const url = new URL(sockets[0].url);
  assert.equal(url.protocol, 'ws:');
  assert.equal(url.pathname, `/api/clusters/${clusterID}/nodes/10.0.0.6/terminal/ws`);
  assert.equal(url.searchParams.get('project_uid'), 'default');
  await page.click('.terminal-frame__screen');
  await page.keyboard.type('echo hi');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('.terminal-workspace .xterm-rows')?.textContent
    .includes('Disconnected · exit 1'), null, {timeout: 10000});
  const rows = await page.textContent('.terminal-workspace .xterm-rows');
  assert.match(rows, /hello-from-node/);
  const typed = sockets[0].sent.filter((m) => m.type === 'input').map((m) => m.data).join('');
  assert.equal(typed, 'echo hi\r');
  assert.ok(sockets[0].sent.some((m) => m.type === 'resize' && m.cols > 0 && m.rows > 0));
  // A window resize sends the new size.
  const before = sockets[0].sent.filter((m) => m.type === 'resize').length;
  await page.setViewportSize({width: 1100, height: 700});
  const resizes = () => sockets[0].sent.filter((m) => m.type === 'resize').length;
  for (let i = 0; i < 100 && resizes() <= before; i++) await page.waitForTimeout(100);
  assert.ok(resizes() > before);
  await screenshot(page, 'nodes-terminal');
  // Closing the workspace ends the session and its socket.
  await page.click('.terminal-workspace__close');
  await page.waitForSelector('.terminal-workspace', {state: 'detached'});
  for (let i = 0; i < 30 && !sockets[0].closed; i++) await page.waitForTimeout(100);
  assert.equal(sockets[0].closed, true);
  expectClean(assert, problems);
  await context.close();
});
