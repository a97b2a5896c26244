// The task log drawer with long logs and tasks that end while it is open:
// a 50,000-line task (stored straight into the daemon's SQLite file) fills
// the drawer without freezing the tab, and the drawer's status follows the
// task, from the poll and from the stream's last line, closing the stream.
import assert from 'node:assert/strict';
import net from 'node:net';
import os from 'node:os';
import {after, before, test} from 'node:test';

import {api, expectClean, launchBrowser, nextFrame, openPage, screenshot, signInWithForm, sqlite, startDaemon,
  useSession} from './harness.mjs';
import {rendererMainTasks} from './trace.mjs';

const password = 'first-admin-pass';
const kLines = 50000;
let daemon;
let browser;
let cookie;
let silent;
let projectId;

before(async () => {
  daemon = await startDaemon();
  browser = await launchBrowser();
  const setup = await api(daemon, 'POST', '/api/setup', {username: 'admin', password});
  assert.equal(setup.status, 201, setup.text);
  cookie = setup.cookie;
  projectId = Number(sqlite(daemon, "SELECT id FROM projects WHERE uid = 'default'").trim());
  // An SSH peer that accepts and never speaks: a test task against it runs
  // until the client's connect time-out ends it.
  silent = net.createServer((sock) => sock.on('error', () => {}));
  await new Promise((r) => silent.listen(0, '127.0.0.1', r));
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
  silent?.close();
});

// A task row written straight into the database, with `lines` log lines
// ("payload line N", a step line near the end and an ERROR: line last).
// No runner owns it, so its stream replays the stored lines and stays open.
function storedTask({type, status, lines, command = 'echo stored'}) {
  const now = '2026-01-02 03:04:05 +0000 UTC';
  const id = Number(sqlite(daemon, `INSERT INTO tasks (project_id, type, status, command_redacted, started_by,
      started_at) VALUES (${projectId}, '${type}', '${status}', '${command.replaceAll("'", "''")}', 'admin',
      '${now}') RETURNING id`).trim());
  if (lines > 0) {
    sqlite(daemon, `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${lines})
      INSERT INTO task_logs (task_id, seq, stream, line, created_at)
      SELECT ${id}, i, 'stdout',
        CASE WHEN i = ${lines} THEN 'ERROR: disk quota exceeded on /data'
             WHEN i = ${lines - 10} THEN '==> Step 3/3: build images started'
             ELSE 'payload line ' || i || ' ' || substr(hex(randomblob(24)), 1, 40 + (i % 30)) END,
        '${now}' FROM n`);
  }
  return id;
}

// Counts the events every task stream the page reads delivers (the body of
// a fetch of /api/tasks/<id>/stream, passed through as it comes) and keeps
// each stream's state (1 while its body is read, 2 once it ended or was
// dropped), and records the delay of every click the page receives.
async function instrument(context) {
  await context.addInitScript(() => {
    const stats = {messages: 0, lastMessageAt: 0, sources: [], clickDelays: []};
    window.__logStats = stats;
    const nativeFetch = window.fetch;
    window.fetch = async function fetch(input, init) {
      const reply = await nativeFetch.call(this, input, init);
      const url = String(input?.url ?? input);
      if (!/\/api\/tasks\/[^/?]+\/stream/.test(url) || !reply.body) return reply;
      const source = {readyState: 1};
      stats.sources.push(source);
      const reader = reply.body.getReader();
      const decoder = new TextDecoder();
      let tail = '';
      const body = new ReadableStream({
        async pull(controller) {
          try {
            const {value, done} = await reader.read();
            if (done) {
              source.readyState = 2;
              controller.close();
              return;
            }
            const events = (tail + decoder.decode(value, {stream: true})).split('\n\n');
            tail = events.pop();
            if (events.length) {
              stats.messages += events.length;
              stats.lastMessageAt = performance.now();
            }
            controller.enqueue(value);
          } catch (e) {
            source.readyState = 2;
            controller.error(e);
          }
        },
        cancel(reason) {
          source.readyState = 2;
          return reader.cancel(reason);
        },
      });
      return new Response(body, {status: reply.status, statusText: reply.statusText, headers: reply.headers});
    };
    // The first frame that shows the watched line inside the log view.
    const watch = () => {
      const view = document.querySelector('.task-log-drawer__lines');
      const line = stats.watchSeq && view?.querySelector(`.task-log-line[data-seq="${stats.watchSeq}"]`);
      if (line && !stats.shownAt) {
        const a = line.getBoundingClientRect();
        const b = view.getBoundingClientRect();
        if (a.height > 0 && a.bottom <= b.bottom + 1 && a.top >= b.top - 1) stats.shownAt = performance.now();
      }
      requestAnimationFrame(watch);
    };
    requestAnimationFrame(watch);
    document.addEventListener('click', (e) => {
      stats.clickDelays.push(performance.now() - e.timeStamp);
    }, true);
  });
}

// Opens `target` with the file's session; with `form` it signs in through
// the login form instead (the first test does).
async function signIn(page, target, {form = false} = {}) {
  if (form) return signInWithForm(page, daemon, target, 'admin', password);
  await useSession(page, daemon, cookie);
  await page.goto(daemon.url + target);
  await page.waitForSelector('.topbar');
}

const openRow = async (page, id) => {
  const row = page.locator('.page--tasks .el-table__body-wrapper .el-table__row').filter({
    has: page.locator('td:first-child', {hasText: new RegExp(`^\\s*${id}\\s*$`)}),
  });
  await row.locator('button:has-text("View logs")').click();
};

// The time from the reader's `step` to the frame that shows line `seq`
// inside the drawer's view (an instrumented page).
async function reachLine(page, seq, step) {
  const t0 = await page.evaluate((n) => {
    window.__logStats.watchSeq = n;
    window.__logStats.shownAt = 0;
    return performance.now();
  }, seq);
  await step();
  await page.waitForFunction(() => window.__logStats.shownAt > 0, null, {timeout: 30000});
  return page.evaluate((t) => window.__logStats.shownAt - t, t0);
}

// Twice: once the stored lines come with the first read and the stream's
// replay repeats them all; once the first read finds none yet (its reply
// held to an empty list) and all 50,000 arrive on the stream.
async function fiftyThousandLines(via) {
  const id = storedTask({type: 'check-nodes', status: 'running', lines: kLines});
  const {context, page, problems} = await openPage(browser, daemon, {viewport: {width: 1440, height: 900}});
  await instrument(context);
  if (via === 'stream') {
    await page.route((u) => new URL(u).pathname === `/api/tasks/${id}/logs`, (route) =>
      route.fulfill({status: 200, contentType: 'application/json', body: '[]'}));
  }
  await signIn(page, '/tasks', {form: via === 'stored'});
  await page.waitForSelector(`.page--tasks .el-table__row:has-text("check-nodes")`);
  const openedAt = await page.evaluate((n) => {
    window.__logStats.watchSeq = n;
    return performance.now();
  }, kLines);
  // Chromium's own trace of the page's main thread from the click on "View
  // logs" to the replay's end: each task's wall time and its CPU time.
  await browser.startTracing(page, {categories: ['toplevel']});
  await openRow(page, id);

  // Clicks on the drawer's card while the lines load and the stream replays
  // them. The goal is 100 ms for every click, which a quiet machine meets. A
  // drawer that blocks takes seconds. The test holds no task of the page's
  // main thread over three times the goal in CPU time (a click landing in
  // it waits at least as long): that is the drawer's own work, whatever else
  // the machine runs. A click's delay is wall time, and on a shared machine
  // the page's main thread waits its turn for a CPU: the test holds nine
  // clicks in ten within twice the goal and none over five times, with the
  // goal scaled by the greater of the load average per core and how much
  // longer the main thread's tasks took than their CPU time (the load
  // average counts every core, while the suite may run on fewer, and it
  // lags behind what runs). The suite runs this test alone. The test's own
  // round trip is reported beside.
  const load = Math.max(1, os.loadavg()[0] / os.cpus().length);
  const roundTrips = [];
  const card = await page.waitForSelector('.task-log-drawer__card');
  const box = await card.boundingBox();
  let replayed = false;
  const clicking = (async () => {
    while (!replayed) {
      const t0 = performance.now();
      await page.mouse.click(box.x + box.width - 20, box.y + 12);
      roundTrips.push(performance.now() - t0);
      await new Promise((r) => setTimeout(r, 50));
    }
  })();
  // The replay has ended when the stream has delivered every stored line.
  await page.waitForFunction((n) => window.__logStats.messages >= n, kLines, {timeout: 120000, polling: 100});
  replayed = true;
  await clicking;
  const mainTasks = rendererMainTasks((await browser.stopTracing()).toString());
  const figures = await page.evaluate(async (n) => {
    const stats = window.__logStats;
    const view = document.querySelector('.task-log-drawer__lines');
    // The last line is shown once it is drawn inside the view's box.
    const shown = () => {
      const last = view.querySelector(`.task-log-line[data-seq="${n}"]`);
      if (!last) return false;
      const a = last.getBoundingClientRect();
      const b = view.getBoundingClientRect();
      return a.height > 0 && a.bottom <= b.bottom + 1 && a.top >= b.top - 1;
    };
    while (!stats.shownAt && performance.now() - stats.lastMessageAt < 10000) {
      await new Promise((r) => requestAnimationFrame(r));
    }
    return {
      // Negative when the stored lines had shown it before the replay ended.
      lastLineAfterReplayMs: (stats.shownAt || Infinity) - stats.lastMessageAt,
      shownAfterOpenMs: stats.shownAt,
      lastLineShown: shown(),
      replayEndedAt: stats.lastMessageAt,
      clickDelays: stats.clickDelays,
      domLines: view.querySelectorAll('.task-log-line').length,
    };
  }, kLines);
  const replayMs = figures.replayEndedAt - openedAt;
  const sum = (key) => mainTasks.reduce((s, t) => s + t[key], 0);
  const wallPerCpu = sum('cpuMs') > 0 ? sum('wallMs') / sum('cpuMs') : 1;
  const limit = 100 * Math.max(load, wallPerCpu);
  const longestCpu = mainTasks.reduce((a, t) => (t.cpuMs > a.cpuMs ? t : a), {wallMs: 0, cpuMs: 0});
  const longestWallMs = Math.max(0, ...mainTasks.map((t) => t.wallMs));
  console.log(`50,000 lines ${via === 'stored' ? 'read first' : 'from the stream'}: last line shown ${Math.round(figures.shownAfterOpenMs - openedAt)} ms after the ` +
      `click, replay ended ${Math.round(replayMs)} ms after the click (last line shown ` +
      `${Math.round(figures.lastLineAfterReplayMs)} ms after the replay's end); ${mainTasks.length} main-thread ` +
      `tasks, longest ${Math.round(longestCpu.cpuMs)} ms of CPU (${Math.round(longestCpu.wallMs)} ms wall), longest ` +
      `${Math.round(longestWallMs)} ms wall, wall ${wallPerCpu.toFixed(2)} times CPU; slowest click ${Math.round(Math.max(...roundTrips))} ms ` +
      `round trip, ${Math.round(Math.max(0, ...figures.clickDelays))} ms in the page (${roundTrips.length} clicks); ` +
      `${figures.domLines} lines drawn; load ${load.toFixed(2)} per core`);
  assert.ok(figures.lastLineShown, 'the last line is in view');
  assert.ok(figures.lastLineAfterReplayMs <= 1000, `last line ${figures.lastLineAfterReplayMs} ms after the replay`);
  assert.ok(roundTrips.length >= 3, `only ${roundTrips.length} clicks during the replay`);
  assert.ok(mainTasks.length > 0, 'the trace holds the page\'s main thread');
  assert.ok(longestCpu.cpuMs <= 3 * 100 * load, `the main thread worked for ${longestCpu.cpuMs} ms at once`);
  const delays = [...figures.clickDelays].sort((x, y) => x - y);
  assert.ok(delays.length >= 3 && delays[Math.floor(delays.length * 0.9)] <= 2 * limit && delays.at(-1) <= 5 * limit,
      `click delays ${figures.clickDelays.map(Math.round)}`);

  // Every line once, in order, ending at the last; the card's phase and
  // error come from the lines.
  const seqs = await page.$$eval('.task-log-line', (els) => els.map((e) => Number(e.dataset.seq)));
  assert.equal(seqs[seqs.length - 1], kLines);
  seqs.forEach((s, i) => assert.equal(s, seqs[0] + i));
  assert.ok(seqs.length < kLines, 'the drawer draws a window of the lines');
  const cardText = await page.textContent('.task-log-drawer__card');
  assert.match(cardText, /==> Step 3\/3: build images started/);
  assert.match(cardText, /ERROR: disk quota exceeded on \/data/);
  assert.match(await page.textContent(`.task-log-line[data-seq="${kLines}"]`),
      new RegExp(`^\\[${kLines}\\] stdout ERROR: disk quota exceeded`));

  // Earlier lines on request, the line being read staying where it was.
  const earlier = page.locator('.task-log-drawer__earlier');
  assert.match(await earlier.textContent(), new RegExp(`Show earlier lines \\(${seqs[0] - 1}\\)`));
  await page.evaluate(() => { document.querySelector('.task-log-drawer__lines').scrollTop = 0; });
  const anchor = seqs[0];
  const topBefore = await page.$eval(`.task-log-line[data-seq="${anchor}"]`, (e) => e.getBoundingClientRect().top);
  await earlier.click();
  await page.waitForFunction((s) => Number(document.querySelector('.task-log-line').dataset.seq) < s, anchor);
  const topAfter = await page.$eval(`.task-log-line[data-seq="${anchor}"]`, (e) => e.getBoundingClientRect().top);
  assert.ok(Math.abs(topAfter - topBefore) <= 2, `line ${anchor} moved from ${topBefore} to ${topAfter}`);
  const more = await page.$$eval('.task-log-line', (els) => els.map((e) => Number(e.dataset.seq)));
  assert.equal(more.length, seqs.length + Math.min(seqs[0] - 1, 1000));
  await screenshot(page, `log-drawer-50000-lines-${via}`);
  expectClean(assert, problems);
  await context.close();
}
test('a 50,000-line task fills the drawer and the tab keeps answering (lines read first)',
    () => fiftyThousandLines('stored'));
test('a 50,000-line task fills the drawer and the tab keeps answering (lines from the stream)',
    () => fiftyThousandLines('stream'));

// Any part of a long log in one step: the first line from the drawer's
// button, a line in the middle by scrolling there (the scroll range stands
// for the whole log), and the page's memory stays that of one window.
test('line 1 and line 31,337 of a 50,000-line log are each reached at once, in bounded memory', async () => {
  const kMiddle = 31337;
  const id = storedTask({type: 'check-nodes', status: 'failed', lines: kLines});
  sqlite(daemon, `UPDATE task_logs SET stream = 'error', line = 'ERROR: node 10.0.3.17 lost its kubelet'
    WHERE task_id = ${id} AND seq = ${kMiddle}`);
  const {context, page, problems} = await openPage(browser, daemon, {viewport: {width: 1440, height: 900}});
  await instrument(context);
  await signIn(page, '/tasks');
  await page.waitForSelector(`.page--tasks .el-table__row:has-text("check-nodes")`);
  await openRow(page, id);
  await page.waitForSelector(`.task-log-line[data-seq="${kLines}"]`);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const memory = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    const {metrics} = await cdp.send('Performance.getMetrics');
    const get = (name) => metrics.find((m) => m.name === name).value;
    return {heapMB: get('JSHeapUsedSize') / 2 ** 20, nodes: get('Nodes')};
  };
  const start = await memory();
  const load = Math.max(1, os.loadavg()[0] / os.cpus().length);
  const reach = (seq, step) => reachLine(page, seq, step);
  const toFirst = await reach(1, () => page.click('.task-log-drawer__first'));
  assert.match(await page.textContent('.task-log-line[data-seq="1"]'), /^\[1\] stdout payload line 1 /);
  // The reader drags the view to the middle: the pointer held on the view
  // while it scrolls, as on its scroll bar.
  const view = await (await page.$('.task-log-drawer__lines')).boundingBox();
  await page.mouse.move(view.x + 40, view.y + view.height / 2);
  const toMiddle = await reach(kMiddle, async () => {
    await page.mouse.down();
    await page.evaluate((top) => { document.querySelector('.task-log-drawer__lines').scrollTop = top; },
        (kMiddle - 10) * 18);
    await page.mouse.up();
  });
  assert.match(await page.textContent(`.task-log-line[data-seq="${kMiddle}"]`),
      new RegExp(`^\\[${kMiddle}\\] error ERROR: node 10.0.3.17 lost its kubelet`));
  assert.ok(await page.$eval(`.task-log-line[data-seq="${kMiddle}"]`, (e) => e.classList.contains('log-error')));
  const seqs = await page.$$eval('.task-log-line', (els) => els.map((e) => Number(e.dataset.seq)));
  seqs.forEach((s, i) => assert.equal(s, seqs[0] + i));
  await screenshot(page, 'log-drawer-50000-lines-middle');
  // Back to the latest lines in one step.
  const toLatest = await reach(kLines, () => page.click('.task-log-drawer__later'));
  const end = await memory();
  console.log(`50,000 lines: line 1 in view ${Math.round(toFirst)} ms after the click, line ${kMiddle} ` +
      `${Math.round(toMiddle)} ms after the scroll, the last ${Math.round(toLatest)} ms after the click; ` +
      `${seqs.length} lines drawn in the middle; JS heap ${start.heapMB.toFixed(1)} MB at the start, ` +
      `${end.heapMB.toFixed(1)} MB after (DOM nodes ${start.nodes} and ${end.nodes}); load ${load.toFixed(2)} per core`);
  assert.ok(toFirst <= 1000 * load, `line 1 after ${toFirst} ms`);
  assert.ok(toMiddle <= 1000 * load, `line ${kMiddle} after ${toMiddle} ms`);
  assert.ok(seqs.length < kLines / 10, `${seqs.length} lines drawn`);
  assert.ok(end.heapMB - start.heapMB <= 50, `the heap grew from ${start.heapMB} MB to ${end.heapMB} MB`);
  await screenshot(page, 'log-drawer-50000-lines-latest');
  expectClean(assert, problems);
  await context.close();
});

// A log of 200,000 records where every thousandth (seq 2, 1002, ...) is a
// 16-line command, as a prepare task's second line is, and seq 5 an error
// line under the first of them: each record takes one line per line of its
// text, none is painted over another, and line 1, a middle line and the
// last are still each reached at once.
test('records of several lines keep their line breaks and overlap no other, in a 200,000-line log', async () => {
  const kRecords = 200000;
  const kRows = 16;
  const kMiddle = 123457;
  const command = ["$ sh -c 'set -e", ...Array.from({length: kRows - 2}, (_, i) => `  step ${i + 1} of the prepare script`),
    "'"].join('|');
  const id = storedTask({type: 'prepare-nodes', status: 'failed', lines: kRecords});
  sqlite(daemon, `UPDATE task_logs SET line = replace('${command.replaceAll("'", "''")}', '|', char(10))
    WHERE task_id = ${id} AND seq % 1000 = 2;
    UPDATE task_logs SET stream = 'error', line = 'ERROR: prepare failed on 10.0.0.5' WHERE task_id = ${id} AND seq = 5;
    UPDATE task_logs SET line = 'the middle line' WHERE task_id = ${id} AND seq = ${kMiddle}`);
  const multiBefore = (seq) => Math.floor((seq - 2 + 999) / 1000);
  const rowOf = (seq) => seq - 1 + (kRows - 1) * multiBefore(seq);
  const {context, page, problems} = await openPage(browser, daemon, {viewport: {width: 1440, height: 900}});
  await instrument(context);
  await signIn(page, '/tasks');
  await page.waitForSelector(`.page--tasks .el-table__row:has-text("prepare-nodes")`);
  await openRow(page, id);
  await page.waitForSelector(`.task-log-line[data-seq="${kRecords}"]`, {timeout: 60000});
  const load = Math.max(1, os.loadavg()[0] / os.cpus().length);
  const reach = (seq, step) => reachLine(page, seq, step);
  // Every drawn record: its box, the height its text needs, and its text.
  const drawn = () => page.$$eval('.task-log-line', (els) => els.map((e) => {
    const r = e.getBoundingClientRect();
    return {seq: Number(e.dataset.seq), top: r.top, bottom: r.bottom, height: r.height, needs: e.scrollHeight,
      text: e.textContent};
  }));
  const checkDrawn = (records) => {
    assert.ok(records.length > 0);
    records.forEach((r, i) => {
      const rows = r.seq % 1000 === 2 ? kRows : 1;
      assert.equal(Math.round(r.height), rows * 18, `record ${r.seq} is ${r.height} px high`);
      assert.ok(r.needs <= r.height + 1, `record ${r.seq} needs ${r.needs} px in ${r.height}`);
      if (i > 0) {
        assert.equal(r.seq, records[i - 1].seq + 1);
        assert.ok(r.top >= records[i - 1].bottom - 0.5, `record ${r.seq} starts above the end of ${r.seq - 1}`);
      }
    });
  };

  const toFirst = await reach(1, () => page.click('.task-log-drawer__first'));
  const head = await drawn();
  checkDrawn(head);
  const second = head.find((r) => r.seq === 2);
  assert.equal(second.text.split('\n').length, kRows);
  assert.match(second.text, /^\[2\] stdout \$ sh -c 'set -e\n {2}step 1 of the prepare script\n/);
  // The error line is drawn below the command, where nothing covers it.
  const error = head.find((r) => r.seq === 5);
  assert.equal(error.top, head.find((r) => r.seq === 4).bottom);
  assert.equal(await page.$eval('.task-log-line[data-seq="5"]', (e) => {
    const r = e.getBoundingClientRect();
    return document.elementFromPoint(r.left + 40, r.top + r.height / 2)?.dataset?.seq;
  }), '5');
  await screenshot(page, 'log-drawer-multi-line-records');

  // Scrolled to where the middle record sits: that record is drawn there.
  const view = await (await page.$('.task-log-drawer__lines')).boundingBox();
  await page.mouse.move(view.x + 40, view.y + view.height / 2);
  const scrollTop = (rowOf(kMiddle) - 10) * 18;
  const toMiddle = await reach(kMiddle, async () => {
    await page.mouse.down();
    await page.evaluate((top) => { document.querySelector('.task-log-drawer__lines').scrollTop = top; }, scrollTop);
    await page.mouse.up();
  });
  const middle = await drawn();
  checkDrawn(middle);
  // The record sits at its own row of the scroll range, 10 rows below the
  // view's top.
  const at = await page.$eval(`.task-log-line[data-seq="${kMiddle}"]`, (e) => {
    const v = e.closest('.task-log-drawer__lines');
    const range = v.querySelector('.task-log-drawer__range');
    return {offset: e.getBoundingClientRect().top - range.getBoundingClientRect().top, scrollTop: v.scrollTop,
      text: e.textContent};
  });
  assert.equal(at.text, `[${kMiddle}] stdout the middle line`);
  assert.ok(Math.abs(at.scrollTop - scrollTop) <= 1, `the view is at ${at.scrollTop}`);
  assert.ok(Math.abs(at.offset - rowOf(kMiddle) * 18) <= 1,
      `line ${kMiddle} is ${at.offset} px below the range's top, not ${rowOf(kMiddle) * 18}`);

  const toLatest = await reach(kRecords, () => page.click('.task-log-drawer__later'));
  checkDrawn(await drawn());
  console.log(`200,000 records, 200 of 16 lines: line 1 in view ${Math.round(toFirst)} ms after the click, ` +
      `line ${kMiddle} ${Math.round(toMiddle)} ms after the scroll, the last ${Math.round(toLatest)} ms after the ` +
      `click; load ${load.toFixed(2)} per core`);
  for (const [what, ms] of [['line 1', toFirst], [`line ${kMiddle}`, toMiddle], ['the last line', toLatest]]) {
    assert.ok(ms <= 1000 * load, `${what} after ${ms} ms`);
  }
  expectClean(assert, problems);
  await context.close();
});

// Lines arriving at 1,000 a second on a running task's stream (the
// daemon's own stream of its stored lines, with live lines added after its
// replay as a runner would send them): the reader's wheel moves the view up
// and it stays there while lines arrive, for 5, 10 and 25 steps; the wheel
// back down to the end follows the newest lines again.
test('the wheel in a live log keeps the reader\'s place while lines arrive, until the reader returns to the end',
    async () => {
      const kStored = 3000;
      const id = storedTask({type: 'check-nodes', status: 'running', lines: kStored});
      const {context, page, problems} = await openPage(browser, daemon, {viewport: {width: 1440, height: 900}});
      await instrument(context);
      await context.addInitScript(() => {
        const live = {on: false, from: 0, sent: 0, startedAt: 0};
        window.__live = live;
        const inner = window.fetch;
        window.fetch = async function fetch(input, init) {
          const reply = await inner.call(this, input, init);
          const url = String(input?.url ?? input);
          if (!/\/api\/tasks\/[^/?]+\/stream/.test(url) || !reply.body) return reply;
          const reader = reply.body.getReader();
          const encoder = new TextEncoder();
          let timer = null;
          const body = new ReadableStream({
            start(controller) {
              (async () => {
                try {
                  for (;;) {
                    const {value, done} = await reader.read();
                    if (done) break;
                    controller.enqueue(value);
                  }
                } catch {
                  // The page dropped the stream.
                }
              })();
              timer = setInterval(() => {
                if (!live.on) return;
                const due = Math.floor(performance.now() - live.startedAt);
                let text = '';
                for (; live.sent < due; live.sent++) {
                  const seq = live.from + live.sent;
                  text += `data: ${JSON.stringify({seq, stream: 'stdout', line: `live line ${seq}`})}\n\n`;
                }
                if (text) controller.enqueue(encoder.encode(text));
              }, 10);
            },
            cancel(reason) {
              clearInterval(timer);
              return reader.cancel(reason);
            },
          });
          return new Response(body, {status: reply.status, statusText: reply.statusText, headers: reply.headers});
        };
      });
      await signIn(page, '/tasks');
      await page.waitForSelector(`.page--tasks .el-table__row:has-text("check-nodes")`);
      await openRow(page, id);
      await page.waitForFunction((n) => window.__logStats.messages >= n, kStored, {timeout: 60000});
      await page.evaluate((from) => Object.assign(window.__live, {on: true, from, startedAt: performance.now()}),
          kStored + 1);
      const view = await (await page.$('.task-log-drawer__lines')).boundingBox();
      await page.mouse.move(view.x + view.width / 2, view.y + view.height / 2);
      // The view is at its end, or a frame's lines short of it while they
      // arrive (the move to the end comes on the next frame), and the newest
      // line drawn there is one of the last 300 sent.
      const following = () => page.evaluate(() => {
        const v = document.querySelector('.task-log-drawer__lines');
        const newest = window.__live.from + window.__live.sent - 1;
        const b = v.getBoundingClientRect();
        const seqs = [...v.querySelectorAll('.task-log-line')].filter((e) => {
          const r = e.getBoundingClientRect();
          return r.bottom > b.top && r.top < b.bottom;
        }).map((e) => Number(e.dataset.seq));
        return v.scrollHeight - v.scrollTop - v.clientHeight < 1000 && seqs.length > 0 &&
          Math.max(...seqs) >= newest - 300;
      });
      // A redraw of new lines is moved to the end on the next frame: the view
      // follows when it is found at the end within a few frames.
      const soonFollowing = async () => {
        for (let i = 0; i < 10; i++) {
          if (await following()) return true;
          await nextFrame(page);
        }
        return false;
      };
      const place = () => page.evaluate(() => {
        const v = document.querySelector('.task-log-drawer__lines');
        const b = v.getBoundingClientRect();
        const top = [...v.querySelectorAll('.task-log-line')].find((e) => e.getBoundingClientRect().bottom > b.top);
        return {scrollTop: v.scrollTop, topSeq: Number(top?.dataset.seq), sent: window.__live.sent};
      });
      // Until the view stops moving: the wheel's scrolling may be animated.
      const settle = async () => {
        let before = await place();
        for (let still = 0; still < 5;) {
          await nextFrame(page);
          const now = await place();
          still = now.scrollTop === before.scrollTop ? still + 1 : 0;
          before = now;
        }
        return before;
      };
      for (const steps of [5, 10, 25]) {
        await page.waitForFunction(() => window.__live.sent >= 500);
        assert.ok(await soonFollowing(), 'the view follows the newest lines before the wheel');
        for (let i = 0; i < steps; i++) {
          await page.mouse.wheel(0, -300);
          await nextFrame(page);
        }
        const left = await settle();
        // Lines keep arriving: at least 500 more.
        await page.waitForFunction((sent) => window.__live.sent >= sent + 500, left.sent);
        await nextFrame(page);
        const later = await place();
        console.log(`${steps} wheel steps up: the view at ${left.scrollTop} px (line ${left.topSeq}), ` +
            `${later.sent - left.sent} lines later at ${later.scrollTop} px (line ${later.topSeq})`);
        assert.ok(Math.abs(later.scrollTop - left.scrollTop) <= 1,
            `${steps} steps: the view moved from ${left.scrollTop} to ${later.scrollTop}`);
        assert.equal(later.topSeq, left.topSeq, `${steps} steps: the line at the top changed`);
        assert.ok(!(await following()), `${steps} steps: the view went back to the newest lines`);
        // Back down to the end with the wheel: the view follows again.
        for (let i = 0; i < 200 && !(await following()); i++) {
          await page.mouse.wheel(0, 3000);
          await nextFrame(page);
        }
        const sent = (await place()).sent;
        await page.waitForFunction((n) => window.__live.sent >= n + 500, sent);
        assert.ok(await soonFollowing(), `${steps} steps: the view follows again once back at the end`);
      }
      await screenshot(page, 'log-drawer-live-wheel');
      await page.evaluate(() => { window.__live.on = false; });
      expectClean(assert, problems);
      await context.close();
    });

// The drawer's first read of a 50,000-line log leaves the daemon gzip'd,
// as the other JSON replies do: the bytes on the wire are a small part of
// the list the page decodes, and every line arrives.
test('a 50,000-line log\'s reply reaches the page gzip\'d', async () => {
  const id = storedTask({type: 'check-nodes', status: 'success', lines: kLines});
  const {context, page, problems} = await openPage(browser, daemon, {viewport: {width: 1440, height: 900}});
  await signIn(page, '/tasks');
  await page.waitForSelector(`.page--tasks .el-table__row:has-text("check-nodes")`);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  const target = `/api/tasks/${id}/logs`;
  const wire = new Promise((resolve) => {
    let requestId = null;
    let headers = null;
    cdp.on('Network.responseReceived', (e) => {
      if (new URL(e.response.url).pathname === target) {
        requestId = e.requestId;
        headers = e.response.headers;
      }
    });
    cdp.on('Network.loadingFinished', (e) => {
      if (e.requestId === requestId) resolve({headers, bytes: e.encodedDataLength});
    });
  });
  const reply = page.waitForResponse((r) => new URL(r.url()).pathname === target);
  await openRow(page, id);
  const body = await (await reply).body();
  const {headers, bytes} = await wire;
  await page.waitForSelector(`.task-log-line[data-seq="${kLines}"]`);
  const encoding = Object.entries(headers).find(([k]) => k.toLowerCase() === 'content-encoding')?.[1];
  console.log(`50,000 lines: the logs reply is ${body.length} bytes, ${bytes} on the wire (${encoding || 'plain'})`);
  assert.equal(encoding, 'gzip');
  assert.equal(JSON.parse(body.toString()).length, kLines);
  assert.ok(bytes < body.length / 3, `${bytes} bytes on the wire for ${body.length}`);
  expectClean(assert, problems);
  await context.close();
});

test('an ended task opens in the drawer without a stream', async () => {
  const id = storedTask({type: 'init-nodes', status: 'success', lines: 3000});
  const {context, page, problems} = await openPage(browser, daemon);
  await instrument(context);
  await signIn(page, '/tasks');
  await page.waitForSelector(`.page--tasks .el-table__row:has-text("init-nodes")`);
  await openRow(page, id);
  await page.waitForSelector('.task-log-line[data-seq="3000"]');
  assert.equal(await page.evaluate(() => window.__logStats.sources.length), 0);
  assert.match(await page.textContent('.task-log-drawer__card'), /success/);
  expectClean(assert, problems);
  await context.close();
});

test('the drawer follows a stored task that ends: the poll brings its status and the stream closes', async () => {
  const id = storedTask({type: 'add-nodes', status: 'running', lines: 5});
  const {context, page, problems} = await openPage(browser, daemon);
  await instrument(context);
  await signIn(page, '/tasks');
  await page.waitForSelector(`.page--tasks .el-table__row:has-text("add-nodes")`);
  await openRow(page, id);
  await page.waitForSelector('.task-log-line[data-seq="5"]');
  const status = () => page.textContent('.task-log-drawer__card .status-badge');
  assert.match(await status(), /running/);
  // The stored lines come from the first read; the stream opens after it.
  await page.waitForFunction(() => window.__logStats.sources.at(-1)?.readyState === 1);
  sqlite(daemon, `INSERT INTO task_logs (task_id, seq, stream, line, created_at) VALUES
    (${id}, 6, 'stdout', 'stored after the stream had caught up', '2026-01-02 03:04:06 +0000 UTC');
    UPDATE tasks SET status = 'failed', exit_code = 3, finished_at = '2026-01-02 03:05:00 +0000 UTC'
    WHERE id = ${id}`);
  // The next poll (every 5 s) ends it in the drawer.
  await page.waitForFunction(() => /failed/.test(
      document.querySelector('.task-log-drawer__card .status-badge').textContent), null, {timeout: 15000});
  assert.equal(await page.evaluate(() => window.__logStats.sources.at(-1).readyState), 2);
  // The line written after the stream's replay is read when it closes.
  await page.waitForSelector('.task-log-line[data-seq="6"]');
  expectClean(assert, problems);
  await context.close();
});

test('the drawer follows a running task to its end from the stream alone', async () => {
  const {context, page, problems} = await openPage(browser, daemon);
  await instrument(context);
  await signIn(page, '/tasks');
  const started = await api(daemon, 'POST', '/api/ssh/test',
    {host: '127.0.0.1', ssh: {ssh_user: 'root', ssh_port: silent.address().port, password: 'x-pass'}},
    cookie);
  assert.equal(started.status, 202, started.text);
  const id = started.json.id;
  await page.waitForSelector(`.page--tasks .el-table__row:has-text("test-maintenance-ssh")`, {timeout: 20000});
  // From here the task list answers with the task as it was, running: only
  // the stream's last line can tell the drawer that it ended.
  const stale = await api(daemon, 'GET', '/api/tasks', undefined, cookie);
  assert.equal(stale.json.find((t) => t.id === id).status, 'running');
  await page.route((u) => new URL(u).pathname === '/api/tasks', (route) =>
    route.fulfill({status: 200, contentType: 'application/json', body: stale.text}));
  await openRow(page, id);
  await page.waitForSelector('.task-log-line');
  assert.match(await page.textContent('.task-log-drawer__card .status-badge'), /running/);
  await page.waitForFunction(() => /failed/.test(
      document.querySelector('.task-log-drawer__card .status-badge').textContent), null, {timeout: 90000});
  assert.equal(await page.evaluate(() => window.__logStats.sources.at(-1).readyState), 2);
  const logs = await api(daemon, 'GET', `/api/tasks/${id}/logs`, undefined, cookie);
  const seqs = await page.$$eval('.task-log-line', (els) => els.map((e) => Number(e.dataset.seq)));
  assert.deepEqual(seqs, logs.json.map((l) => l.seq));
  await screenshot(page, 'log-drawer-ended');
  expectClean(assert, problems);
  await context.close();
});
