// Tasks in the console: a task watched while it runs raises one reminder
// when it ends (toast, bell, events page), and the log drawer shows its
// stored lines once each although the stream replays them.
import assert from 'node:assert/strict';
import net from 'node:net';
import {after, before, test} from 'node:test';

import {api, expectClean, launchBrowser, nextFrame, openPage, screenshot, signInWithForm, startDaemon}
  from './harness.mjs';

const password = 'first-admin-pass';
let daemon;
let browser;
let silent;
let cookie;
before(async () => {
  daemon = await startDaemon();
  browser = await launchBrowser();
  // An SSH peer that accepts and never speaks: the test task runs until the
  // client's connect time-out ends it.
  silent = net.createServer((sock) => sock.on('error', () => {}));
  await new Promise((r) => silent.listen(0, '127.0.0.1', r));
  const setup = await api(daemon, 'POST', '/api/setup', {username: 'admin', password});
  assert.equal(setup.status, 201, setup.text);
  cookie = setup.cookie;
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
  silent?.close();
});

const signIn = (page) => signInWithForm(page, daemon, '/tasks', 'admin', password);

test('a watched task that ends raises one reminder; its logs open once each', async () => {
  const {context, page, problems} = await openPage(browser, daemon);
  await signIn(page);
  const started = await api(daemon, 'POST', '/api/ssh/test',
    {host: '127.0.0.1', ssh: {ssh_user: 'root', ssh_port: silent.address().port, password: 'x-pass'}},
    cookie);
  assert.equal(started.status, 202, started.text);
  const id = started.json.id;
  // Seen running by a poll, then failed.
  await page.waitForSelector(`.page--tasks .el-table__row:has-text("test-maintenance-ssh")`, {timeout: 20000});
  await page.waitForSelector('.topbar__badge', {timeout: 60000});
  assert.equal(await page.textContent('.topbar__badge'), '1');
  const toast = await page.textContent('.el-notification');
  assert.match(toast, /Task failed · Test connectivity/);
  assert.match(toast, new RegExp(`#${id} · failed`));
  const stored = JSON.parse(await page.evaluate(() =>
    localStorage.getItem('tarsen.task.reminders.default')));
  assert.equal(stored.length, 1);
  assert.equal(stored[0].id, `${id}:failed`);
  // The next polls raise nothing more. The console starts a poll only once
  // the one before it has been handled: two more starts of the task list's
  // read, and a whole poll has come and gone.
  const taskList = (r) => r.method() === 'GET' && new URL(r.url()).pathname === '/api/tasks';
  await page.waitForRequest(taskList);
  await page.waitForRequest(taskList);
  assert.equal(JSON.parse(await page.evaluate(() =>
    localStorage.getItem('tarsen.task.reminders.default'))).length, 1);

  await page.click('.topbar__bell');
  await page.waitForSelector('.page--events .el-table__row');
  await screenshot(page, 'events-page');
  await page.click('.page--events button:has-text("Mark all read")');
  await page.waitForFunction(() => !document.querySelector('.topbar__badge'));

  // The drawer: every stored line exactly once.
  const logs = await api(daemon, 'GET', `/api/tasks/${id}/logs`, undefined, cookie);
  assert.ok(logs.json.length > 0);
  await page.goto(daemon.url + '/tasks');
  await page.waitForSelector('.page--tasks .el-table__row');
  // Every read of the task's lines the drawer makes: the stored ones, a
  // stream's replay, what a stream left unsent when it closed.
  const reads = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith(`/api/tasks/${id}/`)) reads.push(r); });
  await page.click('.page--tasks .el-table__row button:has-text("View logs")');
  // The stored lines have arrived; a second copy of any line would come with
  // one of those reads, so once each has ended (a read's end may start
  // another) and its lines are drawn, the count still has to match.
  await page.waitForFunction((n) => document.querySelectorAll('.task-log-line').length >= n,
      logs.json.length, {timeout: 60000});
  for (let ended = 0; ended < reads.length;) {
    const pending = reads.slice(ended);
    ended = reads.length;
    await Promise.all(pending.map(async (r) => (await r.response())?.finished()));
    await nextFrame(page);
  }
  const seqs = await page.$$eval('.task-log-line', (els) => els.map((e) => Number(e.dataset.seq)));
  assert.deepEqual(seqs, logs.json.map((l) => l.seq));
  assert.match(await page.textContent('.task-log-drawer__card'), /test-maintenance-ssh/);
  await screenshot(page, 'task-drawer');
  expectClean(assert, problems);
  await context.close();
});
