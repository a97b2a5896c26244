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
    const globals = await page.evaluate(() => [typeof Vue, typeof ElementPlus,
      typeof ElementPlusIconsVue, typeof lucide, typeof Terminal, typeof FitAddon]);
    assert.ok(globals.every((t) => t !== 'undefined'), globals.join(' '));
    await screenshot(page, `page${route.replaceAll('/', '_')}`);
    expectClean(assert, problems);
    await context.close();
  }
});
