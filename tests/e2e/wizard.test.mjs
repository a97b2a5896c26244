// The operation wizard walked in the browser from an empty project to a
// cluster with its required components active, against the real daemon and
// real sshd hosts of the SSH rig: host 1 (127.0.0.2) is the maintenance
// node, host 2 (127.0.0.3) the cluster node. The installer tool on the
// maintenance node is a recording stand-in, as in the daemon's integration
// tests; everything else (preparation upload, the node probe, passwordless
// SSH from the maintenance node, the init and activation scripts) is the
// daemon's own. The rig runs in a locked slot of the shared rig (see
// rig.mjs), so no other suite shares its directory or port.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {api, closeDrawer, expectClean, launchBrowser, openPage, screenshot, signInWithForm, startDaemon, toggleTheme,
  waitForStill} from './harness.mjs';
import {componentCardLayout, scrollComponentCardsToTop} from './layout.mjs';
import {rigScript, startRig} from './rig.mjs';

const maintenanceHost = '127.0.0.2';
const nodeHost = '127.0.0.3';
const remoteInstaller = '/opt/rig-wizard/installer';
const password = 'first-admin-pass';
const taskWaitMs = 180000;

let daemon;
let browser;
let cookie;
let rigEnv = {};
let installer;

let sshRig;
let rigDir;
let rigPort;

function rig(...args) {
  return execFileSync('bash', [rigScript, ...args], {encoding: 'utf8', timeout: 120000});
}

before(async () => {
  // /usr/bin private too, so that the node can be rid of the machine's kubectl.
  sshRig = await startRig({hosts: 2, privatePaths: ['/usr/bin']});
  rigDir = sshRig.dir;
  rigPort = sshRig.port;
  rigEnv = sshRig.env;
  // The management host's installer: the tool directory and the offline package.
  installer = fs.mkdtempSync(path.join(os.tmpdir(), 'tarsen-e2e-installer-'));
  const arch = execFileSync('uname', ['-m'], {encoding: 'utf8'}).trim().replace('aarch64', 'arm64');
  fs.mkdirSync(path.join(installer, 'fellwick/bin'), {recursive: true});
  fs.writeFileSync(path.join(installer, 'fellwick/brandle'), '#!/bin/sh\n', {mode: 0o755});
  fs.writeFileSync(path.join(installer, 'fellwick/tallfix'), 'true\n');
  // Offline maintenance: the operator copies the package onto the node by hand.
  rig('exec', rigDir, '1', '--', 'sh', '-c', `mkdir -p ${remoteInstaller} && cd ${remoteInstaller} && ` +
      `printf package > kube-resources-${arch}.tar.gz && printf 'true\\n' > init-package`);
  daemon = await startDaemon({wrapper: ['bash', rigScript, 'client', rigDir, '--'],
    env: {TARSEN_CLUSTERD_FELLWICK_DIR: path.join(installer, 'fellwick')}});
  browser = await launchBrowser();
  const setup = await api(daemon, 'POST', '/api/setup', {username: 'admin', password});
  assert.equal(setup.status, 201, setup.text);
  cookie = setup.cookie;
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
  sshRig?.stop();
  if (installer) fs.rmSync(installer, {recursive: true, force: true});
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const get = async (target) => (await api(daemon, 'GET', target, undefined, cookie)).json;

// Waits until the task has ended and the runner is free again (it counts as
// busy until the completion has returned); the task's final record.
async function waitTask(id, clusterID) {
  const end = Date.now() + taskWaitMs;
  while (Date.now() < end) {
    const task = await get(`/api/tasks/${id}`);
    if (task && task.status !== 'running' && task.status !== 'pending') {
      while (Date.now() < end) {
        const c = await get(`/api/clusters/${clusterID}`);
        if (!c || c.busy === false) return task;
        await sleep(100);
      }
    }
    await sleep(200);
  }
  throw new Error(`task ${id} did not end`);
}
async function taskLogs(id) {
  const lines = await get(`/api/tasks/${id}/logs`);
  return Array.isArray(lines) ? lines.map((l) => l.line).join('\n') : JSON.stringify(lines);
}
async function expectSuccess(task, clusterID) {
  const done = await waitTask(task.id, clusterID);
  assert.equal(done.status, 'success', `${done.type} #${done.id}: ${await taskLogs(done.id)}`);
  return done;
}
// The newest task, once it is a new one.
// Polls that wait for the daemon or the page end at a deadline, not after a
// count of tries: on a crowded machine one try can take seconds.
const kPollMs = 60000;
const until = (ms = kPollMs) => {
  const end = Date.now() + ms;
  return () => Date.now() < end;
};
async function newestTaskAfter(lastID) {
  for (const more = until(); more();) {
    const list = await get('/api/tasks');
    if (Array.isArray(list) && list.length && list[0].id > lastID) return list[0];
    await sleep(100);
  }
  throw new Error('no new task');
}
async function lastTaskID() {
  const list = await get('/api/tasks');
  return Array.isArray(list) && list.length ? list[0].id : 0;
}

const scope = '.page--init';
async function pills(page) {
  return page.locator(`${scope} .step-pill`).evaluateAll((els) => els.map((el) => ({
    state: ['doneGreen', 'current', 'todo'].find((s) => el.classList.contains(`step-pill--${s}`)),
    text: el.querySelector('.step-pill__state')?.textContent.trim(),
    selected: el.classList.contains('step-pill--selected'),
  })));
}
async function expectStates(page, states, shown) {
  let seen;
  for (const more = until(); more();) {
    seen = await pills(page);
    const shownNow = await page.locator(`${scope} .wizard-panel`).getAttribute('data-step');
    if (JSON.stringify(seen.map((p) => p.state)) === JSON.stringify(states) && shownNow === shown) return seen;
    await sleep(100);
  }
  assert.deepEqual({states: seen.map((p) => p.state), shown: await page.locator(`${scope} .wizard-panel`).getAttribute('data-step')},
      {states, shown});
  return seen;
}
const closeLogDrawer = (page) => closeDrawer(page, '.task-log-drawer');
const refresh = (page) => page.locator(`${scope} .wizard-panel__actions button`, {hasText: 'Refresh'}).click();
async function refreshUntil(page, check) {
  for (const more = until(); more();) {
    await refresh(page);
    await sleep(300);
    if (await check()) return;
  }
  assert.fail('the wizard never showed the expected state');
}
// Screenshots show the page from its top.
async function shot(page, name) {
  await page.locator('.main-area').evaluate((el) => { el.scrollTop = 0; });
  await screenshot(page, name);
}
const summary = (page) => page.locator(`${scope} .wizard-summary`).evaluate((el) =>
  Object.fromEntries([...el.children].map((d) => [d.dataset.key, d.querySelector('b').textContent.trim()])));
const nodeRowButton = (page, ip, label) =>
  page.locator(`${scope} .wizard-node-table .el-table__row`, {hasText: ip}).first()
      .locator('.table-actions > button', {hasText: label});

test('the wizard walks an empty project to a cluster with its required components active', async () => {
  const {context, page, problems} = await openPage(browser, daemon);
  await signInWithForm(page, daemon, '/clusters/init', 'admin', password);
  await page.waitForSelector(`${scope} .wizard-steps`);

  // Step 1: no cluster, so the creation form shows inline, without Cancel.
  let seen = await expectStates(page, ['current', 'todo', 'todo', 'todo'], 'addCluster');
  assert.deepEqual(seen.map((p) => p.text), ['Current', 'Pending', 'Pending', 'Pending']);
  assert.equal(seen[0].selected, true);
  assert.equal(await page.locator(`${scope} .wizard-context__host`).textContent(), '-');
  const form = page.locator(`${scope} .wizard-cluster-form`);
  assert.equal(await form.locator('button', {hasText: 'Cancel'}).count(), 0);
  await form.locator('input[name=cluster-name]').fill('wizard-a');
  await form.locator('textarea').first().fill('Wizard walk');
  await form.locator('input[name=maintenance-host]').fill(maintenanceHost);
  await form.locator('input[name=ssh-user]').fill(rigEnv.PW_USER);
  await form.locator('.el-input-number input').first().fill(String(rigPort));
  await form.locator('input[name=ssh-password]').fill(rigEnv.PW_PASSWORD);
  await form.locator('.el-switch').first().click();
  await form.locator('.el-radio-button', {hasText: 'Offline maintenance'}).click();
  await form.locator('.cluster-create-drawer__installer input').fill(remoteInstaller);
  await shot(page, 'wizard-add-cluster-light');
  let last = await lastTaskID();
  await form.locator('.cluster-create-drawer__submit').click();
  await page.waitForSelector('.el-message:has-text("Add cluster #wizard-a")');
  // The creation moves the wizard to the next step on its own; while the
  // preparation runs, init is not yet actionable.
  await expectStates(page, ['doneGreen', 'todo', 'todo', 'todo'], 'initCluster');
  const clusters = await get('/api/clusters');
  const clusterA = clusters.find((c) => c.name === 'wizard-a');
  assert.ok(clusterA, JSON.stringify(clusters));
  await expectSuccess(await newestTaskAfter(last), clusterA.id);
  await closeLogDrawer(page);

  // Step 2: the prepared cluster takes the initialisation form.
  await refreshUntil(page, async () => (await pills(page))[1].state === 'current');
  await expectStates(page, ['doneGreen', 'current', 'todo', 'todo'], 'initCluster');
  assert.equal(await page.locator(`${scope} .wizard-context__host`).textContent(), maintenanceHost);
  const init = page.locator(`${scope} .wizard-init-form`);
  assert.equal(await init.locator('input[name=external-eip]').inputValue(), 'k8s.tarsen.local');
  assert.equal(await init.locator('input[name=dns-domain]').inputValue(), 'cluster.local');
  await init.locator('input[name=service-cidr]').fill('10.96.0.0/16');
  await init.locator('.wizard-init-form__max-pods input').fill('64');
  await init.locator('input[name=dns-domain]').click();
  await shot(page, 'wizard-init-light');
  last = await lastTaskID();
  await init.locator('.wizard-init-form__submit').click();
  const initTask = await newestTaskAfter(last);
  assert.equal(initTask.type, 'init-cluster');
  await page.locator(".el-message__content", {hasText: `Task #${initTask.id} started`}).waitFor();
  await expectSuccess(initTask, clusterA.id);
  await closeLogDrawer(page);
  const record = (await get(`/api/clusters/${clusterA.id}`)).cluster;
  const stored = JSON.parse(record.config_json);
  assert.equal(stored.service_cidr, '10.96.0.0/16');
  assert.equal(stored.max_pods, 64);
  assert.equal(stored.external_eip, 'k8s.tarsen.local');

  // Step 3: the inited cluster takes nodes; the inline add-node form has no Cancel.
  await refreshUntil(page, async () => (await pills(page))[1].state === 'doneGreen');
  await expectStates(page, ['doneGreen', 'doneGreen', 'current', 'todo'], 'addNode');
  // Done steps show what was done: the stored init settings, the cluster.
  await page.locator(`${scope} .step-pill`).nth(1).click();
  await expectStates(page, ['doneGreen', 'doneGreen', 'current', 'todo'], 'initCluster');
  const initSummary = await summary(page);
  assert.equal(initSummary.service_cidr, '10.96.0.0/16');
  assert.equal(initSummary.max_pods, '64');
  assert.equal(initSummary.dns_domain, 'cluster.local');
  assert.equal(await page.locator(`${scope} .wizard-init-form__submit`).count(), 0);
  await page.locator(`${scope} .step-pill`).nth(0).click();
  assert.deepEqual(await summary(page), {name: 'wizard-a', description: 'Wizard walk', tags: '-',
    host: maintenanceHost, access: 'offline', installer: remoteInstaller});
  // Another cluster goes through the creation drawer, opened on a fresh form.
  await page.locator(`${scope} .wizard-panel__add-cluster`).click();
  const drawer = page.locator('.cluster-create-drawer');
  await drawer.waitFor();
  assert.equal(await drawer.locator('input[name=cluster-name]').inputValue(), '');
  await drawer.locator('button', {hasText: 'Cancel'}).click();
  await drawer.waitFor({state: 'hidden'});
  await page.locator(`${scope} .step-pill`).nth(2).click();
  const addForm = page.locator(`${scope} .wizard-add-node-form`);
  await addForm.waitFor();
  assert.equal(await addForm.locator('button', {hasText: 'Cancel'}).count(), 0);

  // The rig's hosts are small machines: requirements they meet, and no
  // container runtime on the node (hidden inside that host only).
  const dict = await get('/api/dictionary-configs/node_check_requirements');
  const reqs = {cpu_arch: ['arm64', 'x86_64'], min_cpu_cores: 1, min_memory_gb: 1, min_disk_free_gb: 1,
    min_root_free_gb: 1, min_kubelet_free_gb: 1,
    os_support: {x86_64: ['debian 12'], arm64: ['debian 12']}, accelerator_brands: ['NVIDIA']};
  const saved = await api(daemon, 'PUT', '/api/dictionary-configs/node_check_requirements',
      {...dict, value_json: JSON.stringify(reqs)}, cookie);
  assert.equal(saved.status, 200, saved.text);
  rig('exec', rigDir, '2', '--', 'sh', '-c', 'rm -f /usr/local/bin/docker /usr/bin/kubectl');

  await addForm.locator('input[name=node-ip]').fill(nodeHost);
  await addForm.locator('.add-node-form__master').click();
  await addForm.locator('.add-node-form__etcd').click();
  await addForm.locator('.add-node-form__worker').click();
  await addForm.locator('input[name=node-ssh-user]').fill(rigEnv.PW_USER);
  await addForm.locator('.add-node-form__port input').fill(String(rigPort));
  await addForm.locator('input[name=node-ssh-password]').fill(rigEnv.PW_PASSWORD);
  await addForm.locator('.el-switch').first().click();
  await shot(page, 'wizard-add-node-light');
  await addForm.locator('.add-node-form__submit').click();
  await page.waitForSelector('.el-message:has-text("Node registered as prepared")');
  // With a cluster-role node the step shows the node table and its actions.
  await page.locator(`${scope} .wizard-node-table .el-table__row`, {hasText: nodeHost}).waitFor();
  await expectStates(page, ['doneGreen', 'doneGreen', 'current', 'todo'], 'addNode');

  last = await lastTaskID();
  await nodeRowButton(page, nodeHost, 'Check').click();
  const check = await newestTaskAfter(last);
  await expectSuccess(check, clusterA.id);
  await closeLogDrawer(page);
  const checked = (await get(`/api/clusters/${clusterA.id}`)).nodes.find((n) => n.ip === nodeHost);
  assert.equal(checked.status, 'checked', checked.check_report_json);
  await refreshUntil(page, async () => !(await nodeRowButton(page, nodeHost, 'Init').isDisabled()));

  last = await lastTaskID();
  await nodeRowButton(page, nodeHost, 'Init').click();
  const nodeInit = await newestTaskAfter(last);
  await expectSuccess(nodeInit, clusterA.id);
  await closeLogDrawer(page);
  await refreshUntil(page, async () => (await pills(page))[2].state === 'doneGreen');

  // Step 4: the ready cluster activates its components through the stand-in
  // tool. The nodes step stays shown while it is the clicked one.
  await expectStates(page, ['doneGreen', 'doneGreen', 'doneGreen', 'current'], 'addNode');
  await page.locator(`${scope} .step-pill`).nth(3).click();
  await expectStates(page, ['doneGreen', 'doneGreen', 'doneGreen', 'current'], 'activateComponent');
  assert.equal(await page.locator(`${scope} .wizard-context__nodes`).textContent(), '2/2');
  assert.equal(await page.locator(`${scope} .wizard-components__progress`).textContent(), '0/5');
  assert.equal(await page.locator(`${scope} .wizard-component-table`).count(), 0);
  assert.equal(await page.locator(`${scope} .component-card`).count(), 8);
  for (const dir of [`${remoteInstaller}/fellwick`, '/etc/fellwick']) {
    rig('standin', rigDir, '1', `${dir}/brandle`, '0');
  }
  const card = (label) => page.locator(`${scope} .component-card`,
      {has: page.locator(`.component-card__label:text-is("${label}")`)});
  const monitor = card('Monitor service');
  assert.equal(await monitor.locator('.component-card__action').isDisabled(), true);
  const steps = [['Device Plugin', 'activate-kdp nvidia'], ['InfluxDB service', 'install-pintor'],
    ['Monitor service', 'activate-monitor'], ['JupyterLab Proxy', 'activate-jupy-proxy'],
    ['Tool images', 'activate-tools']];
  for (const [i, [label, args]] of steps.entries()) {
    const button = card(label).locator('.component-card__action');
    await refreshUntil(page, async () => !(await button.isDisabled()));
    last = await lastTaskID();
    await button.click();
    await expectSuccess(await newestTaskAfter(last), clusterA.id);
    await closeLogDrawer(page);
    await refreshUntil(page, async () =>
      (await page.locator(`${scope} .wizard-components__progress`).textContent()) === `${i + 1}/5`);
    const calls = fs.readdirSync(path.join(rigDir, 'hosts/1/calls')).filter((f) => f.endsWith('.args')).sort();
    const argv = fs.readFileSync(path.join(rigDir, 'hosts/1/calls', calls[calls.length - 1]), 'utf8')
        .split('\0').filter((a) => a);
    assert.equal(argv.join(' ').startsWith(args), true, `${label}: ${argv.join(' ')}`);
  }
  await expectStates(page, ['doneGreen', 'doneGreen', 'doneGreen', 'doneGreen'], 'activateComponent');
  seen = await pills(page);
  assert.deepEqual(seen.map((p) => p.text), ['Completed', 'Completed', 'Completed', 'Completed']);
  const rows = await page.locator(`${scope} .wizard-component-table .el-table__row`).allInnerTexts();
  assert.equal(rows.length, 5, rows.join('\n'));
  assert.match(rows.find((r) => r.includes('Device Plugin')), /nvidia[\s\S]*active/);
  // Pressing a card's button scrolled that card to the button; back at their
  // tops, every card keeps the fixed height and shows its title.
  await scrollComponentCardsToTop(page, scope);
  const cardLayout = await componentCardLayout(page, scope);
  assert.equal(cardLayout.length, 8);
  assert.deepEqual(cardLayout.filter((c) => c.height !== 420 || !c.titleInside), [], JSON.stringify(cardLayout));
  await shot(page, 'wizard-components-light');
  await toggleTheme(page);
  await shot(page, 'wizard-components-dark');
  await page.locator(`${scope} .step-pill`).nth(2).click();
  await page.locator(`${scope} .wizard-panel[data-step="addNode"]`).waitFor();
  await waitForStill(page);
  await shot(page, 'wizard-nodes-dark');

  // With a node initialised, the init settings are read-only.
  await page.locator(`${scope} .step-pill`).nth(1).click();
  assert.equal((await summary(page)).service_cidr, '10.96.0.0/16');
  assert.equal(await page.locator(`${scope} .wizard-init-form__submit`).count(), 0);
  await page.click('.topbar__theme');

  // A cluster whose preparation failed has no actionable init step, and
  // selecting it brings the wizard back to that cluster's own next step.
  const probe = net.createServer();
  await new Promise((r) => probe.listen(0, '127.0.0.1', r));
  const closedPort = probe.address().port;
  await new Promise((r) => probe.close(r));
  const created = await api(daemon, 'POST', '/api/clusters', {name: 'wizard-b',
    maintenance: {host: '127.0.0.1', access_mode: 'offline', installer_dir: remoteInstaller,
      ssh: {ssh_user: 'root', ssh_port: closedPort, password: 'x-pass', auth_type: 'password'}}}, cookie);
  assert.equal(created.status, 202, created.text);
  const failed = await waitTask(created.json.task.id, created.json.cluster.id);
  assert.equal(failed.status, 'failed');
  await page.locator(`${scope} .step-pill`).nth(0).click();
  await refresh(page);
  await page.locator(`${scope} .cluster-selector`).click();
  await page.locator('.el-select-dropdown__item:visible', {hasText: 'wizard-b'}).click();
  seen = await expectStates(page, ['doneGreen', 'todo', 'todo', 'todo'], 'initCluster');
  assert.equal(seen[1].text, 'Pending');
  assert.equal(seen[1].selected, true);
  assert.equal(await page.locator(`${scope} .wizard-init-form__submit`).isDisabled(), true);
  await shot(page, 'wizard-prepare-failed-light');

  // Advanced by hand to prepared, it takes the init form; an emptied max
  // pods goes out as 110. Its host is unreachable, so the task fails and the
  // failed init is actionable again.
  const clusterB = created.json.cluster;
  const advanced = await api(daemon, 'POST', `/api/clusters/${clusterB.id}/advance-status`, {}, cookie);
  assert.equal(advanced.status, 200, advanced.text);
  await refreshUntil(page, async () => (await pills(page))[1].state === 'current');
  await init.locator('.wizard-init-form__max-pods input').fill('');
  await init.locator('input[name=dns-domain]').click();
  last = await lastTaskID();
  await init.locator('.wizard-init-form__submit').click();
  const retried = await waitTask((await newestTaskAfter(last)).id, clusterB.id);
  assert.equal(retried.status, 'failed');
  const storedB = JSON.parse((await get(`/api/clusters/${clusterB.id}`)).cluster.config_json);
  assert.equal(storedB.max_pods, 110);
  assert.equal(storedB.service_cidr, '10.96.0.0/16');
  await closeLogDrawer(page);
  await refreshUntil(page, async () =>
    (await page.locator(`${scope} .wizard-context .status-badge`).textContent()).trim() === 'init_failed');
  await expectStates(page, ['doneGreen', 'current', 'todo', 'todo'], 'initCluster');
  assert.equal(await page.locator(`${scope} .wizard-init-form__submit`).isDisabled(), false);
  expectClean(assert, problems);
  await context.close();

  // A View user sees the same steps read-only: the warning notice, and no
  // step's action enabled.
  const viewer = await api(daemon, 'POST', '/api/users', {username: 'viewer', password: 'viewer-pass-1', role: 'View'},
      cookie);
  assert.equal(viewer.status, 201, viewer.text);
  const view = await openPage(browser, daemon);
  await view.page.goto(daemon.url + '/clusters/init');
  await view.page.waitForSelector('.login-page__panel');
  await view.page.fill('input[name=username]', 'viewer');
  await view.page.fill('input[name=password]', 'viewer-pass-1');
  await view.page.click('.login-page__submit');
  await view.page.waitForSelector(`${scope} .wizard-steps`);
  await view.page.locator(`${scope} .ui-alert--warning`, {hasText: 'Read only'}).waitFor();
  await view.page.locator(`${scope} .cluster-selector`).click();
  await view.page.locator('.el-select-dropdown__item:visible', {hasText: 'wizard-a'}).click();
  await expectStates(view.page, ['doneGreen', 'doneGreen', 'doneGreen', 'doneGreen'], 'activateComponent');
  const actions = view.page.locator(`${scope} .component-card__action`);
  assert.equal(await actions.count(), 8);
  for (let i = 0; i < 8; i++) assert.equal(await actions.nth(i).isDisabled(), true);
  await view.page.locator(`${scope} .step-pill`).nth(2).click();
  assert.equal(await view.page.locator(`${scope} .wizard-panel__add-node`).isDisabled(), true);
  assert.equal(await nodeRowButton(view.page, nodeHost, 'Check').isDisabled(), true);
  // The wizard's own texts in Chinese.
  await view.page.click('.topbar__language .language-menu__button');
  await view.page.locator('.el-dropdown-menu__item:visible', {hasText: '中文'}).click();
  await view.page.locator(`${scope} .step-pill__label`, {hasText: '激活组件'}).waitFor();
  assert.deepEqual(await view.page.locator(`${scope} .step-pill__state`).allInnerTexts(),
      ['已完成', '已完成', '已完成', '已完成']);
  await shot(view.page, 'wizard-nodes-zh-light');
  expectClean(assert, view.problems);
  await view.context.close();
});
