// The nodes page with clusters of hundreds and thousands of nodes, their
// rows and check reports written straight into the daemon's SQLite file
// (the daemon re-evaluates the reports whenever it reads the cluster): the
// page is usable soon after the cluster is chosen, no task of the page's
// main thread holds the tab, every row can still be reached, and a poll
// that brings nothing new costs next to nothing.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {api, crowding, expectClean, launchBrowser, nextFrame, openSignedInPage, registerUnreachableCluster,
  screenshot, sqlite, startDaemon, threadTimes} from './harness.mjs';
import {rendererMainTasks} from './trace.mjs';

const password = 'first-admin-pass';
let daemon;
let browser;
let cookie;
const clusters = {};

// A node's check report as the check task stores it: the probe, its items
// and risks; the i-th node gets one of four states.
const probe = (i) => ({arch: 'x86_64', arch_raw: 'x86_64', cpu_cores: 32 + (i % 4) * 16, memory_gb: 256,
  disk_free_gb: 900 + i, firewalld_active: i % 7 === 0,
  os: {id: 'ubuntu', version: '22.04', major: '22', family: 'ubuntu', pretty: 'Ubuntu 22.04.4 LTS'},
  software: [{name: 'kubernetes', installed: false}, {name: 'docker', installed: i % 3 === 0},
    {name: 'containerd', installed: false}],
  accelerator: {found: true, brand: 'NVIDIA', model: 'A100-SXM4-80GB', memory: '80G', driver_installed: true,
    driver_version: '550.54.15'},
  rdma: {found: true, type: 'InfiniBand', driver_installed: true, driver_version: 'MLNX_OFED 23.10'},
  kubelet_disk: {filesystem: '/dev/nvme0n1p2', type: 'ext4', block_type: 'part', device: '/dev/nvme0n1p2',
    mount_point: '/', total_gb: 1800, free_gb: 900 + i, formatted: true, mountable: false},
  disks: [{filesystem: '/dev/nvme1n1', type: '', block_type: 'disk', device: '/dev/nvme1n1', mount_point: '',
    total_gb: 3500, free_gb: 3500, formatted: false, mountable: true}]});
const states = ['checked', 'check_failed', 'init_failed', 'ready'];
// The longest main-thread task a choice or Refresh may take, and what a poll
// of unchanged data may cost, in CPU on a quiet machine. The page measured
// 77-83 ms and 2-3 ms on one; the same build measured up to 312 ms and 26 ms
// on another machine of the same kind, so the bounds leave room for that.
const kLongestTaskMs = 400;
const kPollMs = 40;
function report(i) {
  const risks = [];
  if (i % 3 === 0) {
    risks.push({code: 'software_conflict_docker', level: 'warning', blocking: false,
      message: 'Docker is installed; it conflicts with the containerd the cluster installs.'});
  }
  if (i % 7 === 0) {
    risks.push({code: 'firewalld_active', level: 'error', blocking: true, message: 'firewalld is active.'});
  }
  return {passed: risks.every((r) => !r.blocking), summary: risks.length ? 'Risks found' : 'All checks passed',
    checked_at: '2026-12-15T10:00:00Z', probe: probe(i),
    items: [{name: 'CPU cores', passed: true, value: probe(i).cpu_cores, require: '>=12',
      message: 'CPU cores meet the minimum.'}, {name: 'Memory', passed: true, value: 256, require: '>=32',
      message: 'Memory meets the minimum.'}],
    risks, blocking_risk_count: risks.filter((r) => r.blocking).length,
    warnings_count: risks.filter((r) => !r.blocking).length};
}
const ipOf = (k, i) => `10.${k}.${Math.floor(i / 250)}.${(i % 250) + 1}`;

// A cluster of `count` worker nodes (and its maintenance node), rows
// written in one statement.
async function seedCluster(name, count, k) {
  const id = await registerUnreachableCluster(daemon, cookie, {name});
  const values = [];
  for (let i = 0; i < count; i++) {
    const r = JSON.stringify(report(i)).replaceAll("'", "''");
    values.push(`(${id}, '${ipOf(k, i)}', '["worker"]', 'root', 22, 'password', '${states[i % 4]}', '${r}',
      '2026-12-15 10:00:00 +0000 UTC')`);
  }
  // Through standard input: the statement is megabytes long.
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', path.join(daemon.dir, 'tarsen-clusterd.db')], {input:
    `UPDATE clusters SET status = 'ready' WHERE id = ${id};
    INSERT INTO nodes (cluster_id, ip, roles_json, ssh_user, ssh_port, auth_type, status, check_report_json,
      checked_at) VALUES ${values.join(',\n')};`});
  clusters[name] = {id, count, k};
}

before(async () => {
  daemon = await startDaemon();
  browser = await launchBrowser();
  const setup = await api(daemon, 'POST', '/api/setup', {username: 'admin', password});
  assert.equal(setup.status, 201, setup.text);
  cookie = setup.cookie;
  await seedCluster('edge-5', 5, 5);
  await seedCluster('wide-300', 300, 3);
  await seedCluster('wide-2000', 2000, 20);
  // The daemon's first read of a cluster evaluates every node's report and
  // stores what changed; the read after it keeps the views it made, and
  // later reads reuse them (bench/cluster_detail measures those reads). The
  // figures here are the page's. Unwarmed, the page's opening read of the
  // first cluster listed (seconds of evaluation in a sanitizer build) ran
  // beside the choice being measured and made its time a matter of chance.
  for (const {id} of Object.values(clusters)) {
    for (let read = 0; read < 2; read++) {
      const r = await api(daemon, 'GET', `/api/clusters/${id}`, undefined, cookie);
      assert.equal(r.status, 200, r.text);
    }
  }
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
});

// The goals are for a quiet machine; on a shared one they are scaled by the
// greater of the load average per core and how much longer the main
// thread's tasks took than their CPU time, as the log drawer's test does.
// CPU time is the page's own work, whatever else the machine runs.
function figures(tasks) {
  const sum = (key) => tasks.reduce((s, t) => s + t[key], 0);
  const load = Math.max(1, os.loadavg()[0] / os.cpus().length);
  const wallPerCpu = sum('cpuMs') > 0 ? sum('wallMs') / sum('cpuMs') : 1;
  const longest = tasks.reduce((a, t) => (t.cpuMs > a.cpuMs ? t : a), {wallMs: 0, cpuMs: 0});
  return {load, scale: Math.max(load, wallPerCpu), longest, cpuMs: sum('cpuMs')};
}
// A poll's own figures leave out the garbage collectors' tasks: after a
// reload of 2,000 nodes the collectors still free its 7 MB reply and the
// views it replaced, and their marking and sweeping (up to 480 ms in one
// window, against 4 ms of the poll's own) fall wherever the next poll is.
// Whatever a poll itself does, its callbacks, redraws and layout, counts.
function pollFigures(tasks) {
  const collectorMs = tasks.filter((t) => t.collector).reduce((s, t) => s + t.cpuMs, 0);
  return {...figures(tasks.filter((t) => !t.collector)), collectorMs};
}
const rowOf = (page, ip) => page.locator('.page--nodes .node-table', {hasText: ip}).first();

// Chooses `name` in the page's cluster selector, with Chromium's trace of
// the page's main thread from the choice until its first row shows. The
// first row also waits for the daemon's read of the cluster, so the time to
// it is scaled by how long the daemon's threads waited for a CPU too.
async function choose(page, name, scope = '.page--nodes') {
  await page.click(`${scope} .cluster-selector`);
  const option = page.locator('.el-select-dropdown__item:visible', {hasText: new RegExp(`^\\s*${name}\\s*$`)});
  await option.waitFor();
  await browser.startTracing(page, {categories: ['toplevel']});
  const t0 = await page.evaluate(() => performance.now());
  const daemonBefore = threadTimes(daemon.pid);
  await option.click();
  const {k} = clusters[name];
  const shownAt = await page.evaluate(([ip, where]) => new Promise((resolve) => {
    const look = () => {
      const cell = [...document.querySelectorAll(`${where} .node-table *`)]
        .find((e) => e.childElementCount === 0 && e.textContent.trim() === ip);
      if (cell && cell.getBoundingClientRect().height > 0) resolve(performance.now());
      else requestAnimationFrame(look);
    };
    look();
  }), [ipOf(k, 0), scope]);
  const daemonCrowding = crowding(daemonBefore, threadTimes(daemon.pid));
  // The page is usable once the row is drawn and the next frame comes.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  const tasks = rendererMainTasks((await browser.stopTracing()).toString());
  return {shownMs: shownAt - t0, ...figures(tasks), daemonCrowding};
}

for (const count of [300, 2000]) {
  test(`a cluster of ${count} nodes: the page is usable at once and every row can be reached`, async () => {
    const name = `wide-${count}`;
    const {k} = clusters[name];
    const {context, page, problems} = await openSignedInPage(browser, daemon, cookie,
        {viewport: {width: 1440, height: 900}});
    await page.goto(daemon.url + '/clusters/nodes');
    await page.waitForSelector('.page--nodes .cluster-selector');
    await choose(page, 'edge-5');
    await rowOf(page, ipOf(5, 4)).waitFor();

    const chosen = await choose(page, name);
    console.log(`${count} nodes: first row ${Math.round(chosen.shownMs)} ms after the choice; longest main-thread ` +
        `task ${Math.round(chosen.longest.cpuMs)} ms of CPU (${Math.round(chosen.longest.wallMs)} ms wall); ` +
        `scale ${chosen.scale.toFixed(2)} (load ${chosen.load.toFixed(2)} per core), the daemon's threads ` +
        `${chosen.daemonCrowding.toFixed(2)} times their CPU time`);
    assert.ok(chosen.shownMs <= 1500 * Math.max(chosen.scale, chosen.daemonCrowding),
        `first row after ${chosen.shownMs} ms`);
    assert.ok(chosen.longest.cpuMs <= kLongestTaskMs * chosen.load, `a task of ${chosen.longest.cpuMs} ms of CPU`);
    // The rows drawn are a window; the last row is reached by scrolling.
    const drawn = await page.$$eval('.page--nodes .node-table .table-actions', (els) => els.length);
    assert.ok(drawn > 0 && drawn < count / 2, `${drawn} rows drawn of ${count}`);
    // Each drawn row's badge shows its node's status as the daemon has it
    // (the first reads re-evaluated the seeded reports), as the plain
    // table's does. The IP stands in the fixed left part, the badge in the
    // scrolling one: a row's parts share a line.
    const stored = await api(daemon, 'GET', `/api/clusters/${clusters[name].id}`, undefined, cookie);
    const statusOf = new Map((stored.json.nodes || []).map((n) => [n.ip, n.status]));
    const drawnRows = await page.$$eval('.page--nodes .node-table .el-table-v2__row', (rows) => rows.map((r) => ({
      top: Math.round(r.getBoundingClientRect().top),
      texts: [...r.querySelectorAll('.node-table__text')].map((e) => e.textContent.trim()),
      badge: r.querySelector('.status-badge__label')?.textContent.trim() ?? null,
    })));
    const ipPattern = new RegExp(`^10\\.${k}\\.(\\d+)\\.(\\d+)$`);
    const lines = new Map();
    for (const {top, texts, badge} of drawnRows) {
      const line = lines.get(top) ?? {};
      line.ip ??= texts.find((t) => ipPattern.test(t));
      line.badge ??= badge;
      lines.set(top, line);
    }
    let badged = 0;
    for (const {ip, badge} of lines.values()) {
      if (!ip) continue;
      assert.ok(statusOf.has(ip), `${ip} is not a node of ${name}`);
      assert.equal(badge, statusOf.get(ip), `the badge of ${ip}`);
      badged++;
    }
    assert.ok(badged > 0, `no drawn row showed a node: ${JSON.stringify(drawnRows.slice(0, 3))}`);
    const table = await (await page.$('.page--nodes .node-table')).boundingBox();
    await page.mouse.move(table.x + table.width / 2, table.y + table.height / 2);
    const lastCell = page.locator('.page--nodes .node-table .node-table__text', {hasText: new RegExp(
        `^${ipOf(k, count - 1).replaceAll('.', '\\.')}$`)}).first();
    for (let i = 0; i < 300 && !(await lastCell.isVisible()); i++) {
      await page.mouse.wheel(0, 2000);
      await nextFrame(page);
    }
    await screenshot(page, `nodes-${count}-last-rows`);
    assert.ok(await lastCell.isVisible(), 'the last row is drawn once scrolled to');

    // Refresh reads the whole cluster again; it holds the tab no longer.
    // The reload goes on after the cluster's detail (the task list among
    // its later reads) and ends with the user list, an administrator's last
    // read: the trace covers all of it, and the poll below is then measured
    // from a poll of its own, not from the reload's read of the task list.
    await browser.startTracing(page, {categories: ['toplevel']});
    const detail = page.waitForResponse((r) => new URL(r.url()).pathname === `/api/clusters/${clusters[name].id}`);
    const lastRead = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/users');
    await page.click('.page--nodes .header-box__actions button:has-text("Refresh")');
    await detail;
    await lastRead;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 100))));
    const refreshed = figures(rendererMainTasks((await browser.stopTracing()).toString()));
    console.log(`${count} nodes: Refresh's longest main-thread task ${Math.round(refreshed.longest.cpuMs)} ms of CPU`);
    assert.ok(refreshed.longest.cpuMs <= kLongestTaskMs * refreshed.load, `a task of ${refreshed.longest.cpuMs} ms of CPU`);

    // A poll of an unchanged task list: traced from just after one poll to
    // just after the next, all the page's work in between.
    const poll = () => page.waitForResponse((r) => new URL(r.url()).pathname === '/api/tasks', {timeout: 15000});
    await poll();
    const reads = [];
    const noteRead = (r) => reads.push(new URL(r.url()).pathname);
    page.on('request', noteRead);
    await browser.startTracing(page, {categories: ['toplevel']});
    await poll();
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    const polled = pollFigures(rendererMainTasks((await browser.stopTracing()).toString()));
    page.off('request', noteRead);
    console.log(`${count} nodes: a poll of unchanged tasks: ${polled.cpuMs.toFixed(1)} ms of CPU on the main thread, ` +
        `and ${polled.collectorMs.toFixed(1)} ms in the garbage collectors' tasks (reads: ${reads.join(' ')})`);
    assert.ok(polled.cpuMs <= kPollMs * polled.load, `the poll took ${polled.cpuMs} ms of CPU`);
    expectClean(assert, problems);
    await context.close();
  });
}

// The cluster detail of 2,000 nodes costs what the nodes page does: its
// first row soon after the choice, no long task, and a page of environment
// cards at a time under a pager that counts them all in the page's words.
test('the detail page of a 2,000-node cluster is usable at once and pages its environment cards', async () => {
  const {k, count} = clusters['wide-2000'];
  const {context, page, problems} = await openSignedInPage(browser, daemon, cookie,
      {viewport: {width: 1440, height: 900}});
  await page.goto(daemon.url + '/clusters/detail');
  await page.waitForSelector('.page--cluster-detail .cluster-selector');
  await choose(page, 'edge-5', '.page--cluster-detail');
  await page.locator('.node-env-card[data-ip="' + ipOf(5, 4) + '"]').waitFor();
  assert.equal(await page.locator('.node-env-cards__pager').count(), 0, 'five cards need no pager');

  const chosen = await choose(page, 'wide-2000', '.page--cluster-detail');
  await page.locator(`.node-env-card[data-ip="${ipOf(k, 0)}"]`).waitFor();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const domNodes = (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'Nodes').value;
  const cards = await page.locator('.node-env-card').count();
  console.log(`cluster detail of ${count} nodes: first row ${Math.round(chosen.shownMs)} ms after the choice; ` +
      `longest main-thread task ${Math.round(chosen.longest.cpuMs)} ms of CPU (${Math.round(chosen.longest.wallMs)} ` +
      `ms wall); ${cards} cards, ${domNodes} DOM nodes; scale ${chosen.scale.toFixed(2)}, the daemon's threads ` +
      `${chosen.daemonCrowding.toFixed(2)} times their CPU time`);
  assert.ok(chosen.shownMs <= 1500 * Math.max(chosen.scale, chosen.daemonCrowding),
      `first row after ${chosen.shownMs} ms`);
  assert.ok(chosen.longest.cpuMs <= kLongestTaskMs * chosen.load, `a task of ${chosen.longest.cpuMs} ms of CPU`);
  assert.equal(cards, 24);

  // The pager counts every node (the workers and the maintenance node); its
  // second page holds the next cards.
  const nodes = count + 1;
  const pager = page.locator('.node-env-cards__pager');
  assert.equal((await pager.locator('.data-table__total').textContent()).trim(), `Total ${nodes}`);
  const firstPage = await page.locator('.node-env-card').evaluateAll((els) => els.map((e) => e.dataset.ip));
  await pager.locator('button[aria-label="Next page"]').click();
  await page.locator(`.node-env-card[data-ip="${firstPage[0]}"]`).waitFor({state: 'detached'});
  const secondPage = await page.locator('.node-env-card').evaluateAll((els) => els.map((e) => e.dataset.ip));
  assert.equal(secondPage.length, 24);
  assert.ok(secondPage.every((ip) => !firstPage.includes(ip)), 'the second page shows other nodes');
  await pager.scrollIntoViewIfNeeded();
  await screenshot(page, 'cluster-detail-2000-cards');
  // In the other languages the pager speaks them too.
  for (const [language, total, previous, next] of [['fr', `Total : ${nodes}`, 'Page précédente', 'Page suivante'],
    ['zh', `共 ${nodes} 条`, '上一页', '下一页']]) {
    await page.evaluate((l) => localStorage.setItem('tarsen.language', l), language);
    await page.reload();
    await page.waitForSelector('.page--cluster-detail .cluster-selector');
    await choose(page, 'wide-2000', '.page--cluster-detail');
    await page.locator('.node-env-cards__pager').waitFor({timeout: 30000});
    assert.equal((await pager.locator('.data-table__total').textContent()).trim(), total);
    const names = await pager.locator('button[aria-label]').evaluateAll((els) => els.map((e) => e.ariaLabel));
    assert.deepEqual([names[0], names.at(-1)], [previous, next]);
    await pager.scrollIntoViewIfNeeded();
    await screenshot(page, `cluster-detail-2000-cards-${language}`);
  }
  await page.evaluate(() => localStorage.removeItem('tarsen.language'));
  expectClean(assert, problems);
  await context.close();
});

// The page opens on the first cluster of the list; when its read is slow
// and the operator chooses another cluster meanwhile, the late reply must
// not put the first cluster's rows under the other's name.
test('a slow read of the cluster first shown does not replace the rows of the one chosen since', async () => {
  const list = (await api(daemon, 'GET', '/api/clusters', undefined, cookie)).json;
  const slow = list[0];
  const other = Object.keys(clusters).find((n) => clusters[n].id !== Number(slow.id));
  const {context, page, problems} = await openSignedInPage(browser, daemon, cookie,
      {viewport: {width: 1440, height: 900}});
  let held = 0;
  await page.route((u) => new URL(u).pathname === `/api/clusters/${slow.id}`, async (route) => {
    if (held++ === 0) await new Promise((r) => setTimeout(r, 3000));
    await route.continue();
  });
  const slowReply = page.waitForResponse((r) => new URL(r.url()).pathname === `/api/clusters/${slow.id}`);
  await page.goto(daemon.url + '/clusters/nodes');
  await page.waitForSelector('.page--nodes .cluster-selector');
  await choose(page, other);
  await slowReply;
  await nextFrame(page);
  assert.match(await page.textContent('.page--nodes .cluster-selector'), new RegExp(other));
  const text = await page.textContent('.page--nodes .node-table');
  assert.ok(text.includes(ipOf(clusters[other].k, 0)), 'the chosen cluster\'s first node is shown');
  const slowK = Object.values(clusters).find((c) => c.id === Number(slow.id)).k;
  assert.ok(!text.includes(ipOf(slowK, 1)), `no row of ${slow.name} is shown under ${other}`);
  expectClean(assert, problems);
  await context.close();
});

// The tasks page draws the project's newest 100 tasks; a poll that brings
// the same list again redraws none of them.
test('a poll that brings the same 100 tasks redraws nothing', async () => {
  const projectId = Number(sqlite(daemon, "SELECT id FROM projects WHERE uid = 'default'").trim());
  sqlite(daemon, `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120)
    INSERT INTO tasks (project_id, type, status, command_redacted, started_by, started_at, finished_at, exit_code)
    SELECT ${projectId}, 'check-nodes', CASE WHEN i % 5 = 0 THEN 'failed' ELSE 'success' END,
      'tarsen check --node 10.3.0.' || i, 'admin', '2026-12-15 10:00:00 +0000 UTC',
      '2026-12-15 10:05:00 +0000 UTC', CASE WHEN i % 5 = 0 THEN 1 ELSE 0 END FROM n`);
  const {context, page, problems} = await openSignedInPage(browser, daemon, cookie,
      {viewport: {width: 1440, height: 900}});
  await page.goto(daemon.url + '/tasks');
  await page.waitForFunction(() => document.querySelectorAll('.page--tasks .el-table__body-wrapper .el-table__row')
    .length >= 100);
  const poll = () => page.waitForResponse((r) => new URL(r.url()).pathname === '/api/tasks', {timeout: 15000});
  await poll();
  await browser.startTracing(page, {categories: ['toplevel']});
  await poll();
  await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
  const polled = pollFigures(rendererMainTasks((await browser.stopTracing()).toString()));
  console.log(`100 tasks: a poll of the same list: ${polled.cpuMs.toFixed(1)} ms of CPU on the main thread, ` +
      `and ${polled.collectorMs.toFixed(1)} ms in the garbage collectors' tasks`);
  assert.ok(polled.cpuMs <= kPollMs * polled.load, `the poll took ${polled.cpuMs} ms of CPU`);
  expectClean(assert, problems);
  await context.close();
});
