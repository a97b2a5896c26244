// The operations pages against the real daemon: the components page reads
// its cards from the cluster's stored component rows (seeded straight into
// the daemon's SQLite file) and sends each activation's parameters.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {api, expectClean, launchBrowser, openPage, screenshot, startDaemon} from './harness.mjs';

const password = 'first-admin-pass';
let daemon;
let browser;
let cookie;
let clusterId;

// A loopback port nothing listens on: the cluster's preparation fails at once.
async function closedPort() {
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const {port} = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

async function waitTaskEnd(id) {
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline) {
    const t = await api(daemon, 'GET', `/api/tasks/${id}`, undefined, cookie);
    if (t.json && !['pending', 'running'].includes(t.json.status)) return t.json;
    await new Promise((r) => setTimeout(r, 250));
  }
  throw new Error(`task ${id} did not end`);
}

function sql(statement) {
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', path.join(daemon.dir, 'tarsen-clusterd.db'), statement]);
}

before(async () => {
  daemon = await startDaemon();
  browser = await launchBrowser();
  const setup = await api(daemon, 'POST', '/api/setup', {username: 'admin', password});
  assert.equal(setup.status, 201, setup.text);
  cookie = setup.cookie;
  const created = await api(daemon, 'POST', '/api/clusters', {
    name: 'prod-a', description: '', tags: [],
    maintenance: {host: '127.0.0.1', access_mode: 'online', installer_dir: '/opt/tarsen/installer',
      ssh: {ssh_user: 'root', ssh_port: await closedPort(), auth_type: 'password', password: 'x-pass'}},
  }, cookie);
  assert.ok(created.status < 300, created.text);
  const cluster = created.json.cluster || created.json;
  clusterId = cluster.id;
  if (created.json.task) await waitTaskEnd(created.json.task.id);
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
});

async function signIn(page, target) {
  await page.goto(daemon.url + target);
  await page.waitForSelector('.login-page__panel');
  await page.fill('input[name=username]', 'admin');
  await page.fill('input[name=password]', password);
  await page.click('.login-page__submit');
  await page.waitForSelector('.topbar');
}

async function toggleTheme(page) {
  await page.click('.topbar__theme');
  await page.waitForTimeout(300);
}

const card = (page, label) =>
  page.locator('.page--components .component-card', {has: page.locator(`.component-card__label:text-is("${label}")`)});

test('components page: progress, dependency gate and the activation body', async () => {
  // A device plugin stored under the hami variant counts for its card.
  sql(`INSERT INTO components (cluster_id, name, variant, status, config_json)
       VALUES (${Number(clusterId)}, 'device-plugin', 'hami', 'active', '{}')`);
  const {context, page, problems} = await openPage(browser, daemon);
  await signIn(page, '/clusters/components');
  await page.waitForSelector('.page--components .component-card');
  await page.waitForFunction(() =>
    document.querySelector('.components-progress__value')?.textContent.trim() === '1/5');
  assert.equal(await page.locator('.page--components .component-card').count(), 8);

  const device = card(page, 'Device Plugin');
  assert.equal((await device.locator('.status-badge__label').textContent()).trim(), 'active');

  // The monitor waits for the InfluxDB service.
  const monitor = card(page, 'Monitor service');
  assert.equal(await monitor.locator('.component-card__action').isDisabled(), true);
  assert.equal((await monitor.locator('.component-card__reason').textContent()).trim(),
      'Activate dependencies first. InfluxDB service');
  assert.equal(await monitor.locator('input[type=password]').count(), 1);
  assert.equal(await card(page, 'Tool images').locator('.component-card__noparams').textContent(),
      'No parameters required.');
  await screenshot(page, 'components-light');

  // An emptied proxy port is sent as the default port.
  const jupyter = card(page, 'JupyterLab Proxy');
  await jupyter.locator('.el-input-number input').fill('');
  await jupyter.locator('.el-input-number input').blur();
  const [request] = await Promise.all([
    page.waitForRequest((r) => r.method() === 'POST' && r.url().includes('/components/')),
    jupyter.locator('.component-card__action').click(),
  ]);
  assert.equal(new URL(request.url()).pathname, `/api/clusters/${clusterId}/components/jupyterlab-proxy/activate`);
  assert.deepEqual(request.postDataJSON(), {name: 'jupyterlab-proxy', proxy_port: 32762});
  const reply = await request.response();
  if (reply.status() < 300) await page.waitForSelector('.task-log-drawer__card');
  else await page.waitForSelector('.el-message, .el-notification');

  // Once the InfluxDB service is active too, the monitor may start.
  sql(`INSERT INTO components (cluster_id, name, variant, status, config_json)
       VALUES (${Number(clusterId)}, 'pintor', '', 'active', '{"db_data":"/opt/pintor"}')`);
  await page.keyboard.press('Escape');
  await page.click('.page--components button:has-text("Refresh")');
  await page.waitForFunction(() =>
    document.querySelector('.components-progress__value')?.textContent.trim() === '2/5');
  assert.equal(await monitor.locator('.component-card__action').isDisabled(), false);
  assert.equal(await monitor.locator('.component-card__reason').count(), 0);

  await toggleTheme(page);
  await screenshot(page, 'components-dark');
  await toggleTheme(page);
  expectClean(assert, problems);
  await context.close();
});
