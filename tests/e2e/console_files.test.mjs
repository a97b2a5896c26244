// The console page loads from the daemon's embedded files alone, at the root
// and at a deep client route, without errors and without leaving the origin.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {expectClean, launchBrowser, openPage, screenshot, startDaemon} from './harness.mjs';

let daemon;
let browser;
before(async () => {
  daemon = await startDaemon();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
});

test('the page and its libraries load offline at the root and at a deep route', async () => {
  for (const route of ['/', '/clusters/nodes']) {
    const {context, page, problems} = await openPage(browser, daemon);
    const response = await page.goto(daemon.url + route, {waitUntil: 'load'});
    assert.equal(response.status(), 200);
    assert.equal(await page.title(), 'TARSen-ClusterD');
    // The libraries are modules the page's import map names, not globals.
    const libraries = await page.evaluate(async () => [typeof window.Vue, typeof (await import('vue')).createApp,
      typeof (await import('element-plus')).ElMessage, typeof (await import('lucide')).icons]);
    assert.deepEqual(libraries, ['undefined', 'function', 'function', 'object']);
    // The terminal's library comes with the first terminal, not with the page.
    assert.equal(await page.evaluate(() => typeof Terminal), 'undefined');
    const terminalFiles = await page.evaluate(() => Promise.all(['/vendor/xterm/xterm.min.js',
      '/vendor/xterm/addon-fit.min.js', '/vendor/xterm/xterm.css'].map(async (u) => (await fetch(u)).status)));
    assert.deepEqual(terminalFiles, [200, 200, 200]);
    await screenshot(page, `page${route.replaceAll('/', '_')}`);
    expectClean(assert, problems);
    await context.close();
  }
});

// What one visit of the page moves over the wire, from the browser's own
// accounting: `bytes` as sent (headers and bodies, after compression),
// `decoded` the bodies after decoding. The context has no request routing,
// which would switch the browser's HTTP cache off.
async function visit(page, cdp, url) {
  const sizes = new Map();
  const statuses = new Map();
  let decoded = 0;
  const started = Date.now();
  const onResponse = (e) => statuses.set(e.requestId, [e.response.url, e.response.status,
    e.response.fromDiskCache || e.response.fromPrefetchCache || e.response.fromServiceWorker]);
  const fromMemory = new Set();
  const onCached = (e) => fromMemory.add(e.requestId);
  const onData = (e) => { decoded += e.dataLength; };
  const onFinished = (e) => sizes.set(e.requestId, e.encodedDataLength);
  cdp.on('Network.responseReceived', onResponse);
  cdp.on('Network.dataReceived', onData);
  cdp.on('Network.loadingFinished', onFinished);
  cdp.on('Network.requestServedFromCache', onCached);
  await page.goto(url, {waitUntil: 'commit'});
  await page.locator('.login-page h1').waitFor();
  const signInMs = Date.now() - started;
  await page.waitForLoadState('networkidle');
  cdp.off('Network.requestServedFromCache', onCached);
  cdp.off('Network.responseReceived', onResponse);
  cdp.off('Network.dataReceived', onData);
  cdp.off('Network.loadingFinished', onFinished);
  let bytes = 0;
  for (const n of sizes.values()) bytes += n;
  const replies = [...statuses.entries()].map(([id, [u, st, cached]]) =>
    [u, st, sizes.get(id) ?? 0, Boolean(cached) || fromMemory.has(id)]);
  return {bytes, decoded, replies, signInMs};
}

test('a cold visit is compressed and a warm one only revalidates', async () => {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    const cold = await visit(page, cdp, daemon.url + '/');
    assert.equal(await page.title(), 'TARSen-ClusterD');
    // On a loaded machine the cold visit may reach network idle before every
    // file it asked for is in the cache; a second visit fills it, the third is
    // the warm one measured.
    await visit(page, cdp, daemon.url + '/');
    const warm = await visit(page, cdp, daemon.url + '/');
    console.log(`console visit: cold ${cold.bytes} bytes on the wire for ${cold.decoded} ` +
                `decoded in ${cold.replies.length} replies, sign-in text after ${cold.signInMs} ms; warm ` +
                `${warm.bytes} bytes in ${warm.replies.length} replies, sign-in text after ${warm.signInMs} ms`);
    const files = (replies) => replies.filter(([u]) => !u.includes('/api/'));
    assert.ok(files(cold.replies).length >= 6, JSON.stringify(cold.replies));
    // Everything the page needs comes compressed: under 30 % of its bytes,
    // and under 500 kB in all.
    assert.ok(cold.decoded > 1.5 * 1000 * 1000, `cold visit decoded ${cold.decoded} bytes`);
    assert.ok(cold.bytes < cold.decoded * 0.3, `cold visit moved ${cold.bytes} bytes`);
    assert.ok(cold.bytes < 500 * 1000, `cold visit moved ${cold.bytes} bytes: ` +
              JSON.stringify(cold.replies.filter(([, , n]) => n > 1000)));
    assert.ok(warm.bytes < 10 * 1000, `warm visit moved ${warm.bytes} bytes: ` +
              JSON.stringify(warm.replies.filter(([, , n]) => n > 1000)));
    // The modules, named by their bytes' digest, come from the browser's
    // cache without a request; the page and the files whose names carry no
    // digest are asked again and answered without a body.
    const modules = files(warm.replies).filter(([u]) => /\.[0-9a-f]{12}\.m?js$/.test(u));
    assert.ok(modules.length > 50, JSON.stringify(warm.replies));
    for (const [u, st, , cached] of modules) assert.ok(cached, `${u}: asked again (${st})`);
    for (const [u, , n, cached] of files(warm.replies)) {
      if (!cached) assert.ok(n < 1000, `${u}: ${n} bytes`);
    }
    assert.ok(warm.replies.some(([u]) => u === daemon.url + '/'), JSON.stringify(warm.replies));
    const asked = new Set(files(warm.replies).filter(([, , , cached]) => !cached).map(([u]) => new URL(u).pathname));
    assert.deepEqual([...asked].sort(), ['/', '/static/images/tarsen-icon.png', '/vendor/element-plus/index.css']);
  } finally {
    await context.close();
  }
});
