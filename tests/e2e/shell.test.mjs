// The console's shell in a real browser: first administrator, sign-out and
// sign-in, every route with back and forward, the project switch, languages
// and themes, and screenshots of the frame.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {api, expectClean, launchBrowser, nextFrame, openPage, screenshot, startDaemon, useSession, waitForStill}
  from './harness.mjs';

const routes = {
  'overview': '/', 'init': '/clusters/init', 'clusters': '/clusters',
  'cluster-detail': '/clusters/detail', 'nodes': '/clusters/nodes',
  'components': '/clusters/components', 'images': '/images', 'image-sources': '/images/sources',
  'planner': '/planner', 'settings-projects': '/settings/projects', 'users': '/settings/users',
  'settings-system': '/settings/basic', 'settings-dictionaries': '/settings/dictionaries',
  'settings-system-scripts': '/settings/system-scripts', 'tasks': '/tasks', 'events': '/events',
  'audit': '/audit',
};
const password = 'first-admin-pass';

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

const visiblePage = (page) =>
  page.evaluate(() => [...document.querySelectorAll('[data-page]')]
    .filter((el) => el.style.display !== 'none').map((el) => el.dataset.page));

// The first test signs in through the form; the later ones share one
// session, signed in once through the API.
let cookie;
async function signIn(page) {
  if (!cookie) {
    const login = await api(daemon, 'POST', '/api/auth/login', {username: 'admin', password});
    assert.equal(login.status, 200, login.text);
    cookie = login.cookie;
  }
  await useSession(page, daemon, cookie);
  await page.goto(daemon.url + '/');
  await page.waitForSelector('.topbar');
}

test('first administrator, sign-out, a wrong password, sign-in', async () => {
  const {context, page, problems} = await openPage(browser, daemon);
  await page.goto(daemon.url + '/');
  await page.waitForSelector('.login-page__panel');
  assert.match(await page.textContent('.login-page__title'), /Create first administrator/);
  assert.equal(await page.inputValue('input[name=username]'), 'admin');
  assert.equal(await page.getAttribute('input[name=password]', 'type'), 'password');
  // Enter does not submit: a frame after the key, no set-up has been sent.
  const setups = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/setup') setups.push(r.method()); });
  await page.fill('input[name=password]', password);
  await page.press('input[name=password]', 'Enter');
  await nextFrame(page);
  assert.deepEqual(setups, []);
  assert.equal((await api(daemon, 'GET', '/api/setup/status')).json.setup_required, true);
  await page.click('.login-page__submit');
  await page.waitForSelector('.topbar');
  assert.equal((await api(daemon, 'GET', '/api/setup/status')).json.setup_required, false);

  await page.click('.topbar__signout');
  await page.waitForSelector('.login-page__panel');
  assert.match(await page.textContent('.login-page__title'), /Sign in to tarsen-clusterd/);
  await page.fill('input[name=username]', 'admin');
  await page.fill('input[name=password]', 'wrong-password');
  await page.click('.login-page__submit');
  await page.waitForSelector('.ui-alert--error');
  assert.match(await page.textContent('.ui-alert--error'), /invalid username or password/);
  assert.equal(await page.inputValue('input[name=username]'), 'admin');
  await page.fill('input[name=password]', password);
  await page.click('.login-page__submit');
  await page.waitForSelector('.topbar');
  expectClean(assert, problems);
  await context.close();
});

test('every route opens its page; back and forward follow the address', async () => {
  const {context, page, problems} = await openPage(browser, daemon);
  await signIn(page);
  // Each route as the browser's history would bring it (a full load of each
  // is slow and shows nothing more than the three loads below).
  for (const [nav, route] of Object.entries(routes)) {
    await page.evaluate((r) => {
      history.pushState({}, '', r);
      dispatchEvent(new PopStateEvent('popstate', {state: {}}));
    }, route);
    await page.waitForFunction((want) => [...document.querySelectorAll('[data-page]')]
      .some((el) => el.dataset.page === want && el.style.display !== 'none'), nav);
    assert.deepEqual(await visiblePage(page), [nav], route);
    const settings = route.startsWith('/settings') || ['/tasks', '/events', '/audit'].includes(route);
    const activeTab = await page.textContent('.topbar__tab--active');
    assert.match(activeTab, settings ? /System Management/ : /Compute Clusters/, route);
  }
  await page.goto(daemon.url + '/clusters/nodes');
  await page.waitForSelector('.topbar');
  assert.deepEqual(await visiblePage(page), ['nodes']);
  // Unknown addresses show the overview and keep their address; a trailing
  // slash is the same route.
  await page.goto(daemon.url + '/nowhere');
  await page.waitForSelector('.topbar');
  assert.deepEqual(await visiblePage(page), ['overview']);
  assert.equal(new URL(page.url()).pathname, '/nowhere');
  await page.goto(daemon.url + '/clusters/');
  await page.waitForSelector('.topbar');
  assert.deepEqual(await visiblePage(page), ['clusters']);

  // Overview, then Image Copy from the sidebar, then back and forward.
  await page.goto(daemon.url + '/');
  await page.waitForSelector('.topbar');
  const before = await page.evaluate(() => history.length);
  await page.click('.sidebar__entry:has-text("Image Copy")');
  assert.equal(new URL(page.url()).pathname, '/images/sources');
  assert.deepEqual(await visiblePage(page), ['image-sources']);
  await page.goBack();
  await page.waitForFunction(() => location.pathname === '/');
  assert.deepEqual(await visiblePage(page), ['overview']);
  assert.equal(await page.evaluate(() => history.length), before + 1);
  await page.goForward();
  await page.waitForFunction(() => location.pathname === '/images/sources');
  assert.deepEqual(await visiblePage(page), ['image-sources']);
  // The second top tab opens the projects page.
  await page.click('.topbar__tab:has-text("System Management")');
  assert.equal(new URL(page.url()).pathname, '/settings/projects');
  expectClean(assert, problems);
  await context.close();
});

test('the project switch is stored and sent with every call', async () => {
  const login = await api(daemon, 'POST', '/api/auth/login', {username: 'admin', password});
  const made = await api(daemon, 'POST', '/api/projects', {name: 'Second Project'}, login.cookie);
  assert.equal(made.status, 201, made.text);
  const {context, page, problems} = await openPage(browser, daemon);
  await signIn(page);
  const headers = [];
  page.on('request', (r) => {
    if (r.url().includes('/api/tasks')) headers.push(r.headers()['x-tarsen-project-uid']);
  });
  const underNewProject = page.waitForRequest((r) => r.url().includes('/api/tasks') &&
      r.headers()['x-tarsen-project-uid'] === made.json.uid, {timeout: 30000});
  await page.click('.topbar__project');
  await page.click('.el-select-dropdown__item:has-text("Second Project")');
  await page.waitForFunction(() => localStorage.getItem('tarsen.project.uid') !== 'default');
  const uid = await page.evaluate(() => localStorage.getItem('tarsen.project.uid'));
  assert.equal(uid, made.json.uid);
  // The switch reloads the lists under the new project.
  await underNewProject.catch(() => {});  // the assertion below says what was seen
  assert.ok(headers.includes(uid), `project header seen: ${headers.join(',')}`);
  expectClean(assert, problems);
  await context.close();
});

test('languages and themes, with screenshots of the frame', async () => {
  const {context, page, problems} = await openPage(browser, daemon);
  await signIn(page);
  const texts = {en: 'Compute Clusters', zh: '计算集群', fr: 'Compute Clusters'};
  const overview = {en: 'Overview', zh: '概览', fr: 'Aperçu'};
  for (const theme of ['light', 'dark']) {
    for (const lang of ['en', 'zh', 'fr']) {
      await page.click('.topbar .language-menu__button');
      const label = {en: 'English', zh: '中文', fr: 'Français'}[lang];
      await page.locator('.el-dropdown-menu__item:visible', {hasText: label}).click();
      await page.waitForFunction((want) => document.querySelector('.sidebar__entry')?.textContent
        .includes(want), overview[lang]);
      assert.match(await page.textContent('.topbar__tabs'), new RegExp(texts[lang]));
      assert.equal(await page.evaluate(() => localStorage.getItem('tarsen.language')), lang);
      assert.equal(await page.getAttribute('html', 'lang'), lang === 'zh' ? 'zh-CN' : lang);
      const primary = await page.evaluate(() => getComputedStyle(document.documentElement)
        .getPropertyValue('--ui-color-primary').trim());
      assert.equal(primary, theme === 'dark' ? '#a89eff' : '#6349f5');
      await page.mouse.move(0, 400);
      await waitForStill(page);
      await screenshot(page, `shell-${theme}-${lang}`);
    }
    await page.click('.topbar__theme');
  }
  // Back to light: exactly the colours of a fresh light start.
  const success = await page.evaluate(() => getComputedStyle(document.documentElement)
    .getPropertyValue('--ui-color-success').trim());
  assert.equal(success, '#147739');
  expectClean(assert, problems);
  await context.close();
});
