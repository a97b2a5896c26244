// Pages of another origin cannot change anything with the administrator's
// session: a form and a fetch from another port of the same host (which the
// SameSite=Lax cookie treats as the same site) and from localhost are refused
// before any handler runs, and store nothing; the console's own writes pass.
import assert from 'node:assert/strict';
import http from 'node:http';
import {after, before, test} from 'node:test';

import {api, expectClean, launchBrowser, openPage, signInWithForm, startDaemon, useSession}
  from './harness.mjs';

const password = 'first-admin-pass';
let daemon;
let browser;
let cookie;
let attacker;
before(async () => {
  daemon = await startDaemon();
  browser = await launchBrowser();
  const setup = await api(daemon, 'POST', '/api/setup', {username: 'admin', password});
  assert.equal(setup.status, 201, setup.text);
  cookie = setup.cookie;
  // The other origin: pages that write to the daemon as soon as they load.
  attacker = http.createServer((req, res) => {
    const target = `${daemon.url}/api/users`;
    const name = new URL(req.url, 'http://x').searchParams.get('name');
    // A text/plain form body that reads as JSON: name={"username":...,"x":"=" }
    const field = `{"username":"${name}","password":"password1","role":"Admin","x":"`;
    const pages = {
      '/form': `<form method="POST" enctype="text/plain" action="${target}">
          <input type="hidden" name='${field}' value='"}'></form>
          <script>document.forms[0].submit()</script>`,
      '/fetch': `<script>fetch(${JSON.stringify(target)}, {method: 'POST', mode: 'no-cors',
          credentials: 'include', headers: {'Content-Type': 'text/plain'},
          body: JSON.stringify({username: ${JSON.stringify(name)}, password: 'password1', role: 'Admin'})})
          </script>`,
    };
    const page = pages[new URL(req.url, 'http://x').pathname];
    res.writeHead(page ? 200 : 404, {'Content-Type': 'text/html'});
    res.end(page ? `<!doctype html><html><body>${page}</body></html>` : '');
  });
  await new Promise((r) => attacker.listen(0, '127.0.0.1', r));
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
  attacker?.close();
});

async function userNames() {
  const list = await api(daemon, 'GET', '/api/users', undefined, cookie);
  assert.equal(list.status, 200, list.text);
  return list.json.map((u) => u.username).sort();
}

test('a form and a fetch from another port or from localhost are refused and store nothing', async () => {
  const port = attacker.address().port;
  const cases = [
    {host: '127.0.0.1', kind: 'form'},
    {host: '127.0.0.1', kind: 'fetch'},
    {host: 'localhost', kind: 'form'},
    {host: 'localhost', kind: 'fetch'},
  ];
  for (const c of cases) {
    const label = `${c.kind} from ${c.host}:${port}`;
    const context = await browser.newContext();
    const page = await context.newPage();
    await useSession(page, daemon, cookie);
    const reply = page.waitForResponse((r) => r.url() === `${daemon.url}/api/users`);
    await page.goto(`http://${c.host}:${port}/${c.kind}?name=evil-${c.kind}-${c.host}`);
    const res = await reply;
    assert.equal(res.status(), 403, label);
    if (c.kind === 'form') {
      // The browser shows a navigation's headers as sent (a no-cors fetch's
      // only in part): the cookie goes along from another port of the host.
      const sent = await res.request().allHeaders();
      assert.equal(sent.origin, `http://${c.host}:${port}`, label);
      if (c.host === '127.0.0.1') assert.ok(sent.cookie?.includes(cookie), label);
      assert.equal(await res.text(), '{"error":"request origin not allowed"}\n', label);
    }
    await context.close();
  }
  assert.deepEqual(await userNames(), ['admin']);
});

test("the console's own writes are admitted", async () => {
  const {context, page, problems} = await openPage(browser, daemon);
  const login = page.waitForResponse((r) => r.url() === `${daemon.url}/api/auth/login`);
  await signInWithForm(page, daemon, '/', 'admin', password);
  assert.equal((await login).status(), 200);
  const created = await page.evaluate(async () => {
    const res = await fetch('/api/users', {method: 'POST', headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({username: 'console-made', password: 'password1', role: 'View'})});
    return res.status;
  });
  assert.equal(created, 201);
  const logout = page.waitForResponse((r) => r.url() === `${daemon.url}/api/auth/logout`);
  await page.click('.topbar__signout');
  assert.equal((await logout).status(), 200);
  await page.waitForSelector('.login-page__panel');
  assert.deepEqual(await userNames(), ['admin', 'console-made']);
  expectClean(assert, problems);
  await context.close();
});
