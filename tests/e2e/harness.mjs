// The browser test rig: the real daemon on a loopback port with a fresh data
// directory, and Debian's Chromium driven by playwright-core. Every page
// fails its test on a page error, a console error, or a request that leaves
// the daemon's origin (the console must work offline).
//
// Environment (set by CTest): TARSEN_DAEMON_PATH, TARSEN_E2E_ARTIFACTS (where
// screenshots go), TARSEN_WEB_MODULES (web/node_modules).
import {execFileSync, spawn} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {createRequire} from 'node:module';

const require = createRequire(
    path.join(path.resolve(process.env.TARSEN_WEB_MODULES || 'web/node_modules'), 'x.js'));
const {chromium} = require('playwright-core');

export const artifacts = process.env.TARSEN_E2E_ARTIFACTS || fs.mkdtempSync(
    path.join(os.tmpdir(), 'tarsen-e2e-'));
fs.mkdirSync(artifacts, {recursive: true});

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const {port} = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('connect', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

// Starts the daemon; retries on another port when the chosen one was taken
// between the probe and the daemon's bind. `wrapper` runs it through another
// command (the SSH rig's client namespace), which must exec the daemon.
export async function startDaemon({env = {}, wrapper = []} = {}) {
  const binary = process.env.TARSEN_DAEMON_PATH;
  if (!binary) throw new Error('TARSEN_DAEMON_PATH is not set');
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarsen-e2e-data-'));
    const childEnv = {};
    for (const [k, v] of Object.entries(process.env)) {
      if (!k.startsWith('TARSEN_CLUSTERD_')) childEnv[k] = v;
    }
    Object.assign(childEnv, {
      TARSEN_CLUSTERD_ADDR: `127.0.0.1:${port}`,
      TARSEN_CLUSTERD_DATA_DIR: dir,
      TARSEN_CLUSTERD_CONFIG: path.join(dir, 'config.yaml'),
    }, env);
    const argv = [...wrapper, binary];
    const child = spawn(argv[0], argv.slice(1), {env: childEnv, stdio: ['ignore', 'ignore', 'pipe']});
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
    // Generous: a machine running many suites at once starts the daemon slowly.
    const deadline = Date.now() + 60000;
    let up = false;
    while (Date.now() < deadline) {
      if (child.exitCode !== null) break;
      if (stderr.includes('listening') && await canConnect(port)) { up = true; break; }
      await new Promise((r) => setTimeout(r, 50));
    }
    if (up) {
      return {
        pid: child.pid,
        port,
        dir,
        url: `http://127.0.0.1:${port}`,
        stderr: () => stderr,
        async stop() {
          if (child.exitCode === null) child.kill('SIGTERM');
          await exited;
          fs.rmSync(dir, {recursive: true, force: true});
        },
      };
    }
    if (child.exitCode === null) child.kill('SIGKILL');
    await exited;
    fs.rmSync(dir, {recursive: true, force: true});
    if (!/address already in use/i.test(stderr)) throw new Error(`daemon did not start: ${stderr}`);
  }
  throw new Error('daemon did not start: no free port');
}

// Each thread of process `pid` with the time it has run and the time it has
// waited for a CPU, in nanoseconds (/proc/<pid>/task/<tid>/schedstat).
export function threadTimes(pid) {
  const times = new Map();
  let tids = [];
  try { tids = fs.readdirSync(`/proc/${pid}/task`); } catch { return times; }
  for (const tid of tids) {
    try {
      const [ran, waited] = fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ').map(Number);
      times.set(tid, {ran, waited});
    } catch { /* the thread ended meanwhile */ }
  }
  return times;
}

// How crowded the CPUs a process may use were between two threadTimes
// readings: (time run + time waited for a CPU) / time run, at least 1. The
// load average per core cannot tell this when the suite is held to a few of
// the machine's cores (scripts/test-under-load). Threads that ended between
// the readings are left out; threads that started count from their start.
export function crowding(before, after) {
  let ran = 0;
  let waited = 0;
  for (const [tid, t] of after) {
    const b = before.get(tid) ?? {ran: 0, waited: 0};
    ran += t.ran - b.ran;
    waited += t.waited - b.waited;
  }
  return ran > 0 ? Math.max(1, (ran + waited) / ran) : 1;
}

// Chromium keeps crash reports and settings under the home directory (and
// its config and cache directories): here a temporary one of the browser's
// own, removed when it closes, so that no run leaves files in the real home.
export async function launchBrowser() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tarsen-e2e-browser-'));
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      env: {...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'),
        XDG_CACHE_HOME: path.join(home, 'cache')},
    });
  } catch (e) {
    fs.rmSync(home, {recursive: true, force: true});
    throw e;
  }
  const close = browser.close.bind(browser);
  browser.close = async (...args) => {
    try {
      return await close(...args);
    } finally {
      fs.rmSync(home, {recursive: true, force: true});
    }
  };
  return browser;
}

// A page of a fresh browser context with the guards installed. `problems`
// collects every page error, console error and off-origin request; tests
// assert it is empty at their end (see expectClean).
export async function openPage(browser, daemon, {viewport = {width: 1440, height: 900}} = {}) {
  const context = await browser.newContext({viewport});
  // Beside the rig suites and the other browsers, the sanitizer build has
  // taken over 30 s (the library's default) to sign in and load the lists.
  context.setDefaultTimeout(60000);
  const page = await context.newPage();
  const problems = [];
  const origin = daemon.url;
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  // The browser logs every 4xx reply as a console error; the console handles
  // its API's refusals (a 401 before sign-in is the normal case), so those
  // are judged by their replies instead: a server error, or a missing file
  // outside the API, is a problem.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) {
      problems.push(`console error: ${m.text()}`);
    }
  });
  page.on('response', (res) => {
    const u = res.url();
    const apiPath = u.startsWith(origin + '/api/');
    if (res.status() >= 500 || (res.status() >= 400 && !apiPath)) {
      problems.push(`reply ${res.status()} for ${u}`);
    }
  });
  await context.route('**/*', (route) => {
    const u = route.request().url();
    if (u.startsWith(origin + '/') || u === origin || u.startsWith('data:') ||
        u.startsWith('blob:')) {
      return route.continue();
    }
    problems.push(`request off origin: ${u}`);
    return route.abort();
  });
  return {context, page, problems};
}

export function expectClean(assert, problems) {
  assert.deepEqual(problems, [], problems.join('\n'));
}

export async function screenshot(page, name) {
  const file = path.join(artifacts, `${name}.png`);
  await page.screenshot({path: file});
  return file;
}

// Calls the daemon's API with a cookie jar of its own (set-up, sign-in and
// fixtures outside the browser).
export async function api(daemon, method, target, body, cookie = '') {
  const res = await fetch(daemon.url + target, {
    method,
    headers: {'Content-Type': 'application/json', ...(cookie ? {Cookie: cookie} : {})},
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let json = null;
  try { json = JSON.parse(text); } catch { /* not JSON */ }
  const setCookie = res.headers.get('set-cookie') || '';
  return {status: res.status, text, json, cookie: setCookie.split(';')[0]};
}

// One SQL statement on the daemon's own database file (fixtures the API has
// no route for); returns what sqlite3 prints.
export function sqlite(daemon, statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', path.join(daemon.dir, 'tarsen-clusterd.db'), statement],
      {encoding: 'utf8'});
}

// Polls the task until it is neither pending nor running; its JSON.
export async function waitTaskEnd(daemon, cookie, id, limitMs = 60000) {
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    const t = await api(daemon, 'GET', `/api/tasks/${id}`, undefined, cookie);
    if (t.json && !['pending', 'running'].includes(t.json.status)) return t.json;
    await new Promise((r) => setTimeout(r, 250));
  }
  throw new Error(`task ${id} did not end`);
}

// Registers a cluster whose maintenance login points at a loopback port
// nothing listens on, so that its preparation fails at once, and waits for
// that; the tests then set its status and login in the database. Its id.
export async function registerUnreachableCluster(daemon, cookie, {name, host = '127.0.0.1',
  accessMode = 'online', password = 'x-pass'}) {
  const created = await api(daemon, 'POST', '/api/clusters', {
    name, description: '', tags: [],
    maintenance: {host, access_mode: accessMode, installer_dir: '/opt/tarsen/installer',
      ssh: {ssh_user: 'root', ssh_port: await freePort(), auth_type: 'password', password}},
  }, cookie);
  if (created.status >= 300) throw new Error(`register ${name}: ${created.status} ${created.text}`);
  if (created.json.task) await waitTaskEnd(daemon, cookie, created.json.task.id);
  return Number((created.json.cluster || created.json).id);
}

// Puts the session `cookie` ("name=value", as api() returns it) into the
// page's browser context: signing in through the form hashes the password,
// which is slow under the sanitizers, so a file signs in once and its other
// tests reuse the session.
export async function useSession(page, daemon, cookie) {
  const eq = cookie.indexOf('=');
  await page.context().addCookies([{name: cookie.slice(0, eq), value: cookie.slice(eq + 1), url: daemon.url}]);
}

// Opens `target` and signs in through the console's own form; resolves once
// the console's top bar is shown.
export async function signInWithForm(page, daemon, target, username, password) {
  await page.goto(daemon.url + target);
  await page.waitForSelector('.login-page__panel');
  await page.fill('input[name=username]', username);
  await page.fill('input[name=password]', password);
  await page.click('.login-page__submit');
  await page.waitForSelector('.topbar');
}

// Makes the console's domains reachable from the page's own scripts as
// window.TarsenDomains (the module the console imports, through the page's
// import map), for a test that waits on a domain's state.
export async function exposeDomains(page) {
  await page.evaluate(async () => {
    window.TarsenDomains = (await import('/app/lib/domains.js')).TarsenDomains;
  });
}

// Calls `body` (a function body of ctx, images and arg) in the page with the
// console's shell and its images domain, for the drawers no page opens.
export function consoleCall(page, body, arg) {
  return page.evaluate(async ([text, a]) => {
    const ctx = document.querySelector('#app')._vnode.component.provides.console;
    const images = (await import('/app/lib/domains.js')).TarsenDomains.use('images');
    // eslint-disable-next-line no-new-func
    return new Function('ctx', 'images', 'arg', text)(ctx, images, a);
  }, [body, arg]);
}

// Resolves once nothing on the page moves: no theme switch is under way
// (it holds transitions off for two frames), no transition runs, nor an
// animation that ends (a spinner's endless turn is not waited for).
export async function waitForStill(page) {
  await page.waitForFunction(() => !document.documentElement.classList.contains('theme-switching') &&
      document.getAnimations().every((a) => a.playState !== 'running' ||
          a.effect?.getComputedTiming().endTime === Infinity));
}

// Resolves once the page has drawn a frame and then run the tasks queued
// before that: what an input started (a handler, a timer of no delay, the
// drawing of what it changed) has happened by then.
export async function nextFrame(page) {
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
}

// Switches the theme with the top bar's button, or with `toggle` (where a
// drawer covers the button), and resolves once the other theme is drawn:
// the shell carries its class and nothing moves any more. A task's end pops
// a notification at the top right, over the button, that stays while the
// pointer rests on it: it is dismissed as closeDrawer does.
export async function toggleTheme(page, toggle = () => clickPastNotifications(page, '.topbar__theme')) {
  const dark = await page.evaluate(() => document.querySelector('.app-shell').classList.contains('dark'));
  await toggle();
  await page.waitForFunction((d) => document.querySelector('.app-shell').classList.contains('dark') === d, !dark);
  await waitForStill(page);
}

// Closes the drawer matching `drawer` with its close button. A task's end
// pops a notification at the top right, over the drawer's close button; it
// stays while the pointer is on it, and the next can arrive while the click
// is retried (the pointer then rests on it). So whenever a notification
// shows during the click, every one is dismissed, as an operator would.
export async function closeDrawer(page, drawer) {
  await page.locator(drawer).waitFor();
  await clickPastNotifications(page, `${drawer} .el-drawer__close-btn`);
  await page.locator(drawer).waitFor({state: 'hidden'});
}

// Clicks `selector`, dismissing every notification that shows during the
// click.
async function clickPastNotifications(page, selector) {
  const notification = page.locator('.el-notification').first();
  // Without waiting for them to go: the click's next try meets any still
  // fading out, or a newer one, and runs this again.
  await page.addLocatorHandler(notification, () => page.evaluate(() => {
    for (const close of document.querySelectorAll('.el-notification .el-notification__closeBtn')) close.click();
  }), {noWaitAfter: true});
  try {
    await page.locator(selector).click();
  } finally {
    await page.removeLocatorHandler(notification);
  }
}

// A page (as openPage) whose context already holds the session `cookie`.
export async function openSignedInPage(browser, daemon, cookie, options) {
  const opened = await openPage(browser, daemon, options);
  await useSession(opened.page, daemon, cookie);
  return opened;
}
