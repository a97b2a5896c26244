// The Image Copy page against the real daemon, reaching a real maintenance
// node: host 1 of the ssh rig (127.0.0.2) runs the copy job with Debian's
// skopeo. The source is a Debian docker-registry behind TLS and Basic auth,
// the target a plain one standing in for the installed repository; both are
// seeded offline by registry_rig.sh. A stalled source (takes the request and
// never answers) keeps a copy running until it is cancelled.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {api, consoleCall, expectClean, exposeDomains, launchBrowser, openPage, registerUnreachableCluster, screenshot,
  sqlite, startDaemon, toggleTheme, useSession, waitForStill} from './harness.mjs';
import {fixedOperationsLayout} from './layout.mjs';
import {kSourcePassword, kSourceUser, startRegistry} from './registry.mjs';
import {rigScript, startRig} from './rig.mjs';

const password = 'first-admin-pass';

const missingTools = ['docker-registry', 'skopeo', 'htpasswd', 'openssl', 'sqlite3', 'flock']
  .filter((tool) => spawnSyncStatus('sh', ['-c', `command -v ${tool}`]) !== 0);
const skip = process.getuid?.() !== 0 ? 'the ssh rig needs root'
  : missingTools.length ? `missing: ${missingTools.join(' ')}` : false;

function spawnSyncStatus(cmd, args) {
  try {
    execFileSync(cmd, args, {stdio: 'ignore'});
    return 0;
  } catch (e) {
    return e.status ?? 1;
  }
}

const run = (cmd, args, opts = {}) => execFileSync(cmd, args, {encoding: 'utf8', ...opts});

let work;
let rig;
let daemon;
let browser;
let cookie;
let source;
let target;
let stalled;
let clusterId;
const repos = {};

// Takes connections and never answers a plain request. A TLS hello gets a
// plain HTTP reply at once, so that the copy tool falls back to plain HTTP
// and then waits.
async function startStalledSource() {
  const held = [];
  const srv = net.createServer((socket) => {
    socket.on('error', () => {});
    socket.once('data', (chunk) => {
      if (chunk[0] === 0x16) socket.end('HTTP/1.0 400 Bad Request\r\n\r\n');
      else held.push(socket);
    });
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return {
    port: srv.address().port,
    stop() {
      for (const s of held) s.destroy();
      srv.close();
    },
  };
}

const sql = (statement) => sqlite(daemon, statement);

before(async () => {
  if (skip) return;
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'tarsen-e2e-copy-'));
  rig = await startRig({hosts: 1});
  // The installer's copy of skopeo on the maintenance node.
  rig.exec(1, 'mkdir -p /etc/fellwick/bin && ln -sf /usr/bin/skopeo /etc/fellwick/bin/skopeo');
  source = await startRegistry(work, 'source', true);
  target = await startRegistry(work, 'target', false);
  stalled = await startStalledSource();

  // The daemon runs as the rig's management host, whose known_hosts is the rig's.
  const wrapper = path.join(work, 'daemon.sh');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec bash '${rigScript}' client '${rig.dir}' -- '${process.env.TARSEN_DAEMON_PATH}' "$@"\n`,
      {mode: 0o755});
  process.env.TARSEN_DAEMON_PATH = wrapper;
  daemon = await startDaemon();
  browser = await launchBrowser();
  const setup = await api(daemon, 'POST', '/api/setup', {username: 'admin', password});
  assert.equal(setup.status, 201, setup.text);
  cookie = setup.cookie;

  // Registered on a closed port, so that its preparation fails at once; then
  // pointed at the rig host and marked ready.
  clusterId = await registerUnreachableCluster(daemon, cookie,
      {name: 'copy-c1', host: rig.env.HOST_1, accessMode: 'offline', password: rig.env.ROOT_PASSWORD});
  sql(`UPDATE clusters SET status = 'ready',
       maintenance_json = json_set(maintenance_json, '$.ssh.ssh_port', ${rig.port}) WHERE id = ${clusterId}`);
  // Three records on the target registry's port: only installed ones (a
  // running one counts) may receive copies.
  for (const name of ['harbor-a', 'harbor-b', 'harbor-draft']) {
    const saved = await api(daemon, 'POST', '/api/image-service/repositories', {
      name, cluster_id: clusterId, use_maintenance_host: true, host: rig.env.HOST_1, device: '',
      mount_dir: '/data', listen_host: '127.0.0.1', listen_port: target.port, admin_pass: '',
      data_volume: '/data/solvane/data'}, cookie);
    assert.ok(saved.status < 300, saved.text);
    repos[name] = saved.json.id;
  }
});

after(async () => {
  await browser?.close();
  await daemon?.stop();
  stalled?.stop();
  source?.stop();
  target?.stop();
  rig?.stop();
  if (work) fs.rmSync(work, {recursive: true, force: true});
});

// Opens `route` with the administrator's session (the View user's test
// signs in through the form).
async function signIn(page, route) {
  await useSession(page, daemon, cookie);
  await page.goto(daemon.url + route);
  // The console's first load fetches every list; with the rig tests and
  // other browsers beside it, that has taken over 30 s here.
  await page.waitForSelector('.topbar', {timeout: 90000});
}


const toast = (page, text) => page.locator('.el-message', {hasText: text}).first().waitFor();

function installRepositories() {
  sql(`UPDATE image_repositories SET status = 'installed' WHERE id = ${Number(repos['harbor-a'])}`);
  sql(`UPDATE image_repositories SET status = 'running' WHERE id = ${Number(repos['harbor-b'])}`);
}

test('copy drawer: gate, checks, and a copy whose refresh ends in success', {skip}, async () => {
  const {context, page, problems} = await openPage(browser, daemon);
  const copyPosts = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/api/images/copy')) copyPosts.push(r);
  });
  await signIn(page, '/images/sources');
  await page.locator('.page--image-sources .el-table__empty-text:has-text("No data")').waitFor();

  // Nothing installed yet: the warning shows and the copy cannot be sent.
  const drawer = page.locator('.image-copy-drawer');
  await page.click('.image-copy__open');
  await drawer.locator('input[name=copy-source-image]').waitFor();
  assert.match(await drawer.locator('.image-copy-drawer__none').textContent(),
      /No installed image repository is available\.\s*Manage Harbor image repositories installed from prepared clusters\./);
  assert.equal(await drawer.locator('.image-copy-drawer__submit').isDisabled(), true);
  await page.keyboard.press('Escape');
  await drawer.locator('input[name=copy-source-image]').waitFor({state: 'hidden'});

  installRepositories();
  await page.click('.page--image-sources button:has-text("Refresh")');
  await exposeDomains(page);
  await page.waitForFunction(() => window.TarsenDomains.use('images')
    .installedImageRepositoryOptions.length === 2);
  await page.click('.image-copy__open');
  await drawer.locator('input[name=copy-source-image]').waitFor();
  assert.equal(await drawer.locator('.image-copy-drawer__none').count(), 0,
      JSON.stringify(await consoleCall(page, 'return images.imageRepositories.map((r) => r.status);')));
  assert.equal(await drawer.locator('.image-copy-drawer__submit').isDisabled(), false);
  assert.equal(await drawer.locator('input[name=copy-target-namespace]').inputValue(), 'library');
  assert.equal(await drawer.locator('input[name=copy-target-tag]').inputValue(), 'latest');
  // The list's first installed record is preselected; the draft is not offered.
  const listen = `127.0.0.1:${target.port}`;
  const listed = (await api(daemon, 'GET', '/api/image-service/repositories', undefined, cookie)).json;
  const first = listed.find((r) => r.name !== 'harbor-draft');
  assert.equal((await drawer.locator('.image-copy-drawer__target .el-select__wrapper').textContent()).trim(),
      `${first.name} · ${listen}`);
  await drawer.locator('.image-copy-drawer__target .el-select__wrapper').click();
  const options = page.locator('.el-select-dropdown__item:visible');
  await options.first().waitFor();
  assert.deepEqual((await options.allTextContents()).map((s) => s.trim()).sort(),
      [`harbor-a · ${listen}`, `harbor-b · ${listen}`]);
  await page.keyboard.press('Escape');

  // A blank source address is refused before anything is sent.
  await drawer.locator('input[name=copy-source-image]').fill('   ');
  await drawer.locator('.image-copy-drawer__submit').click();
  await toast(page, 'Enter the source image address first.');
  assert.equal(copyPosts.length, 0);

  const sourceImage = `127.0.0.1:${source.port}/private/base:1.0`;
  await drawer.locator('input[name=copy-source-image]').fill(sourceImage);
  await drawer.locator('.image-copy-drawer__auth label:has-text("Username / password")').click();
  await drawer.locator('input[name=copy-source-username]').fill(kSourceUser);
  const secret = drawer.locator('input[name=copy-source-password]');
  assert.equal(await secret.getAttribute('type'), 'password');
  await secret.fill(kSourcePassword);
  await drawer.locator('.image-copy-drawer__tls').click();
  await drawer.locator('input[name=copy-target-model]').fill('base-copy');
  await drawer.locator('input[name=copy-target-tag]').fill('');
  await screenshot(page, 'image-copy-drawer-light');
  const [reply] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/images/copy')),
    drawer.locator('.image-copy-drawer__submit').click(),
  ]);
  assert.equal(reply.status(), 202, await reply.text());
  const started = await reply.json();
  assert.equal(started.error_message, undefined, JSON.stringify(started));
  assert.deepEqual(reply.request().postDataJSON(), {
    source_image: sourceImage, source_auth_type: 'basic', source_username: kSourceUser,
    source_password: kSourcePassword, source_token: '', source_tls_skip_verify: true,
    target_repository_id: Number(first.id), target_model_name: 'base-copy', target_tag: '',
    source_image_id: 0, source_model_name: '', source_tag: ''});
  await toast(page, 'Image copy task accepted');
  await drawer.locator('input[name=copy-source-image]').waitFor({state: 'hidden'});

  // The new task heads the table with its images, and keeps its place.
  const targetImage = `${listen}/library/base-copy:1.0`;
  const firstRow = page.locator('.page--image-sources .el-table__body-wrapper .el-table__row').first();
  await firstRow.locator(`text=${targetImage}`).waitFor();
  assert.match(await firstRow.textContent(), new RegExp(`^${started.task.id}`));
  assert.match(await firstRow.textContent(), new RegExp(sourceImage.replace(/[.]/g, '\\.')));

  // Reopened, the form is fresh: no credential is shown back.
  await page.click('.image-copy__open');
  await drawer.locator('input[name=copy-source-image]').waitFor();
  assert.equal(await drawer.locator('input[name=copy-source-image]').inputValue(), '');
  assert.equal(await drawer.locator('input[name=copy-source-password]').count(), 0);
  await page.keyboard.press('Escape');
  await drawer.locator('input[name=copy-source-image]').waitFor({state: 'hidden'});

  // Each look at the logs refreshes the copy from its node, until it is done;
  // the row then takes the status the refresh read.
  const logs = page.locator('.task-log-drawer');
  const deadline = Date.now() + 90000;
  const taskPoll = (r) => r.request().method() === 'GET' && new URL(r.url()).pathname === '/api/tasks';
  for (;;) {
    const [refresh] = await Promise.all([
      page.waitForResponse((r) => r.url().includes(`/api/image-copy-tasks/${started.task.id}/refresh`)),
      firstRow.locator('button:has-text("View logs")').click(),
    ]);
    const status = refresh.ok() ? (await refresh.json()).task?.status : undefined;
    await logs.locator('.task-log-drawer__card').waitFor();
    if (status) await firstRow.locator(`.status-badge__label:text-is("${status}")`).waitFor();
    if (/success/.test(await firstRow.textContent())) break;
    assert.ok(Date.now() < deadline, 'the copy never succeeded');
    await page.keyboard.press('Escape');
    await logs.locator('.task-log-drawer__card').waitFor({state: 'hidden'});
    // The copy goes on on its node meanwhile: the next look comes once the
    // console has read the task list again.
    await page.waitForResponse(taskPoll);
  }
  await logs.locator(`.task-log-line:has-text("Image copy completed: ${targetImage}")`).waitFor();
  assert.match(await logs.locator('.task-log-drawer__card').textContent(), new RegExp(targetImage.replace(/[.]/g, '\\.')));
  await screenshot(page, 'image-copy-logs-light');
  await page.keyboard.press('Escape');
  await logs.locator('.task-log-drawer__card').waitFor({state: 'hidden'});
  assert.match(await firstRow.textContent(), /success/);
  assert.doesNotMatch(await firstRow.textContent(), /\d-\s*$/);  // a finish time is shown
  // The image really is in the target registry.
  run('skopeo', ['inspect', '--tls-verify=false', `docker://${targetImage}`]);
  await screenshot(page, 'image-copy-light');
  // The row actions show their labels on one line in a fixed column that
  // starts right of the status badge at 1440 px, and right of the start
  // time once the table is scrolled to its end.
  const layout = await fixedOperationsLayout(page, '.page--image-sources', ['Started at'], '.status-badge');
  assert.ok(layout.opsLeft !== null && layout.opsLeft < layout.tableRight, JSON.stringify(layout));
  assert.ok(layout.contentRight !== null && layout.contentRight <= layout.opsLeft, JSON.stringify(layout));
  assert.ok(layout.lines.length > 0 && layout.lines.every((n) => n === 1), JSON.stringify(layout));
  for (const label of ['View logs', 'Cancel / Delete']) {
    assert.equal(await firstRow.locator('.table-actions > .el-button', {hasText: label}).count(), 1, label);
  }
  await page.$eval('.page--image-sources .el-table__body-wrapper .el-scrollbar__wrap', (e) => { e.scrollLeft = e.scrollWidth; });
  await waitForStill(page);
  const scrolled = await fixedOperationsLayout(page, '.page--image-sources', ['Started at']);
  assert.ok(scrolled.columns['Started at'] !== null && scrolled.columns['Started at'] <= scrolled.opsLeft,
      JSON.stringify(scrolled));
  await page.$eval('.page--image-sources .el-table__body-wrapper .el-scrollbar__wrap', (e) => { e.scrollLeft = 0; });
  await toggleTheme(page);
  await screenshot(page, 'image-copy-dark');
  await page.click('.image-copy__open');
  await drawer.locator('input[name=copy-source-image]').waitFor();
  await waitForStill(page);  // the drawer has slid in
  await screenshot(page, 'image-copy-drawer-dark');
  await page.keyboard.press('Escape');
  await toggleTheme(page);
  expectClean(assert, problems);
  await context.close();
});

test('cancel and delete of a slow copy, with its confirmation', {skip}, async () => {
  installRepositories();
  const {context, page, problems} = await openPage(browser, daemon);
  await signIn(page, '/images/sources');
  // The top bar shows before every list is in; a drawer opened before the
  // repositories arrive has no target to copy to.
  await exposeDomains(page);
  await page.waitForFunction(() => window.TarsenDomains.use('images')
    .installedImageRepositoryOptions.length === 2, undefined, {timeout: 90000});
  const drawer = page.locator('.image-copy-drawer');
  await page.click('.image-copy__open');
  await drawer.locator('input[name=copy-source-image]').waitFor();
  assert.notEqual(await consoleCall(page, 'return images.imageCopyForm.target_repository_id;'), '');
  await drawer.locator('input[name=copy-source-image]').fill(`127.0.0.1:${stalled.port}/slow/app:2`);
  await drawer.locator('.image-copy-drawer__tls').click();
  const [reply] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/images/copy'),
        {timeout: 120000}),
    drawer.locator('.image-copy-drawer__submit').click(),
  ]);
  assert.equal(reply.status(), 202, await reply.text());
  const id = (await reply.json()).task.id;
  const row = page.locator('.page--image-sources .el-table__body-wrapper .el-table__row', {hasText: 'slow/app:2'}).first();
  await row.waitFor();
  const jobDir = rig.exec(1, 'ls -td /tmp/sk-tarsen/* | head -n 1').trim();
  assert.match(jobDir, /^\/tmp\/sk-tarsen\//);

  // Its logs show it running.
  const logs = page.locator('.task-log-drawer');
  const [refresh] = await Promise.all([
    page.waitForResponse((r) => r.url().includes(`/api/image-copy-tasks/${id}/refresh`)),
    row.locator('button:has-text("View logs")').click(),
  ]);
  assert.equal((await refresh.json()).remote_status, 'running');
  await logs.locator('.task-log-drawer__card').waitFor();
  await page.keyboard.press('Escape');
  await logs.locator('.task-log-drawer__card').waitFor({state: 'hidden'});

  // A declined confirmation deletes nothing.
  const deletes = [];
  page.on('request', (r) => { if (r.method() === 'DELETE') deletes.push(r.url()); });
  const box = page.locator('.el-message-box');
  await row.locator('button:has-text("Cancel / Delete")').click();
  await box.waitFor();
  assert.match(await box.textContent(), /Confirmation text/);
  assert.match(await box.textContent(), /Cancel the remote image copy task and delete the local task record\?/);
  await box.locator('.el-message-box__btns button').filter({hasText: /^\s*Cancel\s*$/}).click();
  await box.waitFor({state: 'hidden'});
  // A confirmed box would have sent its delete as it began to close, before
  // any request the page starts after it has gone, such as its next poll.
  await page.waitForRequest((r) => r.method() === 'GET' && new URL(r.url()).pathname === '/api/tasks');
  assert.deepEqual(deletes, []);
  assert.equal(rig.exec(1, `cat ${jobDir}/status`).trim(), 'running');

  // With the task's logs open, a confirmed delete cancels the job, closes the
  // drawer and drops the row.
  await row.locator('button:has-text("View logs")').click();
  await logs.locator('.task-log-drawer__card').waitFor();
  await consoleCall(page, 'const row = images.imageCopyTaskRows.find((r) => r.id === arg); images.deleteImageCopyTask(row);', id);
  await box.waitFor();
  const [deleted] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'DELETE', {timeout: 60000}),
    box.locator('button:has-text("Cancel / Delete")').click(),
  ]);
  assert.equal(deleted.status(), 200, await deleted.text());
  assert.equal(new URL(deleted.url()).pathname, `/api/image-copy-tasks/${id}`);
  await toast(page, `Cancel / Delete #${id}`);
  await logs.locator('.task-log-drawer__card').waitFor({state: 'hidden'});
  await row.waitFor({state: 'detached'});
  assert.equal(rig.exec(1, `cat ${jobDir}/status ${jobDir}/exit_code`), 'canceled\n130\n');
  expectClean(assert, problems);
  await context.close();
});

test('a View user follows copies but starts and deletes none', {skip}, async () => {
  installRepositories();
  const made = await api(daemon, 'POST', '/api/users', {username: 'viewer', password: 'viewer-pass-1', role: 'View'}, cookie);
  assert.ok(made.status < 300, made.text);
  // A copy of its own to look at, whatever the earlier tests left.
  const sourceImage = `127.0.0.1:${source.port}/team/app:2.0`;
  const started = await api(daemon, 'POST', '/api/images/copy', {source_image: sourceImage,
    source_auth_type: 'basic', source_username: kSourceUser, source_password: kSourcePassword,
    source_tls_skip_verify: true, target_repository_id: Number(repos['harbor-a'])}, cookie);
  assert.equal(started.status, 202, started.text);

  const {context, page, problems} = await openPage(browser, daemon);
  await page.goto(daemon.url + '/images/sources');
  await page.waitForSelector('.login-page__panel');
  await page.fill('input[name=username]', 'viewer');
  await page.fill('input[name=password]', 'viewer-pass-1');
  await page.click('.login-page__submit');
  const row = page.locator('.page--image-sources .el-table__body-wrapper .el-table__row', {hasText: sourceImage}).first();
  await row.waitFor();
  assert.equal(await page.locator('.image-copy__open').count(), 0);
  assert.equal(await row.locator('button:has-text("Cancel / Delete")').isDisabled(), true);
  // Looking at the logs is open to every user, and refreshes the copy.
  const [refresh] = await Promise.all([
    page.waitForResponse((r) => r.url().includes(`/api/image-copy-tasks/${started.json.task.id}/refresh`)),
    row.locator('button:has-text("View logs")').click(),
  ]);
  assert.equal(refresh.status(), 200, await refresh.text());
  await page.locator('.task-log-drawer .task-log-drawer__card').waitFor();
  expectClean(assert, problems);
  await context.close();
});
