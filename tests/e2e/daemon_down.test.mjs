// A daemon that fails or is gone, seen from the console: a list that gets a
// server error or no reply stays empty and one message under the top bar
// names the trouble (in the three languages) until a later poll succeeds;
// an action without a reply says so in the console's words; nothing is left
// as an unhandled rejection (the page guard fails the test on one).
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {api, expectClean, launchBrowser, openPage, screenshot, signInWithForm, startDaemon, useSession}
  from './harness.mjs';

const password = 'first-admin-pass';
let daemon;
let browser;
let cookie;

before(async () => {
  daemon = await startDaemon();
  browser = await launchBrowser();
  const setup = await api(daemon, 'POST', '/api/setup', {username: 'admin', password});
  assert.equal(setup.status, 201, setup.text);
  cookie = setup.cookie;
  const created = await api(daemon, 'POST', '/api/clusters', {
    name: 'listed-cluster', description: '', tags: [],
    maintenance: {host: '127.0.0.1', access_mode: 'online', installer_dir: '/opt/tarsen/installer',
      ssh: {ssh_user: 'root', ssh_port: 1, auth_type: 'password', password: 'x'}},
  }, cookie);
  assert.ok(created.status < 300, created.text);
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
});

// Opens `target` with the file's session; with `form` it signs in through
// the login form instead (the test of a daemon failing during sign-in).
async function signIn(page, target, {form = false} = {}) {
  if (form) return signInWithForm(page, daemon, target, 'admin', password);
  await useSession(page, daemon, cookie);
  await page.goto(daemon.url + target);
  await page.waitForSelector('.topbar');
}

const bar = '.daemon-bar';
// The text of the bar once it shows. Read from the element that showed: a
// poll that succeeds meanwhile may already have taken the bar away again.
const shownBarText = async (page, options) => (await page.waitForSelector(bar, options)).textContent();

// Records the text of every bar the page puts up, from before the page's
// own scripts run. A failure that only the full reload meets shows the bar
// until the next poll succeeds, which may come at once: a look for the bar
// afterwards can miss it on a busy machine, the record cannot.
async function recordBars(page) {
  await page.addInitScript((selector) => {
    window.tarsenBarsShown = [];
    new MutationObserver((records) => {
      for (const record of records) {
        for (const node of record.addedNodes) {
          if (node.nodeType !== Node.ELEMENT_NODE) continue;
          const shown = node.matches(selector) ? [node] : [...node.querySelectorAll(selector)];
          for (const el of shown) window.tarsenBarsShown.push(el.textContent);
        }
      }
    }).observe(document, {childList: true, subtree: true});
  }, bar);
}
const barsShown = (page) => page.evaluate(() => window.tarsenBarsShown.length);
// The text of the first bar put up after `seen` had been shown.
async function barShownAfter(page, seen, options) {
  const text = await page.waitForFunction((n) => window.tarsenBarsShown[n], seen, options);
  return text.jsonValue();
}
const apiPath = (pathname) => (u) => new URL(u).pathname === pathname;

// A fault the page's requests meet while it is switched on; off, they go on
// to the guard. One route for the page's life: removing a route while a
// request is in it leaves that request handled twice.
async function injectFault(page, matches, fail) {
  const fault = {on: false};
  await page.route(matches, (route) => (fault.on ? fail(route) : route.fallback()));
  return fault;
}

async function chooseLanguage(page, label) {
  await page.click('.topbar .language-menu__button');
  await page.click(`.el-dropdown-menu__item:has-text("${label}")`);
}

test('a failing list and an unreachable daemon show one message that clears itself', async () => {
  const {context, page, problems} = await openPage(browser, daemon, {viewport: {width: 1440, height: 900}});
  await recordBars(page);
  await signIn(page, '/clusters');
  await page.waitForSelector('.page--clusters .el-table__row:has-text("listed-cluster")');
  assert.equal(await page.$(bar), null);
  const seen = await barsShown(page);

  // A server error on one list: the list empties, the bar names the error.
  const clustersList = apiPath('/api/clusters');
  const failing = await injectFault(page, clustersList, (route) =>
    route.fulfill({status: 500, contentType: 'application/json', body: '{"error":"injected"}'}));
  failing.on = true;
  await page.click('.page--clusters button:has-text("Refresh")');
  assert.equal(await barShownAfter(page, seen), 'The daemon answered with an error (500). The console keeps trying.');
  assert.equal(await page.$('.page--clusters .el-table__row'), null);
  assert.equal(await page.$$eval('.el-message--error', (els) => els.length), 0, 'no toast beside the bar');
  await screenshot(page, 'daemon-error-bar-1440-light');
  // The next poll that succeeds clears it.
  failing.on = false;
  await page.waitForSelector(bar, {state: 'detached', timeout: 30000});

  // No reply at all: the poll finds out, in every language.
  const anyApi = (u) => new URL(u).pathname.startsWith('/api/');
  const unreachable = await injectFault(page, anyApi, (route) => route.abort('connectionrefused'));
  unreachable.on = true;
  assert.equal(await shownBarText(page, {timeout: 30000}), 'The daemon could not be reached. The console keeps trying.');
  await page.click('.page--clusters button:has-text("Refresh")');
  await chooseLanguage(page, '中文');
  await page.waitForFunction((s) => document.querySelector(s).textContent === '无法连接到服务，控制台将继续重试。', bar);
  await chooseLanguage(page, 'Français');
  await page.waitForFunction((s) => document.querySelector(s).textContent ===
      'Le démon est injoignable. La console réessaie.', bar);
  await page.click('.page--clusters button:has-text("Actualiser")');
  await chooseLanguage(page, 'English');
  unreachable.on = false;
  await page.waitForSelector(bar, {state: 'detached', timeout: 30000});
  await page.click('.page--clusters button:has-text("Refresh")');
  await page.waitForSelector('.page--clusters .el-table__row:has-text("listed-cluster")');
  expectClean(assert, problems.filter((p) => p !== `reply 500 for ${daemon.url}/api/clusters`));
  await context.close();
});

test('a daemon that fails during the first load leaves the user signed in and polling', async () => {
  const {context, page, problems} = await openPage(browser, daemon, {viewport: {width: 1440, height: 900}});
  // The last list of the first load finds no daemon, at sign-in and at a
  // reload of the page; the console stays signed in, names the trouble and
  // clears it with a later poll.
  await recordBars(page);
  const users = apiPath('/api/users');
  const unreachable = await injectFault(page, users, (route) => route.abort('connectionrefused'));
  unreachable.on = true;
  await signIn(page, '/clusters', {form: true});
  const unreachableText = 'The daemon could not be reached. The console keeps trying.';
  assert.equal(await barShownAfter(page, 0, {timeout: 30000}), unreachableText);
  unreachable.on = false;
  await page.waitForSelector(bar, {state: 'detached', timeout: 30000});

  unreachable.on = true;
  await page.reload();
  // The reloaded page keeps a record of its own.
  assert.equal(await barShownAfter(page, 0, {timeout: 30000}), unreachableText);
  assert.equal(await page.$('.login-page__panel'), null, 'the reload kept the session');
  await page.waitForSelector('.page--clusters .el-table__row:has-text("listed-cluster")');
  unreachable.on = false;
  await page.waitForSelector(bar, {state: 'detached', timeout: 30000});
  expectClean(assert, problems);
  await context.close();
});

test('with the daemon stopped, a refresh and a cluster submit say it could not be reached', async () => {
  const {context, page, problems} = await openPage(browser, daemon, {viewport: {width: 1024, height: 768}});
  await signIn(page, '/clusters');
  // At 1024 px the list shows cards.
  await page.waitForSelector('.page--clusters .data-table__card:has-text("listed-cluster")');
  await page.click('.page--clusters button:has-text("Add cluster")');
  await page.fill('.cluster-create-drawer input[name=cluster-name]', 'never-made');
  await page.fill('.cluster-create-drawer input[name=maintenance-host]', '127.0.0.1');
  await page.fill('.cluster-create-drawer input[name=ssh-password]', 'x-pass');

  await daemon.stop();
  await page.click('.cluster-create-drawer__submit');
  const toast = await page.waitForSelector('.el-message--error');
  assert.equal((await toast.textContent()).trim(), 'The daemon could not be reached. The console keeps trying.');
  await page.click('.cluster-create-drawer .el-drawer__close-btn');
  // The refresh's reload ends with the user list (polls never read it).
  const path = (r) => new URL(r.url()).pathname;
  const reloadEnded = page.waitForEvent('requestfailed', (r) => path(r) === '/api/users');
  await page.click('.page--clusters button:has-text("Refresh")');
  assert.equal(await shownBarText(page, {timeout: 30000}), 'The daemon could not be reached. The console keeps trying.');
  // The bar may come from a failed poll before the refresh has ended; the
  // refresh's own failed list then empties the cards.
  await page.waitForSelector('.page--clusters .data-table__card', {state: 'detached'});
  // A poll that fails too adds nothing. The console starts a poll only once
  // the one before it has been handled: the second poll after the reload
  // starts once the first one's failure is shown.
  await reloadEnded;
  await page.waitForEvent('requestfailed', (r) => path(r) === '/api/tasks');
  await page.waitForRequest((r) => path(r) === '/api/tasks');
  assert.equal(await page.$$eval(bar, (els) => els.length), 1);
  await screenshot(page, 'daemon-down-1024-light');
  await page.click('.topbar__theme');
  await page.waitForFunction(() => document.querySelector('.app-shell').classList.contains('dark'));
  await page.mouse.move(500, 700);
  await page.locator('.el-popper:has-text("Toggle theme")').waitFor({state: 'hidden'});
  await screenshot(page, 'daemon-down-1024-dark');
  expectClean(assert, problems);
  await context.close();
});
