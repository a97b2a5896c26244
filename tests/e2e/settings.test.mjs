// The settings pages against the real daemon: projects, users, the
// dictionary and script editors, the View role's gates, and the system
// defaults that a fresh browser starts from. Tests run in order and share
// the daemon.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {api, expectClean, exposeDomains, launchBrowser, nextFrame, openPage, screenshot, signInWithForm, startDaemon,
  toggleTheme, useSession, waitForStill} from './harness.mjs';
import {paintedColour, rowCellColours} from './layout.mjs';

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
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
});

// Opens `route` with the administrator's session; another user (the View
// user's test) signs in through the login form.
async function signIn(page, route, username = 'admin', pass = password) {
  if (username !== 'admin') return signInWithForm(page, daemon, route, username, pass);
  await useSession(page, daemon, cookie);
  await page.goto(daemon.url + route);
  await page.waitForSelector('.topbar');
}
// In-page navigation through the sidebar (no page load); the entry is
// marked active in the same drawing that shows its page.
async function open(page, label) {
  await page.click(`.sidebar >> text="${label}"`);
  await page.locator('.sidebar__entry--active', {has: page.locator(`text="${label}"`)}).waitFor();
}
const row = (page, scope, text) => page.locator(`${scope} .el-table__row`, {hasText: text}).first();
// A save ends with a full reload that puts the stored values back into the
// editors; typing before it has finished would be overwritten. Taking the
// user list is the reload's last step for an administrator: it has ended
// once the settings domain holds another list than before the save. The
// waits take the page's own limit (see openPage), which is set for a loaded
// machine; the fixed 10 s and 15 s they had were the only shorter ones here.
async function saveAndSettle(page, button) {
  await exposeDomains(page);
  await page.evaluate(() => { window.usersBeforeSave = window.TarsenDomains.use('settings').users; });
  const reloaded = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/users' &&
      r.request().method() === 'GET');
  await page.click(button);
  await page.waitForSelector('.el-message:has-text("Saved")');
  await reloaded;
  await page.waitForFunction(() => window.TarsenDomains.use('settings').users !== window.usersBeforeSave);
}

test('projects: create, archive, restore, remove; the default project stays locked', async () => {
  const {context, page, problems} = await openPage(browser, daemon);
  await signIn(page, '/settings/projects');
  const scope = '[data-component="projects-page"]';
  await page.waitForSelector(`${scope} .el-table__row`);
  // The default row's actions are disabled even for an administrator.
  for (const label of ['Archive', 'Remove']) {
    assert.equal(await row(page, scope, 'default').locator(`button:has-text("${label}")`).isDisabled(),
        true, label);
  }

  await page.click('.projects-page__create');
  await page.waitForSelector('.project-drawer input[name=project-uid]');
  assert.equal(await page.getAttribute('.project-drawer input[name=project-uid]', 'placeholder'),
      'default');
  await page.fill('.project-drawer input[name=project-uid]', 'team-a');
  await page.fill('.project-drawer input[name=project-name]', 'Team A');
  await page.fill('.project-drawer textarea[name=project-description]', 'GPU team');
  await page.click('.project-drawer__submit');
  await row(page, scope, 'team-a').waitFor();
  await page.waitForSelector('.project-drawer input[name=project-uid]', {state: 'hidden'});
  const created = (await api(daemon, 'GET', '/api/projects/team-a', undefined, cookie)).json;
  assert.equal(created.name, 'Team A');
  assert.equal(created.description, 'GPU team');
  await screenshot(page, 'settings-projects-light');
  await toggleTheme(page);
  await screenshot(page, 'settings-projects-dark');
  await toggleTheme(page);

  await row(page, scope, 'team-a').locator('button:has-text("Archive")').click();
  await row(page, scope, 'team-a').locator('button:has-text("Restore")').waitFor();
  assert.match(await row(page, scope, 'team-a').textContent(), /archived/);
  assert.equal((await api(daemon, 'GET', '/api/projects/team-a', undefined, cookie)).json.status,
      'archived');
  await row(page, scope, 'team-a').locator('button:has-text("Restore")').click();
  await row(page, scope, 'team-a').locator('button:has-text("Archive")').waitFor();

  // Removing the project the console is in moves it back to "default".
  await page.click('.topbar__project .el-select__wrapper');
  await page.locator('.el-select-dropdown__item:visible', {hasText: 'Team A'}).click();
  await page.waitForFunction(() => localStorage.getItem('tarsen.project.uid') === 'team-a');
  await row(page, scope, 'team-a').locator('button:has-text("Remove")').click();
  await page.waitForFunction(() => localStorage.getItem('tarsen.project.uid') === 'default');
  await page.waitForFunction((s) => ![...document.querySelectorAll(`${s} .el-table__row`)]
    .some((r) => r.textContent.includes('team-a')), scope);
  // Removal is soft: the record stays readable but leaves the list.
  const listed = (await api(daemon, 'GET', '/api/projects', undefined, cookie)).json;
  assert.deepEqual(listed.map((p) => p.uid), ['default']);
  expectClean(assert, problems);
  await context.close();
});

test('users: create appends without a reload; disable reloads and greys the action', async () => {
  const {context, page, problems} = await openPage(browser, daemon);
  await signIn(page, '/settings/users');
  const scope = '[data-component="users-page"]';
  await row(page, scope, 'admin').waitFor();

  const addUser = async (name, pass, role) => {
    await page.click('.users-page__create');
    await page.waitForSelector('.user-drawer input[name=new-username]');
    assert.equal(await page.getAttribute('.user-drawer input[name=new-password]', 'type'), 'password');
    // A fresh form offers View.
    assert.match(await page.getAttribute('.user-drawer .radio-card[data-role=View]', 'class'),
        /radio-card--active/);
    await page.fill('.user-drawer input[name=new-username]', name);
    await page.fill('.user-drawer input[name=new-password]', pass);
    await page.click(`.user-drawer .radio-card[data-role=${role}]`);
    await page.click('.user-drawer__submit');
    await row(page, scope, name).waitFor();
  };
  const userLists = [];
  page.on('request', (req) => {
    if (req.method() === 'GET' && new URL(req.url()).pathname === '/api/users') userLists.push(1);
  });
  await addUser('viewer', 'viewer-pass-1', 'View');
  assert.equal(userLists.length, 0, 'creating a user must not reload the list');
  assert.match(await row(page, scope, 'viewer').textContent(), /View.*Active/);
  await addUser('temp-admin', 'temp-pass-1', 'Admin');
  assert.match(await row(page, scope, 'temp-admin').textContent(), /Admin.*Active/);
  await screenshot(page, 'settings-users-light');

  await row(page, scope, 'temp-admin').locator('button:has-text("Disable")').click();
  await page.waitForFunction((s) => [...document.querySelectorAll(`${s} .el-table__row`)]
    .some((r) => r.textContent.includes('temp-admin') && r.textContent.includes('Disabled')), scope);
  assert.ok(userLists.length >= 1, 'disabling reloads');
  assert.equal(await row(page, scope, 'temp-admin').locator('button:has-text("Disable")').isDisabled(),
      true);
  assert.equal(await row(page, scope, 'viewer').locator('button:has-text("Disable")').isDisabled(),
      false);
  // The pointer last left the disabled row for the theme button: the row's
  // hover fading out as the theme changes must end in the dark row colour,
  // as drawn, not the light hover grey.
  await toggleTheme(page);
  await screenshot(page, 'settings-users-dark');
  const cell = await row(page, scope, 'temp-admin').locator('td').first().boundingBox();
  const drawn = await paintedColour(page, Math.round(cell.x + cell.width - 4), Math.round(cell.y + 4));
  const rowColour = await row(page, scope, 'temp-admin').evaluate((tr) => getComputedStyle(tr).backgroundColor);
  assert.equal(drawn, rowColour);
  // In dark a hovered row takes the dark fill (#27272a) in every cell, the
  // fixed one too, and its text keeps at least the contrast of a row at rest.
  await page.mouse.move(5, 400);
  await waitForStill(page);
  const resting = await rowCellColours(page, scope, 'viewer');
  await row(page, scope, 'viewer').locator('td').first().hover();
  // The cells fade to their hover fill (the table marks the hovered row a
  // moment after the pointer enters it): read them once nothing moves, until
  // they have it or two seconds have passed.
  let hovered = [];
  for (const deadline = Date.now() + 2000; ;) {
    await nextFrame(page);
    await waitForStill(page);
    hovered = await rowCellColours(page, scope, 'viewer');
    if ((hovered.length && hovered.every((c) => c.bg === 'rgb(39, 39, 42)')) || Date.now() > deadline) break;
  }
  assert.ok(hovered.length >= 5, JSON.stringify(hovered));
  assert.deepEqual([...new Set(hovered.map((c) => c.bg))], ['rgb(39, 39, 42)'], JSON.stringify(hovered));
  const least = (cells) => Math.min(...cells.map((c) => c.contrast));
  assert.ok(least(hovered) >= least(resting), JSON.stringify({resting, hovered}));
  // The row lines follow the dark borders instead of the library's light grey.
  const line = await row(page, scope, 'viewer').locator('td').first()
    .evaluate((td) => getComputedStyle(td).borderBottomColor);
  assert.equal(line, 'rgb(50, 50, 56)');
  await screenshot(page, 'settings-users-hover-dark');
  expectClean(assert, problems);
  await context.close();
});

test('dictionary and script editors: check, save, reset to the built-in text', async () => {
  const {context, page, problems} = await openPage(browser, daemon);
  await signIn(page, '/settings/dictionaries');
  const key = 'node_check_requirements';
  const stored = async () =>
    (await api(daemon, 'GET', `/api/dictionary-configs/${key}`, undefined, cookie)).json;
  const before = await stored();
  const value = 'textarea[name=dictionary-value]';
  await page.waitForFunction((sel) => document.querySelector(sel)?.value.includes('\n  '), value);
  assert.equal(await page.inputValue('input[name=dictionary-key]'), key);
  assert.equal(await page.isDisabled('input[name=dictionary-key]'), true);
  // The form shows the stored value indented by two spaces.
  assert.equal(await page.inputValue(value), JSON.stringify(JSON.parse(before.value_json), null, 2));
  await screenshot(page, 'settings-dictionary-light');

  // A trailing comma is refused in the browser with the parser's message.
  const puts = [];
  page.on('request', (req) => { if (req.method() === 'PUT') puts.push(req.url()); });
  await page.fill(value, '{"min_cpu_cores": 4,}');
  await page.click('.dictionary-page__save');
  await page.waitForSelector('.el-message--error');
  assert.match(await page.textContent('.el-message--error'), /JSON|property|token/i);
  assert.deepEqual(puts, []);
  assert.equal((await stored()).value_json, before.value_json);

  // Extra spaces go out compact and come back indented; an empty name is
  // sent as the word for "Dictionary".
  await page.fill('input[name=dictionary-name]', '');
  await page.fill(value, '{  "min_cpu_cores" :   4 ,  "list": [ 1,2 ] }');
  await saveAndSettle(page, '.dictionary-page__save');
  const saved = await stored();
  assert.equal(saved.value_json, '{"min_cpu_cores":4,"list":[1,2]}');
  assert.equal(saved.name, 'Dictionary');
  await page.waitForFunction((sel) => document.querySelector(sel).value ===
    '{\n  "min_cpu_cores": 4,\n  "list": [\n    1,\n    2\n  ]\n}', value);
  assert.equal(await page.textContent('.dictionary-page__title'), 'Dictionary');

  // Reset: the built-in value and name sent back.
  await page.fill('input[name=dictionary-name]', before.name);
  await page.fill(value, before.default_value_json);
  await saveAndSettle(page, '.dictionary-page__save');
  await page.waitForFunction((n) => document.querySelector('.dictionary-page__title').textContent === n,
      before.name);
  const reset = await stored();
  assert.deepEqual(JSON.parse(reset.value_json), JSON.parse(before.default_value_json));
  assert.equal(reset.name, before.name);

  // The script editor.
  await open(page, 'System Scripts');
  const scripts = (await api(daemon, 'GET', '/api/system-scripts', undefined, cookie)).json;
  const script = scripts.find((s) => s.key === 'test-node-ssh') || scripts[1];
  await page.click(`.system-script-list__item[data-key="${script.key}"]`);
  const content = 'textarea[name=script-content]';
  await page.waitForFunction(([sel, text]) => document.querySelector(sel)?.value === text,
      [content, script.content]);
  assert.match(await page.getAttribute(`.system-script-list__item[data-key="${script.key}"]`, 'class'),
      /--active/);
  assert.equal(await page.textContent('.scripts-page__title'), script.name);
  assert.equal(await page.inputValue('input[name=script-key]'), script.key);
  assert.equal(await page.textContent('.scripts-page__overview'), script.overview_en);
  await screenshot(page, 'settings-scripts-light');
  await toggleTheme(page);
  await screenshot(page, 'settings-scripts-dark');
  await open(page, 'Dictionary');
  await screenshot(page, 'settings-dictionary-dark');
  await open(page, 'System Scripts');
  await toggleTheme(page);

  const edited = `# checked by the operator\n${script.content}`;
  await page.fill(content, edited);
  await saveAndSettle(page, '.scripts-page__save');
  const storedScript = async () =>
    (await api(daemon, 'GET', `/api/system-scripts/${script.key}`, undefined, cookie)).json;
  assert.equal((await storedScript()).content, edited);
  assert.equal(await page.inputValue(content), edited);
  // Reset: the built-in text sent back.
  await page.fill(content, script.default_content);
  await page.click('.scripts-page__save-bottom');
  await page.waitForFunction(async (k) => {
    const r = await fetch(`/api/system-scripts/${k}`);
    const s = await r.json();
    return s.content === s.default_content;
  }, script.key);
  assert.equal((await storedScript()).content, script.default_content);
  expectClean(assert, problems);
  await context.close();
});

test('a View user sees the pages read-only', async () => {
  const {context, page, problems} = await openPage(browser, daemon);
  await signIn(page, '/settings/projects', 'viewer', 'viewer-pass-1');
  const scope = '[data-component="projects-page"]';
  await row(page, scope, 'default').waitFor();
  assert.equal(await page.$('.projects-page__create'), null);
  const actions = row(page, scope, 'default').locator('.table-actions button');
  assert.ok(await actions.count() >= 2);
  for (let i = 0; i < await actions.count(); i++) assert.equal(await actions.nth(i).isDisabled(), true);

  await open(page, 'Users');
  await page.waitForSelector('[data-component="users-page"] .ui-alert');
  assert.match(await page.textContent('[data-component="users-page"] .ui-alert'),
      /Read only.*Current View role is read-only\./s);
  assert.equal(await page.$('[data-component="users-page"] .el-table'), null);
  assert.equal(await page.$('.users-page__create'), null);

  await open(page, 'Basic Settings');
  assert.equal(await page.isDisabled('.system-settings__save'), true);
  assert.equal(await page.isDisabled('input[name=kube-resources-base-url]'), false);

  await open(page, 'Dictionary');
  assert.equal(await page.isDisabled('textarea[name=dictionary-value]'), true);
  assert.equal(await page.isDisabled('input[name=dictionary-name]'), true);
  assert.equal(await page.isDisabled('.dictionary-page__save'), true);

  await open(page, 'System Scripts');
  assert.equal(await page.isDisabled('textarea[name=script-content]'), true);
  assert.equal(await page.isDisabled('.scripts-page__save'), true);
  assert.equal(await page.isDisabled('.scripts-page__save-bottom'), true);
  assert.equal(await page.locator('[data-component="system-scripts-page"] .ui-alert').count(), 2);
  await screenshot(page, 'settings-scripts-view-role');
  expectClean(assert, problems);
  await context.close();
});

test('basic settings: saved language and theme apply now and in a fresh browser', async () => {
  const {context, page, problems} = await openPage(browser, daemon);
  await signIn(page, '/settings/basic');
  await page.waitForSelector('[data-component="system-settings-page"]');
  const pickOption = async (cls, text) => {
    await page.click(`.${cls} .el-select__wrapper`);
    const option = await page.locator('.el-select-dropdown__item:visible', {hasText: text}).first().elementHandle();
    await option.click();
    // The list closes once it has taken the choice.
    await option.waitForElementState('hidden');
  };
  const scripts = (await api(daemon, 'GET', '/api/system-scripts', undefined, cookie)).json;
  await screenshot(page, 'settings-basic-light');

  // French: the console switches at once and remembers it.
  await pickOption('system-settings__language', 'Français');
  // Nothing changes before saving.
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  await page.click('.system-settings__save');
  await page.waitForFunction(() => document.documentElement.lang === 'fr');
  assert.equal(await page.evaluate(() => localStorage.getItem('tarsen.language')), 'fr');
  assert.equal(await page.textContent('.system-settings__save'), 'Save');  // no French text
  await page.waitForSelector('.el-form-item__label:has-text("Langue")');
  await open(page, 'System Scripts');
  const first = scripts[0];
  assert.equal(await page.textContent(`.system-script-list__item[data-key="${first.key}"] .system-script-list__overview`),
      first.overview_en || first.overview_zh);

  // Chinese and dark, saved as the system defaults.
  await open(page, 'Paramètres de base');
  await pickOption('system-settings__language', '中文');
  await pickOption('system-settings__theme', 'Sombre');
  // The "saved" message is tinted dark in the dark theme, not with the pale
  // mix a light page uses. A message the pointer has entered stays until the
  // pointer leaves; on a loaded machine its few seconds can pass before the
  // theme has switched, and even before a hover finds it standing still. So
  // the page itself tells the message the pointer entered the moment it is
  // added. The French save's message has gone first, so the one held is
  // this save's.
  await page.waitForSelector('.el-message--success', {state: 'detached'});
  await page.evaluate(() => {
    new MutationObserver((records, observer) => {
      for (const record of records) {
        for (const node of record.addedNodes) {
          if (node.nodeType !== Node.ELEMENT_NODE || !node.matches('.el-message--success')) continue;
          node.dispatchEvent(new MouseEvent('mouseenter'));
          observer.disconnect();
          return;
        }
      }
    }).observe(document.body, {childList: true, subtree: true});
  });
  await page.click('.system-settings__save');
  const saved = page.locator('.el-message--success').last();
  await saved.waitFor();
  await page.waitForFunction(() => document.documentElement.lang === 'zh-CN');
  await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
  await waitForStill(page);  // the message has faded in and the theme is drawn
  const box = await saved.boundingBox();
  const tint = await paintedColour(page, Math.round(box.x + 3), Math.round(box.y + box.height / 2));
  const [r, g, b] = tint.match(/\d+/g).map(Number);
  assert.ok(r < 60 && g < 80 && b < 60 && g > r, `saved message painted ${tint}`);
  await screenshot(page, 'settings-basic-dark');
  const defaults = (await api(daemon, 'GET', '/api/system/defaults')).json;
  assert.equal(defaults.language, 'zh');
  assert.equal(defaults.theme, 'dark');
  await open(page, '系统脚本');
  assert.equal(await page.textContent(`.system-script-list__item[data-key="${first.key}"] .system-script-list__overview`),
      first.overview_zh || first.overview_en);
  await context.close();

  // A browser that never chose anything starts from the system defaults.
  const fresh = await openPage(browser, daemon);
  await fresh.page.goto(daemon.url + '/');
  await fresh.page.waitForSelector('.login-page__panel');
  await fresh.page.waitForFunction(() => document.documentElement.lang === 'zh-CN');
  assert.equal(await fresh.page.evaluate(() => document.documentElement.classList.contains('dark')),
      true);
  assert.equal(await fresh.page.evaluate(() => localStorage.getItem('tarsen.language')), null);
  expectClean(assert, problems);
  expectClean(assert, fresh.problems);
  await fresh.context.close();
});
