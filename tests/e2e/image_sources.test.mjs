// The image source, record and build drawers against the real daemon and a
// real registry: a Debian docker-registry behind TLS and Basic auth, seeded
// offline by registry_rig.sh, whose catalog the daemon syncs. (Apart from the
// image copy tests, which need the SSH rig, so that neither file runs long.)
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {api, consoleCall, expectClean, exposeDomains, launchBrowser, openPage, screenshot, signInWithForm,
  startDaemon, toggleTheme} from './harness.mjs';
import {kSourcePassword, kSourceUser, startRegistry} from './registry.mjs';

const password = 'first-admin-pass';
const missingTools = ['docker-registry', 'htpasswd', 'openssl']
  .filter((tool) => {
    try {
      execFileSync('sh', ['-c', `command -v ${tool}`], {stdio: 'ignore'});
      return false;
    } catch {
      return true;
    }
  });
const skip = missingTools.length ? `missing: ${missingTools.join(' ')}` : false;

let work;
let source;
let daemon;
let browser;
before(async () => {
  if (skip) return;
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'tarsen-e2e-sources-'));
  source = await startRegistry(work, 'source', true);
  daemon = await startDaemon();
  browser = await launchBrowser();
  const setup = await api(daemon, 'POST', '/api/setup', {username: 'admin', password});
  assert.equal(setup.status, 201, setup.text);
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
  source?.stop();
  if (work) fs.rmSync(work, {recursive: true, force: true});
});


const toast = (page, text) => page.locator('.el-message', {hasText: text}).first().waitFor();

test('image source drawer: save, sync against the registry, edit keeps the stored password', {skip}, async () => {
  // The file's one test signs in through the form.
  const {context, page, problems} = await openPage(browser, daemon);
  await signInWithForm(page, daemon, '/images/sources', 'admin', password);
  await page.locator('.page--image-sources .image-copy__open').waitFor();

  // Provider labels: known words in any case, blank as custom, others as they are.
  assert.deepEqual(await consoleCall(page,
      'return arg.map((p) => images.imageSourceProviderLabel(p));', ['AWS', '', 'harbor', 'quay']),
  ['AWS ECR', 'Custom registry', 'Harbor', 'quay']);

  const drawer = page.locator('.image-source-drawer');
  await consoleCall(page, 'images.openImageSourceDrawer(null);');
  await drawer.locator('input[name=source-name]').waitFor();
  assert.match(await drawer.textContent(), /Create image source/);
  await drawer.locator('input[name=source-name]').fill('src-a');
  await drawer.locator('input[name=source-registry-url]').fill(`https://127.0.0.1:${source.port}/`);
  await drawer.locator('.image-source-drawer__auth label:has-text("basic")').click();
  await drawer.locator('input[name=source-username]').fill(kSourceUser);
  assert.equal(await drawer.locator('input[name=source-password]').getAttribute('type'), 'password');
  await drawer.locator('input[name=source-password]').fill(kSourcePassword);
  await drawer.locator('.image-source-drawer__tls').click();
  await screenshot(page, 'image-source-drawer-light');
  const [created] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/image-sources')),
    drawer.locator('.image-source-drawer__save').click(),
  ]);
  assert.equal(created.status(), 201, await created.text());
  assert.deepEqual(created.request().postDataJSON(), {id: 0, name: 'src-a', provider: 'custom',
    registry_url: `https://127.0.0.1:${source.port}/`, auth_type: 'basic', username: kSourceUser,
    password: kSourcePassword, tls_skip_verify: true});
  await drawer.locator('input[name=source-name]').waitFor({state: 'hidden'});
  await exposeDomains(page);
  await page.waitForFunction(() => window.TarsenDomains.use('images')
    .imageSourceRows.some((s) => s.name === 'src-a'));

  // Sync reads the real registry's catalog and the toast counts it.
  const sync = async () => {
    const [synced] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/sync'), {timeout: 60000}),
      consoleCall(page, 'images.syncImageSource(images.imageSourceRows.find((s) => s.name === "src-a"));'),
    ]);
    assert.equal(synced.status(), 200, await synced.text());
    await toast(page, 'Synced 2');
    await exposeDomains(page);
    await page.waitForFunction(() => window.TarsenDomains.use('images')
      .imageSourceRows.find((s) => s.name === 'src-a')?.last_sync_at_text !== '-');
  };
  await sync();
  assert.deepEqual(await consoleCall(page, 'return images.imageCatalog.map((i) => `${i.repository}:${i.tag}`);'),
      ['private/base:1.0', 'team/app:2.0']);
  const row = await consoleCall(page, 'return {...images.imageSourceRows.find((s) => s.name === "src-a")};');
  assert.equal(row.providerText, 'Custom registry');
  assert.equal(JSON.stringify(row).includes(kSourcePassword), false);

  // Edited without typing a password: no password key is sent, and the
  // stored one still opens the registry.
  await consoleCall(page, 'images.openImageSourceDrawer(images.imageSourceRows.find((s) => s.name === "src-a"));');
  await drawer.locator('input[name=source-name]').waitFor();
  assert.equal(await drawer.locator('input[name=source-password]').inputValue(), '');
  assert.equal(await drawer.locator('input[name=source-username]').inputValue(), kSourceUser);
  await drawer.locator('.image-source-drawer__provider .el-select__wrapper').click();
  await page.locator('.el-select-dropdown__item:visible', {hasText: 'Harbor'}).click();
  const [patched] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'PATCH'),
    drawer.locator('.image-source-drawer__save').click(),
  ]);
  assert.equal(patched.status(), 200, await patched.text());
  const body = patched.request().postDataJSON();
  assert.equal('password' in body, false);
  assert.equal('bearer_token' in body, false);
  assert.equal(body.provider, 'harbor');
  await drawer.locator('input[name=source-name]').waitFor({state: 'hidden'});
  await sync();

  // The record and build drawers send their forms with their defaults.
  const records = page.locator('.image-record-drawer');
  await consoleCall(page, 'images.openImageRecordDrawer(null);');
  await records.locator('input[name=image-name]').waitFor();
  assert.equal(await records.locator('input[name=image-tag]').inputValue(), 'latest');
  await records.locator('input[name=image-name]').fill('base');
  await records.locator('input[name=image-repository]').fill(`127.0.0.1:${source.port}/private/base`);
  await records.locator('.image-record-drawer__source .el-select__wrapper').click();
  await page.locator('.el-select-dropdown__item:visible', {hasText: 'src-a'}).click();
  await screenshot(page, 'image-record-drawer-light');
  const [image] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/images')),
    records.locator('.image-record-drawer__save').click(),
  ]);
  assert.equal(image.status(), 201, await image.text());
  assert.deepEqual(image.request().postDataJSON(), {id: 0, source_id: row.id, name: 'base',
    repository: `127.0.0.1:${source.port}/private/base`, tag: 'latest', digest: '', description: ''});

  const builds = page.locator('.image-build-drawer');
  await consoleCall(page, 'images.openImageBuildDrawer(null);');
  await builds.locator('input[name=build-name]').waitFor();
  await builds.locator('input[name=build-name]').fill('build-a');
  // The drawer covers the top bar's button.
  await toggleTheme(page, () => consoleCall(page, 'ctx.toggleTheme();'));
  await screenshot(page, 'image-build-drawer-dark');
  await consoleCall(page, 'ctx.toggleTheme();');
  const [build] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/image-builds')),
    builds.locator('.image-build-drawer__save').click(),
  ]);
  assert.equal(build.status(), 201, await build.text());
  assert.deepEqual(build.request().postDataJSON(), {id: 0, name: 'build-a', source_image: '', target_image: '',
    dockerfile: 'FROM ubuntu:22.04\n', context_json: '{}', status: 'draft', log: ''});
  // An edit sends the stored row back, with the change.
  await exposeDomains(page);
  await page.waitForFunction(() => window.TarsenDomains.use('images')
    .imageBuildRows.length === 1);
  await consoleCall(page, 'images.openImageBuildDrawer(images.imageBuildRows[0]);');
  await builds.locator('input[name=build-target-image]').fill('registry.local/library/a:1');
  const [edited] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'PATCH'),
    builds.locator('.image-build-drawer__save').click(),
  ]);
  assert.equal(edited.status(), 200, await edited.text());
  const sent = edited.request().postDataJSON();
  assert.equal(sent.target_image, 'registry.local/library/a:1');
  assert.equal(sent.name, 'build-a');
  assert.equal(sent.created_at, (await build.json()).created_at);
  expectClean(assert, problems);
  await context.close();
});
