// The nodes page and the browser terminal against the real daemon and the
// real-SSH rig: host 1 (127.0.0.2) is the maintenance node of a cluster
// registered offline and initialised for real, hosts 2 and 3 are the nodes
// the page adds, tests, checks, initialises and removes through the daemon's
// node routes. The installer tool on the maintenance node is a recording
// stand-in, as in the daemon's integration tests. Host 3 reports an
// operating system the requirements do not list, so its check has a
// blocking risk.
//
// One state cannot be reached on the rig: a node with several unmounted
// block devices of chosen sizes (the hosts share this machine's disks). The
// report's storage candidates and the storage repair are therefore shown on
// fixture rows answered in the browser (the last test, see routeNodeCalls).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {after, before, test} from 'node:test';

import {api, closeDrawer, expectClean, launchBrowser, openPage, openSignedInPage, screenshot, signInWithForm,
  startDaemon, waitTaskEnd} from './harness.mjs';
import {fixedOperationsLayout} from './layout.mjs';
import {hostAddress, managementInstaller, placeOfflinePackage, startRig} from './rig.mjs';

const password = 'first-admin-pass';
const remoteInstaller = '/opt/rig-nodes/installer';
// The tool directory node init fills on the maintenance node.
const nodeToolDir = '/etc/fellwick';
const taskWaitMs = 180000;
const host2 = hostAddress(2);
const host3 = hostAddress(3);
let rig;
let installer;
let daemon;
let browser;
let cookie;
let clusterID;

before(async () => {
  // /usr/bin private too, so that the nodes can be rid of this machine's
  // container tools (they would count as conflicts).
  rig = await startRig({hosts: 3, privatePaths: ['/usr/bin']});
  for (const n of [2, 3]) {
    rig.exec(n, 'for p in kubelet kubeadm kubectl docker dockerd containerd ctr; do ' +
        'rm -f /usr/bin/$p /usr/local/bin/$p; done');
  }
  rig.exec(2, 'echo host-2 >/etc/rig-name');
  // /etc/os-release is a link into /usr, which the hosts share with this
  // machine: host 3 gets a file of its own in its /etc instead.
  rig.exec(3, 'rm -f /etc/os-release && printf \'ID=plan9\\nVERSION_ID="4"\\nPRETTY_NAME="Plan 9"\\n\' >/etc/os-release');
  installer = managementInstaller();
  placeOfflinePackage(rig, 1, remoteInstaller);
  daemon = await startDaemon({wrapper: rig.clientWrapper,
    env: {TARSEN_CLUSTERD_FELLWICK_DIR: installer.fellwickDir}});
  browser = await launchBrowser();
  const setup = await api(daemon, 'POST', '/api/setup', {username: 'admin', password});
  assert.equal(setup.status, 201, setup.text);
  cookie = setup.cookie;
  // The rig's hosts are small machines: requirements that this machine's
  // own system meets.
  const dict = (await api(daemon, 'GET', '/api/dictionary-configs/node_check_requirements', undefined, cookie)).json;
  const reqs = {cpu_arch: ['arm64', 'x86_64'], min_cpu_cores: 1, min_memory_gb: 1, min_disk_free_gb: 1,
    min_root_free_gb: 1, min_kubelet_free_gb: 1,
    os_support: {x86_64: ['debian 12'], arm64: ['debian 12']}, accelerator_brands: ['NVIDIA']};
  const saved = await api(daemon, 'PUT', '/api/dictionary-configs/node_check_requirements',
      {...dict, value_json: JSON.stringify(reqs)}, cookie);
  assert.equal(saved.status, 200, saved.text);

  const created = await api(daemon, 'POST', '/api/clusters', {name: 'gpu-east', maintenance: {
    host: hostAddress(1), access_mode: 'offline', installer_dir: remoteInstaller,
    ssh: {ssh_user: rig.env.PW_USER, ssh_port: rig.port, password: rig.env.PW_PASSWORD, sudo: true,
      auth_type: 'password'}}}, cookie);
  assert.equal(created.status, 202, created.text);
  clusterID = created.json.cluster.id;
  await expectSuccess(created.json.task.id);
  const init = await api(daemon, 'POST', `/api/clusters/${clusterID}/init`, {}, cookie);
  assert.equal(init.status, 202, init.text);
  await expectSuccess(init.json.id);
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
  rig?.stop();
  if (installer) fs.rmSync(installer.dir, {recursive: true, force: true});
});

const get = async (target) => (await api(daemon, 'GET', target, undefined, cookie)).json;
async function taskLogs(id) {
  const lines = await get(`/api/tasks/${id}/logs`);
  return Array.isArray(lines) ? lines.map((l) => l.line).join('\n') : JSON.stringify(lines);
}
// Waits until the task has ended and the runner is free again (it counts as
// busy until the completion has returned); the task's final record.
async function waitTask(id) {
  const task = await waitTaskEnd(daemon, cookie, id, taskWaitMs);
  const end = Date.now() + taskWaitMs;
  while (Date.now() < end) {
    const c = await get(`/api/clusters/${clusterID}`);
    if (!c || c.busy === false) return task;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`cluster ${clusterID} stayed busy after task ${id}`);
}
async function expectSuccess(id) {
  const done = await waitTask(id);
  assert.equal(done.status, 'success', `${done.type} #${done.id}: ${await taskLogs(done.id)}`);
  return done;
}
// The newest task once it is newer than `lastID`; the page starts it.
async function newestTaskAfter(lastID) {
  const end = Date.now() + 30000;
  while (Date.now() < end) {
    const list = await get('/api/tasks');
    if (Array.isArray(list) && list.length && list[0].id > lastID) return list[0];
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`no task after #${lastID}`);
}
async function lastTaskID() {
  const list = await get('/api/tasks');
  return Array.isArray(list) && list.length ? list[0].id : 0;
}
const storedNodes = async () => (await get(`/api/clusters/${clusterID}`)).nodes || [];
const storedNode = async (ip) => (await storedNodes()).find((n) => n.ip === ip);

const scope = '.page--nodes';
const nodeRow = (page, ip) => page.locator(`${scope} .el-table__row`, {hasText: ip}).first();
const rowButton = (page, ip, label) => nodeRow(page, ip).locator('.table-actions > button', {hasText: label});
const refresh = (page) => page.locator(`${scope} .header-box button`, {hasText: 'Refresh'}).click();
async function refreshUntil(page, check, what) {
  const end = Date.now() + 30000;
  while (Date.now() < end) {
    await refresh(page);
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.fail(`the page never showed ${what}`);
}
// Runs the task the click starts to its end, closes its log drawer, and
// gives its final record.
async function runFromPage(page, click) {
  const last = await lastTaskID();
  await click();
  const task = await newestTaskAfter(last);
  await page.locator('.task-log-drawer').waitFor();
  const done = await waitTask(task.id);
  await closeDrawer(page, '.task-log-drawer');
  return done;
}
async function openNodesPage() {
  const opened = await openSignedInPage(browser, daemon, cookie);
  await opened.page.goto(daemon.url + '/clusters/nodes');
  await opened.page.waitForSelector(`${scope} .node-table .el-table__row`);
  return opened;
}

test('add-node form refuses duplicate and role-less IPs, tests the login, then registers the roles', async () => {
  // This test signs in through the form; the others reuse the session.
  const {context, page, problems} = await openPage(browser, daemon);
  await signInWithForm(page, daemon, '/clusters/nodes', 'admin', password);
  await page.waitForSelector(`${scope} .node-table`);
  const before = (await storedNodes()).length;

  await page.click(`${scope} .nodes-page__add`);
  const form = page.locator('.add-node-drawer');
  await form.waitFor();
  await form.locator('.add-node-form__add-row').click();
  const ips = form.locator('input[name=node-ip]');
  await ips.nth(0).fill(host2);
  await ips.nth(1).fill(` ${host2} `);
  await form.locator('.add-node-form__test').click();
  await page.waitForSelector(`.el-message:has-text("Node IPs must be unique: ${host2}")`);
  await ips.nth(1).fill(host3);
  await form.locator('.add-node-form__master').nth(0).click();
  await form.locator('.add-node-form__etcd').nth(0).click();
  await form.locator('.add-node-form__submit').click();
  await page.waitForSelector(`.el-message:has-text("Select at least one role for each node: ${host3}")`);
  assert.equal((await storedNodes()).length, before, 'a refused form reached the daemon');
  await form.locator('.add-node-form__worker').nth(1).click();
  await form.locator('.add-node-form__worker').nth(0).click();
  await form.locator('input[name=node-ssh-user]').fill(rig.env.PW_USER);
  await form.locator('.add-node-form__port input').fill(String(rig.port));
  await form.locator('input[name=node-ssh-password]').fill(rig.env.PW_PASSWORD);
  await form.locator('.el-switch').first().click();
  await screenshot(page, 'nodes-add-drawer-light');

  // The login test reaches both hosts through the maintenance node.
  const tested = await runFromPage(page, () => form.locator('.add-node-form__test').click());
  assert.equal(tested.type, 'test-node-ssh');
  assert.equal(tested.status, 'success', await taskLogs(tested.id));
  assert.match(await taskLogs(tested.id), new RegExp(host3.replaceAll('.', '\\.')));

  await form.locator('.add-node-form__submit').click();
  await page.waitForSelector('.el-message:has-text("Node registered as prepared")');
  const n2 = await storedNode(host2);
  const n3 = await storedNode(host3);
  assert.deepEqual([n2?.status, n3?.status], ['prepared', 'prepared']);
  assert.deepEqual(n2.roles, ['master', 'etcd', 'worker']);
  assert.deepEqual(n3.roles, ['worker']);
  assert.equal(n2.ssh_user, rig.env.PW_USER);
  assert.equal(n2.ssh_port, rig.port);
  await nodeRow(page, host3).waitFor();
  // The rows start over with one empty row; the SSH settings stay.
  await page.click(`${scope} .nodes-page__add`);
  await form.waitFor();
  assert.equal(await form.locator('input[name=node-ip]').count(), 1);
  assert.equal(await form.locator('input[name=node-ip]').inputValue(), '');
  assert.equal(await form.locator('input[name=node-ssh-password]').inputValue(), rig.env.PW_PASSWORD);
  expectClean(assert, problems);
  await context.close();
});

test('node actions follow status and report: check, init gate, force retry, report and removal', async () => {
  const {context, page, problems} = await openNodesPage();
  await nodeRow(page, host3).waitFor();
  // The maintenance node offers Shell, Test and its locked notice only.
  const maintenance = await nodeRow(page, hostAddress(1)).locator('.table-actions > button').allInnerTexts();
  assert.deepEqual(maintenance.map((s) => s.trim()),
      ['Shell', 'Test', 'Maintenance nodes cannot be deleted and do not need checks']);
  assert.equal(await nodeRow(page, hostAddress(1)).locator('.el-dropdown').count(), 0);
  const before = await lastTaskID();
  await rowButton(page, hostAddress(1), 'Maintenance nodes').click();
  await page.waitForSelector('.el-message:has-text("Maintenance nodes cannot be deleted")');
  assert.equal(await lastTaskID(), before);
  assert.equal(await rowButton(page, host2, 'Init').isDisabled(), true, 'init before a check');

  // The batch check probes both hosts; host 3's system is not supported.
  const check = await runFromPage(page, () => page.click(`${scope} .nodes-page__batch-check`));
  assert.equal(check.type, 'check-nodes');
  assert.equal(check.status, 'success', await taskLogs(check.id));
  const report3 = JSON.parse((await storedNode(host3)).check_report_json);
  assert.deepEqual(report3.risks.filter((r) => r.blocking).map((r) => r.code), ['os_unsupported'],
      JSON.stringify(report3.risks));
  const report2 = JSON.parse((await storedNode(host2)).check_report_json);
  assert.equal(report2.blocking_risk_count, 0, JSON.stringify(report2.risks));
  await refreshUntil(page, async () => !(await rowButton(page, host2, 'Init').isDisabled()),
      'Init enabled on the passing node');
  assert.equal(await rowButton(page, host3, 'Init').isDisabled(), true);
  assert.equal(await page.locator(`${scope} .nodes-page__force-retry`).isDisabled(), true);
  // At 1440 px, with the table scrolled to its end, the fixed operations
  // column leaves the status column (the last before it) uncovered; the
  // labelled actions stay on one line, and only the maintenance node's long
  // notice wraps inside the column.
  const bodyScroll = `${scope} .el-table__body-wrapper .el-scrollbar__wrap`;
  await page.$eval(bodyScroll, (e) => { e.scrollLeft = e.scrollWidth; });
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
  const layout = await fixedOperationsLayout(page, scope, ['Status'], '.status-badge');
  await page.$eval(bodyScroll, (e) => { e.scrollLeft = 0; });
  assert.ok(layout.opsLeft !== null && layout.opsLeft < layout.tableRight, JSON.stringify(layout));
  assert.ok(layout.columns.Status <= layout.opsLeft, JSON.stringify(layout));
  assert.ok(layout.contentRight !== null && layout.contentRight <= layout.opsLeft, JSON.stringify(layout));
  assert.deepEqual(layout.lines, [2, 1, 1], JSON.stringify(layout));
  assert.equal((await rowButton(page, host2, 'Check').innerText()).trim(), 'Check');
  await screenshot(page, 'nodes-operations-column');
  assert.match(await nodeRow(page, host2).innerText(), /master, etcd, worker/);

  // The report names the blocking risk and the systems the requirements list.
  await rowButton(page, host3, 'Report').click();
  const drawer = page.locator('.node-report-drawer');
  await drawer.waitFor();
  const reportText = await drawer.innerText();
  assert.match(reportText, /debian 12/);
  assert.match(reportText, /plan9/i);
  await screenshot(page, 'nodes-report-light');
  await closeDrawer(page, '.node-report-drawer');

  // A failing installer leaves the node init_failed; Force retry takes it
  // (its report passed) and the tool, now working, makes it ready.
  rig.exec(1, `mkdir -p ${nodeToolDir} && printf 'true\\n' >${nodeToolDir}/tallfix`);
  rig.standIn(1, `${nodeToolDir}/brandle`, 3);
  const failed = await runFromPage(page, () => rowButton(page, host2, 'Init').click());
  assert.equal(failed.status, 'failed', await taskLogs(failed.id));
  assert.equal((await storedNode(host2)).status, 'init_failed');
  await refreshUntil(page, async () => !(await page.locator(`${scope} .nodes-page__force-retry`).isDisabled()),
      'Force retry enabled');
  rig.standIn(1, `${nodeToolDir}/brandle`, 0);
  const calls = rig.calls(1).length;
  const retried = await runFromPage(page, () => page.click(`${scope} .nodes-page__force-retry`));
  assert.equal(retried.type, 'init-nodes');
  assert.equal(retried.status, 'success', await taskLogs(retried.id));
  const installCall = rig.calls(1).slice(calls).find((argv) => argv.includes('install'));
  assert.ok(installCall, JSON.stringify(rig.calls(1).slice(calls)));
  assert.ok(installCall.join(' ').includes(host2), installCall.join(' '));
  assert.ok(!installCall.join(' ').includes(host3), installCall.join(' '));
  assert.equal((await storedNode(host2)).status, 'ready');

  // The cluster detail shows the same rows and one environment card per
  // checked node, the blocking risk emphasised.
  await page.goto(daemon.url + '/clusters/detail');
  await page.waitForSelector('.page--cluster-detail .node-env-card');
  const card3 = page.locator(`.page--cluster-detail .node-env-card[data-ip="${host3}"]`);
  assert.equal(await card3.locator('.node-env-card__risk--blocking').count(), 1);
  assert.match(await card3.innerText(), /Checked at: \S/);
  assert.equal(await page.locator('.page--cluster-detail .node-table .el-table__row').count(),
      (await storedNodes()).length);
  await page.click('.topbar__theme');
  await screenshot(page, 'cluster-detail-nodes-dark');
  await page.click('.topbar__theme');

  // Removal needs the exact text; a trailing space is refused.
  await page.goto(daemon.url + '/clusters/nodes');
  await nodeRow(page, host3).waitFor();
  await nodeRow(page, host3).locator('.el-dropdown button').click();
  await page.locator('.el-dropdown-menu__item:visible', {hasText: /^\s*Delete\s*$/}).click();
  const prompt = page.locator('.el-message-box');
  await prompt.waitFor();
  await prompt.locator('input').fill(`remove ${host3} `);
  await page.waitForSelector(`.el-message-box__errormsg:has-text("remove ${host3}")`);
  assert.equal(await prompt.locator('button', {hasText: 'Confirm'}).isDisabled(), true);
  const beforeRemoval = await lastTaskID();
  await prompt.locator('input').fill(`remove ${host3}`);
  const removal = await runFromPage(page, () => prompt.locator('button', {hasText: 'Confirm'}).click());
  assert.ok(removal.id > beforeRemoval);
  assert.equal(removal.type, 'delete-node');
  assert.equal(removal.status, 'success', await taskLogs(removal.id));
  assert.equal(await storedNode(host3), undefined);
  await refreshUntil(page, async () => (await page.locator(`${scope} .el-table__row`, {hasText: host3}).count()) === 0,
      'the removed node gone');
  await screenshot(page, 'nodes-page-light');
  expectClean(assert, problems);
  await context.close();
});

test('terminal: keys and the window size reach the node, output and exit come back, close ends the socket', async () => {
  const {context, page, problems} = await openNodesPage();
  const sockets = [];
  page.on('websocket', (ws) => {
    const entry = {url: ws.url(), closed: false, resizes: []};
    ws.on('close', () => { entry.closed = true; });
    ws.on('framesent', (f) => {
      if (String(f.payload).includes('"resize"')) entry.resizes.push(String(f.payload));
    });
    sockets.push(entry);
  });
  await rowButton(page, host2, 'Shell').click();
  await page.waitForSelector('.terminal-workspace .xterm');
  await page.waitForSelector('.terminal-frame__status:has-text("connected")');
  const url = new URL(sockets[0].url);
  assert.equal(url.protocol, 'ws:');
  assert.equal(url.pathname, `/api/clusters/${clusterID}/nodes/${host2}/terminal/ws`);
  assert.equal(url.searchParams.get('project_uid'), 'default');
  const screen = () => page.textContent('.terminal-workspace .xterm-rows');
  const waitScreen = (pattern) => page.waitForFunction((source) =>
    new RegExp(source).test(document.querySelector('.terminal-workspace .xterm-rows')?.textContent || ''),
  pattern.source, {timeout: 30000});
  await page.click('.terminal-frame__screen');
  // Each reading of the size the shell sees on the node carries its own
  // number, so that a wait never matches an earlier one.
  let readings = 0;
  const readSize = async () => {
    readings += 1;
    await page.keyboard.type(`echo "size${readings}:$(stty size | tr ' ' x)"`);
    await page.keyboard.press('Enter');
    const pattern = new RegExp(`size${readings}:(\\d+x\\d+)`);
    await waitScreen(pattern);
    return (await screen()).match(pattern)[1];
  };
  const first = await readSize();
  assert.match(first, /^\d+x\d+$/);
  // A window resize goes out as the terminal's new size.
  const sent = sockets[0].resizes.length;
  await page.setViewportSize({width: 1000, height: 640});
  const resizedBy = Date.now() + 10000;
  while (Date.now() < resizedBy && sockets[0].resizes.length === sent) await new Promise((r) => setTimeout(r, 100));
  const latest = JSON.parse(sockets[0].resizes.at(-1) || '{}');
  assert.notEqual(`${latest.rows}x${latest.cols}`, first, sockets[0].resizes.join(' '));
  assert.ok(latest.cols > 0 && latest.rows > 0, sockets[0].resizes.join(' '));
  // The shell runs on host 2, whose own files name it.
  await page.keyboard.type('echo "hello from $(cat /etc/rig-name)" | tr " " -; exit 1');
  await page.keyboard.press('Enter');
  await waitScreen(/Disconnected · exit 1/);
  assert.match(await screen(), /hello-from-host-2/);
  await screenshot(page, 'nodes-terminal');
  // Closing the workspace ends the session and its socket.
  await page.click('.terminal-workspace__close');
  await page.waitForSelector('.terminal-workspace', {state: 'detached'});
  const closedBy = Date.now() + 10000;
  while (Date.now() < closedBy && !sockets.every((s) => s.closed)) await new Promise((r) => setTimeout(r, 100));
  assert.equal(sockets.every((s) => s.closed), true, JSON.stringify(sockets));
  expectClean(assert, problems);
  await context.close();
});

// ---- fixture rows: several unmounted disks, which no rig host has ----

const probe = {arch: 'x86_64', cpu_cores: 32, memory_gb: 256, disk_free_gb: 1200,
  os: {id: 'ubuntu', version: '22.04', major: '22', family: 'ubuntu', pretty: ''},
  software: [{name: 'docker', installed: true}, {name: 'containerd', installed: false}],
  accelerator: {found: true, brand: 'NVIDIA', model: 'A100', memory: '80G', driver_installed: true, driver_version: '550.54'},
  rdma: {found: false, type: '', driver_installed: false, driver_version: ''}, disks: []};
const requirements = {min_kubelet_free_gb: 500, os_support: {x86_64: ['ubuntu 22', 'centos 7']}};
const report = (risks) => JSON.stringify({passed: false, summary: 'Blocking risks found',
  checked_at: '2026-12-15T10:00:00Z', requirements, probe,
  items: [{name: 'CPU cores', passed: true, value: 32, require: '>=12', message: 'CPU cores meet the minimum.'}],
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
const fixtureNodes = [
  {ip: '10.0.0.5', status: 'checked', roles: ['master', 'etcd'], ssh_user: 'root', ssh_port: 22,
    xpu_mode: 'nvidia', check_report_json: report([
      {code: 'kubelet_disk_insufficient', level: 'error', blocking: true, message: 'Kubelet disk has 80G free.'},
      {code: 'software_conflict_docker', level: 'warning', blocking: false, message: 'Docker is installed.'}]),
    storage_plan_json: storagePlan},
];

// Shows the fixture rows in the cluster's detail and answers the storage
// repair with a real task record; returns the node calls it saw.
async function routeNodeCalls(page, taskReply) {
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
    return route.fulfill({status: 202, json: taskReply});
  });
  return calls;
}

test('report on fixture disks: candidates once each, largest first, the choice kept, repair sends it', async () => {
  const taskReply = (await get('/api/tasks'))[0];
  const {context, page, problems} = await openSignedInPage(browser, daemon, cookie);
  const calls = await routeNodeCalls(page, taskReply);
  await page.goto(daemon.url + '/clusters/nodes');
  await nodeRow(page, '10.0.0.5').waitFor();
  assert.equal(await rowButton(page, '10.0.0.5', 'Init').isDisabled(), true);
  assert.match(await nodeRow(page, '10.0.0.5').innerText(), /\/ \/ 80G/);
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
  await page.locator('.task-log-drawer').waitFor();
  assert.equal(calls.length, 1, JSON.stringify(calls));
  assert.equal(calls[0].path, `/api/clusters/${clusterID}/nodes/10.0.0.5/storage`);
  assert.deepEqual(calls[0].body, {devices: ['/dev/sdc']});
  await closeDrawer(page, '.task-log-drawer');
  expectClean(assert, problems);
  await context.close();
});
