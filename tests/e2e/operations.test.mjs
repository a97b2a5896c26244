// The operations pages against the real daemon: the components page reads
// its cards from the cluster's stored component rows (seeded straight into
// the daemon's SQLite file) and sends each activation's parameters.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {api, expectClean, launchBrowser, openPage, registerUnreachableCluster, screenshot, signInWithForm,
  sqlite, startDaemon, toggleTheme, useSession} from './harness.mjs';
import {componentCardLayout, fixedOperationsLayout} from './layout.mjs';

const password = 'first-admin-pass';
let daemon;
let browser;
let cookie;
let clusterId;

function sql(statement) {
  sqlite(daemon, statement);
}

before(async () => {
  daemon = await startDaemon();
  browser = await launchBrowser();
  const setup = await api(daemon, 'POST', '/api/setup', {username: 'admin', password});
  assert.equal(setup.status, 201, setup.text);
  cookie = setup.cookie;
  clusterId = await registerUnreachableCluster(daemon, cookie, {name: 'prod-a'});
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
});

// Opens `target` with the file's session; with `form` it signs in through
// the login form instead (one test does).
async function signIn(page, target, {form = false} = {}) {
  if (form) return signInWithForm(page, daemon, target, 'admin', password);
  await useSession(page, daemon, cookie);
  await page.goto(daemon.url + target);
  await page.waitForSelector('.topbar');
}

const card = (page, label) =>
  page.locator('.page--components .component-card', {has: page.locator(`.component-card__label:text-is("${label}")`)});

test('components page: progress, dependency gate and the activation body', async () => {
  // A device plugin stored under the hami variant counts for its card.
  sql(`INSERT INTO components (cluster_id, name, variant, status, config_json)
       VALUES (${Number(clusterId)}, 'device-plugin', 'hami', 'active', '{}')`);
  const {context, page, problems} = await openPage(browser, daemon);
  await signIn(page, '/clusters/components', {form: true});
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
  // Every card has the same fixed height, the monitor's four parameters
  // included (what does not fit scrolls inside the card), and at rest each
  // card shows its title.
  const cards = await componentCardLayout(page, '.page--components');
  assert.equal(cards.length, 8);
  assert.deepEqual(cards.filter((c) => c.height !== 420 || !c.titleInside || c.scrolled), [],
      JSON.stringify(cards));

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
  // The activation's task reminder can pop up over the header's buttons at
  // any moment; the refresh is what is under test here, not the pointer.
  await page.locator('.page--components button:has-text("Refresh")').dispatchEvent('click');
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

test('image repositories page: cluster gate, new record defaults, save, lock by status', async () => {
  sql(`UPDATE clusters SET status = 'prepare_failed' WHERE id = ${Number(clusterId)}`);
  const {context, page, problems} = await openPage(browser, daemon);
  await signIn(page, '/images');
  const create = page.locator('.page--images .images__create');
  await create.waitFor();
  assert.equal(await create.isDisabled(), true);
  assert.match(await page.textContent('.page--images .images__no-cluster'), /No prepared cluster is available\./);

  sql(`UPDATE clusters SET status = 'prepared' WHERE id = ${Number(clusterId)}`);
  await page.click('.page--images button:has-text("Refresh")');
  await page.waitForFunction(() => !document.querySelector('.page--images .images__create')?.disabled);
  assert.equal(await page.locator('.page--images .images__no-cluster').count(), 0);

  // A new record takes its name, listen host and paths from the cluster.
  await create.click();
  const drawer = page.locator('.image-repo-drawer');
  await drawer.locator('input[name=repo-name]').waitFor();
  assert.equal(await drawer.locator('input[name=repo-name]').inputValue(), 'prod-a Harbor');
  assert.equal(await drawer.locator('input[name=repo-listen-host]').inputValue(), '127.0.0.1');
  assert.equal(await drawer.locator('input[name=repo-mount-dir]').inputValue(), '/data');
  assert.equal(await drawer.locator('input[name=repo-data-volume]').inputValue(), '/data/solvane/data');
  assert.equal((await drawer.locator('.image-repo-drawer__solvane').textContent()).trim(), '/data/solvane');
  await screenshot(page, 'image-repository-drawer-light');
  const [saveReply] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/image-service/repositories')),
    drawer.locator('.image-repo-drawer__save').click(),
  ]);
  assert.ok(saveReply.status() < 300, await saveReply.text());
  const body = saveReply.request().postDataJSON();
  assert.deepEqual(body, {name: 'prod-a Harbor', cluster_id: Number(clusterId), use_maintenance_host: true,
    host: '127.0.0.1', device: '', mount_dir: '/data', listen_host: '127.0.0.1', listen_port: 8090,
    admin_pass: '', data_volume: '/data/solvane/data'});
  const repoId = (await saveReply.json()).id;
  await page.keyboard.press('Escape');
  const row = page.locator('.page--images .el-table__row', {hasText: 'prod-a Harbor'}).first();
  await row.waitFor();
  assert.match(await row.textContent(), /127\.0\.0\.1:8090/);

  const actionTexts = async () => (await row.locator('button').allTextContents()).map((s) => s.trim()).filter(Boolean);
  // A failed install may be advanced by hand; a running one is locked.
  for (const [status, expected] of [
    ['install_failed', ['Configure', 'Install', 'Advance status manually']],
    ['running', ['View', 'Shell', 'View images', 'View services']],
  ]) {
    sql(`UPDATE image_repositories SET status = '${status}' WHERE id = ${Number(repoId)}`);
    await page.click('.page--images button:has-text("Refresh")');
    await page.waitForFunction((s) => [...document.querySelectorAll('.page--images .el-table__row')]
      .some((r) => r.textContent.includes(s)), status);
    assert.deepEqual(await actionTexts(), expected, status);
  }

  // The locked record opens read-only.
  await row.locator('button:has-text("View")').first().click();
  await drawer.locator('input[name=repo-name]').waitFor();
  assert.equal(await drawer.locator('input[name=repo-name]').isDisabled(), true);
  assert.match(await page.textContent('.image-repo-drawer .el-drawer__title, .image-repo-drawer header'), /View · Image Repositories/);
  assert.equal(await drawer.locator('.image-repo-drawer__save').count(), 0);
  await screenshot(page, 'image-repository-locked-light');
  await page.keyboard.press('Escape');
  await drawer.locator('input[name=repo-name]').waitFor({state: 'hidden'});
  await screenshot(page, 'image-repositories-light');
  // The four labelled actions of an installed record take at most two
  // lines in a fixed column that leaves the status badge uncovered at 1440 px.
  const layout = await fixedOperationsLayout(page, '.page--images', ['Status'], '.status-badge');
  assert.ok(layout.opsLeft !== null && layout.opsLeft < layout.tableRight, JSON.stringify(layout));
  assert.ok(layout.columns.Status <= layout.opsLeft, JSON.stringify(layout));
  assert.ok(layout.contentRight !== null && layout.contentRight <= layout.opsLeft, JSON.stringify(layout));
  assert.ok(layout.lines.length === 1 && layout.lines[0] <= 2, JSON.stringify(layout));
  assert.equal((await row.locator('.table-actions > button', {hasText: 'View services'}).innerText()).trim(),
      'View services');

  // The images view of a host that cannot be reached still opens, with the
  // failure as its standard error.
  await row.locator('button:has-text("View images")').click();
  const images = page.locator('.image-images-drawer');
  await images.locator('.el-table__empty-text:has-text("No uploaded images found in library.")').waitFor({timeout: 60000});
  await page.waitForFunction(() => !document.querySelector('.image-images-drawer .el-loading-mask'));
  assert.equal(await images.locator('.ui-alert--warning').count(), 1);
  assert.match(await images.textContent(), /127\.0\.0\.1:8090/);
  await page.keyboard.press('Escape');
  await images.locator('.el-table').waitFor({state: 'hidden'});
  await toggleTheme(page);
  await screenshot(page, 'image-repositories-dark');
  await toggleTheme(page);
  expectClean(assert, problems);
  await context.close();
});
